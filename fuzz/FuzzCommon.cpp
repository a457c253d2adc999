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
