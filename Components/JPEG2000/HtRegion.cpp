#include "Components/JPEG2000/HtRegion.h"

#include "Components/JPEG2000/CodestreamScan.h"
#include "Components/JPEG2000/J2kRegion.h"
#include "Components/JPEG2000/OjphLibrary.h"
#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/CodecScope.h"
#include "platform/Exception.h"

#include <openjph/ojph_codestream.h>
#include <openjph/ojph_params.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>
#include <vector>

namespace pelmora {

namespace {

uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return uint32_t((uint64_t(a) + b - 1) / b);
}
uint64_t CeilShift(uint64_t v, int n) {
    return (v + (uint64_t(1) << n) - 1) >> n;
}

// What OpenJPH's set-up keeps, measured on the version we build on with some
// room: a record for every code-block of every sub-band of every tile's
// component (32 bytes), whatever resolution is decoded, and the objects of
// each tile's component.
constexpr uint64_t kBlockBytes = 40, kTileComponentBytes = 4 << 10;

// Code-blocks of a sub-band of w x h samples split among tiles: those of the
// whole, and at most one more at each inner tile edge across and down.
uint64_t Blocks(uint64_t w, uint64_t h, uint64_t blockW, uint64_t blockH, uint64_t across,
                uint64_t down) {
    return hb_mul_bytes((w + blockW - 1) / blockW + across - 1,
                        (h + blockH - 1) / blockH + down - 1);
}

uint64_t OjphSetUpBytes(const TCodestreamHeader& siz, int levels, uint32_t blockW,
                        uint32_t blockH) {
    const uint64_t tiles = siz.Tiles();
    if (tiles == 0 || blockW == 0 || blockH == 0) return UINT64_MAX;
    const uint64_t across = (uint64_t(siz.X1) - siz.TileX0 + siz.TileWidth - 1) / siz.TileWidth;
    const uint64_t down = tiles / across;
    uint64_t blocks = 0;
    for (size_t c = 0; c < siz.Components.size(); ++c) {
        const uint64_t w = siz.ComponentWidth(c), h = siz.ComponentHeight(c);
        // The lowest band, then three at each level.
        blocks = hb_add_bytes(blocks, Blocks(CeilShift(w, levels), CeilShift(h, levels), blockW,
                                             blockH, across, down));
        for (int l = 1; l <= levels; ++l)
            blocks = hb_add_bytes(blocks, hb_mul_bytes(3, Blocks(CeilShift(w, l), CeilShift(h, l),
                                                                 blockW, blockH, across, down)));
    }
    return hb_add_bytes(
        hb_mul_bytes(blocks, kBlockBytes),
        hb_mul_bytes(hb_mul_bytes(tiles, siz.Components.size()), kTileComponentBytes));
}

uint32_t Be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t Be32(const uint8_t* p) {
    return Be16(p) << 16 | Be16(p + 2);
}

// Where the first tile-part that names a tile the picture does not have
// starts, walking the tile-parts by their lengths; the code-stream's size when
// there is none. OpenJPH takes a tile's number unchecked and writes past its
// tiles, so it is given the code-stream only up to there, as if cut.
int64_t FirstStrayTilePart(TStream& s, int64_t firstTilePart, uint64_t tiles) {
    const int64_t size = s.Size();
    for (int64_t at = firstTilePart; at + 12 <= size;) {
        uint8_t sot[12];
        if (s.Seek(at, soBeginning) != at || s.Read(sot, sizeof sot) != int64_t(sizeof sot) ||
            Be16(sot) != 0xFF90)
            break;
        if (Be16(sot + 4) >= tiles) return at;
        const uint32_t length = Be32(sot + 6);
        if (length < 14) break; // to the end, or no tile-part
        at += length;
    }
    return size;
}

// Takes the picture OpenJPH would decode (at the deepest level it can) and
// refuses it before the library sets anything up for it.
class THeaderProbe final : public hb_band_sink {
public:
    bool Admits(const hb_image& picture) override {
        Seen = true;
        Reduced = picture.reduced;
        return false;
    }
    bool Begin(const hb_image&) override { return false; }
    bool Band(const hb_image&) override { return false; }

