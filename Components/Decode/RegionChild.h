#pragma once
// Rectangles of a JPEG 2000 picture decoded in a decode process, for a view
// that pans over a picture too large to decode whole. TChildRegionSource is a
// region source like the in-process one to its user: it starts one decode
// process on the file, which reads the header and then decodes each rectangle
// asked for into a shared-memory arena (memfd) that this side maps read-only.
// The process lives as long as the source; a stop kills it. A process that
// dies makes every later rectangle fail with the reason, never this process.
#include "Components/Decode/DecoderChild.h"
#include "Components/JPEG2000/RegionCache.h"

#include <memory>
#include <string>
#include <vector>

namespace pelmora {

// The arena's size: the rows of one rectangle; a larger one is taken in parts.
// It is sparse: only the pages written take memory.
inline constexpr uint64_t kRegionArenaBytes = uint64_t(48) << 20;

class TChildRegionSource final : public TRegionSource {
public:
    // Starts the decode process on the file and reads the picture's header.
    // Raises Exception with the reason when the file cannot be opened, is no
    // JPEG 2000 file, its components make no picture, or the process dies.
    explicit TChildRegionSource(const std::string& FileName);
    ~TChildRegionSource() override;
    TChildRegionSource(const TChildRegionSource&) = delete;
    TChildRegionSource& operator=(const TChildRegionSource&) = delete;

    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }
    TRegionStatus Decode(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride,
                         std::stop_token Stop, int Level = 0) override;
    int MaxLevel() const override { return int(FLevels.size()) - 1; }
    int LevelWidth(int Level) const override;
    int LevelHeight(int Level) const override;
    const std::string& Error() const override { return FError; }

private:
    TRegionStatus DecodePart(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride,
                             std::stop_token& Stop, int Level);
    TRegionStatus Died(std::stop_token& Stop);

    TDecoderChild FChild;
    int FArena = -1;
    const uint8_t* FRows = nullptr; // the arena, mapped read-only
    int FWidth = 0, FHeight = 0;
    std::vector<std::pair<int, int>> FLevels; // the picture's size at each level, level 0 first
    bool FDead = false;
    std::string FError;
};

// The decode process's side of a Regions request: opens the picture on the
// input descriptor, sends its header, then decodes each rectangle asked for
// into the arena until the parent closes the socket. Returns the exit code.
int RunChildRegions(const TDecodeRequest& request, int input, int arena, int control);

} // namespace pelmora
