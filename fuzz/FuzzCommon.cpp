#include "fuzz/FuzzCommon.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

const std::string& WriteInputFile(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char name[] = "/tmp/pelmora-fuzz-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) std::abort();
        ::close(fd);
        return std::string(name);
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

bool PictureSizeIsSane(const uint8_t* data, size_t size) {
    // Every SIZ marker segment in the data: FF 4F FF 51, Lsiz, Rsiz, Xsiz, Ysiz,
    // XOsiz, YOsiz, then Csiz at offset 40.
    auto u16 = [&](size_t at) { return uint32_t(data[at]) << 8 | data[at + 1]; };
    auto u32 = [&](size_t at) { return u16(at) << 16 | u16(at + 2); };
    for (size_t p = 0; p + 42 <= size; ++p) {
        if (data[p] != 0xFF || data[p + 1] != 0x4F || data[p + 2] != 0xFF || data[p + 3] != 0x51)
            continue;
        const uint64_t x1 = u32(p + 8), y1 = u32(p + 12), x0 = u32(p + 16), y0 = u32(p + 20);
        const uint64_t comps = u16(p + 40);
        const uint64_t w = x1 > x0 ? x1 - x0 : 0, h = y1 > y0 ? y1 - y0 : 0;
        if (w * h * (comps + 3) > (uint64_t(4) << 20)) return false;
    }
    return true;
}
