// pelmora-encode IN.bmp OUT [--jp2] [--mbpp X | --quality Q]
// Encodes a BMP file into a bare JPEG 2000 code-stream with the JPEG 2000
// component, or with --jp2 into a JP2 file that also keeps the bitmap's
// resolution, and prints the number of bytes written.
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "Components/JPEG2000/hb_jpenc.h"
#include "platform/AtomicFile.h"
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
    std::fprintf(stderr, "usage: pelmora-encode IN.bmp OUT [--jp2] [--mbpp X | --quality Q]\n");
    return 2;
}

bool ParseNumber(const char* text, double& out) {
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// The code-stream of the bitmap inside a JP2 file; the file is replaced
// only by a complete one. Returns its size.
int SaveJp2(TJPEG2000_IO& io, TBitmap& bitmap, const std::string& name) {
    TMemoryStream codestream;
    if (io.SaveToStreamFrom(&bitmap, &codestream) == 0) return 0;
    const std::vector<uint8_t> file =
        hb_jp2_wrap(codestream.Data(), uint32_t(bitmap.Width()), uint32_t(bitmap.Height()), 3,
                    bitmap.XPelsPerMeter(), bitmap.YPelsPerMeter());
    WriteFileAtomically(name,
                        [&](TStream& s) { s.WriteBuffer(file.data(), int64_t(file.size())); });
    return int(file.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    TJPEG2000_IO io;
    bool jp2 = false, rateGiven = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--jp2") == 0 && !jp2) {
            jp2 = true;
            continue;
        }
        const bool mbpp = std::strcmp(argv[i], "--mbpp") == 0;
        const bool quality = std::strcmp(argv[i], "--quality") == 0;
        double value = 0;
        PELMORA_CHECK((mbpp || quality) && !rateGiven && i + 1 < argc, return Usage());
        PELMORA_CHECK(ParseNumber(argv[++i], value), return Usage());
        if (mbpp)
            io.SetMBPP(value);
        else
            io.SetQuality(value);
        rateGiven = true;
    }
    try {
        TBitmap bitmap;
        bitmap.LoadFromFile(argv[1]);
        const int written =
            jp2 ? SaveJp2(io, bitmap, argv[2]) : io.SaveToFileFrom(&bitmap, argv[2]);
        std::printf("%d\n", written);
        return 0;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pelmora-encode: %s\n", SysErrorMessage(8).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelmora-encode: %s\n", e.what());
    }
    return 1;
}
