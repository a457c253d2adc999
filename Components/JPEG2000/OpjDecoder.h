#pragma once
// The OpenJPEG driver: reads a Part-1 code-stream's main header once, picks a
// way to decode it (whole, by strips of rows, by rows of tiles, tiles side by
// side) and hands the picture over to a band sink, top to bottom. Never holds
// more than the memory budget allows where it can avoid it. Only the driver's
// own files include this header.
#include "Components/JPEG2000/CodestreamScan.h"
#include "Components/JPEG2000/DecodeHook.h"
#include "Components/JPEG2000/OpjLayout.h"
#include "Components/JPEG2000/OpjSession.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/CodecScope.h"

#include <cstdint>

namespace pelmora {

// Rows a band lent from a whole decode holds at most (before alignment).
constexpr uint32_t kSliceRows = 256;

// What a decode by areas takes besides its strips and the code-blocks.
constexpr uint64_t kStripFloor = uint64_t(64) << 20;

class TOpjDecoder {
public:
    TOpjDecoder(tag_stream* in, const hb_jpdec_options& opts, hb_band_sink& sink,
                const TDecodeHook& hook);
    hb_band_result Run();

    // What the strategies share: the decode's state and its steps.
    const hb_jpdec_options& Options() const { return FOpts; }
    const TDecodeHook& Hook() const { return FHook; }
    hb_band_sink& Sink() { return FSink; }
    const TOpjLayout& Layout() const { return FLayout; }
    TOpjSession& Session() { return FSession; }
    tag_stream* In() const { return FSession.In(); }
    hb_band_result& Result() { return FResult; }
    // The first picture row not yet handed over.
    uint32_t NextRow() const { return FNextRow; }
    // What each codec's reading of the main header holds.
    uint64_t SetUpBytes() const { return FSetUpBytes; }
    uint64_t Budget() const { return FOpts.memory ? FOpts.memory : hb_memory_budget(); }
    // The library's threads for a tile: one for small tiles, whose few
    // code-blocks would cost more in handing over than they gain.
    int LibraryThreads() const;
    // Tells the sink the picture needs more memory than is allowed.
    void NoteTooLarge() const;

    // Hands a band to the sink; false when the sink wants no more.
    bool Give(const hb_image& band);
    // Hands over zero bands for rows from .. y1 of the picture.
    void GiveZeros(uint32_t from);
    // A codec set up as every decode of this picture wants it; its messages
    // go to `scope`.
    TOpjMessages Messages(TCodecScope* scope = TCodecScope::Current()) const;
    // Reads the code-stream once more from its start, with a fresh codec, up
    // to the end of its main header. False when it could not.
    bool Reopen(bool strict, int threads);

private:
    bool Open(bool strict, int threads);
    // Whether what the main header claims is worth the codec's reading of it,
    // which sets up every tile claimed: a claim past the budget, or many
    // tiles and not a byte of tile data, are refused before. Walks the main
    // header once, before the codec reads it.
    bool ClaimsFit();
    // Whether the sink takes the picture the walk of the main header
    // describes, asked before the codec sets anything up for it.
    bool Admitted();
    bool ReadHeader();
    void Decode();

    const hb_jpdec_options& FOpts;
    hb_band_sink& FSink;
    const TDecodeHook& FHook;
    TOpjSession FSession;
    TOpjLayout FLayout;
    hb_band_result FResult;
    uint32_t FNextRow = 0;
    uint64_t FSetUpBytes = 0;
    bool FRefused = false; // the picture does not fit the budget
    MainHeader FMain;      // the walk of the main header
};

} // namespace pelmora
