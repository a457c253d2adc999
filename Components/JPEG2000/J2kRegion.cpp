#include "Components/JPEG2000/J2kRegion.h"

#include "Components/JPEG2000/CodestreamScan.h"
#include "Components/JPEG2000/OpjSamples.h"
#include "Components/JPEG2000/OpjSession.h"
#include "Components/JPEG2000/PictureProbe.h"
#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_image.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/Check.h"
#include "platform/CodecScope.h"
#include "platform/Exception.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace pelmora {

// One codec over the file, its main header read, and the errors it reported.
struct TJ2kRegionDecoder::TCodec {
    TOpjSession Session;
    std::string Errors;
};

namespace {

// A coordinate at a level: halved Level times, rounded up, as the codec does.
// What OpenJPEG holds per code-block of a tile it decodes: its record, its
// first segments and the precincts' tag trees (about 280 bytes measured with
// OpenJPEG 2.5).
constexpr uint64_t kOpjBlockBytes = 256;

// Code-blocks in a band of w x h samples, at the fewest: a block is at most
// 1024 samples wide or high and 4096 samples in all.
uint64_t FewestBlocks(uint64_t w, uint64_t h) {
    if (w == 0 || h == 0) return 0;
    return std::max(hb_mul_bytes((w + 1023) / 1024, (h + 1023) / 1024),
                    (hb_mul_bytes(w, h) + 4095) / 4096);
}

// What OpenJPEG sets up for the largest tile it decodes, at the least: the
// records of every code-block of the tile, whatever the area asked for.
uint64_t TileSetUpBytes(const TCodestreamHeader& siz, int levels) {
    const uint64_t tw = std::min<uint64_t>(siz.TileWidth, siz.Width());
    const uint64_t th = std::min<uint64_t>(siz.TileHeight, siz.Height());
    uint64_t blocks = 0;
    for (const TSizComponent& c : siz.Components) {
        if (c.Dx == 0 || c.Dy == 0) return UINT64_MAX;
        const uint64_t w = (tw + c.Dx - 1) / c.Dx, h = (th + c.Dy - 1) / c.Dy;
        // The lowest band, then three at each level.
        blocks = hb_add_bytes(blocks, FewestBlocks(CeilShift(w, levels), CeilShift(h, levels)));
        for (int l = 1; l <= levels; ++l)
            blocks = hb_add_bytes(blocks,
                                  hb_mul_bytes(3, FewestBlocks(CeilShift(w, l), CeilShift(h, l))));
    }
    return hb_mul_bytes(blocks, kOpjBlockBytes);
}

uint32_t AtLevel(uint64_t v, int Level) {
    return CeilShift(v, Level);
}

// What the walk of the main header tells of its coding. False where the
// codec would not take the main header in: no sound image header, a tiling
// that does not cover the image area's corner, no coding style, a header cut
// before its first tile-part, or claims past the memory budget.
bool CodingOf(const MainHeader& Main, TJ2kCodingInfo& Info) {
    const TCodestreamHeader& siz = Main.siz;
    if (!Main.sizRead || !siz.Sound() || siz.Tiles() == 0 || Main.firstTilePart < 0 ||
        Main.levels < 0 || Main.levels > 32)
        return false;
    if (uint64_t(siz.TileX0) + siz.TileWidth <= siz.X0 ||
        uint64_t(siz.TileY0) + siz.TileHeight <= siz.Y0)
        return false;
    // The codec would set up every tile claimed before it answers.
    if (!ClaimsOf(Main).Fit(hb_memory_budget())) return false;
    Info.Levels = Main.levels;
    Info.HighThroughput = Main.ht;
    Info.TilesAcross = CeilDiv(siz.X1 - siz.TileX0, siz.TileWidth);
    Info.TilesDown = CeilDiv(siz.Y1 - siz.TileY0, siz.TileHeight);
    return true;
}

// Whether OpenJPEG takes in the main header at the stream's position, which
// is kept: it refuses some the walk cannot judge (damaged coding styles, more
// tiles than tile-parts can number).
bool CodecTakes(TStream& Codestream) {
    const int64_t start = Codestream.Position();
    TOpjSession session;
    session.Own(TAdapterPtr(tag_stream_open(&Codestream, TAG_STREAM_READ | TAG_STREAM_BINARY)));
    TOpjMessages quiet;
    quiet.Quiet = true;
    const bool taken = session.In() && session.In()->length >= 0 &&
                       session.MakeCodec(true, 0, quiet) && session.ReadHeader();
    Codestream.Seek(start, soBeginning);
    return taken;
}

} // namespace

