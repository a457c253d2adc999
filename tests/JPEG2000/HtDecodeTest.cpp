// High-throughput code-streams through OpenJPH, band by band, against
// OpenJPEG's whole decode of the same code-stream. The code-streams are made
// here with OpenJPH's encoder.
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/Bitmap.h"
#include "platform/CodecScope.h"
#include "platform/Streams.h"
#include "tests/support/J2kFixture.h"

#include <gtest/gtest.h>
// OpenJPH's headers need its architecture header first.
#include <openjph/ojph_arch.h>

#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_params.h>

#include <algorithm>
#include <cstring>
#include <stop_token>
#include <string>
#include <vector>

using namespace pelmora;

namespace {

struct HtParams {
    uint32_t width = 97, height = 61;
    uint32_t x0 = 0, y0 = 0;
    uint32_t comps = 3;
    int prec = 8;
    bool sgnd = false;
    bool reversible = true;
    bool colourTransform = true;
    uint32_t tile = 0; // 0: one tile
    uint32_t levels = 3;
    bool chromaHalved = false; // components 1 and 2 at half size both ways
};

// A picture with edges and texture, so that every band of the wavelet has
// something to code.
int32_t Sample(const HtParams& p, uint32_t c, uint32_t x, uint32_t y) {
    const uint32_t range = 1u << p.prec;
    uint32_t v = (x * 7 + y * 13 + c * 71 + ((x / 8 + y / 5) % 2) * (range / 3)) % range;
    v ^= (x * 2654435761u + y * 40503u + c) >> 28; // a little noise in the low bits
    v %= range;
    return p.sgnd ? int32_t(v) - int32_t(range / 2) : int32_t(v);
}

std::vector<uint8_t> EncodeHt(const HtParams& p) {
    ojph::codestream code;
    ojph::param_siz siz = code.access_siz();
    siz.set_image_extent(ojph::point(p.x0 + p.width, p.y0 + p.height));
    siz.set_image_offset(ojph::point(p.x0, p.y0));
    siz.set_tile_offset(ojph::point(0, 0));
    siz.set_num_components(p.comps);
    const auto step = [&](uint32_t c) { return p.chromaHalved && c > 0 ? 2u : 1u; };
    for (uint32_t c = 0; c < p.comps; ++c)
        siz.set_component(c, ojph::point(step(c), step(c)), ojph::ui32(p.prec), p.sgnd);
    siz.set_tile_size(p.tile ? ojph::size(p.tile, p.tile)
                             : ojph::size(p.x0 + p.width, p.y0 + p.height));
    ojph::param_cod cod = code.access_cod();
    cod.set_num_decomposition(p.levels);
    cod.set_block_dims(32, 32);
    cod.set_progression_order("RPCL");
    cod.set_color_transform(p.comps == 3 && p.colourTransform && !p.chromaHalved);
    cod.set_reversible(p.reversible);
    if (!p.reversible) code.access_qcd().set_irrev_quant(0.005f);
    code.set_planar(p.chromaHalved); // then one component after the other
    ojph::mem_outfile out;
    out.open();
    code.write_headers(&out);
    ojph::ui32 next = 0;
    ojph::line_buf* line = code.exchange(nullptr, next);
    const auto put = [&](uint32_t c, uint32_t y) {
        EXPECT_EQ(next, c);
        for (uint32_t x = 0; x < (p.width + step(c) - 1) / step(c); ++x)
            line->i32[x] = Sample(p, c, x, y);
        line = code.exchange(line, next);
    };
    if (p.chromaHalved) {
        for (uint32_t c = 0; c < p.comps; ++c)
            for (uint32_t y = 0; y < (p.height + step(c) - 1) / step(c); ++y)
                put(c, y);
    } else {
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t c = 0; c < p.comps; ++c)
                put(c, y);
    }
    code.flush();
    std::vector<uint8_t> bytes(out.get_data(), out.get_data() + out.tell());
    code.close();
    return bytes;
}

