#include "Components/JPEG2000/hb_jpdec.h"

#include "Components/JPEG2000/BandCrop.h"
#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/CodestreamScan.h"
#include "Components/JPEG2000/Image_IO.h"
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/OpjCodec.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_options.h"
#include "platform/Check.h"
#include "platform/CodecScope.h"

#include <openjpeg.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmora {

namespace {

// What one decode reports to and asks of its caller: progress reports for
// the component, and the stop (the caller's test, its stop token, or both).
class Hook {
public:
    Hook(OnProgressMessager* sink, hb_stop_test* stop, std::stop_token token = {})
        : FSink(sink), FStop(stop), FToken(std::move(token)) {
        FLent.data = this;
        FLent.test = [](hb_stop_test* t) { return static_cast<Hook*>(t->data)->Stop() ? 1 : 0; };
    }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    void Progress(int p) const {
        if (FSink) FSink->Progress(p);
    }
    // A test that throws counts as a stop.
    bool Stop() const {
        if (FToken.stop_requested()) return true;
        try {
            return FStop && FStop->test && FStop->test(FStop) != 0;
        } catch (...) {
            return true;
        }
    }
    const std::stop_token& Token() const { return FToken; }
    // The stop as a test for the stream adapter; null when nothing can stop.
    hb_stop_test* Test() const {
        return FStop || FToken.stop_possible() ? const_cast<hb_stop_test*>(&FLent) : nullptr;
    }

private:
    OnProgressMessager* FSink;
    hb_stop_test* FStop;
    std::stop_token FToken;
    hb_stop_test FLent;
};

// Lends the stop test to the adapter for one decode, so that the codec's reads
// fail once a stop is asked: the one way a stop reaches inside the library.
class StopLend {
public:
    StopLend(tag_stream* in, hb_stop_test* stop) : FIn(in) {
        FIn->stop = stop;
        FIn->stopped = false;
    }
    ~StopLend() { FIn->stop = nullptr; }
    StopLend(const StopLend&) = delete;
    StopLend& operator=(const StopLend&) = delete;

private:
    tag_stream* FIn;
};

uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return uint32_t((uint64_t(a) + b - 1) / b);
}
uint32_t CeilShift(uint32_t a, int n) {
    return uint32_t((uint64_t(a) + (uint64_t(1) << n) - 1) >> n);
}

using CodecDeleter = TOpjCodecFree;
using ImageDeleter = TOpjImageFree;

constexpr OPJ_UINT32 kHtBlockStyle = 0x40; // the code-block style's high-throughput bit

// Samples (of every component, at full resolution) a tile must have on
// average for tiles to be decoded side by side: below it, each worker's
// reading of every tile's header costs more than the tiles' decoding.
constexpr uint64_t kSideBySideSamples = 1024;

// What a decode by areas takes besides its strips and the code-blocks.
constexpr uint64_t kStripFloor = uint64_t(64) << 20;

// Rows a band lent from a whole decode holds at most (before alignment).
constexpr uint32_t kSliceRows = 256;

uint64_t Gcd(uint64_t a, uint64_t b) {
    while (b) {
        const uint64_t t = a % b;
        a = b, b = t;
    }
    return a;
}

uint32_t RoundDown(uint32_t a, uint32_t step) {
    return a / step * step;
}
uint32_t RoundUp(uint32_t a, uint32_t step) {
    return uint32_t(std::min<uint64_t>((uint64_t(a) + step - 1) / step * step, UINT32_MAX));
}

// What the driver knows of the picture once the main header is in.
struct TLayout {
    hb_image picture;          // at the decoded resolution, without storage
    uint32_t X0 = 0, Y0 = 0;   // image area at full resolution
    uint32_t X1 = 0, Y1 = 0;   //
    uint32_t tx0 = 0, ty0 = 0; // tile grid origin and size at full resolution
    uint32_t tdx = 0, tdy = 0; //
    uint32_t tw = 1, th = 1;   // tiles across and down
    int reduce = 0;
    bool ht = false; // high-throughput code-blocks
    // What the codec's structures of one tile hold whatever area of it is
    // decoded: its code-blocks in every resolution of every component.
    uint64_t blockBytes = 0;
    // Band boundaries inside the picture lie on multiples of this many rows
    // (the sub-samplings' least common multiple), and at least that far below
    // the top, so that every row of a band finds the component rows it is
    // made of in the same band, as in the whole picture.
    uint32_t align = 1;

    bool Boundary(uint32_t b) const {
        return b >= picture.y1 || (b % align == 0 && uint64_t(b) >= uint64_t(picture.y0) + align);
    }
    // The next boundary after b, about `rows` rows further down.
    uint32_t NextBoundary(uint32_t b, uint32_t rows) const {
        uint32_t next =
            RoundDown(uint32_t(std::min<uint64_t>(uint64_t(b) + rows, UINT32_MAX)), align);
        next = std::max(
            next,
            RoundUp(uint32_t(std::min<uint64_t>(uint64_t(picture.y0) + align, UINT32_MAX)), align));
        if (next <= b) next = RoundUp(b + 1, align);
        return std::min(next, picture.y1);
    }
    // The decoded-resolution row where tile row k ends.
    uint32_t TileRowEnd(uint32_t k) const {
        const uint64_t full = std::min<uint64_t>(uint64_t(ty0) + uint64_t(k + 1) * tdy, Y1);
        return CeilShift(uint32_t(full), reduce);
    }
};

// What the codec's structures for the code-blocks of one component of a
// tile of tdx x tdy (clipped to the image) hold: every resolution's, whatever
// area is decoded (about 600 bytes a code-block on the version we build on).
uint64_t BlockBytes(const opj_tccp_info_t& tccp, uint32_t tdx, uint32_t tdy, const TLayout& l,
                    uint32_t dx, uint32_t dy) {
    constexpr uint64_t kPerBlock = 640;
    const uint64_t w = CeilDiv(std::min(tdx, l.X1 - l.X0), std::max(dx, 1u));
    const uint64_t h = CeilDiv(std::min(tdy, l.Y1 - l.Y0), std::max(dy, 1u));
    const uint32_t resolutions = std::clamp<uint32_t>(tccp.numresolutions, 1, 33);
    uint64_t blocks = 0;
    for (uint32_t r = 0; r < resolutions; ++r) {
        const uint32_t down = resolutions - 1 - r + (r > 0 ? 1 : 0); // a sub-band's scale
        const uint64_t bw = (w + (uint64_t(1) << down) - 1) >> down;
        const uint64_t bh = (h + (uint64_t(1) << down) - 1) >> down;
        // Precincts cut code-blocks smaller; below a resolution's first
        // level they count at half size.
        const bool precincts = (tccp.csty & 1) != 0;
        const uint32_t pw = precincts ? std::min<uint32_t>(tccp.prcw[r], 15) : 15;
        const uint32_t ph = precincts ? std::min<uint32_t>(tccp.prch[r], 15) : 15;
        const uint32_t cw = std::min<uint32_t>(tccp.cblkw, r > 0 && pw > 0 ? pw - 1 : pw);
        const uint32_t ch = std::min<uint32_t>(tccp.cblkh, r > 0 && ph > 0 ? ph - 1 : ph);
        const uint64_t across = (bw >> cw) + 1, down2 = (bh >> ch) + 1;
        blocks = hb_add_bytes(blocks, hb_mul_bytes(across * down2, r > 0 ? 3 : 1));
    }
    return hb_mul_bytes(blocks, kPerBlock);
}