bool ReadJ2kCodingInfo(TStream& Codestream, TJ2kCodingInfo& Info) {
    TJ2kCodingInfo coding;
    if (!CodingOf(WalkMainHeader(Codestream), coding) || !CodecTakes(Codestream)) return false;
    Info = coding;
    return true;
}

TJ2kRegionDecoder::TJ2kRegionDecoder(const std::string& FileName)
    : TJ2kRegionDecoder(std::make_unique<TFileStream>(FileName, fmOpenRead | fmShareDenyWrite),
                        FileName) {}

TJ2kRegionDecoder::TJ2kRegionDecoder(std::unique_ptr<TStream> File, const std::string& FileName)
    : FFile(std::move(File)) {
    uint8_t magic[12] = {};
    const int64_t got = FFile->Read(magic, sizeof magic);
    FFile->Seek(0, soBeginning);
    FBoxed = got > 0 && IsJp2Signature(magic, size_t(got));
    if (FBoxed) FJp2 = ReadJp2Header(*FFile);
    FWindow = std::make_unique<TStreamWindow>(*FFile, FJp2.codestreamStart,
                                              FBoxed ? FJp2.codestreamLength : FFile->Size());
    const MainHeader main = WalkMainHeader(*FWindow);
    FSiz = main.siz;
    if (!main.sizRead || !FSiz.Sound()) throw Exception(FileName + ": not a JPEG 2000 code-stream");
    if (!CodingOf(main, FCoding) || !CodecTakes(*FWindow))
        throw Exception(FileName + ": the code-stream's main header cannot be read");

    // The picture's size as TPictureRows makes it: the components' own size
    // when all are sub-sampled alike, else the image area.
    const TSizComponent& first = FSiz.Components[0];
    FUniform = first.Dx != 1 || first.Dy != 1;
    for (const TSizComponent& c : FSiz.Components) {
        FUniform = FUniform && c.Dx == first.Dx && c.Dy == first.Dy;
        FAlignX = std::lcm(FAlignX, c.Dx);
        FAlignY = std::lcm(FAlignY, c.Dy);
        if (FAlignX > 256 || FAlignY > 256) throw Exception(FileName + ": unusual sub-sampling");
    }
    const uint64_t w = FUniform ? FSiz.ComponentWidth(0) : FSiz.Width();
    const uint64_t h = FUniform ? FSiz.ComponentHeight(0) : FSiz.Height();
    if (w > uint64_t(INT32_MAX) || h > uint64_t(INT32_MAX))
        throw Exception(FileName + ": the picture is too large");
    FWidth = int(w), FHeight = int(h);

    // The components must make a picture.
    ProbePictureLayout(PictureOfSiz(FSiz), FBoxed ? &FJp2 : nullptr);
    FSetUpBytes = TileSetUpBytes(FSiz, std::max(FCoding.Levels, 0));
}

TJ2kRegionDecoder::~TJ2kRegionDecoder() = default;

std::unique_ptr<TJ2kRegionDecoder::TCodec> TJ2kRegionDecoder::OpenCodec(std::stop_token* Stop,
                                                                        int Level) {
    auto c = std::make_unique<TCodec>();
    FWindow->Seek(0, soBeginning);
    c->Session.Own(
        TAdapterPtr(tag_stream_open(FWindow.get(), TAG_STREAM_READ | TAG_STREAM_BINARY)));
    tag_stream* in = c->Session.In();
    PELMORA_CHECK(in && in->length >= 0, return nullptr);
    in->stop = *Stop;
    TOpjMessages messages;
    messages.Errors = &c->Errors;
    // A tile cut short is a failure, as in a whole decode, not a blurred tile.
    PELMORA_CHECK(c->Session.MakeCodec(true, TCodecScope::Threads(), messages), return nullptr);
    PELMORA_CHECK(c->Session.ReadHeader(), return nullptr);
    if (Level > 0) PELMORA_CHECK(c->Session.SetReduce(Level), return nullptr);
    return c;
}

