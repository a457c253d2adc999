#pragma once
// Decoding rectangles of a JPEG 2000 picture at full resolution, for a view that
// pans over a picture too large to decode whole: one file, its header read once,
// and for each rectangle only the code-blocks that meet it (OpenJPEG's decode
// area); a tiled code-stream whose areas OpenJPEG cannot decode is read tile
// by tile instead, holding one tile at a time. Rows come out as 24-bit
// blue-green-red through TPictureRows, so they equal the same rows of a whole
// decode.
#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/RegionCache.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelmora {

// What the main header tells beyond SIZ, from the one walk of it
// (WalkMainHeader).
struct TJ2kCodingInfo {
    int Levels = 0;              // decomposition levels every component has
    bool HighThroughput = false; // high-throughput (Part 15) code-blocks
    uint32_t TilesAcross = 0, TilesDown = 0;
};

// Reads the main header of the code-stream at the stream's position, which is
// kept. False when it is one OpenJPEG would not take in (no sound image
// header or coding style, cut before its first tile-part, or claiming more
// than the memory budget).
bool ReadJ2kCodingInfo(TStream& Codestream, TJ2kCodingInfo& Info);

class TJ2kRegionDecoder final : public TRegionSource {
public:
    // Opens a bare code-stream or a JP2 file and reads its header. Raises
    // Exception with the reason when the file cannot be opened, is no JPEG 2000
    // file, or its components make no picture.
    explicit TJ2kRegionDecoder(const std::string& FileName);
    // The same over an open file; FileName names it in messages.
    TJ2kRegionDecoder(std::unique_ptr<TStream> File, const std::string& FileName);
    ~TJ2kRegionDecoder();
    TJ2kRegionDecoder(const TJ2kRegionDecoder&) = delete;
    TJ2kRegionDecoder& operator=(const TJ2kRegionDecoder&) = delete;

    // The picture's size in pixels, as a whole decode makes it.
    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }
    const TJ2kCodingInfo& Coding() const { return FCoding; }

    // Decodes Rect (clipped to the picture) into Height rows of 3 x Width bytes,
    // row y at Out + y x Stride. The stop token is looked at before each step
    // (each tile, each codec call) and in the file's reads. High-throughput
    // code-streams are refused (Failed): OpenJPEG decodes their areas wrongly.
    //
    // Level: resolution levels left out (the picture halved that many times,
    // as opj_decompress -r makes it); Rect is then in that level's pixels.
    TRegionStatus Decode(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride,
                         std::stop_token Stop, int Level = 0) override;
    // The most levels Decode may leave out: those of the code-stream when every
    // component has a sample at each pixel, else none.
    int MaxLevel() const override;
    // The picture's size at Level (0 to MaxLevel()).
    int LevelWidth(int Level) const override;
    int LevelHeight(int Level) const override;
    // What OpenJPEG sets up for the largest tile, judged from the header (the
    // records of every code-block of a tile it decodes, whatever the area),
    // at the least.
    uint64_t SetUpBytes() const { return FSetUpBytes; }
    // The most that set-up may take; 0 (the default): hb_memory_budget(). A
    // picture whose set-up would take more fails every rectangle.
    void SetMemory(uint64_t Bytes) { FMemory = Bytes; }
    // Why the last Decode failed or was incomplete.
    const std::string& Error() const override { return FError; }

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
    uint64_t FSetUpBytes = 0;          // what the codec sets up for a tile, at the least
    uint64_t FMemory = 0;
    std::string FError;
};

} // namespace pelmora
