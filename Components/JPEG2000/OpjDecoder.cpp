#include "Components/JPEG2000/OpjDecoder.h"

#include "Components/JPEG2000/OpjStripDecode.h"
#include "Components/JPEG2000/OpjTileRowDecode.h"
#include "Components/JPEG2000/OpjWholeDecode.h"
#include "Components/JPEG2000/PictureProbe.h"

namespace pelmora {

namespace {

// Lends the stop token to the adapter for one decode, so that the codec's
// reads fail once a stop is asked: the one way a stop reaches inside the
// library.
class TStopLend {
public:
    TStopLend(tag_stream* in, std::stop_token stop) : FIn(in) {
        FIn->stop = std::move(stop);
        FIn->stopped = false;
    }
    ~TStopLend() { FIn->stop = {}; }
    TStopLend(const TStopLend&) = delete;
    TStopLend& operator=(const TStopLend&) = delete;

private:
    tag_stream* FIn;
};

} // namespace

TOpjDecoder::TOpjDecoder(tag_stream* in, const hb_jpdec_options& opts, hb_band_sink& sink,
                         const TDecodeHook& hook)
    : FOpts(opts), FSink(sink), FHook(hook) {
    FSession.Use(in);
}

void TOpjDecoder::NoteTooLarge() const {
    const hb_image& picture = FLayout.picture;
    TCodecScope::Notef("error",
                       "image of %u x %u with %zu components needs more memory than "
                       "is available\n",
                       picture.Width(), picture.Height(), picture.comps.size());
}

bool TOpjDecoder::Give(const hb_image& band) {
    if (FResult.stopped) return false;
    if (FHook.Stop() || !FSink.Band(band)) {
        FResult.stopped = true;
        return false;
    }
    FNextRow = band.y1;
    return true;
}

void TOpjDecoder::GiveZeros(uint32_t from) {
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

bool TOpjDecoder::ReadHeader() {
    if (!FSession.ReadHeader()) {
        // A main header the library refuses is no picture: nothing is made
        // for what it claims.
        if (In()->stopped) {
            FResult.stopped = true;
        } else {
            TCodecScope::Notef("error", "the code-stream's main header cannot be read\n");
        }
        return false;
    }
    const opj_image_t& header = *FSession.Header();
    TOpjLayout& l = FLayout;
    l.picture = hb_picture_of_header(header);
    l.ht = FMain.ht;
    l.X0 = header.x0, l.Y0 = header.y0, l.X1 = header.x1, l.Y1 = header.y1;
    if (l.X1 <= l.X0 || l.Y1 <= l.Y0 || l.picture.comps.empty()) {
        TCodecScope::Notef("error", "empty image area\n");
        return false;
    }
    int levels = 1;
    if (opj_codestream_info_v2_t* info = opj_get_cstr_info(FSession.Codec())) {
        l.tx0 = info->tx0, l.ty0 = info->ty0, l.tdx = info->tdx, l.tdy = info->tdy;
        l.tw = info->tw, l.th = info->th;
        if (info->m_default_tile_info.tccp_info && info->nbcomps > 0) {
            levels = 33;
            for (OPJ_UINT32 i = 0; i < info->nbcomps; ++i) {
                const opj_tccp_info_t& tccp = info->m_default_tile_info.tccp_info[i];
                levels = std::min<int>(levels, int(tccp.numresolutions));
                if (i < header.numcomps)
                    l.blockBytes = hb_add_bytes(l.blockBytes,
                                                BlockBytes(tccp, info->tdx, info->tdy, l,
                                                           header.comps[i].dx, header.comps[i].dy));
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
        if (l.reduce > 0 && !FSession.SetReduce(l.reduce)) {
            FSession.SetReduce(0);
            l.reduce = 0;
        }
    }
    if (l.reduce > 0) hb_reduce_image(l.picture, l.reduce);
    l.SetAlignment();
    l.picture.tiles_total = l.Tiles();
    l.picture.complete = false;
    FResult.tiles_total = l.picture.tiles_total;
    FNextRow = l.picture.y0;
    return true;
}

TOpjMessages TOpjDecoder::Messages(TCodecScope* scope) const {
    TOpjMessages messages;
    messages.Scope = scope;
    messages.Infos = FOpts.debug > 0;
    return messages;
}

bool TOpjDecoder::Open(bool strict, int threads) {
    FHook.Progress(10);
    if (!FSession.MakeCodec(strict, threads, Messages())) return false;
    FHook.Progress(15);

    FHook.Progress(15);
    if (FHook.Stop()) {
        FResult.stopped = true;
        return false;
    }
    return ReadHeader();
}

void TOpjDecoder::Decode() {
    if (FLayout.Tiles() > 1 && !FOpts.HasArea()) {
        TOpjTileRowDecode(*this).Run();
        return;
    }
    // The code-stream's data and the tile's code-blocks are held however
    // the tile is decoded; its samples when it is decoded whole. Strips are
    // allowed their smallest height past a budget smaller than kStripFloor.
    const uint64_t held = hb_add_bytes(uint64_t(In()->length), FLayout.blockBytes);
    const bool wholeFits = hb_add_bytes(hb_mul_bytes(FLayout.SampleCount(), 4), held) <= Budget();
    // The library's area decoding of high-throughput code-blocks is wrong:
    // those are decoded whole or not at all.
    if (FLayout.blockBytes > std::max(Budget(), kStripFloor) || (FLayout.ht && !wholeFits)) {
        NoteTooLarge();
        FRefused = true;
        return;
    }
    if (wholeFits) {
        TOpjWholeDecode(*this).Run();
    } else {
        TOpjStripDecode(*this).Run(FLayout.picture.y0);
    }
}

bool TOpjDecoder::Reopen(bool strict, int threads) {
    TAdapterPtr again = FSession.Again();
    if (!again) return false;
    again->stop = FHook.Token();
    again->stopped = false;
    FSession.Close();
    FSession.Own(std::move(again));
    const uint32_t next = FNextRow;
    const bool opened = Open(strict, threads);
    FNextRow = std::max(next, FNextRow);
    return opened;
}

bool TOpjDecoder::ClaimsFit() {
    tag_stream* in = In();
    if (tag_stream_seek(in, in->start, soBeginning) >= 0) FMain = WalkMainHeader(*in->host);
    if (tag_stream_seek(in, in->start, soBeginning) < 0) return false;
    const TClaims claims = ClaimsOf(FMain);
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

int TOpjDecoder::LibraryThreads() const {
    // Below this many pixels a tile has a few dozen code-blocks at most.
    constexpr uint64_t kThreadedTilePixels = 256 * 256;
    const int threads = TCodecScope::Threads();
    if (threads <= 1 || !FMain.sizRead) return threads;
    const TCodestreamHeader& siz = FMain.siz;
    const uint64_t w = std::min<uint64_t>(siz.TileWidth, siz.Width());
    const uint64_t h = std::min<uint64_t>(siz.TileHeight, siz.Height());
    return w * h < kThreadedTilePixels ? 1 : threads;
}

bool TOpjDecoder::Admitted() {
    if (!FMain.sizRead || !FMain.siz.Sound()) return true; // the codec judges it
    hb_image picture = PictureOfSiz(FMain.siz);
    if (FOpts.HasArea()) {
        const uint32_t x0 = std::max(FOpts.area_x0, picture.x0);
        const uint32_t y0 = std::max(FOpts.area_y0, picture.y0);
        const uint32_t x1 = std::min(FOpts.area_x1, picture.x1);
        const uint32_t y1 = std::min(FOpts.area_y1, picture.y1);
        if (x1 <= x0 || y1 <= y0 || FMain.ht) return true; // refused with its reason later
        picture.x0 = x0, picture.y0 = y0, picture.x1 = x1, picture.y1 = y1;
        for (auto& c : picture.comps) {
            c.x0 = CeilDiv(x0, c.dx), c.width = CeilDiv(x1, c.dx) - c.x0;
            c.y0 = CeilDiv(y0, c.dy), c.height = CeilDiv(y1, c.dy) - c.y0;
        }
    }
    if (FOpts.reduce > 0 && FMain.levels > 0)
        hb_reduce_image(picture,
                        hb_usable_reduction(picture, std::min(FOpts.reduce, FMain.levels)));
    return FSink.Admits(picture);
}

hb_band_result TOpjDecoder::Run() {
    tag_stream* in = In();
    if (!in || !in->opj) return FResult;
    if (in->length < 0) {
        TCodecScope::Notef("error", "the length of the stream is not known\n");
        return FResult;
    }
    if (!ClaimsFit()) return FResult;
    // The codec's reading of the main header sets up every tile and
    // component claimed: a picture the sink refuses is refused before.
    if (!Admitted()) {
        FResult.header = true;
        FResult.stopped = true;
        return FResult;
    }
    TStopLend lend(in, FHook.Token());
    // Strict first: a truncated tile is an error that ends the decode at once
    // (a stop that fails a read included).
    if (!Open(true, LibraryThreads())) return FResult;
    FResult.header = true;
    if (!FSink.Begin(FLayout.picture)) {
        FResult.stopped = true;
        return FResult;
    }
    Decode();
    if (FLayout.Tiles() == 1 && FResult.tiles_decoded == 0 && !FResult.stopped && !FRefused) {
        // A single tile cut short or damaged: once more, not strict, so that
        // it decodes as far as its data goes. It is never complete. The
        // library's high-throughput decoding is not safe on several threads
        // when it is not strict.
        const bool ht = FLayout.ht;
        TCodecScope::Notef("warning", "decoding what there is of a damaged tile\n");
        if (Reopen(false, ht ? 1 : LibraryThreads())) {
            Decode();
            FResult.complete = false;
        }
    }
    FResult.complete = FResult.complete && !FResult.stopped;
    return FResult;
}

} // namespace pelmora