// A picture of the area [X0, X1) x [Y0, Y1) with the header's components,
// all zeros.
static bool AreaImage(const opj_image_t& header, uint32_t X0, uint32_t Y0, uint32_t X1, uint32_t Y1,
                      int Level, hb_image& image) {
    image.x0 = AtLevel(X0, Level), image.y0 = AtLevel(Y0, Level);
    image.x1 = AtLevel(X1, Level), image.y1 = AtLevel(Y1, Level);
    image.color_model = hb_color_model(int(header.color_space));
    image.comps.resize(header.numcomps);
    for (OPJ_UINT32 i = 0; i < header.numcomps; ++i) {
        hb_component& c = image.comps[i];
        const opj_image_comp_t& s = header.comps[i];
        c.dx = std::max<OPJ_UINT32>(s.dx, 1), c.dy = std::max<OPJ_UINT32>(s.dy, 1);
        c.prec = int(s.prec), c.sgnd = s.sgnd != 0;
        c.x0 = AtLevel(CeilDiv(X0, c.dx), Level), c.y0 = AtLevel(CeilDiv(Y0, c.dy), Level);
        c.width = AtLevel(CeilDiv(X1, c.dx), Level) - c.x0;
        c.height = AtLevel(CeilDiv(Y1, c.dy), Level) - c.y0;
    }
    return image.Allocate();
}

// Decodes the area [X0, X1) x [Y0, Y1) of the reference grid into Image. Each
// area takes a codec of its own: OpenJPEG can serve several areas from one
// codec of a one-tile picture, but not always with the pixels of a whole
// decode (multi-layer code-streams differ).
TRegionStatus TJ2kRegionDecoder::DecodeArea(uint32_t X0, uint32_t Y0, uint32_t X1, uint32_t Y1,
                                            int Level, std::unique_ptr<hb_image>& Image,
                                            std::stop_token Stop) {
    if (Stop.stop_requested()) return TRegionStatus::Cancelled;
    Image = std::make_unique<hb_image>();
    if (FTileByTile) return DecodeTiles(X0, Y0, X1, Y1, Level, *Image, Stop);
    std::unique_ptr<TCodec> codec = OpenCodec(&Stop, Level);
    if (!codec) {
        if (Stop.stop_requested()) return TRegionStatus::Cancelled;
        FError = "the code-stream cannot be read";
        return TRegionStatus::Failed;
    }
    TOpjSession& session = codec->Session;
    const bool decoded = session.DecodeArea(X0, Y0, X1, Y1);
    if (Stop.stop_requested()) {
        session.FreeSamples();
        return TRegionStatus::Cancelled;
    }
    if (decoded) {
        Image->x0 = AtLevel(X0, Level), Image->y0 = AtLevel(Y0, Level);
        Image->x1 = AtLevel(X1, Level), Image->y1 = AtLevel(Y1, Level);
        if (!TakeSamples(*session.Header(), *Image)) {
            session.FreeSamples();
            FError = "not enough memory for the region";
            return TRegionStatus::Failed;
        }
        return TRegionStatus::Done;
    }
    session.FreeSamples();
    FError = codec->Errors.empty() ? "the code-stream is damaged" : codec->Errors;
    if (FCoding.TilesAcross * FCoding.TilesDown > 1) {
        // OpenJPEG cannot pass over the tiles outside an area of some tiled
        // code-streams (packet headers with EPH markers), nor keep the good
        // tiles of a damaged one: such a file is read tile by tile from now on.
        FTileByTile = true;
        return DecodeTiles(X0, Y0, X1, Y1, Level, *Image, Stop);
    }
    // The picture stays black where nothing could be decoded.
    if (!AreaImage(*session.Header(), X0, Y0, X1, Y1, Level, *Image)) return TRegionStatus::Failed;
    return TRegionStatus::Incomplete;
}