// The shape of the band of picture rows b0 .. b1 - 1: the whole width, and
// in each component the rows that fall there.
hb_image BandShape(const hb_image& picture, uint32_t b0, uint32_t b1) {
    hb_image band = hb_shape_of(picture);
    band.y0 = b0, band.y1 = b1;
    for (auto& c : band.comps) {
        const uint32_t first = std::max(CeilDiv(b0, c.dy), c.y0);
        const uint32_t last = std::min(CeilDiv(b1, c.dy), c.y0 + c.height);
        c.y0 = first;
        c.height = last > first ? last - first : 0;
    }
    return band;
}

// Copies one decoded tile (components one after the other, each its tile
// region in the library's compact layout) into the band. False when the data
// does not have the expected shape.
bool CopyTile(hb_image& band, const uint8_t* data, size_t size, uint32_t tx0, uint32_t ty0,
              uint32_t tx1, uint32_t ty1) {
    size_t at = 0;
    for (auto& c : band.comps) {
        const uint32_t cx0 = CeilDiv(tx0, c.dx), cx1 = CeilDiv(tx1, c.dx);
        const uint32_t cy0 = CeilDiv(ty0, c.dy), cy1 = CeilDiv(ty1, c.dy);
        if (cx0 < c.x0 || cy0 < c.y0 || cx1 > c.x0 + c.width || cy1 > c.y0 + c.height) return false;
        const size_t rowBytes = size_t(cx1 - cx0) * size_t(c.BytesPerSample());
        const size_t bytes = rowBytes * size_t(cy1 - cy0);
        if (at + bytes > size) return false;
        for (uint32_t y = cy0; y < cy1; ++y) {
            std::memcpy(c.Row(y - c.y0) + size_t(cx0 - c.x0) * size_t(c.BytesPerSample()),
                        data + at, rowBytes);
            at += rowBytes;
        }
    }
    return at == size;
}

} // namespace

hb_image hb_picture_of_header(const opj_image_t& header) {
    hb_image image;
    image.x0 = header.x0, image.y0 = header.y0, image.x1 = header.x1, image.y1 = header.y1;
    image.color_model = hb_color_model(int(header.color_space));
    image.comps.resize(header.numcomps);
    for (OPJ_UINT32 i = 0; i < header.numcomps; ++i) {
        const opj_image_comp_t& src = header.comps[i];
        hb_component& c = image.comps[i];
        c.x0 = src.x0, c.y0 = src.y0, c.width = src.w, c.height = src.h;
        c.dx = std::max<OPJ_UINT32>(src.dx, 1), c.dy = std::max<OPJ_UINT32>(src.dy, 1);
        c.prec = int(src.prec), c.sgnd = src.sgnd != 0;
    }
    return image;
}

namespace {

// The band of rows b0 .. b1 - 1 of a decoded area whose components lie in
// the library's buffers, lent without a copy (4 bytes a sample).
hb_image LentBand(const TLayout& layout, const opj_image_t& decoded, uint32_t b0, uint32_t b1,
                  bool& fits) {
    hb_image band = BandShape(layout.picture, b0, b1);
    fits = decoded.numcomps == band.comps.size();
    for (size_t i = 0; fits && i < band.comps.size(); ++i) {
        hb_component& c = band.comps[i];
        const opj_image_comp_t& src = decoded.comps[i];
        // The library gives the component's first row at full resolution.
        const uint32_t srcY0 = CeilShift(src.y0, layout.reduce);
        fits = src.data && src.w == c.width && c.y0 >= srcY0 && c.y0 + c.height <= srcY0 + src.h;
        if (!fits) break;
        c.stored = 4;
        c.data = reinterpret_cast<uint8_t*>(src.data + size_t(c.y0 - srcY0) * src.w);
    }
    return band;
}

// Bands of a tiled picture: runs of tile rows that end on a band boundary.
struct TBand {
    uint32_t y0 = 0, y1 = 0;
    uint32_t tiles = 0, arrived = 0;
    std::unique_ptr<hb_image> image; // made when its first tile arrives
};

// Stores a row of 4-byte samples as samples of `bytes` bytes (1, 2 or 4),
// keeping their low bits, as the library's own compact tiles hold them.
void StoreSamples(const uint8_t* from, uint8_t* to, uint32_t count, int bytes) {
    if (bytes == 4) {
        std::memcpy(to, from, size_t(count) * 4);
        return;
    }
    for (uint32_t x = 0; x < count; ++x) {
        int32_t v;
        std::memcpy(&v, from + 4 * size_t(x), 4);
        if (bytes == 1) {
            to[x] = uint8_t(v);
        } else {
            const uint16_t s = uint16_t(v);
            std::memcpy(to + 2 * size_t(x), &s, 2);
        }
    }
}

// Copies a tile the library decoded into an image of its own (4 bytes a
// sample, each component's first sample given at full resolution) into the
// band. False when it does not fit there.
bool CopyDecodedTile(hb_image& band, const opj_image_t& tile, int reduce) {
    if (tile.numcomps != band.comps.size()) return false;
    for (size_t i = 0; i < band.comps.size(); ++i) {
        hb_component& c = band.comps[i];
        const opj_image_comp_t& from = tile.comps[i];
        const uint32_t cx0 = CeilShift(from.x0, reduce), cy0 = CeilShift(from.y0, reduce);
        if (!from.data || cx0 < c.x0 || cy0 < c.y0 || uint64_t(cx0) + from.w > c.x0 + c.width ||
            uint64_t(cy0) + from.h > c.y0 + c.height)
            return false;
        const int bytes = c.BytesPerSample();
        for (uint32_t y = 0; y < from.h; ++y)
            StoreSamples(reinterpret_cast<const uint8_t*>(from.data + size_t(y) * from.w),
                         c.Row(cy0 + y - c.y0) + size_t(cx0 - c.x0) * size_t(bytes), from.w, bytes);
    }
    return true;
}

class TDecoder {
public:
    TDecoder(tag_stream* in, const hb_jpdec_options& opts, hb_band_sink& sink, const Hook& hook)
        : FIn(in), FOpts(opts), FSink(sink), FHook(hook) {}
    hb_band_result Run();

private:
    bool Open(bool strict, int threads);
    // Whether what the main header claims is worth the codec's reading of it,
    // which sets up every tile claimed: a claim past the budget, or many
    // tiles and not a byte of tile data, are refused before.
    bool ClaimsFit();
    bool ReadHeader();
    void Decode();
    void Whole();
    // Decodes the rows from `from` on by areas of the picture, one codec
    // reading each area's code-blocks.
    void Strips(uint32_t from);
    void TileRows();
    // How decoding the tiles side by side ended.
    enum class TSideBySide {
        NotRun, // nothing done: the codecs could not be made
        Done,   // every band handed over, or the decode stopped
        Redo,   // a tile failed: the bands from `emit` on are to be decoded again
    };
    // Decodes the tiles on `workers` threads at once, each with a codec of its
    // own, and hands the bands over in order; `emit` is left at the first band
    // not handed over.
    TSideBySide ParallelTiles(std::vector<TBand>& bands, const std::vector<uint32_t>& bandOfRow,
                              int workers, size_t& emit);
    // Whether each tile can be read on its own, by a codec that skips the
    // others: the tile-parts follow each other whole, each tile's all there,
    // up to the end marker, and no packet headers are packed into the main
    // header (the library takes those in the order the tile-parts come).
    bool TilesReadAlone();
    // Makes the tiles of the bands from `emit` on be read again, in order, by
    // a fresh codec that skips the rows of tiles above them. False when the
    // code-stream could not be read again.
    bool ReadTilesAgain(std::vector<TBand>& bands, const std::vector<uint32_t>& bandOfRow,
                        size_t emit, std::vector<bool>& done);
    // A codec set up as every decode of this picture wants it; its messages
    // go to `scope`.
    std::unique_ptr<opj_codec_t, CodecDeleter>
    MakeCodec(bool strict, int threads, TCodecScope* scope = TCodecScope::Current()) const;
    // Reads the code-stream once more from its start, with a fresh codec, up
    // to the end of its main header. False when it could not.
    bool Reopen(bool strict, int threads);
    // Hands a band to the sink; false when the sink wants no more.
    bool Give(const hb_image& band);
    // Hands over zero bands for rows from .. y1 of the picture.
    void GiveZeros(uint32_t from);
    uint64_t Budget() const { return FOpts.memory ? FOpts.memory : hb_memory_budget(); }
    // Samples of the picture at full resolution over the tiles, on average.
    uint64_t TileSamples() const {
        uint64_t n = 0;
        for (const hb_component& c : FLayout.picture.comps)
            n = hb_add_bytes(n, hb_mul_bytes(CeilDiv(FLayout.X1 - FLayout.X0, c.dx),
                                             CeilDiv(FLayout.Y1 - FLayout.Y0, c.dy)));
        return n / std::max<uint64_t>(uint64_t(FLayout.tw) * FLayout.th, 1);
    }
    uint64_t SampleCount() const {
        uint64_t n = 0;
        for (const auto& c : FLayout.picture.comps)
            n = hb_add_bytes(n, hb_mul_bytes(c.width, c.height));
        return n;
    }

