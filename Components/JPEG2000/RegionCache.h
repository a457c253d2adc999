#pragma once
// The bounded cache of decoded blocks that a view panning over a large picture
// paints from, and the source it fills it from: anything that decodes a
// rectangle of the picture at a resolution level (in this process or in a
// decode process).
#include "platform/PageBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelmora {

// A rectangle of picture pixels: [X, X + Width) x [Y, Y + Height).
struct TRegionRect {
    int X = 0, Y = 0, Width = 0, Height = 0;
    bool Empty() const { return Width <= 0 || Height <= 0; }
    int Right() const { return X + Width; }
    int Bottom() const { return Y + Height; }
    TRegionRect Intersected(const TRegionRect& Other) const;
    bool operator==(const TRegionRect&) const = default;
};

enum class TRegionStatus {
    Done,       // every pixel of the rectangle was decoded
    Incomplete, // decoded, but parts of the code-stream were missing or damaged: those are black
    Cancelled,  // the stop token ended it; the rows are not to be used
    Failed,     // nothing usable: Error() says why
};

// Decodes rectangles of one picture, as 24-bit blue-green-red rows.
class TRegionSource {
public:
    virtual ~TRegionSource() = default;
    // The picture's size in pixels, as a whole decode makes it.
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // Decodes Rect (clipped to the picture) into Height rows of 3 x Width
    // bytes, row y at Out + y x Stride, with Level resolution levels left out
    // (Rect is then in that level's pixels). The stop token ends it early.
    virtual TRegionStatus Decode(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride,
                                 std::stop_token Stop, int Level = 0) = 0;
    // The most levels Decode may leave out, and the picture's size at each.
    virtual int MaxLevel() const = 0;
    virtual int LevelWidth(int Level) const = 0;
    virtual int LevelHeight(int Level) const = 0;
    // Why the last Decode failed or was incomplete.
    virtual const std::string& Error() const = 0;
};

// A block of decoded picture: BlockSize x BlockSize pixels (fewer at the right
// and bottom edges), rows of 3 x Width bytes.
struct TRegionBlock {
    TRegionRect Rect;
    bool Damaged = false; // parts could not be decoded and are black
    TPageBuffer Bgr;      // its own pages: they go back to the system with the block
    ptrdiff_t Stride() const { return ptrdiff_t(Rect.Width) * 3; }
    uint64_t Bytes() const { return Bgr.size(); }
};
using TRegionBlockPtr = std::shared_ptr<const TRegionBlock>;

// Decoded blocks of one picture on a fixed grid, at most MaxBytes of pixels in
// all: adding a block drops the blocks used longest ago, except those that meet
// the rectangle to keep. Shared by the thread that decodes and the one that
// paints; a block handed out stays valid while its holder keeps it.
class TRegionCache {
public:
    // Level: the resolution levels left out of the blocks' pixels (see
    // TJ2kRegionDecoder::Decode); the picture's size is that level's.
    TRegionCache(int PictureWidth, int PictureHeight, int BlockSize, uint64_t MaxBytes,
                 int Level = 0);

    int BlockSize() const { return FBlock; }
    int Level() const { return FLevel; }
    uint64_t MaxBytes() const { return FMaxBytes; }
    int PictureWidth() const { return FWidth; }
    int PictureHeight() const { return FHeight; }
    // The grid cell of the picture at block column bx, row by.
    TRegionRect BlockRect(int bx, int by) const;

    // The held blocks that meet Rect; they count as used.
    std::vector<TRegionBlockPtr> Find(const TRegionRect& Rect);
    // The smallest rectangle of whole grid cells holding every cell that meets
    // Rect and is not held; empty when all are held.
    TRegionRect Missing(const TRegionRect& Rect) const;
    void Add(TRegionBlockPtr Block, const TRegionRect& Keep);
    uint64_t Bytes() const;
    size_t Count() const;

private:
    struct TEntry {
        TRegionBlockPtr Block;
        uint64_t Used = 0;
    };
    static uint64_t Key(int bx, int by) { return uint64_t(uint32_t(bx)) << 32 | uint32_t(by); }

    const int FWidth, FHeight, FBlock;
    const uint64_t FMaxBytes;
    const int FLevel;
    mutable std::mutex FLock;
    std::unordered_map<uint64_t, TEntry> FBlocks;
    uint64_t FBytes = 0;
    uint64_t FClock = 0;
};

// One step of filling Cache for a view: decodes the next missing piece of
// Wanted (at most MaxPixels, the cells that meet First before the others) and
// adds its blocks. Idle when nothing of Wanted is missing.
enum class TRegionStep { Idle, Decoded, Cancelled, Failed };
TRegionStep FillRegionCache(TRegionSource& Source, TRegionCache& Cache, const TRegionRect& Wanted,
                            const TRegionRect& First, uint64_t MaxPixels, std::stop_token Stop,
                            bool* Damaged = nullptr);

} // namespace pelmora
