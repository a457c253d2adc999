#pragma once
// Walks a code-stream's main header and tile-parts straight from the stream,
// without a codec: what the drivers need to know before they pick a way to
// decode.
#include "Components/JPEG2000/CodestreamHeader.h"
#include "platform/Streams.h"

#include <cstdint>
#include <vector>

namespace pelmora {

// What the main header says about the code-stream, read straight from the
// stream: the image header, whether it is high-throughput (a CAP segment, Rsiz
// bit 14, or the high-throughput bit of a COD or COC code-block style: the one
// test of it here), and where the first tile-part starts.
struct MainHeader {
    bool soc = false;
    bool sizRead = false;  // the SIZ segment came right after SOC and was read whole
    TCodestreamHeader siz; // its fields, as ReadCodestreamHeader gives them
    int levels = -1;       // decomposition levels every component has; -1: no COD
    bool ht = false;
    bool ppm = false;           // packet headers of every tile-part kept in the main header
    bool sound = true;          // every segment's length is one the standard allows
    int64_t firstTilePart = -1; // relative to the code-stream's start
    bool cut = false;           // the bytes ended before the first tile-part
};

// Walks the main header's marker segments from the stream's position. With
// untilTiles false it ends at the first sign of a high-throughput code-stream.
MainHeader ScanMainHeader(TStream& s, bool untilTiles);

// What OpenJPEG's reading of the main header would cost, judged before it:
// the codec sets up every tile the image header claims.
struct TClaims {
    bool read = false;    // the image header was read (else the codec judges it)
    uint64_t tiles = 0;   // tiles claimed
    uint64_t setUp = 0;   // what the codec's set-up of them holds
    bool tileData = true; // some tile data follows the main header
    // Worth reading with `budget` (bytes): a set-up past the budget is not,
    // nor one of more than a little with no tile data after it.
    bool Fit(uint64_t budget) const;
};
TClaims ClaimsOf(const MainHeader& main);
// From the stream's position, which is kept.
TClaims ReadClaims(TStream& s);

// The whole main header walked from the stream's position, which is kept;
// nothing (soc false) when the stream raises.
MainHeader WalkMainHeader(TStream& s);

// Which tiles arrived: the tile-parts are walked by their lengths from the
// first one. A tile counts as decoded when one of its tile-parts arrived
// whole, and as complete when all of them did; a tile of which no byte of
// data arrived is missing (the library would make it flat grey).
struct TileCount {
    uint32_t decoded = 0;
    bool complete = false;
    // Every tile-part whole, with its tile's count of parts given and its
    // number in turn, every tile all there, up to the end marker.
    bool whole = false;
    std::vector<bool> arrived;
};

// The tile-parts walked by their lengths from the first one (firstTilePart,
// relative to start, the code-stream's position in the stream); the stream is
// left anywhere.
TileCount CountTiles(TStream& s, int64_t start, int64_t firstTilePart, uint32_t tiles);

} // namespace pelmora