    bool Seen = false;
    int Reduced = 0;
};

// Puts the rows of the rectangle from the bands into the caller's rows; with
// StopAtEnd it ends the decode once the rectangle's last row has come.
class TRegionRows final : public hb_band_sink {
public:
    TRegionRows(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride, const Jp2Header* Header,
                int Width, int Height, bool StopAtEnd)
        : FRect(Rect), FOut(Out), FStride(Stride), FHeader(Header), FWidth(Width), FHeight(Height),
          FStopAtEnd(StopAtEnd) {}

    bool Begin(const hb_image& picture) override {
        try {
            const TPictureRows::TSize size = TPictureRows::SizeOf(picture);
            if (size.width != uint64_t(FWidth) || size.height != uint64_t(FHeight)) {
                FError = "the decoded picture is not the size of its level";
                return false;
            }
            FRows = std::make_unique<TPictureRows>(picture, FHeader);
            FRow.resize(size_t(FWidth) * 3);
            FComplete = picture.complete;
            return true;
        } catch (const Exception& e) {
            FError = e.Message;
        } catch (const std::bad_alloc&) {
            FError = "not enough memory for the region";
        }
        return false;
    }

    bool Band(const hb_image& band) override {
        const int first = FNext;
        FNext += int(TPictureRows::SizeOf(band).height);
        FComplete = FComplete && band.complete;
        const int y0 = std::max(first, FRect.Y), y1 = std::min(FNext, FRect.Bottom());
        if (y0 < y1) {
            try {
                FRows->Rebind(band, FHeader);
                if (FRows->Width() != FWidth || FRows->Height() != FNext - first)
                    throw EInternalError("a band that does not fit the picture");
                for (int y = y0; y < y1; ++y) {
                    FRows->Row(y - first, FRow.data());
                    std::memcpy(FOut + ptrdiff_t(y - FRect.Y) * FStride,
                                FRow.data() + size_t(FRect.X) * 3, size_t(FRect.Width) * 3);
                }
                FFilled = y1 - FRect.Y;
            } catch (const Exception& e) {
                FError = e.Message;
                return false;
            }
        }
        return !(FStopAtEnd && FNext >= FRect.Bottom());
    }

    // Rows of the rectangle written, from its top.
    int Filled() const { return FFilled; }
    // Every band up to the rectangle's last row was decoded whole.
    bool Complete() const { return FComplete; }
    const std::string& Error() const { return FError; }

private:
    const TRegionRect FRect;
    uint8_t* const FOut;
    const ptrdiff_t FStride;
    const Jp2Header* const FHeader;
    const int FWidth, FHeight;
    const bool FStopAtEnd;
    std::unique_ptr<TPictureRows> FRows;
    std::vector<uint8_t> FRow;
    int FNext = 0, FFilled = 0;
    bool FComplete = true;
    std::string FError;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += "; ";
        text += line;
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The code-stream of a bare code-stream or a JP2 file, from the file's start.
struct TCodestreamPlace {
    bool Boxed = false;
    Jp2Header Jp2;
    int64_t Start = 0, Length = 0;
};

TCodestreamPlace FindCodestream(TStream& File) {
    TCodestreamPlace place;
    uint8_t magic[12] = {};
    File.Seek(0, soBeginning);
    const int64_t got = File.Read(magic, sizeof magic);
    File.Seek(0, soBeginning);
    place.Boxed = got > 0 && IsJp2Signature(magic, size_t(got));
    if (place.Boxed) place.Jp2 = ReadJp2Header(File);
    place.Start = place.Jp2.codestreamStart;
    place.Length = place.Boxed ? place.Jp2.codestreamLength : File.Size();
    return place;
}

} // namespace

THtRegionDecoder::THtRegionDecoder(const std::string& FileName)
    : THtRegionDecoder(std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite),
                       FileName) {}