// Puts the bands together into one picture and checks how they follow each
// other; can stop the decode at a chosen band.
class Collector : public hb_band_sink {
public:
    bool Begin(const hb_image& picture) override {
        ++begins;
        header.x0 = picture.x0, header.y0 = picture.y0, header.x1 = picture.x1,
        header.y1 = picture.y1;
        header.color_model = picture.color_model;
        header.reduced = picture.reduced;
        header.complete = picture.complete;
        header.tiles_total = picture.tiles_total;
        header.tiles_decoded = picture.tiles_decoded;
        header.comps = picture.comps;
        for (const hb_component& c : picture.comps)
            EXPECT_EQ(c.data, nullptr);
        EXPECT_TRUE(header.Allocate());
        nextY = picture.y0;
        nextRow.assign(picture.comps.size(), 0);
        if (stopAtBegin) stop.request_stop();
        return beginAnswer;
    }
    bool Band(const hb_image& band) override {
        ++bands;
        EXPECT_EQ(band.y0, nextY);
        EXPECT_GT(band.y1, band.y0);
        EXPECT_EQ(band.x0, header.x0);
        EXPECT_EQ(band.x1, header.x1);
        nextY = band.y1;
        EXPECT_EQ(band.comps.size(), header.comps.size());
        for (size_t k = 0; k < band.comps.size() && k < header.comps.size(); ++k) {
            const hb_component& from = band.comps[k];
            hb_component& to = header.comps[k];
            EXPECT_EQ(from.y0, to.y0 + nextRow[k]);
            EXPECT_EQ(from.width, to.width);
            EXPECT_EQ(from.BytesPerSample(), to.BytesPerSample());
            if (nextRow[k] + from.height > to.height) {
                ADD_FAILURE() << "more rows than the component has";
                return false;
            }
            std::memcpy(to.Row(nextRow[k]), from.data, from.RowBytes() * from.height);
            nextRow[k] += from.height;
        }
        if (bands == stopAtBand) stop.request_stop();
        return true;
    }

    hb_image header;
    int begins = 0, bands = 0;
    int stopAtBand = -1;
    bool stopAtBegin = false, beginAnswer = true;
    std::stop_source stop;
    uint32_t nextY = 0;
    std::vector<uint32_t> nextRow;
};

struct Outcome {
    hb_band_result result;
    std::vector<std::string> notes;
};

Outcome DecodeBands(TStream& stream, Collector& sink, int reduce = 0) {
    hb_jpdec_options options;
    options.reduce = reduce;
    TCodecScope scope(1);
    Outcome run;
    run.result = hb_ht_decode_bands(stream, options, sink, sink.stop.get_token());
    run.notes = scope.Lines();
    return run;
}

Outcome DecodeBands(const std::vector<uint8_t>& bytes, Collector& sink, int reduce = 0) {
    TMemoryStream stream(bytes);
    return DecodeBands(stream, sink, reduce);
}

// Largest difference between the collected picture and OpenJPEG's decode;
// -1 when the shapes differ.
int MaxDiff(const hb_image& got, const J2kReference& ref) {
    if (!ref.ok || got.comps.size() != ref.comps.size()) return -1;
    // OpenJPEG keeps the full-size area when it reduces; the components say.
    if (got.reduced == 0 && (int(got.Width()) != ref.width || int(got.Height()) != ref.height)) {
        ADD_FAILURE() << got.Width() << "x" << got.Height() << " against " << ref.width << "x"
                      << ref.height;
        return -1;
    }
    int worst = 0;
    for (size_t k = 0; k < got.comps.size(); ++k) {
        const hb_component& c = got.comps[k];
        const J2kReference::Comp& r = ref.comps[k];
        const bool placed = got.reduced > 0 || (int(c.x0) == r.x0 && int(c.y0) == r.y0);
        if (int(c.width) != r.w || int(c.height) != r.h || !placed || c.prec != r.prec ||
            c.sgnd != r.sgnd || int(c.dx) != r.dx) {
            ADD_FAILURE() << "component " << k << ": " << c.width << "x" << c.height << " at "
                          << c.x0 << "," << c.y0 << " against " << r.w << "x" << r.h << " at "
                          << r.x0 << "," << r.y0;
            return -1;
        }
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                worst = std::max(worst, std::abs(c.Sample(x, y) - r.data[size_t(y) * r.w + x]));
    }
    return worst;
}

