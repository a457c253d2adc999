// pelmora-load FILE [--coeff K] [--box W H | --box WxH] [--filter N] [--scanlines N]
//                   [--out OUT.bmp]
//
// Loads FILE through the loader its first bytes choose, prints every event
// and the final code and text, and writes the pixel buffer as a BMP file.
// Without --coeff the scale is 1, or the one that fits the picture into --box
// (computed at ieStart, as the panel does). A picture decoded only in part (a
// damaged or cut file, the rest black) is said with a line "partial", as
// "pelmora c" names such a file. Exit status: 0 after ieComplete, 1 after an
// error event, 2 for bad arguments or an unknown format, 3 when the output
// cannot be written, 4 after ieComplete of a picture decoded in part (the
// buffer is written all the same).
#include "Components/ImgPanel/Imgctrl.h"
#include "platform/AtomicFile.h"
#include "platform/Bitmap.h"
#include "platform/Check.h"
#include "platform/Exception.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

using namespace pelmora;

namespace {

const char* EventName(TImgEvent e) {
    switch (e) {
    case ieStart:
        return "start";
    case ieProgress:
        return "progress";
    case ieComplete:
        return "complete";
    }
    return "?";
}

template <typename T> bool ParseNumber(const char* text, T& value) {
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && p == end;
}

bool ParseBox(const char* text, unsigned& w, unsigned& h) {
    const char* x = std::strchr(text, 'x');
    PELMORA_CHECK(x, return false);
    const std::string a(text, x);
    return ParseNumber(a.c_str(), w) && ParseNumber(x + 1, h);
}

// The buffer as a BMP file: the file header, then the buffer as it is.
void WriteDib(const std::string& path, PDIB dib) {
    const size_t size = dib_size(dib);
    const size_t bitsOffset = size_t(dib_bits(dib) - reinterpret_cast<uint8_t*>(dib));
    uint8_t header[14];
    PutBmpFileHeader(header, uint32_t(14 + size), uint32_t(14 + bitsOffset));
    WriteFileAtomically(path, [&](TStream& out) {
        out.WriteBuffer(header, 14);
        out.WriteBuffer(dib, int64_t(size));
    });
}

int Usage() {
    std::fprintf(stderr, "usage: pelmora-load FILE [--coeff K] [--box W H] [--filter N] "
                         "[--scanlines N] [--out OUT.bmp]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string file, out;
    double coeff = 0;
    bool haveCoeff = false;
    unsigned boxW = 0, boxH = 0, filter = 12, scanlines = 20;
    bool haveBox = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--coeff") {
            const char* v = next();
            if (!v || !ParseNumber(v, coeff)) return Usage();
            haveCoeff = true;
        } else if (a == "--box") {
            const char* v = next();
            PELMORA_CHECK(v, return Usage());
            if (!ParseBox(v, boxW, boxH)) {
                const char* h = next();
                if (!h || !ParseNumber(v, boxW) || !ParseNumber(h, boxH)) return Usage();
            }
            haveBox = true;
        } else if (a == "--filter") {
            const char* v = next();
            if (!v || !ParseNumber(v, filter)) return Usage();
        } else if (a == "--scanlines") {
            const char* v = next();
            if (!v || !ParseNumber(v, scanlines)) return Usage();
        } else if (a == "--out") {
            const char* v = next();
            PELMORA_CHECK(v, return Usage());
            out = v;
        } else if (file.empty() && !a.starts_with("--")) {
            file = a;
        } else {
            return Usage();
        }
    }
    if (file.empty()) return Usage();

    const TImageFormat format = GetImageFormat(file);
    std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(format);
    if (!loader) {
        std::fprintf(stderr, "pelmora-load: %s: unsupported image format (%d)\n", file.c_str(),
                     int(format));
        return 2;
    }
    loader->SetFilterType(filter);
    loader->SetDisplayScanlines(scanlines);
    if (haveBox) loader->SetBox(boxW, boxH);
    loader->SetDisplayCoeff(haveCoeff ? coeff : 1.0);
    bool failed = false;
    loader->OnProgress = [&](TObject*, PDIB, int from, int to, TImgEvent e) {
        if (e == ieStart && haveBox && !haveCoeff)
            loader->SetDisplayCoeff(double(TImgCtrl::CalcDisplayCoeff(
                boxW, boxH, unsigned(loader->Width()), unsigned(loader->Height()))));
        if (e == ieStart)
            std::printf("start %d %d size %dx%d bits %u\n", from, to, loader->Width(),
                        loader->Height(), loader->BitCount());
        else
            std::printf("%s %d %d\n", EventName(e), from, to);
    };
    loader->OnError = [&](TObject*, const std::string& text) {
        failed = true;
        std::printf("error %s\n", text.c_str());
    };
    loader->LoadFromFile(file);
    const unsigned long code = loader->ErrorCode();
    std::printf("code %lu %s\n", code, TImgCtrl::FormatErrorMessage(code).c_str());
    if (failed) return 1;
    if (loader->Partial()) std::printf("partial\n");
    std::printf("buffer %dx%d\n", loader->DispWidth(), loader->DispHeight());
    if (!out.empty()) {
        try {
            WriteDib(out, loader->Dib());
        } catch (const Exception& e) {
            std::fprintf(stderr, "pelmora-load: %s\n", e.Message.c_str());
            return 3;
        }
    }
    return loader->Partial() ? 4 : 0;
}
