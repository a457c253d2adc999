/*
 * Grid arithmetic over a TOpjLayout: where bands of picture rows may start and end, where each
 * tile row ends at the decoded resolution, sample counts, and an estimate of one tile's code-block
 * structures. SetAlignment must run before Boundary and NextBoundary, since both step by align.
 * TTileBands then groups tile rows into bands that end on those boundaries, and BandShape gives a
 * band's rows in each component.
 */
#include "Components/JPEG2000/OpjLayout.h"

namespace pelmora {

namespace {

// Euclid's algorithm; with a = 1 it returns 1, so SetAlignment's lcm starts from the first dy.
uint64_t Gcd(uint64_t a, uint64_t b) {
    while (b) {
        const uint64_t t = a % b;
        a = b, b = t;
    }
    return a;
}

} // namespace

// A row is a boundary at or past the bottom, or on a multiple of align at least align rows below
// y0; the 64-bit sum keeps y0 + align from wrapping. With y0 = 3 and align = 4, row 4 is not (it
// is below 7) but row 8 is.
bool TOpjLayout::Boundary(uint32_t b) const {
    return b >= picture.y1 || (b % align == 0 && uint64_t(b) >= uint64_t(picture.y0) + align);
}

uint32_t TOpjLayout::NextBoundary(uint32_t b, uint32_t rows) const {
    // Rounds b + rows down to align, raises it to the first allowed boundary, steps past b if
    // needed, then caps at y1: align 2, y0 0, b 6, rows 5 gives 11, rounded to 10.
    uint32_t next = RoundDown(uint32_t(std::min<uint64_t>(uint64_t(b) + rows, UINT32_MAX)), align);
    next = std::max(
        next,
        RoundUp(uint32_t(std::min<uint64_t>(uint64_t(picture.y0) + align, UINT32_MAX)), align));
    if (next <= b) next = RoundUp(b + 1, align);
    return std::min(next, picture.y1);
}

uint32_t TOpjLayout::TileRowEnd(uint32_t k) const {
    // Tile row k ends at ty0 + (k + 1) * tdy on the full grid, clipped to Y1, then shifted down
    // reduce levels rounding up: ty0 0, tdy 1024, k 0, reduce 1 gives 512.
    const uint64_t full = std::min<uint64_t>(uint64_t(ty0) + uint64_t(k + 1) * tdy, Y1);
    return CeilShift(uint32_t(full), reduce);
}

uint64_t TOpjLayout::TileSamples() const {
    uint64_t n = 0;
    for (const hb_component& c : picture.comps)
        n = hb_add_bytes(n, hb_mul_bytes(CeilDiv(X1 - X0, c.dx), CeilDiv(Y1 - Y0, c.dy)));
    // The max keeps a zero tile count from dividing by zero.
    return n / std::max<uint64_t>(uint64_t(tw) * th, 1);
}

uint64_t TOpjLayout::SampleCount() const {
    uint64_t n = 0;
    for (const auto& c : picture.comps)
        n = hb_add_bytes(n, hb_mul_bytes(c.width, c.height));
    return n;
}

void TOpjLayout::SetAlignment() {
    uint64_t lcm = 1;
    for (const auto& c : picture.comps)
        lcm = lcm / Gcd(lcm, c.dy) * c.dy;
    align = uint32_t(std::min<uint64_t>(lcm, 1u << 16));
}

TTileBands::TTileBands(const TOpjLayout& l) : bandOfRow(l.th) {
    const hb_image& picture = l.picture;
    // y carries where the next band starts. A band stays open (y1 still 0) until one of its tile
    // rows ends on a boundary, so consecutive rows share it, adding tw tiles each.
    for (uint32_t k = 0, y = picture.y0; k < l.th; ++k) {
        if (bands.empty() || bands.back().y1 != 0) {
            bands.emplace_back();
            bands.back().y0 = y;
        }
        TTileBand& b = bands.back();
        b.tiles += l.tw;
        bandOfRow[k] = uint32_t(bands.size() - 1);
        // The last tile row ends at the picture's bottom and always closes its band.
        const uint32_t end = k + 1 == l.th ? picture.y1 : l.TileRowEnd(k);
        if (l.Boundary(end) || k + 1 == l.th) b.y1 = y = std::min(end, picture.y1);
    }
}

uint64_t BlockBytes(const opj_tccp_info_t& tccp, uint32_t tdx, uint32_t tdy, const TOpjLayout& l,
                    uint32_t dx, uint32_t dy) {
    constexpr uint64_t kPerBlock = 640;
    const uint64_t w = CeilDiv(std::min(tdx, l.X1 - l.X0), std::max(dx, 1u));
    const uint64_t h = CeilDiv(std::min(tdy, l.Y1 - l.Y0), std::max(dy, 1u));
    // Clamped to 1 .. 33 so every shift by down stays valid.
    const uint32_t resolutions = std::clamp<uint32_t>(tccp.numresolutions, 1, 33);
    uint64_t blocks = 0;
    for (uint32_t r = 0; r < resolutions; ++r) {
        const uint32_t down = resolutions - 1 - r + (r > 0 ? 1 : 0); // a sub-band's scale
        const uint64_t bw = (w + (uint64_t(1) << down) - 1) >> down;
        const uint64_t bh = (h + (uint64_t(1) << down) - 1) >> down;
        // Precincts cut code-blocks smaller; below a resolution's first
        // level they count at half size.
        const bool precincts = (tccp.csty & 1) != 0;
        const uint32_t pw = precincts ? std::min<uint32_t>(tccp.prcw[r], 15) : 15;
        const uint32_t ph = precincts ? std::min<uint32_t>(tccp.prch[r], 15) : 15;
        const uint32_t cw = std::min<uint32_t>(tccp.cblkw, r > 0 && pw > 0 ? pw - 1 : pw);
        const uint32_t ch = std::min<uint32_t>(tccp.cblkh, r > 0 && ph > 0 ? ph - 1 : ph);
        // Block counts are the size shifted down plus one: 100 samples with a block width exponent
        // of 6 gives 2. Above resolution 0 each level has three sub-bands.
        const uint64_t across = (bw >> cw) + 1, down2 = (bh >> ch) + 1;
        blocks = hb_add_bytes(blocks, hb_mul_bytes(across * down2, r > 0 ? 3 : 1));
    }
    return hb_mul_bytes(blocks, kPerBlock);
}

hb_image BandShape(const hb_image& picture, uint32_t b0, uint32_t b1) {
    hb_image band = hb_shape_of(picture);
    band.y0 = b0, band.y1 = b1;
    for (auto& c : band.comps) {
        // Component rows run from ceil(b0 / dy) to ceil(b1 / dy), kept inside the component: dy 2
        // and rows 5 .. 8 give component rows 3 .. 4. No overlap gives height 0.
        const uint32_t first = std::max(CeilDiv(b0, c.dy), c.y0);
        const uint32_t last = std::min(CeilDiv(b1, c.dy), c.y0 + c.height);
        c.y0 = first;
        c.height = last > first ? last - first : 0;
    }
    return band;
}

} // namespace pelmora