THtRegionDecoder::THtRegionDecoder(std::unique_ptr<TStream> File, const std::string& FileName)
    : FFile(std::move(File)) {
    TCodestreamPlace place = FindCodestream(*FFile);
    FBoxed = place.Boxed;
    FJp2 = std::move(place.Jp2);
    FStart = place.Start;
    FWindow = std::make_unique<TStreamWindow>(*FFile, place.Start, place.Length);
    if (!ReadCodestreamHeader(*FWindow, FSiz) || !FSiz.Sound() || FSiz.Tiles() == 0)
        throw Exception(FileName + ": not a JPEG 2000 code-stream");

    // The picture's size as TPictureRows makes it: the components' own size
    // when all are sub-sampled alike, else the image area.
    const TSizComponent& first = FSiz.Components[0];
    bool uniform = first.Dx != 1 || first.Dy != 1;
    uint32_t alignX = 1, alignY = 1; // common multiple of the sub-samplings
    for (const TSizComponent& c : FSiz.Components) {
        uniform = uniform && c.Dx == first.Dx && c.Dy == first.Dy;
        alignX = std::lcm(alignX, c.Dx), alignY = std::lcm(alignY, c.Dy);
        if (alignX > 256 || alignY > 256) throw Exception(FileName + ": unusual sub-sampling");
    }
    FFullSize = alignX == 1 && alignY == 1;
    const uint64_t w = uniform ? FSiz.ComponentWidth(0) : FSiz.Width();
    const uint64_t h = uniform ? FSiz.ComponentHeight(0) : FSiz.Height();
    if (w > uint64_t(INT32_MAX) || h > uint64_t(INT32_MAX))
        throw Exception(FileName + ": the picture is too large");
    FWidth = int(w), FHeight = int(h);

    // The components must make a picture: the layout is tried on a picture of
    // zeros.
    hb_image probe;
    probe.x0 = FSiz.X0, probe.y0 = FSiz.Y0;
    probe.x1 = std::min(FSiz.X1, FSiz.X0 + alignX), probe.y1 = std::min(FSiz.Y1, FSiz.Y0 + alignY);
    probe.comps.resize(FSiz.Components.size());
    for (size_t i = 0; i < probe.comps.size(); ++i) {
        hb_component& c = probe.comps[i];
        const TSizComponent& s = FSiz.Components[i];
        c.dx = s.Dx, c.dy = s.Dy, c.prec = s.Precision, c.sgnd = s.Signed;
        c.x0 = CeilDiv(probe.x0, c.dx), c.y0 = CeilDiv(probe.y0, c.dy);
        c.width = std::max<uint32_t>(CeilDiv(probe.x1, c.dx) - c.x0, 1);
        c.height = std::max<uint32_t>(CeilDiv(probe.y1, c.dy) - c.y0, 1);
    }
    if (!probe.Allocate()) throw Exception(FileName + ": not enough memory");
    TPictureRows layout(probe, FBoxed ? &FJp2 : nullptr);

    Probe(FileName);
}

THtRegionDecoder::~THtRegionDecoder() = default;

// What the decodes need to know before they start: whether OpenJPH takes the
// code-stream and how many levels it can leave out, what its set-up takes, and
// whether any tile arrived (a whole decode shows nothing without one).
void THtRegionDecoder::Probe(const std::string& FileName) {
    TCodecScope quiet(1);
    try {
        FWindow->Seek(0, soBeginning);
        if (!hb_is_ht_codestream(*FWindow))
            throw Exception(FileName + ": not a high-throughput code-stream");
        hb_jpdec_options deepest;
        deepest.reduce = 31;
        THeaderProbe header;
        FLineByLine = hb_ht_decode_bands(*FWindow, deepest, header, {}).header && header.Seen;
        FLevels = FLineByLine ? header.Reduced : 0;

        FSetUpBytes = UINT64_MAX;
        if (FLineByLine) {
            // The code-block size, which the set-up depends on. OpenJPH has
            // just read these headers without fault.
            PrepareOjph();
            FWindow->Seek(0, soBeginning);
            TStreamInfile file(*FWindow, {});
            ojph::codestream code;
            code.enable_resilience();
            code.read_headers(&file);
            ojph::param_cod cod = code.access_cod();
            const ojph::size block = cod.get_block_dims();
            FSetUpBytes = OjphSetUpBytes(FSiz, int(cod.get_num_decompositions()), block.w, block.h);
        }

        FWindow->Seek(0, soBeginning);
        const MainHeader main = ScanMainHeader(*FWindow, true);
        const uint64_t tiles = FSiz.Tiles();
        if (main.firstTilePart >= 0 && tiles <= 65535) {
            const int64_t stray = FirstStrayTilePart(*FWindow, main.firstTilePart, tiles);
            if (stray < FWindow->Size())
                FWindow = std::make_unique<TStreamWindow>(*FFile, FStart, stray);
            FTileData = CountTiles(*FWindow, 0, main.firstTilePart, uint32_t(tiles)).decoded > 0;
        }
    } catch (const Exception&) {
        throw;
    } catch (...) {
        // The library refused what it had taken before: no decode here.
        FSetUpBytes = UINT64_MAX;
    }
}

