#pragma once
// File names and paths as plain strings, '/'-separated.
#include <string>

namespace pelmora {

// True when the name ends in one of the JPEG 2000 extensions (.jp2 .j2k .j2c
// .jpc .jpf .jpx .jph .jhc), in any letter case. The content decides how a file
// is read; the name only decides which files are offered.
bool IsJpeg2000Name(const std::string& path);

// The same extensions as a folder tree filter: "*.jp2;*.j2k;...".
const char* Jpeg2000FilterExt();

// Whether path is dir or lies below it, comparing whole components: /a/b is
// below /a, /ab is not. An empty dir contains nothing.
bool IsAtOrBelow(const std::string& path, const std::string& dir);

// Whether path lies strictly below dir (as IsAtOrBelow, but not dir itself).
bool IsBelow(const std::string& path, const std::string& dir);

// The path without trailing slashes; "/" stays "/".
std::string WithoutTrailingSlashes(std::string path);

// What follows the last '/'; the whole path without one.
std::string NamePart(const std::string& path);

// Everything up to and including the last '/'; empty without one.
std::string FolderPart(const std::string& path);

// The extension of the name part with its dot, lower-cased; empty without one.
std::string LowerExtension(const std::string& path);

// The text with ASCII letters changed case; other bytes stay.
std::string AsciiLower(std::string s);
std::string AsciiUpper(std::string s);

} // namespace pelmora
