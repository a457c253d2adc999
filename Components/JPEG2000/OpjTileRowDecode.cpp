#include "Components/JPEG2000/OpjTileRowDecode.h"

#include "Components/JPEG2000/OpjDecoder.h"
#include "Components/JPEG2000/OpjSamples.h"
#include "Components/JPEG2000/OpjSideBySide.h"
#include "Components/JPEG2000/OpjStripDecode.h"

namespace pelmora {

namespace {

// Samples (of every component, at full resolution) a tile must have on
// average for tiles to be decoded side by side: below it, each worker's
// reading of every tile's header costs more than the tiles' decoding.
constexpr uint64_t kSideBySideSamples = 1024;

} // namespace

TOpjTileRowDecode::TOpjTileRowDecode(TOpjDecoder& decoder)
    : FDecoder(decoder), FBands(decoder.Layout()), FDone(decoder.Layout().Tiles(), false) {
    const TOpjLayout& l = decoder.Layout();
    const hb_image& picture = l.picture;
    // A band holds its tile rows, the tile being decoded at most one tile.
    for (const auto& c : picture.comps)
        FTileBytes +=
            uint64_t(CeilDiv(std::min(CeilShift(l.tdx, l.reduce), picture.Width()), c.dx) + 1) *
            uint64_t(CeilDiv(std::min(CeilShift(l.tdy, l.reduce), picture.Height()), c.dy) + 1) * 4;
    for (const TTileBand& b : FBands.bands)
        FWidestBand = std::max(FWidestBand, BandShape(picture, b.y0, b.y1).StorageBytes());
}

int TOpjTileRowDecode::SideBySideWorkers() const {
    const TOpjDecoder& d = FDecoder;
    const TOpjLayout& l = d.Layout();
    // Tiles side by side when there are cores for them, when the tiles are
    // large enough to pay for a worker's codec reading every tile's header
    // again, and for as many workers as the budget holds besides the band
    // being handed over and the one being filled: each holds a codec's
    // set-up, a tile's code-blocks, and the tile twice (the codec's and its
    // own copy).
    const uint64_t shared = hb_add_bytes(2 * (FWidestBand + FTileBytes), d.SetUpBytes());
    const uint64_t perWorker =
        hb_add_bytes(hb_add_bytes(d.SetUpBytes(), l.blockBytes), 2 * FTileBytes);
    const uint64_t fit =
        shared < d.Budget() ? (d.Budget() - shared) / std::max<uint64_t>(perWorker, 1) : 0;
    const int workers = int(
        std::min<uint64_t>(std::min<uint32_t>(uint32_t(TCodecScope::Threads()), l.Tiles()), fit));
    if (!d.Options().parallel_tiles || workers <= 1 || l.ht || l.TileSamples() < kSideBySideSamples)
        return 0;
    return workers;
}

void TOpjTileRowDecode::Run() {
    TOpjDecoder& d = FDecoder;
    const TOpjLayout& l = d.Layout();
    if (hb_add_bytes(FWidestBand + FTileBytes, l.blockBytes) > d.Budget()) {
        // Rows of tiles too wide for the budget: by areas, unless the
        // library cannot decode areas of these code-blocks.
        if (!l.ht) {
            TOpjStripDecode(d).Run(l.picture.y0);
            return;
        }
        d.NoteTooLarge();
        return;
    }
    const int workers = SideBySideWorkers();
    if (workers > 1) {
        TOpjSideBySide sideBySide(d, FBands);
        if (sideBySide.Possible()) {
            // The workers' readers move the host: the one codec's reading goes
            // on from where it was.
            const int64_t at = tag_stream_seek(d.In(), 0, soCurrent);
            switch (sideBySide.Run(workers, FEmit)) {
            case TOpjSideBySide::TOutcome::Done:
                return;
            case TOpjSideBySide::TOutcome::Redo:
                // Whatever made a tile fail there, the file is decoded as if
                // side by side had never been tried: what the codec reading in
                // order makes of it is the answer.
                if (!ReadTilesAgain()) return;
                break;
            case TOpjSideBySide::TOutcome::NotRun:
                if (at < 0 || tag_stream_seek(d.In(), at, soBeginning) < 0) return;
                break;
            }
        }
    }
    InOrder();
}

void TOpjTileRowDecode::InOrder() {
    TOpjDecoder& d = FDecoder;
    hb_band_result& result = d.Result();
    const TOpjLayout& l = d.Layout();
    const hb_image& picture = l.picture;
    std::vector<TTileBand>& bands = FBands.bands;
    const uint32_t tiles = l.Tiles();
    std::vector<uint8_t> data;
    bool allArrived = false;
    for (;;) {
        d.Hook().Progress(15);
        if (d.Hook().Stop()) {
            // The tiles that came are handed over as they are, band by band,
            // for a consumer that shows what it has.
            result.stopped = true;
            for (; FEmit < bands.size() && bands[FEmit].image; ++FEmit)
                if (!d.Sink().Band(*bands[FEmit].image)) break;
            return;
        }
        TOpjTile tile;
        const TOpjSession::TStep step = d.Session().NextTile(data, tile, tiles, FTileBytes + 64);
        if (step == TOpjSession::TStep::End) allArrived = result.tiles_decoded == tiles;
        if (step == TOpjSession::TStep::TooLarge)
            TCodecScope::Notef("error", "tile %u is larger than announced\n", tile.index);
        if (step == TOpjSession::TStep::NoMemory)
            TCodecScope::Notef("error", "not enough memory for tile %u\n", tile.index);
        if (step != TOpjSession::TStep::Tile) break;
        d.Hook().Progress(15);
        TTileBand& band = FBands.OfTile(tile.index, l.tw);
        if (!band.image && !l.ht) {
            // Tiles far out of order would hold many bands: past the budget the
            // rest is decoded by areas, which finds each band's tiles itself.
            uint64_t held = FTileBytes + BandShape(picture, band.y0, band.y1).StorageBytes();
            for (const TTileBand& b : bands)
                if (b.image) held += b.image->StorageBytes();
            if (held > d.Budget()) {
                bands.clear();
                data = {};
                RestByAreas();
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
        if (!CopyTile(*band.image, data.data(), tile.size, CeilShift(uint32_t(tile.x0), l.reduce),
                      CeilShift(uint32_t(tile.y0), l.reduce),
                      CeilShift(uint32_t(tile.x1), l.reduce),
                      CeilShift(uint32_t(tile.y1), l.reduce))) {
            TCodecScope::Notef("error", "tile %u does not fit the image\n", tile.index);
            break;
        }
        if (!FDone[tile.index]) {
            FDone[tile.index] = true;
            ++result.tiles_decoded;
            ++band.arrived;
        }
        d.Hook().Progress(15);
        // Bands go out in order, as soon as every tile of theirs is in.
        while (FEmit < bands.size() && bands[FEmit].arrived == bands[FEmit].tiles) {
            if (!d.Give(*bands[FEmit].image)) return;
            bands[FEmit++].image.reset();
        }
    }
    data = {};
    result.complete = allArrived;
    if (result.tiles_decoded == 0) return; // nothing to show
    // What is left goes out as it is: missing tiles are zeros.
    for (; FEmit < bands.size(); ++FEmit) {
        if (!bands[FEmit].image) {
            d.GiveZeros(d.NextRow());
            break;
        }
        if (!d.Give(*bands[FEmit].image)) return;
        bands[FEmit].image.reset();
    }
}

void TOpjTileRowDecode::RestByAreas() {
    TOpjDecoder& d = FDecoder;
    hb_band_result& result = d.Result();
    if (d.Reopen(true, d.LibraryThreads())) {
        TOpjStripDecode(d).Run(d.NextRow());
    } else {
        result.stopped = d.In()->stopped;
        if (!result.stopped)
            TCodecScope::Notef("error", "the tiles out of order cannot be read again\n");
    }
    if (!result.stopped && d.NextRow() < d.Layout().picture.y1 && result.tiles_decoded > 0)
        d.GiveZeros(d.NextRow());
}

bool TOpjTileRowDecode::ReadTilesAgain() {
    TOpjDecoder& d = FDecoder;
    hb_band_result& result = d.Result();
    const TOpjLayout& l = d.Layout();
    uint32_t firstRow = l.th; // the first row of tiles not handed over
    result.tiles_decoded = 0;
    for (uint32_t k = 0; k < l.th; ++k) {
        if (FBands.bandOfRow[k] >= FEmit) {
            firstRow = std::min(firstRow, k);
            continue;
        }
        for (uint32_t i = k * l.tw; i < (k + 1) * l.tw; ++i)
            FDone[i] = true;
        result.tiles_decoded += l.tw;
    }
    result.tiles_side_by_side = result.tiles_decoded;
    for (size_t b = FEmit; b < FBands.bands.size(); ++b) {
        FBands.bands[b].image.reset();
        FBands.bands[b].arrived = 0;
    }
    if (!d.Reopen(true, d.LibraryThreads())) {
        result.stopped = d.In()->stopped;
        if (!result.stopped) TCodecScope::Notef("error", "the tiles cannot be read again\n");
        return false;
    }
    if (firstRow == 0) return true;
    // Rows of tiles above the area are skipped by the codec, not decoded.
    const uint64_t top = std::max<uint64_t>(uint64_t(l.ty0) + uint64_t(firstRow) * l.tdy, l.Y0);
    if (top >= l.Y1 ||
        !opj_set_decode_area(d.Session().Codec(), d.Session().Header(), OPJ_INT32(l.X0),
                             OPJ_INT32(top), OPJ_INT32(l.X1), OPJ_INT32(l.Y1))) {
        TCodecScope::Notef("error", "the tiles cannot be read again\n");
        return false;
    }
    return true;
}

} // namespace pelmora
