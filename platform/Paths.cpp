/*
 * String helpers for '/'-separated paths: they test names against a fixed list of JPEG 2000
 * extensions, check containment by whole path components, and split a path into folder, name and
 * lower-cased extension. None of them touches the file system.
 */
#include "platform/Paths.h"

#include <array>
#include <string_view>

namespace pelmora {

namespace {

constexpr std::array<std::string_view, 8> kExtensions = {".jp2", ".j2k", ".j2c", ".jpc",
                                                         ".jpf", ".jpx", ".jph", ".jhc"};

} // namespace

bool IsJpeg2000Name(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder, so "a.jp2/file" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string ext = pelmora::AsciiLower(path.substr(dot));
    for (std::string_view e : kExtensions)
        if (ext == e) return true;
    return false;
}

const char* Jpeg2000FilterExt() {
    return "*.jp2;*.j2k;*.j2c;*.jpc;*.jpf;*.jpx;*.jph;*.jhc";
}

bool IsAtOrBelow(const std::string& path, const std::string& dir) {
    if (dir.empty() || path.empty()) return false;
    // Every absolute path lies at or below the root.
    if (dir == "/") return path[0] == '/';
    // The character after the prefix must be '/' or the end: "/ab" is not below "/a", but "/a/b"
    // is.
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

bool IsBelow(const std::string& path, const std::string& dir) {
    return path != dir && IsAtOrBelow(path, dir);
}

std::string WithoutTrailingSlashes(std::string path) {
    // The size > 1 test keeps a lone "/" as the root.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string NamePart(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderPart(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string LowerExtension(const std::string& path) {
    const std::string name = NamePart(path);
    const auto dot = name.rfind('.');
    // The extension is taken from the name part, so dots in folder names are ignored:
    // "x.d/Photo.JP2" gives ".jp2".
    return dot == std::string::npos ? std::string() : AsciiLower(name.substr(dot));
}

std::string AsciiLower(std::string s) {
    // Only A to Z change; the bytes of multi-byte UTF-8 characters are all above 0x7F and stay as
    // they are.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string AsciiUpper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

} // namespace pelmora
