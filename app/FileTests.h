#pragma once
// What is at a path on disk, for the main window's units.
#include <string>
#include <sys/stat.h>

namespace pelmora {

// Whether Path names a regular file (links followed).
inline bool IsRegularFile(const std::string& Path) {
    struct stat st {};
    return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether anything is at Path, a dangling link included.
inline bool PathExists(const std::string& Path) {
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0;
}

} // namespace pelmora
