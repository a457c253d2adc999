#pragma once
// The image header at the start of a JPEG 2000 code-stream: the start marker
// (SOC) and the image-size marker segment (SIZ) after it. Read before any
// decoding: by the decoder driver, which makes the picture from it when the
// codec refuses the rest of the main header, and by the panel's loader, which
// learns the picture's size and memory from it before the decode.
#include "platform/Streams.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmora {

struct TSizComponent {
    int Precision = 0;   // bits: (Ssiz & 0x7F) + 1
    bool Signed = false; // Ssiz & 0x80
    uint32_t Dx = 0;     // sub-sampling on the reference grid, as stored (0 is unusable)
    uint32_t Dy = 0;

    // Bytes a decoded sample takes (as hb_component stores it).
    int BytesPerSample() const { return Precision <= 8 ? 1 : Precision <= 16 ? 2 : 4; }
};

struct TCodestreamHeader {
    bool Markers = false;                    // the bytes start with SOC (FF 4F) and SIZ (FF 51)
    uint32_t Lsiz = 0;                       // the segment's length field
    uint32_t X1 = 0, Y1 = 0, X0 = 0, Y0 = 0; // image area on the reference grid
    uint32_t TileWidth = 0, TileHeight = 0;  // XTsiz, YTsiz
    uint32_t TileX0 = 0, TileY0 = 0;         // XTOsiz, YTOsiz
    std::vector<TSizComponent> Components;

    uint32_t Width() const { return X1 - X0; }
    uint32_t Height() const { return Y1 - Y0; }
    // What the codec demands of the segment besides what the reader checks:
    // both markers, a length of 38 + 3 x components, every precision at most
    // 38 bits and no sub-sampling of 0.
    bool Sound() const;
    // Samples across and down of component c: ceil(X1 / dx) - ceil(X0 / dx),
    // a sub-sampling of 0 counted as 1.
    uint32_t ComponentWidth(size_t c) const;
    uint32_t ComponentHeight(size_t c) const;
    // Tiles across times tiles down; 0 when the tiling cannot be (a tile
    // size of 0, or a grid that starts past the image area).
    uint64_t Tiles() const;
    // What OpenJPEG sets up as it reads the main header: coding parameters
    // for every tile and component the header claims, whether or not any
    // tile data follows. UINT64_MAX when the tiling cannot be.
    uint64_t SetUpBytes() const;
};

// Reads SOC and SIZ from the stream's position. False on a short read, a
// component count of 0 or above 16384, and an empty image area (X1 <= X0 or
// Y1 <= Y0); the header is then only partly filled.
bool ReadCodestreamHeader(TStream& stream, TCodestreamHeader& header);
// The same from a SIZ segment's body: the bytes after its length field (Rsiz
// on). Markers and Lsiz are left to the caller. False as above, and when the
// body is shorter than its components.
bool ReadSizBody(const uint8_t* body, size_t size, TCodestreamHeader& header);

} // namespace pelmora