int THtRegionDecoder::MaxLevel() const {
    return FFullSize ? FLevels : 0;
}

int THtRegionDecoder::LevelWidth(int Level) const {
    if (Level <= 0 || Level > MaxLevel()) return FWidth;
    return int(CeilShift(FSiz.X1, Level) - CeilShift(FSiz.X0, Level));
}

int THtRegionDecoder::LevelHeight(int Level) const {
    if (Level <= 0 || Level > MaxLevel()) return FHeight;
    return int(CeilShift(FSiz.Y1, Level) - CeilShift(FSiz.Y0, Level));
}

TRegionStatus THtRegionDecoder::Decode(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride,
                                       std::stop_token Stop, int Level) {
    FError.clear();
    if (Level < 0 || Level > MaxLevel()) {
        FError = "the code-stream has not that many resolution levels";
        return TRegionStatus::Failed;
    }
    const int width = LevelWidth(Level), height = LevelHeight(Level);
    const TRegionRect r = Rect.Intersected({0, 0, width, height});
    if (r.Empty()) return TRegionStatus::Done;
    if (Stop.stop_requested()) return TRegionStatus::Cancelled;
    if (!FTileData) {
        FError = "no tile of the picture arrived";
        return TRegionStatus::Failed;
    }
    if (FLineByLine && FSetUpBytes > (FMemory ? FMemory : hb_memory_budget())) {
        FError = "the decoder's set-up for the picture would take more memory than there is";
        return TRegionStatus::Failed;
    }

    // OpenJPEG decodes the whole picture whatever the sink says; its rows
    // past the rectangle cost only the passing on.
    TRegionRows rows(r, Out, Stride, FBoxed ? &FJp2 : nullptr, width, height, FLineByLine);
    hb_jpdec_options options;
    options.reduce = Level;
    hb_band_result result;
    std::vector<std::string> notes;
    {
        TCodecScope scope(TCodecScope::Threads());
        try {
            FWindow->Seek(0, soBeginning);
            result = FLineByLine ? hb_ht_decode_bands(*FWindow, options, rows, Stop)
                                 : hb_jpc_decode_bands(*FWindow, options, rows, Stop);
        } catch (const std::exception& e) {
            TCodecScope::Notef("error", "%s\n", e.what());
        } catch (...) {
            TCodecScope::Notef("error", "the decoder failed\n");
        }
        try {
            notes = scope.Lines();
        } catch (...) {
        }
    }
    if (rows.Filled() < r.Height) {
        if (Stop.stop_requested()) return TRegionStatus::Cancelled;
        FError = !rows.Error().empty() ? rows.Error()
                 : !notes.empty()      ? Joined(notes)
                                       : "the code-stream cannot be read";
        if (rows.Filled() == 0) return TRegionStatus::Failed;
        // What did not come stays black, as in a whole decode.
        for (int y = rows.Filled(); y < r.Height; ++y)
            std::memset(Out + ptrdiff_t(y) * Stride, 0, size_t(r.Width) * 3);
        return TRegionStatus::Incomplete;
    }
    if (FLineByLine ? !rows.Complete() : !result.complete) {
        FError = notes.empty() ? "the code-stream is damaged" : Joined(notes);
        return TRegionStatus::Incomplete;
    }
    return TRegionStatus::Done;
}

std::unique_ptr<TRegionSource> OpenRegionSource(std::unique_ptr<TStream> File,
                                                const std::string& Name, uint64_t Memory) {
    bool ht = false;
    try {
        const TCodestreamPlace place = FindCodestream(*File);
        TStreamWindow window(*File, place.Start, place.Length);
        ht = hb_is_ht_codestream(window);
        File->Seek(0, soBeginning);
    } catch (const Exception&) {
        // The decoder of Part-1 files tells what is wrong with the file.
    }
    if (ht) {
        auto decoder = std::make_unique<THtRegionDecoder>(std::move(File), Name);
        decoder->SetMemory(Memory);
        return decoder;
    }
    auto decoder = std::make_unique<TJ2kRegionDecoder>(std::move(File), Name);
    decoder->SetMemory(Memory);
    return decoder;
}

} // namespace pelmora
