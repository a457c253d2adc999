#pragma once
// What the OpenJPEG driver knows of a picture once its main header is in, and
// the grid arithmetic its decodes share. Only the driver's own files include
// this header.
#include "Components/JPEG2000/hb_image.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace pelmora {

inline uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return uint32_t((uint64_t(a) + b - 1) / b);
}
// A coordinate n resolution levels down, as the codec rounds it.
inline uint32_t CeilShift(uint64_t a, int n) {
    return uint32_t((a + (uint64_t(1) << n) - 1) >> n);
}
inline uint32_t RoundDown(uint32_t a, uint32_t step) {
    return a / step * step;
}
inline uint32_t RoundUp(uint32_t a, uint32_t step) {
    return uint32_t(std::min<uint64_t>((uint64_t(a) + step - 1) / step * step, UINT32_MAX));
}

class TOpjLayout {
public:
    hb_image picture;          // at the decoded resolution, without storage
    uint32_t X0 = 0, Y0 = 0;   // image area at full resolution
    uint32_t X1 = 0, Y1 = 0;   //
    uint32_t tx0 = 0, ty0 = 0; // tile grid origin and size at full resolution
    uint32_t tdx = 0, tdy = 0; //
    uint32_t tw = 1, th = 1;   // tiles across and down
    int reduce = 0;
    bool ht = false; // high-throughput code-blocks
    // What the codec's structures of one tile hold whatever area of it is
    // decoded: its code-blocks in every resolution of every component.
    uint64_t blockBytes = 0;
    // Band boundaries inside the picture lie on multiples of this many rows
    // (the sub-samplings' least common multiple), and at least that far below
    // the top, so that every row of a band finds the component rows it is
    // made of in the same band, as in the whole picture.
    uint32_t align = 1;

    uint32_t Tiles() const { return tw * th; }
    bool Boundary(uint32_t b) const;
    // The next boundary after b, about `rows` rows further down.
    uint32_t NextBoundary(uint32_t b, uint32_t rows) const;
    // The decoded-resolution row where tile row k ends.
    uint32_t TileRowEnd(uint32_t k) const;
    // Samples of the picture at full resolution over the tiles, on average.
    uint64_t TileSamples() const;
    // Samples of the picture at the decoded resolution.
    uint64_t SampleCount() const;
    // Sets the least common multiple of the components' sub-samplings down.
    void SetAlignment();
};

// Bands of a tiled picture: runs of tile rows that end on a band boundary.
struct TTileBand {
    uint32_t y0 = 0, y1 = 0;
    uint32_t tiles = 0, arrived = 0;
    std::unique_ptr<hb_image> image; // made when its first tile arrives
};
struct TTileBands {
    std::vector<TTileBand> bands;
    std::vector<uint32_t> bandOfRow; // for each row of tiles
    explicit TTileBands(const TOpjLayout& layout);
    TTileBand& OfTile(uint32_t index, uint32_t tw) { return bands[bandOfRow[index / tw]]; }
};

// What the codec's structures for the code-blocks of one component of a
// tile of tdx x tdy (clipped to the image) hold: every resolution's, whatever
// area is decoded (about 600 bytes a code-block on the version we build on).
uint64_t BlockBytes(const opj_tccp_info_t& tccp, uint32_t tdx, uint32_t tdy, const TOpjLayout& l,
                    uint32_t dx, uint32_t dy);

// The shape of the band of picture rows b0 .. b1 - 1: the whole width, and
// in each component the rows that fall there.
hb_image BandShape(const hb_image& picture, uint32_t b0, uint32_t b1);

} // namespace pelmora
