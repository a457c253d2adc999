#pragma once
// Decoding rectangles of a JPEG 2000 picture at full resolution, for a view that
// pans over a picture too large to decode whole: one file, its header read once,
// and for each rectangle only the code-blocks that meet it (OpenJPEG's decode
// area); a tiled code-stream whose areas OpenJPEG cannot decode is read tile
// by tile instead, holding one tile at a time. Rows come out as 24-bit
// blue-green-red through TPictureRows, so they equal the same rows of a whole
// decode.
//
// Also the bounded cache of decoded blocks that such a view paints from.
#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/Jp2File.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelmora {

// What the main header tells beyond SIZ, as OpenJPEG reads it.
struct TJ2kCodingInfo {
    int Levels = 0;              // decomposition levels every component has
    bool HighThroughput = false; // high-throughput (Part 15) code-blocks
    uint32_t TilesAcross = 0, TilesDown = 0;
};

// Reads the main header of the code-stream at the stream's position. False
// when OpenJPEG cannot take the main header in.
bool ReadJ2kCodingInfo(TStream& Codestream, TJ2kCodingInfo& Info);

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

class TJ2kRegionDecoder {
public:
    // Opens a bare code-stream or a JP2 file and reads its header. Raises
    // Exception with the reason when the file cannot be opened, is no JPEG 2000
    // file, or its components make no picture.
    explicit TJ2kRegionDecoder(const std::string& FileName);
    ~TJ2kRegionDecoder();
    TJ2kRegionDecoder(const TJ2kRegionDecoder&) = delete;
    TJ2kRegionDecoder& operator=(const TJ2kRegionDecoder&) = delete;

    // The picture's size in pixels, as a whole decode makes it.
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    const TJ2kCodingInfo& Coding() const { return FCoding; }

    // Decodes Rect (clipped to the picture) into Height rows of 3 x Width bytes,
    // row y at Out + y x Stride. The stop token is looked at before each step
    // (each tile, each codec call) and in the file's reads. High-throughput
    // code-streams are refused (Failed): OpenJPEG decodes their areas wrongly.
    //
    // Level: resolution levels left out (the picture halved that many times,
    // as opj_decompress -r makes it); Rect is then in that level's pixels.
    TRegionStatus Decode(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride,
                         std::stop_token Stop, int Level = 0);
    // The most levels Decode may leave out: those of the code-stream when every
    // component has a sample at each pixel, else none.
    int MaxLevel() const;
    // The picture's size at Level (0 to MaxLevel()).
    int LevelWidth(int Level) const;
    int LevelHeight(int Level) const;
    // Why the last Decode failed or was incomplete.
    const std::string& Error() const { return FError; }

private:
    struct TCodec;
    std::unique_ptr<TCodec> OpenCodec(std::stop_token* Stop, int Level);
    TRegionStatus DecodeArea(uint32_t X0, uint32_t Y0, uint32_t X1, uint32_t Y1, int Level,
                             std::unique_ptr<struct hb_image>& Image, std::stop_token Stop);
    TRegionStatus DecodeTiles(uint32_t X0, uint32_t Y0, uint32_t X1, uint32_t Y1, int Level,
                              struct hb_image& Image, std::stop_token Stop);

    std::unique_ptr<TStream> FFile;
    std::unique_ptr<TStreamWindow> FWindow;
    Jp2Header FJp2;
    bool FBoxed = false;
    TCodestreamHeader FSiz;
    TJ2kCodingInfo FCoding;
    int FWidth = 0, FHeight = 0;
    bool FUniform = false;             // every component sub-sampled alike: pixels are samples
    uint32_t FAlignX = 1, FAlignY = 1; // common multiple of the sub-samplings
    bool FTileByTile = false;          // areas of this code-stream are read tile by tile
    std::string FError;
};

// A block of decoded picture: BlockSize x BlockSize pixels (fewer at the right
// and bottom edges), rows of 3 x Width bytes.
struct TRegionBlock {
    TRegionRect Rect;
    bool Damaged = false; // parts could not be decoded and are black
    std::vector<uint8_t> Bgr;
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
TRegionStep FillRegionCache(TJ2kRegionDecoder& Decoder, TRegionCache& Cache,
                            const TRegionRect& Wanted, const TRegionRect& First, uint64_t MaxPixels,
                            std::stop_token Stop, bool* Damaged = nullptr);

} // namespace pelmora
