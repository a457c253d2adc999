#include "Paths.h"

#include <array>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 7> kExtensions = {".jp2", ".j2k", ".j2c", ".jpc",
                                                         ".jpf", ".jpx", ".jph"};

} // namespace

bool IsJpeg2000Name(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (std::string_view e : kExtensions)
        if (ext == e) return true;
    return false;
}

const char* Jpeg2000FilterExt() {
    return "*.jp2;*.j2k;*.j2c;*.jpc;*.jpf;*.jpx;*.jph";
}
