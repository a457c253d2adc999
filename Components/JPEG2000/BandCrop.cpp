/*
 * Sits between a band decoder and another sink, passing on only a rectangular area of the picture.
 * Begin scales the full-resolution area down by the picture's reduction level, clips it to the
 * image and to each component, and hands that shape on. Band then copies the part of each incoming
 * band that lies inside the area and forwards it. Band reads the shape Begin stored, so Begin must
 * come first.
 */
#include "Components/JPEG2000/BandCrop.h"

#include "platform/CodecScope.h"

#include <algorithm>
#include <cstring>

namespace pelmora {

namespace {

// Rounds up in 64 bits so that a + b - 1 cannot wrap; b is a component's dx or dy.
uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return uint32_t((uint64_t(a) + b - 1) / b);
}
// Ceiling of a / 2^n; for example, CeilShift(5, 1) = 3.
uint32_t CeilShift(uint32_t a, int n) {
    return uint32_t((uint64_t(a) + (uint64_t(1) << n) - 1) >> n);
}

} // namespace

TBandCrop::TBandCrop(hb_band_sink& To, uint32_t X0, uint32_t Y0, uint32_t X1, uint32_t Y1)
    : FTo(To), FX0(X0), FY0(Y0), FX1(X1), FY1(Y1) {}

bool TBandCrop::Begin(const hb_image& picture) {
    // The area n levels down, as the library sizes an area decode: every edge
    // is ceil(edge / 2^n), in the image and in each component.
    const int n = picture.reduced;
    FArea = hb_shape_of(picture);
    FArea.x0 = std::max(CeilShift(FX0, n), picture.x0);
    FArea.y0 = std::max(CeilShift(FY0, n), picture.y0);
    FArea.x1 = std::min(CeilShift(FX1, n), picture.x1);
    FArea.y1 = std::min(CeilShift(FY1, n), picture.y1);
    bool empty = FArea.x1 <= FArea.x0 || FArea.y1 <= FArea.y0;
    for (hb_component& c : FArea.comps) {
        const uint32_t x0 = std::max(CeilShift(CeilDiv(FX0, c.dx), n), c.x0);
        const uint32_t y0 = std::max(CeilShift(CeilDiv(FY0, c.dy), n), c.y0);
        const uint32_t x1 = std::min(CeilShift(CeilDiv(FX1, c.dx), n), c.x0 + c.width);
        const uint32_t y1 = std::min(CeilShift(CeilDiv(FY1, c.dy), n), c.y0 + c.height);
        // Any component with no samples in the area makes the whole area empty.
        empty = empty || x1 <= x0 || y1 <= y0;
        c.x0 = x0, c.y0 = y0;
        // A reversed span gives 0, not a wrapped unsigned difference.
        c.width = x1 > x0 ? x1 - x0 : 0, c.height = y1 > y0 ? y1 - y0 : 0;
    }
    if (empty) {
        TCodecScope::Notef("error", "the area lies outside the picture\n");
        return false;
    }
    return FTo.Begin(FArea);
}

bool TBandCrop::Band(const hb_image& band) {
    const uint32_t b0 = std::max(band.y0, FArea.y0), b1 = std::min(band.y1, FArea.y1);
    // Returning true lets the decode go on past bands outside the area.
    if (b1 <= b0) return true; // above or below the area
    hb_image part = hb_shape_of(FArea);
    part.y0 = b0, part.y1 = b1;
    for (size_t i = 0; i < part.comps.size(); ++i) {
        const hb_component& from = band.comps[i];
        hb_component& c = part.comps[i];
        // The rows kept are the ones shared by the band and the area.
        const uint32_t first = std::max(from.y0, c.y0);
        const uint32_t last = std::min(from.y0 + from.height, c.y0 + c.height);
        c.y0 = first;
        c.height = last > first ? last - first : 0;
        c.stored = from.stored;
    }
    if (!part.Allocate()) {
        TCodecScope::Notef("error", "not enough memory for the image\n");
        return false;
    }
    for (size_t i = 0; i < part.comps.size(); ++i) {
        const hb_component& from = band.comps[i];
        hb_component& c = part.comps[i];
        const size_t bytes = size_t(c.BytesPerSample());
        // The source row is taken relative to the band's y0, and its columns are shifted by the
        // area's x0 less the band's x0.
        for (uint32_t r = 0; r < c.height; ++r)
            std::memcpy(c.Row(r), from.Row(c.y0 + r - from.y0) + size_t(c.x0 - from.x0) * bytes,
                        c.RowBytes());
    }
    return FTo.Band(part);
}

} // namespace pelmora
