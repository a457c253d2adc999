/*
 * A temporary tree for shell tests, and a scope that points HOME, XDG_CONFIG_HOME and
 * PELMORA_MOUNTS into it. TTempTree owns a TempDir and resolves relative paths under its root.
 * TScopedShellEnv saves the three variables, creates home, config and a mounts file holding the
 * given table, and sets the variables. Its destructor restores them.
 */
#pragma once
// A temporary directory tree with its own home folder and mount table.
#include "platform/shell/Shell.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace pelmora;

class TTempTree {
public:
    // An empty relative path gives the root itself.
    std::string Path(const std::string& rel) const { return rel.empty() ? Root : Root + "/" + rel; }
    void Dir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
    // Parent folders are created first; the default content is "x".
    void File(const std::string& rel, const std::string& content = "x") const {
        std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
        std::ofstream(Path(rel)) << content;
    }
    std::string Read(const std::string& rel) const {
        std::ifstream in(Path(rel));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(const std::string& rel) const {
        std::error_code ec;
        // symlink_status makes a dangling symbolic link count as existing.
        return std::filesystem::exists(std::filesystem::symlink_status(Path(rel), ec));
    }

    // Folder is declared before Root, so Root is initialised from an already created folder.
    const TempDir Folder;
    const std::string Root = Folder.path;
};

// Points HOME, the XDG configuration and the mount table at a temporary tree
// for the life of the object.
class TScopedShellEnv {
public:
    TScopedShellEnv(const TTempTree& tree, const std::string& mountTable) {
        Save("HOME");
        Save("PELMORA_MOUNTS");
        Save("XDG_CONFIG_HOME");
        tree.Dir("home");
        tree.Dir("config");
        std::ofstream(tree.Path("mounts")) << mountTable;
        setenv("HOME", tree.Path("home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", tree.Path("config").c_str(), 1);
        setenv("PELMORA_MOUNTS", tree.Path("mounts").c_str(), 1);
    }
    ~TScopedShellEnv() {
        // A variable that was unset before is unset again, not set to an empty string.
        for (auto& [name, value] : FSaved)
            if (value.second)
                setenv(name.c_str(), value.first.c_str(), 1);
            else
                unsetenv(name.c_str());
    }

private:
    void Save(const char* name) {
        const char* v = std::getenv(name);
        FSaved.push_back({name, {v ? v : "", v != nullptr}});
    }
    // Each entry holds a name, its old value, and whether it was set.
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> FSaved;
};