// Every tile in code-stream order, each decoded whole; those that meet the area
// are copied into it. Slower than an area decode, but it takes any code-stream
// the whole decode takes, and holds one tile at a time.
TRegionStatus TJ2kRegionDecoder::DecodeTiles(uint32_t X0, uint32_t Y0, uint32_t X1, uint32_t Y1,
                                             int Level, hb_image& Image, std::stop_token Stop) {
    std::unique_ptr<TCodec> codec = OpenCodec(&Stop, Level);
    if (!codec) {
        if (Stop.stop_requested()) return TRegionStatus::Cancelled;
        FError = "the code-stream cannot be read";
        return TRegionStatus::Failed;
    }
    TOpjSession& session = codec->Session;
    if (!AreaImage(*session.Header(), X0, Y0, X1, Y1, Level, Image)) {
        FError = "not enough memory for the region";
        return TRegionStatus::Failed;
    }
    // The tiles that meet the area, and how many of them arrived.
    uint32_t meeting = 0, arrived = 0;
    if (opj_codestream_info_v2_t* info = opj_get_cstr_info(session.Codec())) {
        for (OPJ_UINT32 ty = 0; ty < info->th; ++ty)
            for (OPJ_UINT32 tx = 0; tx < info->tw; ++tx) {
                const uint64_t tx0 =
                    std::max<uint64_t>(info->tx0 + uint64_t(tx) * info->tdx, FSiz.X0);
                const uint64_t ty0 =
                    std::max<uint64_t>(info->ty0 + uint64_t(ty) * info->tdy, FSiz.Y0);
                const uint64_t tx1 =
                    std::min<uint64_t>(info->tx0 + uint64_t(tx + 1) * info->tdx, FSiz.X1);
                const uint64_t ty1 =
                    std::min<uint64_t>(info->ty0 + uint64_t(ty + 1) * info->tdy, FSiz.Y1);
                meeting += tx0 < X1 && tx1 > X0 && ty0 < Y1 && ty1 > Y0 ? 1 : 0;
            }
        opj_destroy_cstr_info(&info);
    }
    std::vector<uint8_t> data;
    for (;;) {
        if (Stop.stop_requested()) return TRegionStatus::Cancelled;
        TOpjTile tile;
        const TOpjSession::TStep step = session.NextTile(data, tile, UINT32_MAX, UINT64_MAX);
        if (step == TOpjSession::TStep::NoMemory) {
            FError = "not enough memory for a tile";
            return TRegionStatus::Failed;
        }
        if (step != TOpjSession::TStep::Tile) break;
        if (uint32_t(tile.x0) >= X1 || uint32_t(tile.x1) <= X0 || uint32_t(tile.y0) >= Y1 ||
            uint32_t(tile.y1) <= Y0)
            continue;
        // The library gives the tile's place at full resolution.
        if (!CopyTile(Image, data.data(), tile.size, AtLevel(uint32_t(tile.x0), Level),
                      AtLevel(uint32_t(tile.y0), Level), AtLevel(uint32_t(tile.x1), Level),
                      AtLevel(uint32_t(tile.y1), Level), true)) {
            FError = "a tile does not have its announced size";
            return TRegionStatus::Incomplete;
        }
        ++arrived;
    }
    if (Stop.stop_requested()) return TRegionStatus::Cancelled;
    if (arrived < meeting) {
        if (FError.empty())
            FError = codec->Errors.empty() ? "the code-stream is damaged" : codec->Errors;
        return TRegionStatus::Incomplete;
    }
    FError.clear();
    return TRegionStatus::Done;
}

int TJ2kRegionDecoder::MaxLevel() const {
    return FAlignX == 1 && FAlignY == 1 && !FCoding.HighThroughput ? FCoding.Levels : 0;
}

int TJ2kRegionDecoder::LevelWidth(int Level) const {
    if (Level <= 0 || Level > MaxLevel()) return FWidth;
    return int(AtLevel(FSiz.X1, Level) - AtLevel(FSiz.X0, Level));
}

int TJ2kRegionDecoder::LevelHeight(int Level) const {
    if (Level <= 0 || Level > MaxLevel()) return FHeight;
    return int(AtLevel(FSiz.Y1, Level) - AtLevel(FSiz.Y0, Level));
}

