#pragma once
// Rectangles of high-throughput pictures, for a view that pans over a picture
// too large to decode whole. OpenJPEG decodes areas of high-throughput
// code-blocks wrongly, so each rectangle is a band decode through OpenJPH at
// the rectangle's resolution level that ends once the rectangle's last row has
// come: what is held is the library's lines and one band of rows, never the
// picture. Rows come out as 24-bit blue-green-red through TPictureRows, so they
// equal the same rows of a whole decode.
#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/RegionCache.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace pelmora {

class THtRegionDecoder final : public TRegionSource {
public:
    // Opens a bare code-stream or a JP2 file and reads its header. Raises
    // Exception with the reason when the file cannot be opened, is no JPEG 2000
    // file, or its components make no picture.
    explicit THtRegionDecoder(const std::string& FileName);
    // The same over an open file; FileName names it in messages.
    THtRegionDecoder(std::unique_ptr<TStream> File, const std::string& FileName);
    ~THtRegionDecoder() override;
    THtRegionDecoder(const THtRegionDecoder&) = delete;
    THtRegionDecoder& operator=(const THtRegionDecoder&) = delete;

    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }

    // Decodes Rect (clipped to the picture at Level) into Height rows of
    // 3 x Width bytes, row y at Out + y x Stride. The rows above the rectangle
    // are decoded too (the library gives lines from the top), those below it
    // are not. The stop token is looked at once per line.
    TRegionStatus Decode(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride,
                         std::stop_token Stop, int Level = 0) override;
    // The resolution levels the code-stream has (as far as no side of the
    // picture becomes empty) when every component has a sample at each pixel,
    // else none.
    int MaxLevel() const override;
    int LevelWidth(int Level) const override;
    int LevelHeight(int Level) const override;
    const std::string& Error() const override { return FError; }

    // Whether OpenJPH takes the code-stream. When it does not (components
    // sampled differently), every rectangle is cut out of OpenJPEG's decode
    // of the whole picture, as a whole decode of the file goes.
    bool LineByLine() const { return FLineByLine; }
    // What OpenJPH's set-up for the picture takes, judged from its header (its
    // code-block records are kept for the whole picture, whatever the level).
    uint64_t SetUpBytes() const { return FSetUpBytes; }
    // The most that set-up may take; 0 (the default): hb_memory_budget(). A
    // picture whose set-up would take more fails every rectangle.
    void SetMemory(uint64_t Bytes) { FMemory = Bytes; }

private:
    void Probe(const std::string& FileName);

    std::unique_ptr<TStream> FFile;
    std::unique_ptr<TStreamWindow> FWindow; // the code-stream, as far as it is decoded
    int64_t FStart = 0;
    Jp2Header FJp2;
    bool FBoxed = false;
    TCodestreamHeader FSiz;
    int FWidth = 0, FHeight = 0;
    bool FFullSize = false; // every component has a sample at each pixel
    bool FLineByLine = false;
    int FLevels = 0;        // levels OpenJPH can leave out
    bool FTileData = false; // some tile of the picture arrived
    uint64_t FSetUpBytes = 0;
    uint64_t FMemory = 0;
    std::string FError;
};

// The region source for a file: THtRegionDecoder for a high-throughput
// code-stream (bare or in a JP2 file), TJ2kRegionDecoder for any other, each
// with Memory for its set-up (see their SetMemory). Raises Exception as their
// constructors do.
std::unique_ptr<TRegionSource> OpenRegionSource(std::unique_ptr<TStream> File,
                                                const std::string& Name, uint64_t Memory = 0);

} // namespace pelmora