TEST(HtDecode, BandsEqualOpenJpegsDecode) {
    struct Case {
        const char* name;
        HtParams p;
        int reduce;
        int tolerance; // the irreversible wavelet runs in floating point in both
    };
    HtParams grey;
    grey.comps = 1;
    HtParams rgb;
    HtParams irreversible;
    irreversible.reversible = false;
    HtParams irreversibleGrey = irreversible;
    irreversibleGrey.comps = 1;
    HtParams tiled;
    tiled.width = 150, tiled.height = 110, tiled.tile = 64;
    HtParams tiledIrreversible = tiled;
    tiledIrreversible.reversible = false;
    HtParams offset = tiled;
    offset.x0 = 5, offset.y0 = 3;
    HtParams deep = grey;
    deep.prec = 12;
    HtParams signedDeep = deep;
    signedDeep.sgnd = true;
    HtParams signedByte = rgb;
    signedByte.sgnd = true, signedByte.colourTransform = false;
    HtParams tall; // more rows than one band holds
    tall.comps = 1, tall.width = 40, tall.height = 700, tall.levels = 2;
    const Case cases[] = {
        {"grey reversible", grey, 0, 0},
        {"rgb reversible", rgb, 0, 0},
        {"grey irreversible", irreversibleGrey, 0, 1},
        {"rgb irreversible", irreversible, 0, 1},
        {"tiled reversible", tiled, 0, 0},
        {"tiled irreversible", tiledIrreversible, 0, 1},
        {"tiled with offsets", offset, 0, 0},
        {"12 bits", deep, 0, 0},
        {"12 bits signed", signedDeep, 0, 0},
        {"8 bits signed, no colour transform", signedByte, 0, 0},
        {"tall", tall, 0, 0},
        {"reduced by one", rgb, 1, 0},
        {"tiled, offsets, reduced by two", offset, 2, 0},
        {"irreversible reduced by one", irreversible, 1, 1},
        {"reduced past the levels", grey, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = EncodeHt(c.p);
        const int reduce = std::min<int>(c.reduce, int(c.p.levels));
        const J2kReference ref = DecodeJ2kReference(bytes, reduce);
        ASSERT_TRUE(ref.ok);
        Collector sink;
        const Outcome run = DecodeBands(bytes, sink, c.reduce);
        EXPECT_TRUE(run.result.header);
        EXPECT_TRUE(run.result.complete);
        EXPECT_FALSE(run.result.stopped);
        EXPECT_TRUE(run.notes.empty()) << run.notes.front();
        EXPECT_EQ(sink.begins, 1);
        EXPECT_EQ(sink.nextY, sink.header.y1); // every row arrived
        EXPECT_EQ(sink.header.reduced, reduce);
        const auto down = [&](uint32_t v) { return (v + (1u << reduce) - 1) >> reduce; };
        EXPECT_EQ(sink.header.x0, down(c.p.x0));
        EXPECT_EQ(sink.header.x1, down(c.p.x0 + c.p.width));
        EXPECT_EQ(sink.header.y1, down(c.p.y0 + c.p.height));
        EXPECT_TRUE(sink.header.complete);
        const uint32_t tiles = c.p.tile ? ((c.p.x0 + c.p.width + c.p.tile - 1) / c.p.tile) *
                                              ((c.p.y0 + c.p.height + c.p.tile - 1) / c.p.tile)
                                        : 1;
        EXPECT_EQ(run.result.tiles_total, tiles);
        EXPECT_EQ(run.result.tiles_decoded, tiles);
        const int diff = MaxDiff(sink.header, ref);
        EXPECT_GE(diff, 0) << "the picture's shape differs from OpenJPEG's";
        EXPECT_LE(diff, c.tolerance);
    }
}

// The picture's header is the one OpenJPEG's driver gives for the same
// code-stream, colour model included.
TEST(HtDecode, HeaderMatchesTheOpenJpegDriver) {
    HtParams p;
    p.x0 = 3, p.y0 = 2, p.tile = 50;
    const std::vector<uint8_t> bytes = EncodeHt(p);
    TMemoryStream stream(bytes);
    tag_stream* adapter = tag_stream_open(&stream, TAG_STREAM_READ | TAG_STREAM_BINARY);
    ASSERT_NE(adapter, nullptr);
    std::unique_ptr<hb_image> opj;
    {
        TCodecScope scope(1);
        opj = hb_jpc_decode(adapter, "", nullptr);
    }
    tag_stream_free(adapter);
    ASSERT_NE(opj, nullptr);
    Collector sink;
    DecodeBands(bytes, sink);
    EXPECT_EQ(sink.header.x0, opj->x0);
    EXPECT_EQ(sink.header.y0, opj->y0);
    EXPECT_EQ(sink.header.x1, opj->x1);
    EXPECT_EQ(sink.header.y1, opj->y1);
    EXPECT_EQ(sink.header.color_model, opj->color_model);
    EXPECT_EQ(sink.header.tiles_total, opj->tiles_total);
    ASSERT_EQ(sink.header.comps.size(), opj->comps.size());
    for (size_t k = 0; k < opj->comps.size(); ++k) {
        EXPECT_EQ(sink.header.comps[k].x0, opj->comps[k].x0);
        EXPECT_EQ(sink.header.comps[k].y0, opj->comps[k].y0);
        EXPECT_EQ(sink.header.comps[k].width, opj->comps[k].width);
        EXPECT_EQ(sink.header.comps[k].height, opj->comps[k].height);
    }
}

std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& content) {
    const uint32_t n = uint32_t(8 + content.size());
    std::vector<uint8_t> b(n);
    for (int i = 0; i < 4; ++i) {
        b[size_t(i)] = uint8_t(n >> (24 - 8 * i));
        b[size_t(4 + i)] = uint8_t(type[i]);
    }
    std::copy(content.begin(), content.end(), b.begin() + 8);
    return b;
}

