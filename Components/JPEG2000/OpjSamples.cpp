/*
 * Moves decoded samples out of OpenJPEG's buffers into hb_image components. StoreSamples narrows
 * the library's 4-byte samples to each component's stored width. CopyTile and CopyDecodedTile
 * place one tile at its offset inside a band or picture after bounds checks, LentBand points a
 * band's components straight into the library's buffers, and TakeSamples copies a whole decode and
 * gives the library's buffers back.
 */
#include "Components/JPEG2000/OpjSamples.h"

#include "Components/JPEG2000/hb_jpdec.h"

#include <cstring>

namespace pelmora {

// At 4 bytes a plain copy; otherwise each sample keeps its low byte or low 16 bits, so 0x1234
// stored in one byte becomes 0x34.
void StoreSamples(const uint8_t* from, uint8_t* to, size_t count, int bytes) {
    if (bytes == 4) {
        std::memcpy(to, from, count * 4);
        return;
    }
    for (size_t x = 0; x < count; ++x) {
        int32_t v;
        std::memcpy(&v, from + 4 * x, 4);
        if (bytes == 1) {
            to[x] = uint8_t(v);
        } else {
            const uint16_t s = uint16_t(v);
            std::memcpy(to + 2 * x, &s, 2);
        }
    }
}

bool CopyTile(hb_image& to, const uint8_t* data, size_t size, uint32_t tx0, uint32_t ty0,
              uint32_t tx1, uint32_t ty1, bool clipped) {
    // at walks the compact buffer; each component's region takes its full rowBytes times its rows
    // even when clipped, so the next component's offset stays right.
    size_t at = 0;
    for (auto& c : to.comps) {
        // Tile corners become component samples by dividing and rounding up: tx0 5 with dx 2 gives
        // column 3.
        const uint32_t cx0 = CeilDiv(tx0, c.dx), cx1 = CeilDiv(tx1, c.dx);
        const uint32_t cy0 = CeilDiv(ty0, c.dy), cy1 = CeilDiv(ty1, c.dy);
        if (!clipped && (cx0 < c.x0 || cy0 < c.y0 || cx1 > c.x0 + c.width || cy1 > c.y0 + c.height))
            return false;
        const size_t bytes = size_t(c.BytesPerSample());
        const size_t rowBytes = size_t(cx1 - cx0) * bytes;
        const size_t tileBytes = rowBytes * size_t(cy1 - cy0);
        // Checked before copying, so a short buffer fails without reading past size.
        if (at + tileBytes > size) return false;
        const uint32_t x0 = std::max(cx0, c.x0), x1 = std::min(cx1, c.x0 + c.width);
        const uint32_t y0 = std::max(cy0, c.y0), y1 = std::min(cy1, c.y0 + c.height);
        // Only the overlap of tile and component is copied, row by row; the source offset skips
        // clipped rows and columns.
        for (uint32_t y = y0; x0 < x1 && y < y1; ++y)
            std::memcpy(c.Row(y - c.y0) + size_t(x0 - c.x0) * bytes,
                        data + at + size_t(y - cy0) * rowBytes + size_t(x0 - cx0) * bytes,
                        size_t(x1 - x0) * bytes);
        at += tileBytes;
    }
    // Unclipped, the components must use the buffer exactly.
    return clipped || at == size;
}

bool CopyDecodedTile(hb_image& band, const opj_image_t& tile, int reduce) {
    if (tile.numcomps != band.comps.size()) return false;
    for (size_t i = 0; i < band.comps.size(); ++i) {
        hb_component& c = band.comps[i];
        const opj_image_comp_t& from = tile.comps[i];
        // The library gives the tile's origin at full resolution, so it is shifted down by reduce
        // before the bounds check and the narrowing copy.
        const uint32_t cx0 = CeilShift(from.x0, reduce), cy0 = CeilShift(from.y0, reduce);
        if (!from.data || cx0 < c.x0 || cy0 < c.y0 || uint64_t(cx0) + from.w > c.x0 + c.width ||
            uint64_t(cy0) + from.h > c.y0 + c.height)
            return false;
        const int bytes = c.BytesPerSample();
        for (uint32_t y = 0; y < from.h; ++y)
            StoreSamples(reinterpret_cast<const uint8_t*>(from.data + size_t(y) * from.w),
                         c.Row(cy0 + y - c.y0) + size_t(cx0 - c.x0) * size_t(bytes), from.w, bytes);
    }
    return true;
}

hb_image LentBand(const TOpjLayout& layout, const opj_image_t& decoded, uint32_t b0, uint32_t b1,
                  bool& fits) {
    hb_image band = BandShape(layout.picture, b0, b1);
    fits = decoded.numcomps == band.comps.size();
    for (size_t i = 0; fits && i < band.comps.size(); ++i) {
        hb_component& c = band.comps[i];
        const opj_image_comp_t& src = decoded.comps[i];
        // The library gives the component's first row at full resolution.
        const uint32_t srcY0 = CeilShift(src.y0, layout.reduce);
        // Lending needs the same width and the band's rows inside the buffer. The band owns
        // nothing: stored = 4 marks the library's 4-byte samples, and data points at row c.y0 -
        // srcY0, valid only while those buffers live.
        fits = src.data && src.w == c.width && c.y0 >= srcY0 && c.y0 + c.height <= srcY0 + src.h;
        if (!fits) break;
        c.stored = 4;
        c.data = reinterpret_cast<uint8_t*>(src.data + size_t(c.y0 - srcY0) * src.w);
    }
    return band;
}

bool TakeSamples(opj_image_t& from, hb_image& to) {
    const hb_image shape = hb_picture_of_header(from);
    to.color_model = shape.color_model;
    to.comps = shape.comps;
    // The shape comes from the header, so component i of to matches component i of from;
    // allocation happens before any copy.
    if (!to.Allocate()) return false;
    for (OPJ_UINT32 i = 0; i < from.numcomps; ++i) {
        opj_image_comp_t& src = from.comps[i];
        hb_component& c = to.comps[i];
        if (!src.data) continue; // left at zero
        StoreSamples(reinterpret_cast<const uint8_t*>(src.data), c.data, size_t(c.width) * c.height,
                     c.BytesPerSample());
        // Each buffer is freed and its pointer nulled right after its copy, so the header holds no
        // pointer to freed memory.
        opj_image_data_free(src.data);
        src.data = nullptr;
    }
    return true;
}

} // namespace pelmora
