#include "Components/ImgPanel/J2000Img.h"
#include "platform/Check.h"

#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/J2kRegion.h"
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_image.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/Exception.h"
#include "platform/Trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace pelmora {

namespace {

struct AdapterDeleter {
    void operator()(tag_stream* s) const { tag_stream_free(s); }
};

uint64_t CeilShift(uint64_t a, int n) {
    return (a + (uint64_t(1) << n) - 1) >> n;
}

// What the code-stream's image header tells before the decode: the picture's
// size and its components (Read false when the header cannot be read, which
// leaves the verdict to the decoder).
struct SizInfo {
    bool Read = false;
    TCodestreamHeader Siz;
    uint32_t Width = 0, Height = 0;

    // The bytes the decoded components take with Levels resolution levels
    // left out: every edge of a component is ceil(edge / 2^Levels).
    uint64_t Bytes(int Levels) const {
        uint64_t total = 0;
        for (size_t c = 0; c < Siz.Components.size(); ++c) {
            const uint64_t dx = std::max<uint32_t>(Siz.Components[c].Dx, 1);
            const uint64_t dy = std::max<uint32_t>(Siz.Components[c].Dy, 1);
            const uint64_t x0 = (Siz.X0 + dx - 1) / dx, x1 = (Siz.X1 + dx - 1) / dx;
            const uint64_t y0 = (Siz.Y0 + dy - 1) / dy, y1 = (Siz.Y1 + dy - 1) / dy;
            const uint64_t w = CeilShift(x1, Levels) - CeilShift(x0, Levels);
            const uint64_t h = CeilShift(y1, Levels) - CeilShift(y0, Levels);
            total += w * h * uint64_t(Siz.Components[c].BytesPerSample());
        }
        return total;
    }
};

SizInfo ReadSiz(TStream& file) {
    SizInfo info;
    PELMORA_CHECK(ReadCodestreamHeader(file, info.Siz), return info);
    info.Read = true;
    const TCodestreamHeader& siz = info.Siz;
    info.Width = siz.Width();
    info.Height = siz.Height();
    bool shared = true; // every component sampled alike: the picture takes their size
    for (size_t c = 0; c < siz.Components.size(); ++c)
        shared = shared && siz.ComponentWidth(c) == siz.ComponentWidth(0) &&
                 siz.ComponentHeight(c) == siz.ComponentHeight(0);
    if (shared) info.Width = siz.ComponentWidth(0), info.Height = siz.ComponentHeight(0);
    return info;
}

bool FullResolutionAsked() {
    const char* value = std::getenv("PELMORA_FULL_RESOLUTION");
    return value && *value && std::string(value) != "0";
}

// The scale for a source of Source pixels that gives Out output pixels, as
// filter_init rounds: trunc(source x scale + 0.99999) = Out.
float ScaleFor(int Out, int Source) {
    return float((double(Out) - 0.5) / double(Source));
}

} // namespace

int J2kReduceLevels(uint32_t Width, uint32_t Height, unsigned BoxWidth, unsigned BoxHeight,
                    double Coeff) {
    if (Width == 0 || Height == 0) return 0;
    double k = Coeff;
    if (!(k > 0)) {
        if (BoxWidth == 0 || BoxHeight == 0) return 0;
        k = double(TImgCtrl::CalcDisplayCoeff(BoxWidth, BoxHeight, Width, Height));
    }
    if (!std::isfinite(k) || k >= 1.0) return 0;
    // The shown size as the resampler makes it.
    const double shownW = std::trunc(double(float(Width) * float(k)) + 0.99999);
    const double shownH = std::trunc(double(float(Height) * float(k)) + 0.99999);
    int n = 0;
    while (n < 31) {
        const uint64_t unit = uint64_t(1) << (n + 1);
        const double w = double((uint64_t(Width) + unit - 1) / unit);
        const double h = double((uint64_t(Height) + unit - 1) / unit);
        if (w < shownW || h < shownH) break;
        ++n;
    }
    return n;
}

