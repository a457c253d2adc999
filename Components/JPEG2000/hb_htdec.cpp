// High-throughput code-streams through OpenJPH: the library reads the
// code-stream from our stream, then hands the picture over line by line; the
// lines are gathered into bands of rows for the sink, so only one band of
// samples is held besides the library's own coded data and line buffers.
// What OpenJPH refuses (no Rsiz bit 14, Part-1 code-blocks, components sampled
// differently, a main header it cannot read) fails before Begin, with header
// false, a note, and the stream back where it was, so that OpenJPEG's band
// decode can take the code-stream instead.
#include "Components/JPEG2000/CodestreamScan.h"
#include "Components/JPEG2000/OjphLibrary.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/Check.h"
#include "platform/CodecScope.h"
#include "platform/Streams.h"

#include <openjph/ojph_codestream.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_params.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmora {

namespace {

// Samples a band holds at most, over all its components (about 1 MB of 4-byte
// lines at most); at least one row, at most kMostBandRows rows.
constexpr size_t kBandSamples = size_t(1) << 18;
constexpr uint32_t kMostBandRows = 64;

uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return uint32_t((uint64_t(a) + b - 1) / b);
}
uint32_t CeilShift(uint32_t a, int n) {
    return uint32_t((uint64_t(a) + (uint64_t(1) << n) - 1) >> n);
}

// The tiling on the reference grid.
struct Tiling {
    uint32_t x0 = 0, y0 = 0, width = 1, height = 1;
    uint32_t across = 1, down = 1;
    uint32_t imageX0 = 0, imageY0 = 0, imageX1 = 0, imageY1 = 0;
    uint32_t Count() const { return across * down; }
};

// The picture of the image header (SIZ) as the library read it; false for a
// shape this decoder leaves to the other one.
bool PictureFromSiz(ojph::codestream& code, hb_image& image, Tiling& tiling) {
    ojph::param_siz siz = code.access_siz();
    const ojph::point extent = siz.get_image_extent(), offset = siz.get_image_offset();
    const ojph::size tile = siz.get_tile_size();
    const ojph::point tileOffset = siz.get_tile_offset();
    image.x0 = offset.x, image.y0 = offset.y, image.x1 = extent.x, image.y1 = extent.y;
    PELMORA_CHECK(image.x1 > image.x0 && image.y1 > image.y0, return false);
    // Bare code-streams carry no colour space: the boxes around them, if any,
    // give it, as with OpenJPEG.
    image.color_model = HB_CLR_UNKNOWN;
    const uint32_t count = siz.get_num_components();
    PELMORA_CHECK(count > 0, return false);
    image.comps.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        hb_component& c = image.comps[i];
        const ojph::point d = siz.get_downsampling(i);
        PELMORA_CHECK(d.x > 0 && d.y > 0, return false);
        c.dx = d.x, c.dy = d.y;
        c.prec = int(siz.get_bit_depth(i));
        c.sgnd = siz.is_signed(i);
        PELMORA_CHECK(c.prec >= 1 && c.prec <= 32, return false);
        c.x0 = CeilDiv(image.x0, c.dx), c.y0 = CeilDiv(image.y0, c.dy);
        c.width = CeilDiv(image.x1, c.dx) - c.x0;
        c.height = CeilDiv(image.y1, c.dy) - c.y0;
        PELMORA_CHECK(c.width > 0 && c.height > 0, return false);
    }
    // The lines come one row of every component at a time, which keeps the
    // rows of a band together only when all components are sampled alike.
    for (const hb_component& c : image.comps)
        if (c.dx != image.comps[0].dx || c.dy != image.comps[0].dy) {
            TCodecScope::Notef("error", "components sampled differently are not decoded here\n");
            return false;
        }
    PELMORA_CHECK(tile.w > 0 && tile.h > 0 && tileOffset.x <= image.x0 && tileOffset.y <= image.y0,
                  return false);
    const uint64_t across = CeilDiv(image.x1 - tileOffset.x, tile.w);
    const uint64_t down = CeilDiv(image.y1 - tileOffset.y, tile.h);
    PELMORA_CHECK(across * down <= 65535, return false);
    tiling = {tileOffset.x,   tileOffset.y, tile.w,   tile.h,   uint32_t(across),
              uint32_t(down), image.x0,     image.y0, image.x1, image.y1};
    return true;
}

