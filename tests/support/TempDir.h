#pragma once
// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
#include <cstdint>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of name in the folder.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    // Writes a file of the folder and returns its path.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;

    const std::string path;
};
