/*
 * Keeps per-user string values in a text file of "[key]" sections holding quoted name=value lines,
 * and reads the file afresh on every call. OpenKey only records the key. ReadString looks the
 * value up in a freshly loaded map. WriteString loads the whole file, changes one value and writes
 * every section back atomically, in map order, so the file comes out sorted. Any Exception while
 * writing is raised again as ERegistryError with the store path and the reason.
 */
#include "platform/Registry.h"

#include "platform/AtomicFile.h"
#include "platform/Exception.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace pelmora {

namespace {

// Values are written between double quotes, with \\, \" and \n escaped.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // A backslash or quote gets a backslash in front, and a newline becomes the two characters
        // \n, so each value stays on one line.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

bool Unquote(const std::string& s, std::string& out) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    out.clear();
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        // The i + 2 bound stops an escape from taking the closing quote, so a backslash just
        // before it is kept literally.
        if (s[i] == '\\' && i + 2 < s.size()) {
            ++i;
            // Only \n becomes a newline; any other escaped character stands for itself, which
            // undoes Quote.
            out += s[i] == 'n' ? '\n' : s[i];
        } else {
            out += s[i];
        }
    }
    return true;
}

// Raises Exception with the reason when a folder cannot be made.
void MakeFolders(const std::string& path) {
    // Each prefix ending at a '/' or at the end is made in turn: "/h/.config/pelmora" makes "/h",
    // then "/h/.config", then the full path, and folders that already exist are passed over.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                throw Exception("cannot create folder " + part + ": " + std::strerror(errno));
        }
    }
}

} // namespace

TRegistry::TRegistry() : FPath(DefaultStorePath()) {}
TRegistry::TRegistry(std::string storePath) : FPath(std::move(storePath)) {}

std::string TRegistry::DefaultStorePath() {
    if (const char* p = std::getenv("PELMORA_REGISTRY"); p && *p) return p;
    std::string base;
    // XDG_CONFIG_HOME is used only when it is an absolute path.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        base = std::string(h) + "/.config";
    } else {
        base = "/tmp";
    }
    return base + "/pelmora/registry";
}

bool TRegistry::OpenKey(const std::string& key, bool) {
    FKey = key;
    return true;
}

TRegistry::Store TRegistry::Load() const {
    Store store;
    std::ifstream in(FPath);
    std::string line, key;
    while (std::getline(in, line)) {
        // A bracketed line starts a section; lines before the first section are ignored.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            key = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos || key.empty()) continue;
        const std::string rawName = line.substr(0, eq);
        std::string name, value;
        // "@" stands for the empty default-value name; any other name must be quoted, or the line
        // is skipped.
        if (rawName != "@" && !Unquote(rawName, name)) continue;
        if (Unquote(line.substr(eq + 1), value)) store[key][name] = value;
    }
    return store;
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    try {
        Store store = Load();
        store[FKey][name] = value;
        std::ostringstream text;
        for (const auto& [key, values] : store) {
            text << '[' << key << "]\n";
            for (const auto& [n, v] : values)
                text << (n.empty() ? "@" : Quote(n)) << '=' << Quote(v) << '\n';
            text << '\n';
        }
        const auto slash = FPath.rfind('/');
        // The slash > 0 test skips a store file directly under "/", which needs no folder.
        if (slash != std::string::npos && slash > 0) MakeFolders(FPath.substr(0, slash));
        const std::string data = text.str();
        WriteFileAtomically(FPath,
                            [&](TStream& s) { s.WriteBuffer(data.data(), int64_t(data.size())); });
    } catch (const Exception& e) {
        throw ERegistryError("Failed to set data for '" + name + "'", FPath, e.Message);
    }
}

std::optional<std::string> TRegistry::ReadString(const std::string& name) const {
    const Store store = Load();
    const auto k = store.find(FKey);
    if (k == store.end()) return std::nullopt;
    const auto v = k->second.find(name);
    if (v == k->second.end()) return std::nullopt;
    return v->second;
}

} // namespace pelmora