    tag_stream* FIn;
    const hb_jpdec_options& FOpts;
    hb_band_sink& FSink;
    const Hook& FHook;
    std::unique_ptr<opj_codec_t, CodecDeleter> FCodec;
    std::unique_ptr<opj_image_t, ImageDeleter> FHeader;
    // The stream of a second reading, when there is one; FIn then points there.
    std::unique_ptr<tag_stream, void (*)(tag_stream*)> FAgain{nullptr, tag_stream_free};
    TLayout FLayout;
    hb_band_result FResult;
    uint32_t FNextRow = 0;    // the first picture row not yet handed over
    uint64_t FSetUpBytes = 0; // what each codec's reading of the main header holds
    bool FRefused = false;    // the picture does not fit the budget
};

bool TDecoder::Give(const hb_image& band) {
    if (FResult.stopped) return false;
    if (FHook.Stop() || !FSink.Band(band)) {
        FResult.stopped = true;
        return false;
    }
    FNextRow = band.y1;
    return true;
}

void TDecoder::GiveZeros(uint32_t from) {
    const hb_image& picture = FLayout.picture;
    for (uint32_t b0 = from; b0 < picture.y1 && !FResult.stopped;) {
        const uint32_t b1 = FLayout.NextBoundary(b0, kSliceRows);
        hb_image band = BandShape(picture, b0, b1);
        if (!band.Allocate()) {
            TCodecScope::Notef("error", "not enough memory for the image\n");
            FResult.stopped = true;
            return;
        }
        if (!Give(band)) return;
        b0 = b1;
    }
}

bool TDecoder::ReadHeader() {
    opj_image_t* raw = nullptr;
    const bool read = opj_read_header(FIn->opj, FCodec.get(), &raw);
    FHeader.reset(raw);
    if (!read) {
        // A main header the library refuses is no picture: nothing is made
        // for what it claims.
        if (FIn->stopped) {
            FResult.stopped = true;
        } else {
            TCodecScope::Notef("error", "the code-stream's main header cannot be read\n");
        }
        return false;
    }
    TLayout& l = FLayout;
    l.picture = hb_picture_of_header(*FHeader);
    l.X0 = FHeader->x0, l.Y0 = FHeader->y0, l.X1 = FHeader->x1, l.Y1 = FHeader->y1;
    if (l.X1 <= l.X0 || l.Y1 <= l.Y0 || l.picture.comps.empty()) {
        TCodecScope::Notef("error", "empty image area\n");
        return false;
    }
    int levels = 1;
    if (opj_codestream_info_v2_t* info = opj_get_cstr_info(FCodec.get())) {
        l.tx0 = info->tx0, l.ty0 = info->ty0, l.tdx = info->tdx, l.tdy = info->tdy;
        l.tw = info->tw, l.th = info->th;
        if (info->m_default_tile_info.tccp_info && info->nbcomps > 0) {
            levels = 33;
            for (OPJ_UINT32 i = 0; i < info->nbcomps; ++i) {
                const opj_tccp_info_t& tccp = info->m_default_tile_info.tccp_info[i];
                levels = std::min<int>(levels, int(tccp.numresolutions));
                l.ht = l.ht || (tccp.cblksty & kHtBlockStyle) != 0;
                if (i < FHeader->numcomps)
                    l.blockBytes = hb_add_bytes(l.blockBytes, BlockBytes(tccp, info->tdx, info->tdy,
                                                                         l, FHeader->comps[i].dx,
                                                                         FHeader->comps[i].dy));
            }
        }
        opj_destroy_cstr_info(&info);
    }
    if (l.tdx == 0 || l.tdy == 0 || l.tw == 0 || l.th == 0) {
        l.tx0 = l.X0, l.ty0 = l.Y0, l.tdx = l.X1 - l.X0, l.tdy = l.Y1 - l.Y0, l.tw = l.th = 1;
    }
    if (FOpts.HasArea()) {
        // Only an area: the picture is that part of the reference grid, and
        // every decode below asks the library for it alone.
        const uint32_t x0 = std::max(FOpts.area_x0, l.X0), y0 = std::max(FOpts.area_y0, l.Y0);
        const uint32_t x1 = std::min(FOpts.area_x1, l.X1), y1 = std::min(FOpts.area_y1, l.Y1);
        if (x1 <= x0 || y1 <= y0 || l.ht) {
            TCodecScope::Notef("error", l.ht ? "areas of high-throughput code-blocks cannot be "
                                               "decoded\n"
                                             : "the area lies outside the picture\n");
            return false;
        }
        l.X0 = l.picture.x0 = x0, l.Y0 = l.picture.y0 = y0;
        l.X1 = l.picture.x1 = x1, l.Y1 = l.picture.y1 = y1;
        for (auto& c : l.picture.comps) {
            c.x0 = CeilDiv(x0, c.dx), c.width = CeilDiv(x1, c.dx) - c.x0;
            c.y0 = CeilDiv(y0, c.dy), c.height = CeilDiv(y1, c.dy) - c.y0;
        }
    }
    if (FOpts.reduce > 0) {
        l.reduce = hb_usable_reduction(l.picture, std::min(FOpts.reduce, levels - 1));
        if (l.reduce > 0 &&
            !opj_set_decoded_resolution_factor(FCodec.get(), OPJ_UINT32(l.reduce))) {
            opj_set_decoded_resolution_factor(FCodec.get(), 0);
            l.reduce = 0;
        }
    }
    if (l.reduce > 0) hb_reduce_image(l.picture, l.reduce);
    uint64_t align = 1;
    for (const auto& c : l.picture.comps)
        align = align / Gcd(align, c.dy) * c.dy;
    l.align = uint32_t(std::min<uint64_t>(align, 1u << 16));
    l.picture.tiles_total = l.tw * l.th;
    l.picture.complete = false;
    FResult.tiles_total = l.picture.tiles_total;
    FNextRow = l.picture.y0;
    return true;
}

std::unique_ptr<opj_codec_t, CodecDeleter> TDecoder::MakeCodec(bool strict, int threads,
                                                               TCodecScope* scope) const {
    TOpjMessages messages;
    messages.Scope = scope;
    messages.Infos = FOpts.debug > 0;
    return MakeOpjCodec(strict, threads, messages);
}

bool TDecoder::Open(bool strict, int threads) {
    FHook.Progress(10);
    FCodec = MakeCodec(strict, threads);
    if (!FCodec) return false;
    FHook.Progress(15);

    FHook.Progress(15);
    if (FHook.Stop()) {
        FResult.stopped = true;
        return false;
    }
    return ReadHeader();
}

void TDecoder::Decode() {
    if (FLayout.tw * FLayout.th > 1 && !FOpts.HasArea()) {
        TileRows();
        return;
    }
    // The code-stream's data and the tile's code-blocks are held however
    // the tile is decoded; its samples when it is decoded whole. Strips are
    // allowed their smallest height past a budget smaller than kStripFloor.
    const uint64_t held = hb_add_bytes(uint64_t(FIn->length), FLayout.blockBytes);
    const bool wholeFits = hb_add_bytes(hb_mul_bytes(SampleCount(), 4), held) <= Budget();
    // The library's area decoding of high-throughput code-blocks is wrong:
    // those are decoded whole or not at all.
    if (FLayout.blockBytes > std::max(Budget(), kStripFloor) || (FLayout.ht && !wholeFits)) {
        const hb_image& picture = FLayout.picture;
        TCodecScope::Notef("error",
                           "image of %u x %u with %zu components needs more memory than "
                           "is available\n",
                           picture.Width(), picture.Height(), picture.comps.size());
        FRefused = true;
        return;
    }
    if (wholeFits) {
        Whole();
    } else {
        Strips(FLayout.picture.y0);
    }
}

bool TDecoder::Reopen(bool strict, int threads) {
    std::unique_ptr<tag_stream, void (*)(tag_stream*)> again(nullptr, tag_stream_free);
    if (tag_stream_seek(FIn, FIn->start, soBeginning) >= 0)
        again.reset(tag_stream_open(FIn->host, FIn->mode, FIn->bounded ? FIn->length : -1));
    if (!again) return false;
    again->stop = FHook.Test();
    again->stopped = false;
    FHeader.reset();
    FCodec.reset();
    FAgain = std::move(again);
    FIn = FAgain.get();
    const uint32_t next = FNextRow;
    const bool opened = Open(strict, threads);
    FNextRow = std::max(next, FNextRow);
    return opened;
}

bool TDecoder::ClaimsFit() {
    TClaims claims;
    if (tag_stream_seek(FIn, FIn->start, soBeginning) >= 0) claims = ReadClaims(*FIn->host);
    if (tag_stream_seek(FIn, FIn->start, soBeginning) < 0) return false;
    FSetUpBytes = claims.setUp;
    if (claims.Fit(Budget())) return true;
    if (claims.tileData) {
        TCodecScope::Notef("error",
                           "the code-stream's %llu tiles need more memory than is available\n",
                           static_cast<unsigned long long>(claims.tiles));
    } else {
        TCodecScope::Notef("error", "the code-stream has no tile data\n");
    }
    return false;
}

hb_band_result TDecoder::Run() {
    if (!FIn || !FIn->opj) return FResult;
    if (FIn->length < 0) {
        TCodecScope::Notef("error", "the length of the stream is not known\n");
        return FResult;
    }
    if (!ClaimsFit()) return FResult;
    StopLend lend(FIn, FHook.Test());
    // Strict first: a truncated tile is an error that ends the decode at once
    // (a stop that fails a read included).
    if (!Open(true, TCodecScope::Threads())) return FResult;
    FResult.header = true;
    if (!FSink.Begin(FLayout.picture)) {
        FResult.stopped = true;
        return FResult;
    }
    Decode();
    if (FLayout.tw * FLayout.th == 1 && FResult.tiles_decoded == 0 && !FResult.stopped &&
        !FRefused) {
        // A single tile cut short or damaged: once more, not strict, so that
        // it decodes as far as its data goes. It is never complete. The
        // library's high-throughput decoding is not safe on several threads
        // when it is not strict.
        const bool ht = FLayout.ht;
        TCodecScope::Notef("warning", "decoding what there is of a damaged tile\n");
        if (Reopen(false, ht ? 1 : TCodecScope::Threads())) {
            Decode();
            FResult.complete = false;
        }
    }
    FResult.complete = FResult.complete && !FResult.stopped;
    return FResult;
}

void TDecoder::Whole() {
    FHook.Progress(15);
    if (FHook.Stop()) {
        FResult.stopped = true;
        return;
    }
    // An area decode reads only the tiles and code-blocks that meet it.
    const bool ok =
        (!FOpts.HasArea() || opj_set_decode_area(FCodec.get(), FHeader.get(), OPJ_INT32(FLayout.X0),
                                                 OPJ_INT32(FLayout.Y0), OPJ_INT32(FLayout.X1),
                                                 OPJ_INT32(FLayout.Y1))) &&
        opj_decode(FCodec.get(), FIn->opj, FHeader.get());
    FHook.Progress(15);
    if (!ok || FIn->stopped) {
        FResult.stopped = FIn->stopped;
        return; // nothing of the tile arrived
    }
    FResult.tiles_decoded = 1;
    FResult.complete = !FIn->ranOut;
    const hb_image& picture = FLayout.picture;
    for (uint32_t b0 = picture.y0; b0 < picture.y1;) {
        const uint32_t b1 = FLayout.NextBoundary(b0, kSliceRows);
        bool fits = false;
        const hb_image band = LentBand(FLayout, *FHeader, b0, b1, fits);
        if (!fits) {
            TCodecScope::Notef("error", "the decoded tile does not fit the image\n");
            FResult.complete = false;
            break;
        }
        if (!Give(band)) return;
        b0 = b1;
    }
    for (OPJ_UINT32 i = 0; i < FHeader->numcomps; ++i) {
        opj_image_data_free(FHeader->comps[i].data);
        FHeader->comps[i].data = nullptr;
    }
    GiveZeros(FNextRow);
}

void TDecoder::Strips(uint32_t from) {
    const hb_image& picture = FLayout.picture;
    // The library's area decode holds about 12 bytes a sample of the strip
    // (its tile buffers, the wavelet's window and the output), besides the
    // code-stream's data; 16 leaves room for the rows being written.
    const uint64_t perRow = [&] {
        uint64_t bytes = 0;
        for (const auto& c : picture.comps)
            bytes += uint64_t(c.width) * 16 / c.dy + 16;
        return std::max<uint64_t>(bytes, 1);
    }();
    const uint64_t fixed = hb_add_bytes(uint64_t(FIn->length) + kStripFloor, FLayout.blockBytes);
    const uint64_t budget = Budget() > fixed ? Budget() - fixed : 0;
    // Strips are multiples of 64 rows, the usual code-block height.
    const uint32_t rows =
        std::max<uint32_t>(uint32_t(std::min<uint64_t>(budget / perRow / 64 * 64, UINT32_MAX)), 64);
    const uint32_t scale = 1u << FLayout.reduce;
    bool decodedAny = false;
    const bool tiled = FLayout.tw * FLayout.th > 1;
    for (uint32_t b0 = from; b0 < picture.y1;) {
        FHook.Progress(15);
        if (FHook.Stop()) {
            FResult.stopped = true;
            return;
        }
        // The library decodes one area of a tiled picture per reading of the
        // main header; a single tile it decodes again and again.
        if (tiled && b0 != from && !Reopen(true, TCodecScope::Threads())) {
            FResult.stopped = FIn->stopped;
            break;
        }
        uint32_t b1 = FLayout.NextBoundary(b0, rows);
        // In a tiled picture, whole rows of tiles where they fit, so that no
        // tile is decoded twice.
        for (uint32_t k = 0; FLayout.th > 1 && k < FLayout.th; ++k) {
            const uint32_t end = std::min(FLayout.TileRowEnd(k), picture.y1);
            if (end > uint64_t(b0) + rows) break;
            if (end > b0 && FLayout.Boundary(end)) b1 = end;
        }
        // Full-resolution rows of the strip: the decoded ones times the scale,
        // and the picture's own edges.
        const uint32_t y0 = b0 == picture.y0 ? FLayout.Y0 : uint32_t(uint64_t(b0) * scale);
        const uint32_t y1 = b1 == picture.y1 ? FLayout.Y1 : uint32_t(uint64_t(b1) * scale);
        bool ok = opj_set_decode_area(FCodec.get(), FHeader.get(), OPJ_INT32(FLayout.X0),
                                      OPJ_INT32(y0), OPJ_INT32(FLayout.X1), OPJ_INT32(y1)) &&
                  opj_decode(FCodec.get(), FIn->opj, FHeader.get());
        if (!ok && FIn->stopped) {
            FResult.stopped = true;
            return;
        }
        bool fits = false;
        const hb_image band = ok ? LentBand(FLayout, *FHeader, b0, b1, fits) : hb_image{};
        if (!ok || !fits) {
            if (ok) TCodecScope::Notef("error", "a decoded strip does not fit the image\n");
            break;
        }
        if (!decodedAny) FResult.complete = true;
        decodedAny = true;
        FResult.tiles_decoded = std::max<uint32_t>(FResult.tiles_decoded, 1);
        if (!Give(band)) return;
        for (OPJ_UINT32 i = 0; i < FHeader->numcomps; ++i) {
            opj_image_data_free(FHeader->comps[i].data);
            FHeader->comps[i].data = nullptr;
        }
        b0 = b1;
    }
    FResult.complete = FResult.complete && FNextRow >= picture.y1 && !FIn->ranOut;
    if (FResult.complete) FResult.tiles_decoded = FResult.tiles_total;
    if (decodedAny) GiveZeros(FNextRow);
}

void TDecoder::TileRows() {
    const TLayout& l = FLayout;
    const hb_image& picture = l.picture;
    std::vector<TBand> bands;
    std::vector<uint32_t> bandOfRow(l.th);
    for (uint32_t k = 0, y = picture.y0; k < l.th; ++k) {
        if (bands.empty() || bands.back().y1 != 0) {
            bands.emplace_back();
            bands.back().y0 = y;
        }
        TBand& b = bands.back();
        b.tiles += l.tw;
        bandOfRow[k] = uint32_t(bands.size() - 1);
        const uint32_t end = k + 1 == l.th ? picture.y1 : l.TileRowEnd(k);
        if (l.Boundary(end) || k + 1 == l.th) b.y1 = y = std::min(end, picture.y1);
    }
    // A band holds its tile rows, the tile being decoded at most one tile.
    uint64_t tileBytes = 0, widestBand = 0;
    for (const auto& c : picture.comps)
        tileBytes +=
            uint64_t(CeilDiv(std::min(CeilShift(l.tdx, l.reduce), picture.Width()), c.dx) + 1) *
            uint64_t(CeilDiv(std::min(CeilShift(l.tdy, l.reduce), picture.Height()), c.dy) + 1) * 4;
    for (const TBand& b : bands)
        widestBand = std::max(widestBand, BandShape(picture, b.y0, b.y1).StorageBytes());
    if (hb_add_bytes(widestBand + tileBytes, l.blockBytes) > Budget()) {
        // Rows of tiles too wide for the budget: by areas, unless the
        // library cannot decode areas of these code-blocks.
        if (!l.ht) {
            Strips(picture.y0);
            return;
        }
        TCodecScope::Notef("error",
                           "image of %u x %u with %zu components needs more memory than "
                           "is available\n",
                           picture.Width(), picture.Height(), picture.comps.size());
        return;
    }

    const uint32_t tiles = l.tw * l.th;
    // Tiles side by side when there are cores for them, when the tiles are
    // large enough to pay for a worker's codec reading every tile's header
    // again, and for as many workers as the budget holds besides the band
    // being handed over and the one being filled: each holds a codec's
    // set-up, a tile's code-blocks, and the tile twice (the codec's and its
    // own copy).
    const uint64_t shared = hb_add_bytes(2 * (widestBand + tileBytes), FSetUpBytes);
    const uint64_t perWorker = hb_add_bytes(hb_add_bytes(FSetUpBytes, l.blockBytes), 2 * tileBytes);
    const uint64_t fit =
        shared < Budget() ? (Budget() - shared) / std::max<uint64_t>(perWorker, 1) : 0;
    const int workers =
        int(std::min<uint64_t>(std::min<uint32_t>(uint32_t(TCodecScope::Threads()), tiles), fit));
    std::vector<bool> done(tiles, false);
    size_t emit = 0; // the next band to hand over
    if (FOpts.parallel_tiles && workers > 1 && !l.ht && TileSamples() >= kSideBySideSamples &&
        TilesReadAlone()) {
        // The workers' readers move the host: the one codec's reading goes on
        // from where it was.
        const int64_t at = tag_stream_seek(FIn, 0, soCurrent);
        switch (ParallelTiles(bands, bandOfRow, workers, emit)) {
        case TSideBySide::Done:
            return;
        case TSideBySide::Redo:
            // Whatever made a tile fail there, the file is decoded as if side
            // by side had never been tried: what the codec reading in order
            // makes of it is the answer.
            if (!ReadTilesAgain(bands, bandOfRow, emit, done)) return;
            break;
        case TSideBySide::NotRun:
            if (at < 0 || tag_stream_seek(FIn, at, soBeginning) < 0) return;
            break;
        }
    }
    std::vector<uint8_t> tile;
    bool allArrived = false;
    for (;;) {
        FHook.Progress(15);
        if (FHook.Stop()) {
            // The tiles that came are handed over as they are, band by band,
            // for a consumer that shows what it has.
            FResult.stopped = true;
            for (; emit < bands.size() && bands[emit].image; ++emit)
                if (!FSink.Band(*bands[emit].image)) break;
            return;
        }
        OPJ_UINT32 index = 0, ncomps = 0, size = 0;
        OPJ_INT32 tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
        OPJ_BOOL more = OPJ_FALSE;
        if (!opj_read_tile_header(FCodec.get(), FIn->opj, &index, &size, &tx0, &ty0, &tx1, &ty1,
                                  &ncomps, &more))
            break;
        if (!more) {
            allArrived = FResult.tiles_decoded == tiles;
            break;
        }
        if (index >= tiles || size > tileBytes + 64) {
            TCodecScope::Notef("error", "tile %u is larger than announced\n", index);
            break;
        }
        try {
            if (tile.size() < size) tile.resize(size);
        } catch (const std::bad_alloc&) {
            TCodecScope::Notef("error", "not enough memory for tile %u\n", index);
            break;
        }
        // The tile's data is in; decoding it reads only the marker after it,
        // which a stop must not fail, or the finished tile would be lost.
        FIn->stop = nullptr;
        const bool decoded = opj_decode_tile_data(FCodec.get(), index, tile.data(), size, FIn->opj);
        FIn->stop = FHook.Test();
        if (!decoded) break;
        FHook.Progress(15);
        TBand& band = bands[bandOfRow[index / l.tw]];
        if (!band.image && !l.ht) {
            // Tiles far out of order would hold many bands: past the budget the
            // rest is decoded by areas, which finds each band's tiles itself.
            uint64_t held = tileBytes + BandShape(picture, band.y0, band.y1).StorageBytes();
            for (const TBand& b : bands)
                if (b.image) held += b.image->StorageBytes();
            if (held > Budget()) {
                bands.clear();
                tile = {};
                if (Reopen(true, TCodecScope::Threads())) {
                    Strips(FNextRow);
                } else {
                    FResult.stopped = FIn->stopped;
                    if (!FResult.stopped)
                        TCodecScope::Notef("error",
                                           "the tiles out of order cannot be read again\n");
                }
                if (!FResult.stopped && FNextRow < picture.y1 && FResult.tiles_decoded > 0)
                    GiveZeros(FNextRow);
                return;
            }
        }
        if (!band.image) {
            band.image = std::make_unique<hb_image>(BandShape(picture, band.y0, band.y1));
            if (!band.image->Allocate()) {
                TCodecScope::Notef("error", "not enough memory for the image\n");
                break;
            }
        }
        // The library gives the tile's place at full resolution.
        if (!CopyTile(*band.image, tile.data(), size, CeilShift(uint32_t(tx0), l.reduce),
                      CeilShift(uint32_t(ty0), l.reduce), CeilShift(uint32_t(tx1), l.reduce),
                      CeilShift(uint32_t(ty1), l.reduce))) {
            TCodecScope::Notef("error", "tile %u does not fit the image\n", index);
            break;
        }
        if (!done[index]) {
            done[index] = true;
            ++FResult.tiles_decoded;
            ++band.arrived;
        }
        FHook.Progress(15);
        // Bands go out in order, as soon as every tile of theirs is in.
        while (emit < bands.size() && bands[emit].arrived == bands[emit].tiles) {
            if (!Give(*bands[emit].image)) return;
            bands[emit++].image.reset();
        }
    }
    tile = {};
    FResult.complete = allArrived;
    if (FResult.tiles_decoded == 0) return; // nothing to show
    // What is left goes out as it is: missing tiles are zeros.
    for (; emit < bands.size(); ++emit) {
        if (!bands[emit].image) {
            GiveZeros(FNextRow);
            break;
        }
        if (!Give(*bands[emit].image)) return;
        bands[emit].image.reset();
    }
}

bool TDecoder::TilesReadAlone() {
    const int64_t back = tag_stream_seek(FIn, 0, soCurrent);
    if (back < 0 || tag_stream_seek(FIn, FIn->start, soBeginning) < 0) return false;
    const MainHeader main = ScanMainHeader(*FIn->host, true);
    const bool alone =
        main.firstTilePart >= 0 && !main.ppm &&
        CountTiles(*FIn->host, FIn->start, main.firstTilePart, FLayout.tw * FLayout.th).whole;
    tag_stream_seek(FIn, back, soBeginning);
    return alone;
}

bool TDecoder::ReadTilesAgain(std::vector<TBand>& bands, const std::vector<uint32_t>& bandOfRow,
                              size_t emit, std::vector<bool>& done) {
    const TLayout& l = FLayout;
    uint32_t firstRow = l.th; // the first row of tiles not handed over
    FResult.tiles_decoded = 0;
    for (uint32_t k = 0; k < l.th; ++k) {
        if (bandOfRow[k] >= emit) {
            firstRow = std::min(firstRow, k);
            continue;
        }
        for (uint32_t i = k * l.tw; i < (k + 1) * l.tw; ++i)
            done[i] = true;
        FResult.tiles_decoded += l.tw;
    }
    FResult.tiles_side_by_side = FResult.tiles_decoded;
    for (size_t b = emit; b < bands.size(); ++b) {
        bands[b].image.reset();
        bands[b].arrived = 0;
    }
    if (!Reopen(true, TCodecScope::Threads())) {
        FResult.stopped = FIn->stopped;
        if (!FResult.stopped) TCodecScope::Notef("error", "the tiles cannot be read again\n");
        return false;
    }
    if (firstRow == 0) return true;
    // Rows of tiles above the area are skipped by the codec, not decoded.
    const uint64_t top = std::max<uint64_t>(uint64_t(l.ty0) + uint64_t(firstRow) * l.tdy, l.Y0);
    if (top >= l.Y1 || !opj_set_decode_area(FCodec.get(), FHeader.get(), OPJ_INT32(l.X0),
                                            OPJ_INT32(top), OPJ_INT32(l.X1), OPJ_INT32(l.Y1))) {
        TCodecScope::Notef("error", "the tiles cannot be read again\n");
        return false;
    }
    return true;
}

TDecoder::TSideBySide TDecoder::ParallelTiles(std::vector<TBand>& bands,
                                              const std::vector<uint32_t>& bandOfRow, int workers,
                                              size_t& emit) {
    const TLayout& l = FLayout;
    const hb_image& picture = l.picture;
    const uint32_t tiles = l.tw * l.th;
    // Each worker reads the code-stream through its own adapter and codec;
    // all of them are made before any starts, so that a failure leaves the
    // decode to the one codec as if nothing happened.
    struct TWorker {
        std::unique_ptr<TStreamWindow> reader;
        std::unique_ptr<tag_stream, void (*)(tag_stream*)> in{nullptr, tag_stream_free};
        std::unique_ptr<opj_codec_t, CodecDeleter> codec;
        std::unique_ptr<opj_image_t, ImageDeleter> image;
    };
    std::mutex hostLock;
    // The workers' messages count only if their tiles are used.
    TCodecScope notes{TCodecScope::Aside{}};
    const auto note = [&notes](const char* text) { TCodecScope::Note(&notes, "error", text); };
    std::vector<TWorker> team(static_cast<size_t>(workers));
    for (TWorker& w : team) {
        w.reader = std::make_unique<TStreamWindow>(*FIn->host, FIn->start, FIn->length, &hostLock);
        w.in.reset(tag_stream_open(w.reader.get(), FIn->mode));
        if (!w.in || !(w.codec = MakeCodec(true, 0, &notes))) return TSideBySide::NotRun;
        w.in->stop = FHook.Test();
        opj_image_t* raw = nullptr;
        const bool read = opj_read_header(w.in->opj, w.codec.get(), &raw);
        w.image.reset(raw);
        if (!read || (l.reduce > 0 &&
                      !opj_set_decoded_resolution_factor(w.codec.get(), OPJ_UINT32(l.reduce))))
            return TSideBySide::NotRun;
    }

    // Tiles are taken in raster order, only from the band being filled: the
    // band handed over and that one are all that is held.
    std::mutex lock;
    std::condition_variable changed;
    uint32_t next = 0, decoded = 0;
    emit = 0; // bands before it are handed over or being handed over
    int running = 0;
    bool failed = false, quit = false;
    const auto decodeTiles = [&](TWorker& w) {
        std::unique_lock hold(lock);
        for (;;) {
            changed.wait(hold, [&] {
                return quit || failed || next >= tiles || bandOfRow[next / l.tw] <= emit;
            });
            if (quit || failed || next >= tiles) break;
            const uint32_t index = next++;
            hold.unlock();
            const bool ok = !FHook.Stop() &&
                            opj_get_decoded_tile(w.codec.get(), w.in->opj, w.image.get(), index);
            hold.lock();
            TBand& band = bands[bandOfRow[index / l.tw]];
            if (ok && !band.image) {
                auto made = std::make_unique<hb_image>(BandShape(picture, band.y0, band.y1));
                if (made->Allocate()) {
                    band.image = std::move(made);
                } else {
                    note("not enough memory for the image");
                }
            }
            // Tiles fill parts of the band of their own: copied unlocked.
            hb_image* target = band.image.get();
            hold.unlock();
            const bool copied = ok && target && CopyDecodedTile(*target, *w.image, l.reduce);
            if (ok && target && !copied)
                note(("tile " + std::to_string(index) + " does not fit the image").c_str());
            for (OPJ_UINT32 i = 0; i < w.image->numcomps; ++i) {
                opj_image_data_free(w.image->comps[i].data);
                w.image->comps[i].data = nullptr;
            }
            hold.lock();
            if (!copied) {
                failed = true;
                changed.notify_all();
                break;
            }
            ++band.arrived;
            ++decoded;
            changed.notify_all();
        }
    };
    const auto work = [&](TWorker& w) {
        try {
            decodeTiles(w);
        } catch (...) { // no memory for a note or a band's description
            std::lock_guard hold(lock);
            failed = true;
        }
        std::lock_guard hold(lock);
        --running;
        changed.notify_all();
    };
    {
        std::vector<std::thread> threads;
        // However the hand-over below ends, the workers are told to quit and joined.
        struct TJoin {
            std::vector<std::thread>& threads;
            std::mutex& lock;
            std::condition_variable& changed;
            bool& quit;
            ~TJoin() {
                {
                    std::lock_guard hold(lock);
                    quit = true;
                }
                changed.notify_all();
                for (std::thread& t : threads)
                    t.join();
            }
        } join{threads, lock, changed, quit};
        for (TWorker& w : team) {
            std::lock_guard hold(lock); // each worker starts by taking it
            try {
                threads.emplace_back(work, std::ref(w));
                ++running;
            } catch (const std::system_error&) {
                break; // fewer threads: those there take every tile
            }
        }
        if (threads.empty()) return TSideBySide::NotRun;

        // Bands go out in order as they fill.
        {
            std::unique_lock hold(lock);
            while (emit < bands.size()) {
                changed.wait(hold, [&] {
                    return bands[emit].arrived == bands[emit].tiles || running == 0 || failed;
                });
                if (bands[emit].arrived != bands[emit].tiles) break;
                std::unique_ptr<hb_image> image = std::move(bands[emit].image);
                ++emit;
                changed.notify_all();
                hold.unlock();
                FHook.Progress(15);
                const bool given = Give(*image);
                image.reset();
                hold.lock();
                if (!given) break;
            }
        }
    } // the workers have ended

    if (!FResult.stopped && FHook.Stop()) FResult.stopped = true;
    if (FResult.stopped) {
        FResult.tiles_decoded = FResult.tiles_side_by_side = decoded;
        return TSideBySide::Done; // nothing more is handed over
    }
    bool ranOut = false;
    for (const TWorker& w : team)
        ranOut = ranOut || w.in->ranOut;
    if (failed || ranOut || decoded != tiles || emit != bands.size()) return TSideBySide::Redo;
    notes.PassTo(TCodecScope::Current());
    FResult.tiles_decoded = FResult.tiles_side_by_side = decoded;
    FResult.complete = true;
    return TSideBySide::Done;
}

// Gathers the bands into one picture, made when the first band arrives.
class TWholePicture : public hb_band_sink {
public:
    explicit TWholePicture(const Hook& hook) : FHook(hook) {}
    bool Begin(const hb_image& picture) override {
        FImage = std::make_unique<hb_image>(hb_shape_of(picture));
        // The picture itself and a 24-bit copy of it must fit.
        const uint64_t need =
            FImage->StorageBytes() + uint64_t(FImage->Width()) * FImage->Height() * 3;
        if (need > hb_memory_budget()) {
            TCodecScope::Notef("error",
                               "image of %u x %u with %zu components needs more memory than "
                               "is available\n",
                               FImage->Width(), FImage->Height(), FImage->comps.size());
            FImage.reset();
            return false;
        }
        return true;
    }
    bool Band(const hb_image& band) override {
        if (!Make()) return false;
        for (size_t i = 0; i < band.comps.size(); ++i) {
            const hb_component& from = band.comps[i];
            hb_component& to = FImage->comps[i];
            const int fb = from.BytesPerSample(), tb = to.BytesPerSample();
            for (uint32_t r = 0; r < from.height; ++r) {
                const uint8_t* src = from.Row(r);
                uint8_t* dst = to.Row(from.y0 - to.y0 + r);
                if (fb == tb) {
                    std::memcpy(dst, src, from.RowBytes());
                } else { // lent samples are 4 bytes
                    StoreSamples(src, dst, from.width, tb);
                }
            }
        }
        FHook.Progress(15);
        return true;
    }
    // The picture as far as it came; zeros where nothing came.
    std::unique_ptr<hb_image> Take() {
        if (!Make()) return nullptr;
        return std::move(FImage);
    }

private:
    bool Make() {
        if (!FImage) return false;
        if (FImage->Storage()) return true;
        if (FImage->Allocate()) return true;
        TCodecScope::Notef("error", "not enough memory for the image\n");
        FImage.reset();
        return false;
    }
    const Hook& FHook;
    std::unique_ptr<hb_image> FImage;
};

// High-throughput code-streams go to OpenJPH, a decoder made for them. True
// when it took the code-stream (decoded, in part or whole, or stopped); what it
// refuses before the picture (features it lacks) is left to OpenJPEG, and
// OpenJPH's reasons for refusing are then not the file's.
bool TryHighThroughput(TStream& codestream, const hb_jpdec_options& options, hb_band_sink& sink,
                       std::stop_token stop, hb_band_result& result) {
    if (!hb_is_ht_codestream(codestream)) return false;
    std::vector<std::string> notes;
    {
        TCodecScope attempt(TCodecScope::Threads());
        result = hb_ht_decode_bands(codestream, options, sink, std::move(stop));
        notes = attempt.Lines();
    }
    if (!result.header && !result.stopped) return false;
    for (const std::string& line : notes) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            TCodecScope::Note(line.substr(0, colon).c_str(), line.c_str() + colon + 2);
    }
    return true;
}