// A JPH file (the JP2 boxes with the high-throughput brand) is read box by
// box; the code-stream box then decodes through a window onto the file.
TEST(HtDecode, JphFileDecodesThroughAWindow) {
    HtParams p;
    const std::vector<uint8_t> cs = EncodeHt(p);
    const uint8_t w = uint8_t(p.width), h = uint8_t(p.height);
    std::vector<uint8_t> file = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    for (const auto& box : {Box("ftyp", {'j', 'p', 'h', ' ', 0, 0, 0, 0, 'j', 'p', 'h', ' '}),
                            Box("jp2h",
                                [&] {
                                    std::vector<uint8_t> header =
                                        Box("ihdr", {0, 0, 0, h, 0, 0, 0, w, 0, 3, 7, 7, 0, 0});
                                    const auto colr = Box("colr", {1, 0, 0, 0, 0, 0, 16});
                                    header.insert(header.end(), colr.begin(), colr.end());
                                    return header;
                                }()),
                            Box("jp2c", cs)})
        file.insert(file.end(), box.begin(), box.end());
    TMemoryStream stream(file);
    const Jp2Header header = ReadJp2Header(stream);
    EXPECT_EQ(header.colourSpace, 16u);
    ASSERT_EQ(header.codestreamLength, int64_t(cs.size()));
    TStreamWindow window(stream, header.codestreamStart, header.codestreamLength);
    EXPECT_TRUE(hb_is_ht_codestream(window));
    Collector sink;
    const Outcome run = DecodeBands(window, sink);
    EXPECT_TRUE(run.result.complete);
    EXPECT_EQ(MaxDiff(sink.header, DecodeJ2kReference(cs)), 0);
    // The component takes the brand as it takes "jp2 ".
    TMemoryStream again(file);
    TJPEG2000_IO io;
    TBitmap bitmap;
    testing::internal::CaptureStderr();
    io.LoadFromStreamInTo(&bitmap, &again);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bitmap.Width(), int(p.width));
    EXPECT_EQ(bitmap.Height(), int(p.height));
}

// Cut anywhere after the main header, a code-stream gives either a picture
// reported partial or a failure before the picture is announced; never a
// complete one, never a crash.
TEST(HtDecode, CutCodeStreamIsPartial) {
    HtParams p;
    p.width = 200, p.height = 160, p.tile = 64;
    const std::vector<uint8_t> whole = EncodeHt(p);
    const J2kReference ref = DecodeJ2kReference(whole);
    ASSERT_TRUE(ref.ok);
    // The main header ends where the first tile-part starts.
    const uint8_t sot[] = {0xFF, 0x90};
    const auto header = std::search(whole.begin(), whole.end(), sot, sot + 2) - whole.begin();
    const size_t size = whole.size();
    int pictures = 0;
    // Cut after the main header, at a fifth, half and four fifths, and one
    // byte into the last tile-part's data (its end marker and last byte gone).
    for (const size_t kept : {size_t(header), size / 5, size / 2, size * 4 / 5, size - 3}) {
        const double part = double(kept) / double(size);
        SCOPED_TRACE(part);
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(kept));
        Collector sink;
        const Outcome run = DecodeBands(cut, sink);
        EXPECT_FALSE(run.result.complete);
        EXPECT_FALSE(run.result.stopped);
        EXPECT_EQ(run.result.header, sink.begins == 1);
        if (!run.result.header) continue;
        ++pictures;
        EXPECT_FALSE(sink.header.complete);
        EXPECT_EQ(sink.nextY, sink.header.y1); // the rest arrives as zeros
        EXPECT_LT(run.result.tiles_decoded, run.result.tiles_total);
        // Cut inside the last tile: every other one is whole.
        if (kept == size - 3) {
            EXPECT_EQ(run.result.tiles_decoded, run.result.tiles_total - 1);
        }
        // Tiles come in order: the first one arrived whole past the middle,
        // and of the last one nothing arrived before 0.8; it is black, as
        // OpenJPEG leaves a missing tile.
        for (size_t k = 0; k < sink.header.comps.size(); ++k) {
            const hb_component& c = sink.header.comps[k];
            int firstDiff = 0, lastMax = 0;
            for (uint32_t y = 0; y < 64; ++y)
                for (uint32_t x = 0; x < 64; ++x)
                    firstDiff = std::max(
                        firstDiff, std::abs(c.Sample(x, y) - ref.comps[k].data[y * c.width + x]));
            for (uint32_t y = 128; y < c.height; ++y)
                for (uint32_t x = 192; x < c.width; ++x)
                    lastMax = std::max(lastMax, c.Sample(x, y));
            if (part >= 0.5) {
                EXPECT_EQ(firstDiff, 0) << k;
            }
            if (part <= 0.8) {
                EXPECT_EQ(lastMax, 0) << k;
            }
        }
    }
    EXPECT_GT(pictures, 0); // the library's resilience gives at least some of them
    // Only the end marker missing: every tile is there.
    std::vector<uint8_t> noEnd(whole.begin(), whole.end() - 2);
    Collector sink;
    EXPECT_TRUE(DecodeBands(noEnd, sink).result.complete);
    // A tile-part that names a tile the picture does not have.
    std::vector<uint8_t> badIndex = whole;
    badIndex[size_t(header) + 4] = 0xFF, badIndex[size_t(header) + 5] = 0xFF;
    Collector badSink;
    EXPECT_FALSE(DecodeBands(badIndex, badSink).result.complete);
}

