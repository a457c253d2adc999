#include "Components/JPEG2000/OpjStripDecode.h"

#include "Components/JPEG2000/OpjDecoder.h"
#include "Components/JPEG2000/OpjSamples.h"

namespace pelmora {

uint32_t TOpjStripDecode::StripRows() const {
    const TOpjDecoder& d = FDecoder;
    // The library's area decode holds about 12 bytes a sample of the strip
    // (its tile buffers, the wavelet's window and the output), besides the
    // code-stream's data; 16 leaves room for the rows being written.
    uint64_t perRow = 0;
    for (const auto& c : d.Layout().picture.comps)
        perRow += uint64_t(c.width) * 16 / c.dy + 16;
    perRow = std::max<uint64_t>(perRow, 1);
    const uint64_t fixed =
        hb_add_bytes(uint64_t(d.In()->length) + kStripFloor, d.Layout().blockBytes);
    const uint64_t budget = d.Budget() > fixed ? d.Budget() - fixed : 0;
    // Strips are multiples of 64 rows, the usual code-block height.
    return std::max<uint32_t>(uint32_t(std::min<uint64_t>(budget / perRow / 64 * 64, UINT32_MAX)),
                              64);
}

void TOpjStripDecode::Run(uint32_t from) {
    TOpjDecoder& d = FDecoder;
    hb_band_result& result = d.Result();
    const TOpjLayout& layout = d.Layout();
    const hb_image& picture = layout.picture;
    const uint32_t rows = StripRows();
    const uint32_t scale = 1u << layout.reduce;
    bool decodedAny = false;
    const bool tiled = layout.Tiles() > 1;
    for (uint32_t b0 = from; b0 < picture.y1;) {
        d.Hook().Progress(15);
        if (d.Hook().Stop()) {
            result.stopped = true;
            return;
        }
        // The library decodes one area of a tiled picture per reading of the
        // main header; a single tile it decodes again and again.
        if (tiled && b0 != from && !d.Reopen(true, d.LibraryThreads())) {
            result.stopped = d.In()->stopped;
            break;
        }
        uint32_t b1 = layout.NextBoundary(b0, rows);
        // In a tiled picture, whole rows of tiles where they fit, so that no
        // tile is decoded twice.
        for (uint32_t k = 0; layout.th > 1 && k < layout.th; ++k) {
            const uint32_t end = std::min(layout.TileRowEnd(k), picture.y1);
            if (end > uint64_t(b0) + rows) break;
            if (end > b0 && layout.Boundary(end)) b1 = end;
        }
        // Full-resolution rows of the strip: the decoded ones times the scale,
        // and the picture's own edges.
        const uint32_t y0 = b0 == picture.y0 ? layout.Y0 : uint32_t(uint64_t(b0) * scale);
        const uint32_t y1 = b1 == picture.y1 ? layout.Y1 : uint32_t(uint64_t(b1) * scale);
        TOpjSession& session = d.Session();
        const bool ok = session.DecodeArea(layout.X0, y0, layout.X1, y1);
        if (!ok && d.In()->stopped) {
            result.stopped = true;
            return;
        }
        bool fits = false;
        const hb_image band = ok ? LentBand(layout, *session.Header(), b0, b1, fits) : hb_image{};
        if (!ok || !fits) {
            if (ok) TCodecScope::Notef("error", "a decoded strip does not fit the image\n");
            break;
        }
        if (!decodedAny) result.complete = true;
        decodedAny = true;
        result.tiles_decoded = std::max<uint32_t>(result.tiles_decoded, 1);
        if (!d.Give(band)) return;
        session.FreeSamples();
        b0 = b1;
    }
    result.complete = result.complete && d.NextRow() >= picture.y1 && !d.In()->ranOut;
    if (result.complete) result.tiles_decoded = result.tiles_total;
    if (decodedAny) d.GiveZeros(d.NextRow());
}

} // namespace pelmora