std::unique_ptr<hb_image> Decode(tag_stream* in, const hb_jpdec_options& opts, const Hook& hook) {
    TWholePicture whole(hook);
    hb_band_result r;
    bool taken = false;
    if (in->host && in->host->Seek(in->start, soBeginning) == in->start) {
        taken = TryHighThroughput(*in->host, opts, whole, hook.Token(), r);
        // OpenJPH leaves the stream past what it read, as OpenJPEG does; only
        // a code-stream it refused goes back for OpenJPEG.
        if (!taken) in->host->Seek(in->start, soBeginning);
    }
    if (!taken) r = TDecoder(in, opts, whole, hook).Run();
    // Not one tile: nothing to show, and nothing is made for what the header
    // claims.
    if (!r.header || r.tiles_decoded == 0) return nullptr;
    auto image = whole.Take();
    PELMORA_CHECK(image, return nullptr);
    image->complete = r.complete;
    image->tiles_decoded = r.tiles_decoded;
    image->tiles_total = r.tiles_total;
    return image;
}

// The driver's contract is a result, never an exception: what escapes the
// decode (memory, mostly) ends it with null.
std::unique_ptr<hb_image> Guarded(tag_stream* in, const char* options, const Hook& hook) {
    try {
        const hb_jpdec_options opts = hb_jpdec_parse_options(options ? options : "");
        hook.Progress(5);
        hook.Progress(5);
        return Decode(in, opts, hook);
    } catch (const std::bad_alloc&) {
        TCodecScope::Notef("error", "not enough memory to decode\n");
    } catch (const std::exception& e) {
        TCodecScope::Notef("error", "%s\n", e.what());
    } catch (...) {
        TCodecScope::Notef("error", "the decoder failed\n");
    }
    return nullptr;
}

} // namespace