// A memory stream that counts its reads and can ask for a stop at its n-th
// read of 64 KiB or more (the decoder's reading of the coded data).
class CountingStream : public TMemoryStream {
public:
    CountingStream(const std::vector<uint8_t>& bytes, std::stop_source stop, int stopAt)
        : TMemoryStream(bytes), FStop(std::move(stop)), FStopAt(stopAt) {}
    int64_t Read(void* buffer, int64_t count) override {
        ++reads;
        if (count >= 65536 && ++FLarge == FStopAt) FStop.request_stop();
        return TMemoryStream::Read(buffer, count);
    }
    int reads = 0;

private:
    std::stop_source FStop;
    int FStopAt;
    int FLarge = 0;
};

TEST(HtDecode, StopEndsTheDecodeAtTheNextLine) {
    HtParams p; // several times 64 KiB of coded data
    p.comps = 1, p.width = 1200, p.height = 700, p.levels = 2;
    const std::vector<uint8_t> bytes = EncodeHt(p);
    ASSERT_GT(bytes.size(), size_t(3) << 16);
    const struct {
        const char* name;
        int stopAtRead; // 0: asked before the call; -1: never; else the n-th large read
        bool stopAtBegin;
        int stopAtBand;
        bool beginAnswer;
        bool header;
        int bands;
    } cases[] = {
        {"asked before the call: nothing is read", 0, false, -1, true, false, 0},
        {"asked while OpenJPH reads the data", 2, false, -1, true, false, 0},
        {"asked in Begin", -1, true, -1, true, true, 0},
        {"asked in the first band", -1, false, 1, true, true, 1},
        {"asked in the third band", -1, false, 3, true, true, 3},
        {"the sink refuses the picture", -1, false, -1, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector sink;
        sink.stopAtBegin = c.stopAtBegin;
        sink.stopAtBand = c.stopAtBand;
        sink.beginAnswer = c.beginAnswer;
        if (c.stopAtRead == 0) sink.stop.request_stop();
        CountingStream stream(bytes, sink.stop, c.stopAtRead);
        const Outcome run = DecodeBands(stream, sink);
        EXPECT_TRUE(run.result.stopped);
        EXPECT_FALSE(run.result.complete);
        EXPECT_EQ(run.result.header, c.header);
        EXPECT_EQ(sink.begins, c.header ? 1 : 0);
        EXPECT_EQ(sink.bands, c.bands);
        if (c.stopAtRead == 0) {
            EXPECT_EQ(stream.reads, 0);
        }
    }
}

// A main header by hand: SOC, SIZ (one 8-bit component) with Rsiz, an
// optional CAP segment, COD with the given code-block style, then SOT.
std::vector<uint8_t> MainHeader(uint16_t rsiz, bool cap, uint8_t style) {
    std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, uint8_t(rsiz >> 8), uint8_t(rsiz)};
    for (int i = 0; i < 8; ++i) // X1 Y1 X0 Y0 XT YT XT0 YT0
        b.insert(b.end(), {0, 0, 0, uint8_t(i < 2 || (i >= 4 && i < 6) ? 16 : 0)});
    b.insert(b.end(), {0, 1, 7, 1, 1});
    if (cap) b.insert(b.end(), {0xFF, 0x50, 0, 8, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00});
    b.insert(b.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, style, 1});
    b.insert(b.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1});
    return b;
}