// One line of the library into a row of compact samples, clipped to the
// component's range as OpenJPEG clips after its level shift.
void StoreLine(const ojph::si32* from, uint8_t* to, const hb_component& c) {
    const int64_t lo = c.sgnd ? -(int64_t(1) << (c.prec - 1)) : 0;
    const int64_t hi = c.sgnd ? (int64_t(1) << (c.prec - 1)) - 1 : (int64_t(1) << c.prec) - 1;
    const ojph::si32 low = ojph::si32(std::max<int64_t>(lo, INT32_MIN));
    const ojph::si32 high = ojph::si32(std::min<int64_t>(hi, INT32_MAX));
    switch (c.BytesPerSample()) {
    case 1:
        for (uint32_t x = 0; x < c.width; ++x)
            to[x] = uint8_t(std::clamp(from[x], low, high));
        break;
    case 2:
        for (uint32_t x = 0; x < c.width; ++x) {
            const uint16_t v = uint16_t(std::clamp(from[x], low, high));
            std::memcpy(to + 2 * size_t(x), &v, 2);
        }
        break;
    default:
        for (uint32_t x = 0; x < c.width; ++x) {
            const int32_t v = std::clamp(from[x], low, high);
            std::memcpy(to + 4 * size_t(x), &v, 4);
        }
    }
}

// The samples of tiles of which nothing arrived are set to zero, as OpenJPEG
// leaves them, rather than the library's flat grey.
class MissingTiles {
public:
    MissingTiles(const hb_image& picture, const Tiling& t, const std::vector<bool>& arrived) {
        if (arrived.size() != t.Count() ||
            std::all_of(arrived.begin(), arrived.end(), [](bool a) { return a; }))
            return;
        FArrived = arrived;
        FAcross = t.across;
        const int n = picture.reduced;
        // Edge i of the tiling on the reference grid, then in component k's
        // samples from its first one.
        const auto edge = [n](uint32_t full, uint32_t step, uint32_t first, uint32_t count) {
            const uint32_t at = CeilDiv(CeilShift(full, n), step);
            return std::clamp(at, first, first + count) - first;
        };
        for (const hb_component& c : picture.comps) {
            std::vector<uint32_t> cols(t.across + 1), rows(t.down + 1);
            for (uint32_t i = 0; i <= t.across; ++i) {
                const uint32_t full = i == 0          ? t.imageX0
                                      : i == t.across ? t.imageX1
                                                      : t.x0 + i * t.width;
                cols[i] = edge(full, c.dx, c.x0, c.width);
            }
            for (uint32_t j = 0; j <= t.down; ++j) {
                const uint32_t full = j == 0        ? t.imageY0
                                      : j == t.down ? t.imageY1
                                                    : t.y0 + j * t.height;
                rows[j] = edge(full, c.dy, c.y0, c.height);
            }
            FCols.push_back(std::move(cols));
            FRows.push_back(std::move(rows));
        }
    }
    // Row r (from the component's first) of component k.
    void Clear(size_t k, const hb_component& c, uint32_t r, uint8_t* row) const {
        if (FArrived.empty()) return;
        const std::vector<uint32_t>& rows = FRows[k];
        const auto j = uint32_t(std::upper_bound(rows.begin(), rows.end(), r) - rows.begin()) - 1;
        if (j + 1 >= rows.size()) return;
        const size_t bytes = size_t(c.BytesPerSample());
        for (uint32_t i = 0; i < FAcross; ++i)
            if (!FArrived[size_t(j) * FAcross + i])
                std::memset(row + FCols[k][i] * bytes, 0, (FCols[k][i + 1] - FCols[k][i]) * bytes);
    }

private:
    std::vector<bool> FArrived;
    uint32_t FAcross = 0;
    std::vector<std::vector<uint32_t>> FCols, FRows;
};

