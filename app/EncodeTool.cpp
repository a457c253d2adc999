// pelmora-encode IN.bmp OUT.j2k [--mbpp X | --quality Q]
// Encodes a BMP file into a bare JPEG 2000 code-stream with the JPEG 2000
// component and prints the number of bytes written.
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "platform/Check.h"
#include "platform/Exception.h"
#include "platform/SysError.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using namespace pelmora;

namespace {

int Usage() {
    std::fprintf(stderr, "usage: pelmora-encode IN.bmp OUT.j2k [--mbpp X | --quality Q]\n");
    return 2;
}

bool ParseNumber(const char* text, double& out) {
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, out);
    return r.ec == std::errc() && r.ptr == end;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return Usage();
    TJPEG2000_IO io;
    if (argc == 5) {
        double value = 0;
        PELMORA_CHECK(ParseNumber(argv[4], value), return Usage());
        if (std::strcmp(argv[3], "--mbpp") == 0)
            io.SetMBPP(value);
        else if (std::strcmp(argv[3], "--quality") == 0)
            io.SetQuality(value);
        else
            return Usage();
    }
    try {
        TBitmap bitmap;
        bitmap.LoadFromFile(argv[1]);
        const int written = io.SaveToFileFrom(&bitmap, argv[2]);
        std::printf("%d\n", written);
        return 0;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pelmora-encode: %s\n", SysErrorMessage(8).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelmora-encode: %s\n", e.what());
    }
    return 1;
}
