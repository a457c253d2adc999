#pragma once
// File names of JPEG 2000 pictures.
#include <string>

// True when the name ends in one of the JPEG 2000 extensions (.jp2 .j2k .j2c
// .jpc .jpf .jpx .jph), in any letter case. The content decides how a file
// is read; the name only decides which files are offered.
bool IsJpeg2000Name(const std::string& path);

// The same extensions as a folder tree filter: "*.jp2;*.j2k;...".
const char* Jpeg2000FilterExt();
