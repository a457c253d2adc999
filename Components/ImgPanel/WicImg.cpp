#include "WicImg.h"

#include "2dheap.h"
#include "Coder.h"
#include "Event.h"
#include "Exception.h"
#include "Filters.h"
#include "Hbstream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

// Owns one box reduction for the length of a pass.
class ShrinkPass {
public:
    ShrinkPass(double Factor, int Width, int Height, SCALETYPE Kind) {
        FState.Factor = Factor;
        FState.Bits = 24;
        FState.SrcWidth = Width;
        FState.SrcHeight = Height;
        FState.ScaleType = Kind;
        shrink_init(&FState);
    }
    ~ShrinkPass() { shrink_free(&FState); }
    ShrinkPass(const ShrinkPass&) = delete;
    ShrinkPass& operator=(const ShrinkPass&) = delete;
    TShrink& operator*() { return FState; }
    TShrink* operator->() { return &FState; }

private:
    TShrink FState{};
};

namespace {

template <class T> std::vector<T> Matrix(std::size_t Count) {
    try {
        return std::vector<T>(Count);
    } catch (const std::bad_alloc&) {
        throw static_cast<unsigned long>(8);
    }
}

} // namespace

TEvent* TWicImg::AbortEvent() {
    return &FAbortEvent;
}

void TWicImg::RunPass(ShrinkPass& shrink, const WicHeader& Header, const TPixelFn& Pixel) {
    const std::size_t W = Header.MatrixWidth;
    const std::size_t rowBytes = std::min<std::size_t>(shrink->OutStride, dib_row_bytes(FDib));
    while (shrink->RowsMade < FDispHeight) {
        for (int k = 0; k < shrink->BatchRows; ++k) {
            if (AbortEvent()->IsSet()) throw static_cast<unsigned long>(WicAbortCode);
            // A batch may reach past the last picture row when the picture is smaller
            // than the reduction kernel; those rows repeat the last one.
            const std::size_t r =
                static_cast<std::size_t>(std::min(shrink->RowsConsumed + k, FHeight - 1));
            uint8_t* row = shrink->FillPos + static_cast<std::size_t>(k) * shrink->SrcStride;
            for (int x = 0; x < FWidth; ++x)
                Pixel(r * W + static_cast<std::size_t>(x), row + 3 * x);
        }
        shrink_line(&*shrink);
        const int m = shrink->RowsMade;
        // Stored rows are bottom-up: the picture's top row is the last one.
        uint8_t* dest =
            dib_bits(FDib) + static_cast<std::size_t>(FDispHeight - m) * dib_row_bytes(FDib);
        std::memcpy(dest, shrink->OutRow, rowBytes);
        if (FDisplayScanlines != 0 && m % FDisplayScanlines == 0)
            DoProgress(m - static_cast<int>(FDisplayScanlines), m, ieProgress);
    }
}

void TWicImg::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    EntropyCodecData ecd;
    try {
        HbstreamPtr stream(hbs_open(FileName, hbsRead));
        uint8_t bytes[WicHeaderSize];
        hbs_read(stream.get(), bytes, sizeof bytes);
        const WicHeader header = wic_parse_header(bytes);
        if (!wic_header_valid(header)) throw static_cast<unsigned long>(3000);

        FHeight = header.Height;
        FWidth = header.Width;
        FBitCount = 24;
        FDisplayCoeff =
            static_cast<double>(CalcDisplayCoeff(FBoxWidth, FBoxHeight, FWidth, FHeight));
        std::optional<ShrinkPass> shrink;
        shrink.emplace(1.0 / FDisplayCoeff, FWidth, FHeight, FScaleType);
        FDispHeight = (*shrink)->OutHeight;
        FDispWidth = (*shrink)->OutWidth;
        FDib = dib_create(FDispWidth, FDispHeight, 24);
        if (FDib == nullptr) throw static_cast<unsigned long>(8);
        DoProgress(0, 0, ieStart);

        ecd_open(stream.get(), WicContexts, &ecd);
        const std::size_t count = header.Coefficients();
        std::vector<uint32_t> ints = Matrix<uint32_t>(count);
        std::vector<float> Y = Matrix<float>(count);
        wic_decode_plane(&ecd, header, 0, ints.data(), Y.data(), AbortEvent());

        RunPass(*shrink, header, [&Y](std::size_t i, uint8_t* bgr) {
            bgr[0] = bgr[1] = bgr[2] = ColorFromFloatToInt(Y[i]);
        });
        DoProgress(FDispHeight, FDispHeight, ieComplete);

        std::vector<float> Cr = Matrix<float>(count);
        std::vector<float> Cb = Matrix<float>(count);
        wic_decode_plane(&ecd, header, 1, ints.data(), Cr.data(), AbortEvent());
        wic_decode_plane(&ecd, header, 2, ints.data(), Cb.data(), AbortEvent());
        ecd_close(&ecd);
        ints = {};
        shrink.reset();

        // Second pass: the colour rows overwrite the grey ones from the top down.
        shrink.emplace(1.0 / FDisplayCoeff, FWidth, FHeight, FScaleType);
        RunPass(*shrink, header,
                [&](std::size_t i, uint8_t* bgr) { wic_ycc_to_bgr(Y[i], Cr[i], Cb[i], bgr); });
        DoProgress(FDispHeight, FDispHeight, ieComplete);
    } catch (unsigned long code) {
        FErrorCode = code;
    } catch (...) {
        FErrorCode = 3000;
    }
    ecd_close(&ecd);
    if (FErrorCode != 0) {
        dib_free(FDib);
        FDib = nullptr;
        DoError(FErrorCode);
    }
}