int hb_color_model(int OpjColorSpace) {
    switch (OPJ_COLOR_SPACE(OpjColorSpace)) {
    case OPJ_CLRSPC_UNKNOWN:
    case OPJ_CLRSPC_UNSPECIFIED:
        return HB_CLR_UNKNOWN;
    case OPJ_CLRSPC_SRGB:
        return HB_CLR_RGB;
    case OPJ_CLRSPC_GRAY:
        return HB_CLR_GRAY;
    case OPJ_CLRSPC_SYCC:
    case OPJ_CLRSPC_EYCC:
        return HB_CLR_YCC;
    default:
        return HB_CLR_OTHER;
    }
}

hb_jpdec_options hb_jpdec_parse_options(const char* Options) {
    hb_jpdec_options opts;
    hb_parse_options(Options, [&](const std::string& name, const std::string& value) {
        if (name == "maxlyrs") {
            opts.maxlyrs = std::atoi(value.c_str());
        } else if (name == "debug") {
            opts.debug = std::atoi(value.c_str());
        } else if (name == "reduce") {
            opts.reduce = std::max(0, std::atoi(value.c_str()));
        } else {
            TCodecScope::Notef("warning", "ignoring invalid option %s\n", name.c_str());
        }
    });
    return opts;
}

std::unique_ptr<hb_image> hb_jpc_decode(tag_stream* In, const char* Options,
                                        OnProgressMessager* Sink, std::stop_token Stop) {
    Hook hook(Sink, nullptr, std::move(Stop));
    auto image = Guarded(In, Options, hook);
    hook.Progress(75);
    hook.Progress(80);
    return image;
}