class Decoder {
public:
    Decoder(TStream& s, const hb_jpdec_options& opts, hb_band_sink& sink, std::stop_token stop)
        : FStream(s), FOptions(opts), FSink(sink), FStop(std::move(stop)) {}

    hb_band_result Run() {
        if (FStop.stop_requested()) {
            FResult.stopped = true;
            return FResult;
        }
        ResetOjphWarnings();
        int64_t start = -1;
        try {
            start = FStream.Position();
            Decode();
        } catch (const std::bad_alloc&) {
            TCodecScope::Notef("error", "not enough memory to decode\n");
            Failed();
        } catch (const std::exception& e) {
            // The library's own errors were noted as it wrote them.
            if (std::strcmp(e.what(), kOjphError) != 0)
                TCodecScope::Notef("error", "%s\n", e.what());
            Failed();
        } catch (const char* what) { // the library's allocation failures
            TCodecScope::Notef("error", "%s\n", what ? what : "the decoder failed");
            Failed();
        } catch (...) {
            TCodecScope::Notef("error", "the decoder failed\n");
            Failed();
        }
        // Refused before the picture: the stream is back at the code-stream
        // for another decoder.
        if (!FResult.header && start >= 0) {
            try {
                FStream.Seek(start, soBeginning);
            } catch (...) {
            }
        }
        return FResult;
    }

private:
    void Decode() {
        TStreamInfile file(FStream, FStop);
        const int64_t start = file.Start();
        const MainHeader main = ScanMainHeader(FStream, true);
        PELMORA_CHECK(main.soc, TCodecScope::Notef("error", "no code-stream here\n"); return );
        PELMORA_CHECK(main.sound, TCodecScope::Notef("error", "the main header is damaged\n");
                      return );
        FStream.Seek(start, soBeginning);

        ojph::codestream code;
        // Damaged coded data then costs the blocks it touches, not the picture.
        code.enable_resilience();
        code.read_headers(&file);
        hb_image picture;
        Tiling tiling;
        PELMORA_CHECK(PictureFromSiz(code, picture, tiling), return );
        const uint32_t tiles = tiling.Count();
        const int levels = int(code.access_cod().get_num_decompositions());
        const int reduce = hb_usable_reduction(picture, std::min(FOptions.reduce, levels));
        hb_reduce_image(picture, reduce);
        // The library's set-up takes memory by the picture's size: a picture
        // the sink cannot take is refused before it, as Begin would refuse it.
        if (!FSink.Admits(picture)) {
            FResult.header = true;
            FResult.stopped = true;
            return;
        }
        code.restrict_input_resolution(ojph::ui32(reduce), ojph::ui32(reduce));
        code.set_planar(false);
        code.create();
        if (file.Stopped() || FStop.stop_requested()) {
            FResult.stopped = true;
            return;
        }
        ojph::param_siz siz = code.access_siz();
        for (uint32_t i = 0; i < picture.comps.size(); ++i)
            PELMORA_CHECK(siz.get_recon_width(i) == picture.comps[i].width &&
                              siz.get_recon_height(i) == picture.comps[i].height,
                          TCodecScope::Notef("error", "unexpected component size\n");
                          return );
        PELMORA_CHECK(!code.is_planar() || picture.comps.size() == 1,
                      TCodecScope::Notef("error", "planar line order is not decoded here\n");
                      return );

        TileCount counted;
        if (main.firstTilePart >= 0)
            counted = CountTiles(FStream, start, main.firstTilePart, tiles);
        else
            counted.arrived.assign(tiles, false); // the main header and nothing after
        file.RestoreHost();
        picture.tiles_total = tiles;
        picture.tiles_decoded = counted.decoded;
        picture.complete = counted.complete && OjphWarnings() == 0;
        FResult.tiles_total = tiles;
        FResult.tiles_decoded = counted.decoded;

        FResult.header = true;
        if (!FSink.Begin(picture)) {
            FResult.stopped = true;
            return;
        }
        Bands(code, picture, MissingTiles(picture, tiling, counted.arrived));
        FResult.complete = !FFailed && !FResult.stopped && picture.complete;
    }

