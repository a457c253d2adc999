#include "Components/ImgPanel/WicImg.h"

#include "Components/ImgPanel/2dheap.h"
#include "Components/ImgPanel/Coder.h"
#include "Components/ImgPanel/Hbstream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace pelmora {

// Owns one box reduction for the length of a pass.
class ShrinkPass {
public:
    ShrinkPass(double Factor, int Width, int Height, SCALETYPE Kind) {
        FState.factor = Factor;
        FState.bits = 24;
        FState.src_width = Width;
        FState.src_height = Height;
        FState.kind = Kind;
        if (!shrink_init(&FState)) Fail(IMG_ERR_NOMEMORY);
    }
    ~ShrinkPass() { shrink_free(&FState); }
    ShrinkPass(const ShrinkPass&) = delete;
    ShrinkPass& operator=(const ShrinkPass&) = delete;
    shrink_state* operator->() { return &FState; }
    shrink_state* get() { return &FState; }

private:
    shrink_state FState;
};

namespace {

// Closes the arithmetic decoder on every path.
struct DecoderGuard {
    EntropyCodecData* ecd;
    ~DecoderGuard() { ecd_close(ecd); }
};

template <class T> std::vector<T> Matrix(std::size_t Count) {
    try {
        return std::vector<T>(Count);
    } catch (const std::bad_alloc&) {
        Fail(IMG_ERR_NOMEMORY);
    }
}

} // namespace

void TWicImg::RunPass(ShrinkPass& shrink, const WicHeader& Header, const TPixelFn& Pixel) {
    const std::size_t W = Header.MatrixWidth;
    const std::size_t rowBytes =
        std::min<std::size_t>(shrink->out_stride, std::size_t(dib_row_bytes(FDib)));
    const int band = BandRows();
    while (shrink->made < FDispHeight) {
        // shrink_line keeps every batch inside the rows the picture has.
        for (int k = 0; k < shrink->batch; ++k) {
            CheckAbort();
            const std::size_t r = std::size_t(shrink->consumed + k);
            uint8_t* row = shrink->fill + std::size_t(k) * shrink->src_stride;
            for (int x = 0; x < FWidth; ++x)
                Pixel(r * W + std::size_t(x), row + 3 * x);
        }
        shrink_line(shrink.get());
        const int m = shrink->made;
        // Stored rows are bottom-up: the picture's top row is the last one.
        std::memcpy(dib_row(FDib, FDispHeight - m), shrink->out_row, rowBytes);
        if (m % band == 0) DoProgress(m - band, m, ieProgress);
    }
}

void TWicImg::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    RunLoad([&] {
        // The stream's probe read refuses files shorter than 100 bytes, so the
        // header read below cannot come up short on a file that opened.
        HbstreamPtr stream(
            OpenedFile() >= 0
                ? hbs_open_stream(std::make_unique<TLoaderFile>(FileName), FileName, hbsRead)
                : hbs_open(FileName, hbsRead));
        uint8_t bytes[WicHeaderSize];
        hbs_read(stream.get(), bytes, sizeof bytes);
        const WicHeader header = wic_parse_header(bytes);
        // The decoder's matrices and tree walk rely on the header's sizes.
        if (!wic_header_valid(header)) Fail(IMG_ERR_UNKNOWN);

        FHeight = header.Height;
        FWidth = header.Width;
        FBitCount = 24;
        const double coeff =
            double(CalcDisplayCoeff(FBoxWidth, FBoxHeight, unsigned(FWidth), unsigned(FHeight)));
        FDisplayCoeff = coeff;
        // Both passes reduce by this factor: the buffer is made at its size.
        const double factor = 1.0 / coeff;
        std::optional<ShrinkPass> shrink;
        shrink.emplace(factor, FWidth, FHeight, FScaleType);
        FDispHeight = (*shrink)->out_height;
        FDispWidth = (*shrink)->out_width;
        FDib = dib_create(FDispWidth, FDispHeight, 24);
        if (!FDib.load()) Fail(IMG_ERR_NOMEMORY);
        // The buffer already exists; a coefficient the receiver stores is not
        // used, and the loader keeps the one its buffer is made at.
        DoProgress(0, 0, ieStart);
        FDisplayCoeff = coeff;

        EntropyCodecData ecd;
        DecoderGuard closer{&ecd};
        ecd_open(stream.get(), WicContexts, &ecd);
        const std::size_t count = header.Coefficients();
        std::vector<uint32_t> ints = Matrix<uint32_t>(count);
        std::vector<float> Y = Matrix<float>(count);
        wic_decode_plane(&ecd, header, 0, ints.data(), Y.data(), &FAbortEvent);

        RunPass(*shrink, header, [&Y](std::size_t i, uint8_t* bgr) {
            bgr[0] = bgr[1] = bgr[2] = ColorFromFloatToInt(Y[i]);
        });
        // The whole grey picture is there; the load completes after the colour pass.
        DoProgress(0, FDispHeight, ieProgress);

        std::vector<float> Cr = Matrix<float>(count);
        std::vector<float> Cb = Matrix<float>(count);
        // The decoder goes on in the same code stream with its statistics.
        wic_decode_plane(&ecd, header, 1, ints.data(), Cr.data(), &FAbortEvent);
        wic_decode_plane(&ecd, header, 2, ints.data(), Cb.data(), &FAbortEvent);
        ecd_close(&ecd);
        ints = {};
        shrink.reset();

        // Colour pass through a fresh reduction: its rows overwrite the grey
        // ones from the top down.
        shrink.emplace(factor, FWidth, FHeight, FScaleType);
        RunPass(*shrink, header,
                [&](std::size_t i, uint8_t* bgr) { wic_ycc_to_bgr(Y[i], Cr[i], Cb[i], bgr); });
        DoProgress(FDispHeight, FDispHeight, ieComplete);
    });
}

} // namespace pelmora