TEST(HtDecode, DetectionLooksAtTheMainHeader) {
    HtParams p;
    const std::vector<uint8_t> ht = EncodeHt(p);
    J2kParams part1;
    const std::vector<uint8_t> classic = EncodeJ2k(part1);
    std::vector<uint8_t> cutHeader(ht.begin(), ht.begin() + 30);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ht;
    } cases[] = {
        {"OpenJPH's code-stream", ht, true},
        {"OpenJPEG's Part-1 code-stream", classic, false},
        {"CAP segment alone", MainHeader(0, true, 0), true},
        {"Rsiz bit 14 alone", MainHeader(0x4000, false, 0), true},
        {"code-block style alone", MainHeader(0, false, 0x40), true},
        {"other code-block styles", MainHeader(0, false, 0x3F), false},
        {"not a code-stream", {'B', 'M', 0, 0, 0, 0, 0, 0}, false},
        {"header cut before COD", cutHeader, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some bytes in front: the test starts at the stream's position and
        // leaves it there.
        std::vector<uint8_t> bytes = {1, 2, 3};
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        TMemoryStream stream(bytes);
        stream.Seek(3, soBeginning);
        EXPECT_EQ(hb_is_ht_codestream(stream), c.ht);
        EXPECT_EQ(stream.Position(), 3);
    }
}

// What OpenJPH cannot take fails before the picture is announced, with a
// note, so that the caller can hand the code-stream to OpenJPEG.
TEST(HtDecode, RefusalsComeBeforeThePicture) {
    J2kParams part1;
    HtParams halved;
    halved.chromaHalved = true;
    HtParams plain;
    const std::vector<uint8_t> ht = EncodeHt(plain);
    std::vector<uint8_t> noRsizBit = ht; // the CAP segment still says high-throughput
    noRsizBit[6] &= 0xBF;
    // A QCD segment of 300 bytes after a sound main header (OpenJPH would
    // read it past the end of its own arrays).
    std::vector<uint8_t> longQcd = MainHeader(0x4000, true, 0x40);
    const std::vector<uint8_t> qcd = [] {
        std::vector<uint8_t> q = {0xFF, 0x5C, 0x01, 0x2C, 0x22};
        q.resize(2 + 300, 0x40);
        return q;
    }();
    longQcd.insert(longQcd.end() - 12, qcd.begin(), qcd.end());
    std::vector<uint8_t> shortQcd = MainHeader(0x4000, true, 0x40);
    const uint8_t tooShort[] = {0xFF, 0x5C, 0x00, 0x01};
    shortQcd.insert(shortQcd.end() - 12, tooShort, tooShort + 4);
    std::vector<uint8_t> fewSteps = MainHeader(0x4000, true, 0x40); // 5 levels: 16 sub-bands
    const uint8_t oneStep[] = {0xFF, 0x5C, 0x00, 0x04, 0x00, 0x40};
    fewSteps.insert(fewSteps.end() - 12, oneStep, oneStep + 6);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool openJpegTakesIt;
        const char* note;
    } cases[] = {
        {"Part-1 code-blocks", EncodeJ2k(part1), true, "error: Rsiz bit 14 not set"},
        {"sub-sampled components", EncodeHt(halved), true,
         "error: components sampled differently are not decoded here"},
        {"Rsiz without bit 14", noRsizBit, true, "error: Rsiz bit 14 not set"},
        {"not a code-stream",
         {'n', 'o', 't', ' ', 'j', '2', 'k', '!'},
         false,
         "error: no code-stream here"},
        {"main header without quantization", MainHeader(0x4000, true, 0x40), false,
         "error: markers error, COD and QCD are required"},
        {"QCD longer than 32 levels allow", longQcd, false, "error: the main header is damaged"},
        {"QCD shorter than its fields", shortQcd, false, "error: the main header is damaged"},
        {"QCD with fewer steps than sub-bands", fewSteps, false,
         "error: the main header is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector sink;
        std::vector<uint8_t> bytes = {9, 9};
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        TMemoryStream stream(bytes);
        stream.Seek(2, soBeginning);
        const Outcome run = DecodeBands(stream, sink);
        EXPECT_EQ(stream.Position(), 2); // back for the other decoder
        EXPECT_FALSE(run.result.header);
        EXPECT_FALSE(run.result.complete);
        EXPECT_EQ(sink.begins, 0);
        EXPECT_TRUE(std::any_of(run.notes.begin(), run.notes.end(), [&](const std::string& n) {
            return n.find(c.note) != std::string::npos;
        })) << c.note;
        // The other decoder takes over where OpenJPH gave up.
        EXPECT_EQ(DecodeJ2kReference(c.bytes).ok, c.openJpegTakesIt);
    }
    const J2kReference fallback = DecodeJ2kReference(noRsizBit), ref = DecodeJ2kReference(ht);
    ASSERT_EQ(fallback.comps.size(), ref.comps.size());
    for (size_t k = 0; k < ref.comps.size(); ++k)
        EXPECT_EQ(fallback.comps[k].data, ref.comps[k].data);
}

} // namespace

