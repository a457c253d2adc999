#pragma once
// The tiles of a tiled picture decoded side by side, one thread per worker,
// each with its own codec (no library threads) and its own window over the
// shared input, taking tiles in raster order from the band being filled only,
// so that at most two bands are held.
#include "Components/JPEG2000/OpjLayout.h"

#include <cstddef>

namespace pelmora {

class TOpjDecoder;

class TOpjSideBySide {
public:
    TOpjSideBySide(TOpjDecoder& decoder, TTileBands& bands) : FDecoder(decoder), FBands(bands) {}

    // Whether each tile can be read on its own, by a codec that skips the
    // others: the tile-parts follow each other whole, each tile's all there,
    // up to the end marker, and no packet headers are packed into the main
    // header (the library takes those in the order the tile-parts come).
    bool Possible() const;

    enum class TOutcome {
        NotRun, // nothing done: the codecs could not be made
        Done,   // every band handed over, or the decode stopped
        Redo,   // a tile failed: the bands from `emit` on are to be decoded again
    };
    // Decodes the tiles on `workers` threads at once and hands the bands over
    // in order; `emit` is left at the first band not handed over.
    TOutcome Run(int workers, size_t& emit);

private:
    TOpjDecoder& FDecoder;
    TTileBands& FBands;
};

} // namespace pelmora