void TJ2000Img::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    RunFilteredLoad(FileName, [&](TLoaderFile& file, filter_block& block) {
        // A JP2 file: its boxes say how the components make a picture, and the
        // code-stream box is decoded through a window on the file.
        uint8_t magic[12] = {};
        const int64_t got = file.Read(magic, sizeof magic);
        const bool boxed = got > 0 && IsJp2Signature(magic, size_t(got));
        file.Seek(0, soBeginning);
        Jp2Header header;
        if (boxed) {
            try {
                header = ReadJp2Header(file);
            } catch (const Exception& e) {
                Trace("%s", e.Message.c_str());
                Fail(IMG_ERR_OPEN);
            }
        }
        TStreamWindow window(file, header.codestreamStart,
                             boxed ? header.codestreamLength : file.Size());
        // A picture shown smaller is decoded at a lower resolution level.
        const SizInfo siz = ReadSiz(window);
        const int reduce = FullResolutionAsked() ? 0
                                                 : J2kReduceLevels(siz.Width, siz.Height, FBoxWidth,
                                                                   FBoxHeight, FDisplayCoeff);
        // The whole picture is decoded at that level before the first row is
        // made: refuse what would not fit before the decoder allocates it. The
        // decoder goes no deeper than the code-stream's levels; when the main
        // header cannot be read it reduces as asked.
        int decoded = reduce;
        if (reduce > 0) {
            TJ2kCodingInfo coding;
            window.Seek(0, soBeginning);
            if (ReadJ2kCodingInfo(window, coding)) decoded = std::min(reduce, coding.Levels);
        }
        if (siz.Read && siz.Bytes(decoded) > IMG_MAX_SOURCE_BYTES) Fail(IMG_ERR_NOMEMORY);
        const std::string options = reduce > 0 ? "reduce=" + std::to_string(reduce) : "";
        window.Seek(0, soBeginning);
        std::unique_ptr<tag_stream, AdapterDeleter> stream(
            tag_stream_open(&window, TAG_STREAM_READ | TAG_STREAM_BINARY));
        if (!stream) Fail(IMG_ERR_OPEN);
        tag_stream_seek(stream.get(), 0, soBeginning);

        using Clock = std::chrono::steady_clock;
        auto ms = [](Clock::time_point since) {
            return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since)
                           .count());
        };
        const Clock::time_point decodeStart = Clock::now();
        std::unique_ptr<hb_image> image =
            hb_jpc_decode(stream.get(), options.c_str(), nullptr, StopToken());
        Trace("decoded : %d", ms(decodeStart));
        if (!image) Fail(IMG_ERR_OPEN);
        FPartial = !image->complete;

        // Grey, alpha, palettes and colour spaces: the rows come out as 24-bit
        // blue-green-red, at the size the components make.
        TPictureRows rows(*image, boxed ? &header : nullptr);
        // The full picture's size, also when fewer levels were decoded.
        const bool reduced = image->reduced > 0 && siz.Width > 0;
        FHeight = reduced ? int(siz.Height) : rows.Height();
        FWidth = reduced ? int(siz.Width) : rows.Width();
        FBitCount = 24;
        DoProgress(0, 0, ieStart);

        const float coeff = float(CheckedDisplayCoeff());
        block.src_height = FHeight;
        block.src_width = FWidth;
        block.scale_x = block.scale_y = coeff;
        if (reduced) {
            // The output size of the full picture, made from the smaller one.
            const int outW = std::max(1, int(double(float(FWidth) * coeff) + 0.99999));
            const int outH = std::max(1, int(double(float(FHeight) * coeff) + 0.99999));
            block.src_width = rows.Width();
            block.src_height = rows.Height();
            block.scale_x = ScaleFor(outW, block.src_width);
            block.scale_y = ScaleFor(outH, block.src_height);
        }
        block.filter = uint8_t(FFilterType > 12 ? 12 : FFilterType);
        block.src_bits = 24;
        block.out_bits = 24;
        MakeFilteredDib(block);

        const int band = BandRows();
        int sourceRow = 0;
        const Clock::time_point rowsStart = Clock::now();
        for (int j = 0; j < FDispHeight; ++j) {
            while (uint8_t* slot = filter_get_line(&block)) {
                CheckAbort();
                rows.Row(std::min(sourceRow, block.src_height - 1), slot);
                ++sourceRow;
            }
            // The buffer is bottom-up: the top picture row is stored last.
            filter_process_block(&block, dib_row(FDib, FDispHeight - 1 - j));
            if (j % band == 0) DoProgress(j - band, j, ieProgress);
        }
        Trace("processed : %d", ms(rowsStart));
        DoProgress(FDispHeight, FDispHeight, ieComplete);
        FFileName = FileName;
    });
}

} // namespace pelmora
