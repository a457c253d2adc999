#pragma once
// A tiled picture decoded a row of tiles at a time with the tile API, each band
// handed over as soon as all its tiles are in (tiles that arrive early wait in
// their band); the tiles side by side first where that is allowed and pays.
// Rows of tiles too wide for the budget, or tiles far out of order, go to the
// strip decode.
#include "Components/JPEG2000/OpjLayout.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmora {

class TOpjDecoder;

class TOpjTileRowDecode {
public:
    explicit TOpjTileRowDecode(TOpjDecoder& decoder);
    void Run();

private:
    // Workers the tiles may be decoded on side by side; 1 or less: none.
    int SideBySideWorkers() const;
    // The tile loop of one codec from band `FEmit` on.
    void InOrder();
    // Past the budget: the rest by areas. Always ends the decode.
    void RestByAreas();
    // Makes the tiles of the bands from `FEmit` on be read again, in order,
    // by a fresh codec that skips the rows of tiles above them. False when
    // the code-stream could not be read again.
    bool ReadTilesAgain();

    TOpjDecoder& FDecoder;
    TTileBands FBands;
    uint64_t FTileBytes = 0;  // a tile at the decoded resolution, 4 bytes a sample
    uint64_t FWidestBand = 0; // the largest band's storage
    std::vector<bool> FDone;  // tiles already in their band
    size_t FEmit = 0;         // the next band to hand over
};

} // namespace pelmora