// A mutated encoder's output whose main header the library refuses: the
// decode fails with a note, and the next decode of it does the same.
TEST(HtDecode, DamagedMainHeaderFailsTheDecodeOnly) {
    const std::vector<uint8_t> bytes = {
        0xff, 0x4f, 0xff, 0x51, 0x00, 0x2f, 0x40, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00,
        0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
        0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
        0x07, 0x01, 0x01, 0x07, 0x01, 0x01, 0x07, 0x01, 0x01, 0xff, 0x50, 0x00, 0x08, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x04, 0xff, 0x52, 0x00, 0x0c, 0x00, 0x02, 0x00, 0x01, 0x01,
        0x00, 0x61, 0x20, 0x00, 0x00, 0x06, 0x40, 0x01, 0x02, 0x04, 0x04, 0x40, 0x01, 0xff,
        0x5c, 0x00, 0x0a, 0x20, 0x58, 0x60, 0x60, 0x60, 0x58, 0x58, 0x60, 0xff, 0x64, 0x00,
        0x16, 0x00, 0x01, 0x4f, 0x70, 0x65, 0x6e, 0x4a, 0x50, 0x48, 0x20, 0x56, 0x65, 0x72,
        0x20, 0x30, 0x2e, 0x39, 0x2e, 0x30, 0x2e, 0xff, 0x90, 0x00, 0x0a, 0x00, 0x00};
    for (int round = 0; round < 2; ++round) {
        Collector sink;
        const Outcome run = DecodeBands(bytes, sink);
        EXPECT_FALSE(run.result.complete);
        EXPECT_FALSE(run.result.stopped);
        bool said = false;
        for (const auto& n : run.notes)
            said = said || n.find("damaged") != std::string::npos;
        EXPECT_TRUE(said);
    }
}

// Gathers every component's samples in order, whatever layout the bands have.
class SampleSink : public hb_band_sink {
public:
    bool Begin(const hb_image& picture) override {
        samples.assign(picture.comps.size(), {});
        return true;
    }
    bool Band(const hb_image& band) override {
        ++bands;
        for (size_t k = 0; k < band.comps.size() && k < samples.size(); ++k) {
            const hb_component& c = band.comps[k];
            for (uint32_t y = 0; y < c.height; ++y)
                for (uint32_t x = 0; x < c.width; ++x)
                    samples[k].push_back(c.Sample(x, y));
        }
        return true;
    }
    std::vector<std::vector<int32_t>> samples;
    int bands = 0;
};