std::unique_ptr<hb_image> hb_jpc_decode_stop(tag_stream* In, const char* Options,
                                             hb_stop_test* Stop) {
    Hook hook(nullptr, Stop);
    return Guarded(In, Options, hook);
}

hb_band_result hb_jpc_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                                   hb_band_sink& sink, std::stop_token stop) {
    std::unique_ptr<tag_stream, void (*)(tag_stream*)> in(
        tag_stream_open(&codestream, TAG_STREAM_READ | TAG_STREAM_BINARY), tag_stream_free);
    if (!in) return {};
    Hook hook(nullptr, nullptr, std::move(stop));
    try {
        return TDecoder(in.get(), options, sink, hook).Run();
    } catch (const std::bad_alloc&) {
        TCodecScope::Notef("error", "not enough memory to decode\n");
    } catch (const std::exception& e) {
        TCodecScope::Notef("error", "%s\n", e.what());
    } catch (...) {
        TCodecScope::Notef("error", "the decoder failed\n");
    }
    hb_band_result failed;
    failed.stopped = hook.Stop();
    return failed;
}

hb_band_result hb_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                               hb_band_sink& sink, std::stop_token stop) {
    hb_band_result result;
    if (options.HasArea() && hb_is_ht_codestream(codestream)) {
        // No decoder here takes areas of high-throughput code-blocks: the
        // whole picture is decoded and the area cut out of its bands.
        hb_jpdec_options whole = options;
        whole.area_x0 = whole.area_y0 = whole.area_x1 = whole.area_y1 = 0;
        TBandCrop crop(sink, options.area_x0, options.area_y0, options.area_x1, options.area_y1);
        return hb_decode_bands(codestream, whole, crop, std::move(stop));
    }
    try {
        if (TryHighThroughput(codestream, options, sink, stop, result)) return result;
    } catch (...) { // no memory for the notes
        TCodecScope::Notef("error", "not enough memory to decode\n");
        hb_band_result failed;
        failed.header = result.header;
        failed.stopped = stop.stop_requested();
        return failed;
    }
    return hb_jpc_decode_bands(codestream, options, sink, std::move(stop));
}

} // namespace pelmora