TRegionStatus TJ2kRegionDecoder::Decode(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride,
                                        std::stop_token Stop, int Level) {
    FError.clear();
    if (Level < 0 || Level > MaxLevel()) {
        FError = "the code-stream has not that many resolution levels";
        return TRegionStatus::Failed;
    }
    const TRegionRect r = Rect.Intersected({0, 0, LevelWidth(Level), LevelHeight(Level)});
    if (r.Empty()) return TRegionStatus::Done;
    if (FCoding.HighThroughput) {
        FError = "areas of high-throughput code-streams are decoded whole";
        return TRegionStatus::Failed;
    }
    if (FSetUpBytes > (FMemory ? FMemory : hb_memory_budget())) {
        FError = "the decoder's set-up for a tile of the picture would take more memory than "
                 "there is";
        return TRegionStatus::Failed;
    }
    // The area on the reference grid. Its start goes back to a multiple of
    // every sub-sampling, so each pixel takes the same sample as in a whole
    // decode; the rows are cut to the rectangle afterwards. At a reduced level
    // every component is full size: the level's pixel x covers the grid from
    // (x0 + x) << Level.
    uint32_t ax0, ay0, ax1, ay1;
    if (Level > 0) {
        const uint64_t lx0 = AtLevel(FSiz.X0, Level) + uint64_t(r.X);
        const uint64_t ly0 = AtLevel(FSiz.Y0, Level) + uint64_t(r.Y);
        ax0 = uint32_t(std::max<uint64_t>(lx0 << Level, FSiz.X0));
        ay0 = uint32_t(std::max<uint64_t>(ly0 << Level, FSiz.Y0));
        ax1 = uint32_t(std::min<uint64_t>((lx0 + uint64_t(r.Width)) << Level, FSiz.X1));
        ay1 = uint32_t(std::min<uint64_t>((ly0 + uint64_t(r.Height)) << Level, FSiz.Y1));
    } else if (FUniform) {
        const TSizComponent& c = FSiz.Components[0];
        const uint32_t cx0 = CeilDiv(FSiz.X0, c.Dx), cy0 = CeilDiv(FSiz.Y0, c.Dy);
        ax0 = (cx0 + uint32_t(r.X)) * c.Dx, ay0 = (cy0 + uint32_t(r.Y)) * c.Dy;
        ax1 = uint32_t(std::min<uint64_t>(uint64_t(cx0 + uint32_t(r.Right())) * c.Dx, FSiz.X1));
        ay1 = uint32_t(std::min<uint64_t>(uint64_t(cy0 + uint32_t(r.Bottom())) * c.Dy, FSiz.Y1));
    } else {
        const uint32_t x = FSiz.X0 + uint32_t(r.X), y = FSiz.Y0 + uint32_t(r.Y);
        ax0 = std::max(FSiz.X0, x / FAlignX * FAlignX);
        ay0 = std::max(FSiz.Y0, y / FAlignY * FAlignY);
        ax1 = x + uint32_t(r.Width), ay1 = y + uint32_t(r.Height);
    }
    std::unique_ptr<hb_image> image;
    const TRegionStatus status = DecodeArea(ax0, ay0, ax1, ay1, Level, image, Stop);
    if (status == TRegionStatus::Cancelled || status == TRegionStatus::Failed) return status;
    try {
        TPictureRows rows(*image, FBoxed ? &FJp2 : nullptr);
        // Where the rectangle starts in the decoded rows.
        const int dx = FUniform || Level > 0 ? 0 : int(FSiz.X0 + uint32_t(r.X) - ax0);
        const int dy = FUniform || Level > 0 ? 0 : int(FSiz.Y0 + uint32_t(r.Y) - ay0);
        if (dx + r.Width > rows.Width() || dy + r.Height > rows.Height()) {
            FError = "the decoded area does not cover the region";
            return TRegionStatus::Failed;
        }
        std::vector<uint8_t> row(size_t(rows.Width()) * 3);
        for (int y = 0; y < r.Height; ++y) {
            if (Stop.stop_requested()) return TRegionStatus::Cancelled;
            rows.Row(dy + y, row.data());
            std::memcpy(Out + ptrdiff_t(y) * Stride, row.data() + size_t(dx) * 3,
                        size_t(r.Width) * 3);
        }
    } catch (const Exception& e) {
        FError = e.Message;
        return TRegionStatus::Failed;
    }
    return status;
}

} // namespace pelmora