// The one place that picks the decoder: OpenJPH for what it decodes, OpenJPEG
// for what it refuses, with the same samples either way and without OpenJPH's
// reasons for refusing.
TEST(HtDecode, DispatchTakesOpenJphAndFallsBackToOpenJpeg) {
    HtParams tall;
    tall.height = 150; // more rows than one band of OpenJPH's
    HtParams halved;
    halved.chromaHalved = true;
    const struct {
        const char* name;
        HtParams params;
        bool openJph;
    } cases[] = {{"decoded by OpenJPH", tall, true}, {"refused by OpenJPH", halved, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = EncodeHt(c.params);
        hb_jpdec_options options;
        SampleSink chosen, openJpeg, openJph;
        std::vector<std::string> notes;
        {
            TCodecScope scope(1);
            TMemoryStream stream(bytes);
            const hb_band_result r = hb_decode_bands(stream, options, chosen, {});
            EXPECT_TRUE(r.header);
            EXPECT_TRUE(r.complete);
            notes = scope.Lines();
        }
        for (const auto& n : notes)
            EXPECT_EQ(n.rfind("error", 0), std::string::npos) << n;
        {
            TCodecScope scope(1);
            TMemoryStream stream(bytes);
            hb_jpc_decode_bands(stream, options, openJpeg, {});
            TMemoryStream again(bytes);
            EXPECT_EQ(hb_ht_decode_bands(again, options, openJph, {}).header, c.openJph);
        }
        ASSERT_FALSE(chosen.samples.empty());
        EXPECT_EQ(chosen.samples, openJpeg.samples);
        if (c.openJph) {
            EXPECT_EQ(chosen.bands, openJph.bands);
        }
    }
}

namespace {

// Gathers the bands sample by sample, whatever their storage (OpenJPEG's
// bands may be lent from its own 4-byte buffers).
class SampleCollector : public hb_band_sink {
public:
    bool Begin(const hb_image& picture) override {
        header = hb_shape_of(picture);
        return header.Allocate();
    }
    bool Band(const hb_image& band) override {
        EXPECT_EQ(band.y0, rows);
        rows = band.y1;
        for (size_t k = 0; k < band.comps.size(); ++k) {
            const hb_component& from = band.comps[k];
            hb_component& to = header.comps[k];
            EXPECT_EQ(from.x0, to.x0);
            EXPECT_EQ(from.width, to.width);
            for (uint32_t y = 0; y < from.height; ++y)
                for (uint32_t x = 0; x < from.width; ++x)
                    to.SetSample(x, from.y0 - to.y0 + y, from.Sample(x, y));
        }
        return true;
    }
    hb_image header;
    uint32_t rows = 0;
};

// The samples of `part` are those of `whole` at the same places, component by
// component; part's area is the given one, reduced.
void ExpectCutOut(const hb_image& whole, const hb_image& part, uint32_t x0, uint32_t y0,
                  uint32_t x1, uint32_t y1, int reduce) {
    const auto down = [&](uint32_t v) { return (v + (1u << reduce) - 1) >> reduce; };
    EXPECT_EQ(part.x0, down(x0));
    EXPECT_EQ(part.y0, down(y0));
    EXPECT_EQ(part.x1, down(x1));
    EXPECT_EQ(part.y1, down(y1));
    ASSERT_EQ(part.comps.size(), whole.comps.size());
    for (size_t k = 0; k < part.comps.size(); ++k) {
        const hb_component& p = part.comps[k];
        const hb_component& w = whole.comps[k];
        EXPECT_EQ(p.x0, down((x0 + w.dx - 1) / w.dx));
        EXPECT_EQ(p.y0, down((y0 + w.dy - 1) / w.dy));
        ASSERT_GT(p.width * p.height, 0u);
        ASSERT_LE(p.x0 + p.width, w.x0 + w.width);
        ASSERT_LE(p.y0 + p.height, w.y0 + w.height);
        int differing = 0;
        for (uint32_t y = 0; y < p.height; ++y)
            for (uint32_t x = 0; x < p.width; ++x)
                differing += p.Sample(x, y) != w.Sample(p.x0 - w.x0 + x, p.y0 - w.y0 + y);
        EXPECT_EQ(differing, 0) << "component " << k;
    }
}

} // namespace

// An area of the band decode holds the samples of the whole decode there, for
// both decoders: OpenJPEG decodes the area alone, high-throughput code-streams
// are decoded whole and cut.
TEST(HtDecode, AreasHoldTheWholeDecodesSamples) {
    HtParams ht;
    ht.width = 150, ht.height = 110, ht.tile = 64, ht.x0 = 5, ht.y0 = 3;
    J2kParams part1;
    part1.width = 150, part1.height = 110, part1.tileWidth = 64, part1.tileHeight = 64;
    part1.x0 = 5, part1.y0 = 3;
    part1.comps = {{}, {8, false, 2, 2}, {8, false, 2, 2}};
    J2kParams single = part1;
    single.tileWidth = single.tileHeight = 0;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {{"high-throughput, tiled", EncodeHt(ht)},
                          {"Part 1, tiled, chroma halved", EncodeJ2k(part1)},
                          {"Part 1, one tile, chroma halved", EncodeJ2k(single)}};
    struct Area {
        uint32_t x0, y0, x1, y1;
        int reduce;
    } areas[] = {{40, 30, 120, 101, 0}, {41, 31, 77, 113, 1}, {5, 3, 155, 12, 2}};
    for (const Case& c : cases)
        for (const Area& a : areas) {
            SCOPED_TRACE(std::string(c.name) + ", reduce " + std::to_string(a.reduce) + ", from " +
                         std::to_string(a.x0) + "," + std::to_string(a.y0));
            hb_jpdec_options options;
            options.reduce = a.reduce;
            SampleCollector whole, area;
            area.rows = (a.y0 + (1u << a.reduce) - 1) >> a.reduce;
            whole.rows = (3u + (1u << a.reduce) - 1) >> a.reduce;
            TCodecScope scope(1);
            TMemoryStream s1(c.bytes), s2(c.bytes);
            EXPECT_TRUE(hb_decode_bands(s1, options, whole, {}).complete);
            options.area_x0 = a.x0, options.area_y0 = a.y0;
            options.area_x1 = a.x1, options.area_y1 = a.y1;
            const hb_band_result r = hb_decode_bands(s2, options, area, {});
            EXPECT_TRUE(r.complete);
            EXPECT_EQ(area.rows, area.header.y1); // every row arrived
            ExpectCutOut(whole.header, area.header, a.x0, a.y0, std::min(a.x1, 155u),
                         std::min(a.y1, 113u), a.reduce);
        }
}