    // Rows of the components go out in bands; all components share their
    // sampling, so a band is the same rows of each of them.
    void Bands(ojph::codestream& code, const hb_image& picture, const MissingTiles& missing) {
        const hb_component& first = picture.comps[0];
        size_t rowSamples = 0;
        for (const hb_component& c : picture.comps)
            rowSamples += c.width;
        const uint32_t rows = std::clamp<uint32_t>(uint32_t(kBandSamples / rowSamples), 1,
                                                   std::min(kMostBandRows, first.height));
        hb_image band = hb_shape_of(picture);
        for (hb_component& c : band.comps)
            c.height = rows;
        PELMORA_CHECK(band.Allocate(), throw std::bad_alloc());

        uint32_t bandY0 = picture.y0;
        for (uint32_t r0 = 0; r0 < first.height; r0 += rows) {
            const uint32_t r1 = std::min(first.height, r0 + rows);
            for (hb_component& c : band.comps) {
                c.y0 = first.y0 + r0;
                c.height = r1 - r0;
            }
            for (uint32_t r = r0; r < r1; ++r)
                for (size_t k = 0; k < band.comps.size(); ++k) {
                    hb_component& c = band.comps[k];
                    if (FStop.stop_requested()) {
                        FResult.stopped = true;
                        return;
                    }
                    if (Pull(code, k, c, c.Row(r - r0)))
                        missing.Clear(k, c, r, c.Row(r - r0));
                    else
                        std::memset(c.Row(r - r0), 0, c.RowBytes());
                }
            // Component rows r0 .. r1 - 1 cover the picture rows whose
            // ceil(y / dy) falls among them.
            const uint32_t bandY1 =
                r1 == first.height ? picture.y1 : (first.y0 + r1 - 1) * first.dy + 1;
            band.y0 = bandY0, band.y1 = bandY1;
            band.complete = picture.complete && !FFailed;
            if (!FSink.Band(band)) {
                FResult.stopped = true;
                return;
            }
            bandY0 = bandY1;
        }
    }

    // The next line of component k into row; false once the library has
    // failed (the rest of the picture is then zeros).
    bool Pull(ojph::codestream& code, size_t k, const hb_component& c, uint8_t* row) {
        if (FFailed) return false;
        try {
            ojph::ui32 comp = 0;
            ojph::line_buf* line = code.pull(comp);
            if (!line || comp != k || line->size < c.width) {
                TCodecScope::Notef("error", "the decoder gave lines out of order\n");
                FFailed = true;
                return false;
            }
            StoreLine(line->i32, row, c);
            return true;
        } catch (const std::exception& e) {
            if (std::strcmp(e.what(), kOjphError) != 0)
                TCodecScope::Notef("error", "%s\n", e.what());
        } catch (const char* what) {
            TCodecScope::Notef("error", "%s\n", what ? what : "the decoder failed");
        } catch (...) {
            TCodecScope::Notef("error", "the decoder failed\n");
        }
        FFailed = true;
        return false;
    }

    // A stop asked while the library read its data can surface as the
    // library's error about data that ended early: it is still a stop.
    void Failed() {
        FResult.complete = false;
        FResult.stopped = FResult.stopped || FStop.stop_requested();
    }

    TStream& FStream;
    const hb_jpdec_options& FOptions;
    hb_band_sink& FSink;
    std::stop_token FStop;
    hb_band_result FResult;
    bool FFailed = false;
};

} // namespace

bool hb_is_ht_codestream(TStream& codestream) {
    int64_t at = 0;
    try {
        at = codestream.Position();
    } catch (...) {
        return false;
    }
    const bool ht = ScanMainHeader(codestream, false).ht;
    try {
        codestream.Seek(at, soBeginning);
    } catch (...) {
    }
    return ht;
}

hb_band_result hb_ht_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                                  hb_band_sink& sink, std::stop_token stop) {
    PrepareOjph();
    return Decoder(codestream, options, sink, std::move(stop)).Run();
}

} // namespace pelmora
