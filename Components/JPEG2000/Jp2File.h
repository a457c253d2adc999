#pragma once
// The JP2 file format: the boxes around a JPEG 2000 code-stream that say how
// its components make a picture (image header, colour specification, palette,
// component mapping, channel definitions), and where the code-stream lies.
// Only the boxes are read here; the code-stream goes to the decoder driver
// through a TStreamWindow over the file.
#include "platform/Streams.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pelmora {

// Enumerated colour spaces of the colour specification box.
enum : uint32_t {
    JP2_CS_CMYK = 12,
    JP2_CS_CIELAB = 14,
    JP2_CS_SRGB = 16,
    JP2_CS_GREY = 17,
    JP2_CS_SYCC = 18,
    JP2_CS_ESYCC = 24,
};

// Channel types of the channel definition box.
enum : uint16_t { JP2_CHANNEL_COLOUR = 0, JP2_CHANNEL_OPACITY = 1, JP2_CHANNEL_PREMULTIPLIED = 2 };

struct Jp2Palette {
    uint16_t entries = 0;
    std::vector<uint8_t> depth;  // per column: bits - 1, high bit set when signed
    std::vector<int32_t> values; // entries x columns, row by row
    size_t Columns() const { return depth.size(); }
    int32_t Value(size_t entry, size_t column) const { return values[entry * Columns() + column]; }
};

struct Jp2Mapping { // one entry of the component mapping box
    uint16_t component = 0;
    uint8_t type = 0; // 0: the component itself, 1: a palette column
    uint8_t column = 0;
};

struct Jp2Channel { // one entry of the channel definition box
    uint16_t channel = 0;
    uint16_t type = 0;  // JP2_CHANNEL_*, 65535 unspecified
    uint16_t assoc = 0; // colour number from 1, 0 the whole picture, 65535 none
};

struct Jp2Header {
    bool hasIhdr = false;
    uint32_t width = 0, height = 0;
    uint16_t components = 0;
    // Colour specification (the first box counts): method 1 enumerated,
    // 2 and 3 an ICC profile, 0 none.
    int colourMethod = 0;
    uint32_t colourSpace = 0;
    std::vector<uint8_t> icc;
    // CIELab: range and offset of L, a and b when the colour specification
    // gives them (labParams); the defaults otherwise.
    bool labParams = false;
    uint32_t labRange[3] = {0, 0, 0}, labOffset[3] = {0, 0, 0};
    bool hasPalette = false;
    Jp2Palette palette;
    std::vector<Jp2Mapping> mapping;
    std::vector<Jp2Channel> channels;
    // Resolution in pixels per metre, rounded: the capture resolution when
    // the file gives one, else the display resolution; 0 when unknown.
    uint32_t pixelsPerMetreX = 0, pixelsPerMetreY = 0;
    // The first contiguous code-stream box, in bytes from the file's start.
    int64_t codestreamStart = 0;
    int64_t codestreamLength = 0;
    // The box claims more bytes than the file holds.
    bool codestreamCut = false;
};

// True when the bytes start with the JP2 signature box.
bool IsJp2Signature(const uint8_t* bytes, size_t count);

// Reads the boxes of a JP2 file that starts at Stream's position, up to the
// first code-stream box. Positions in the result are relative to that start.
// Raises Exception "JP2 file is damaged: <what>" for a box structure that
// cannot be read (a box past the end, a short header box, no code-stream).
Jp2Header ReadJp2Header(TStream& Stream);

// A read-only view of Length bytes of Host from Start: positions run from 0,
// reads stop at its end. The host stays owned by the caller and is not moved
// by anyone else while the window is read, unless Shared is given: then other
// windows read the host from other threads, and each read seeks and reads
// under that lock.
class TStreamWindow : public TStream {
public:
    TStreamWindow(TStream& Host, int64_t Start, int64_t Length, std::mutex* Shared = nullptr);
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
    int64_t Size() override { return FLength; }

private:
    TStream& FHost;
    std::mutex* FShared;
    int64_t FStart, FLength, FPosition = 0;
    int64_t FHostAt = -1; // host position after the window's last read, -1 unknown
};

} // namespace pelmora
