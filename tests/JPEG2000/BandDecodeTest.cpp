// The band decode: what a consumer makes of the bands equals what it makes of
// OpenJPEG's own whole decode, byte for byte, whatever the layout and path.
#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/CodecScope.h"
#include "platform/Streams.h"
#include "tests/support/J2kFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stop_token>

using namespace pelmora;

namespace {

uint32_t CeilShift(uint32_t a, int n) {
    return uint32_t((uint64_t(a) + (uint64_t(1) << n) - 1) >> n);
}

// Turns bands into 24-bit rows as the BMP writer does, and checks that they
// follow each other without gap or overlap.
class RowsSink : public hb_band_sink {
public:
    bool Begin(const hb_image& picture) override {
        began = true;
        y0 = next = picture.y0;
        y1 = picture.y1;
        return true;
    }
    bool Band(const hb_image& band) override {
        EXPECT_EQ(band.y0, next) << "bands out of order";
        next = band.y1;
        ++bands;
        TPictureRows rows(band, nullptr);
        width = rows.Width();
        const size_t at = bgr.size();
        bgr.resize(at + size_t(rows.Height()) * size_t(width) * 3);
        if (rows.Height() > 0)
            rows.Rows(0, rows.Height(), bgr.data() + at, ptrdiff_t(width) * 3, 1);
        if (afterBand) afterBand();
        return true;
    }
    bool began = false;
    uint32_t y0 = 0, y1 = 0, next = 0;
    int width = 0, bands = 0;
    std::vector<uint8_t> bgr;
    std::function<void()> afterBand;
};

hb_band_result DecodeBands(const std::vector<uint8_t>& bytes, hb_band_sink& sink, int reduce = 0,
                           uint64_t memory = 0, std::stop_token stop = {}, bool parallel = false) {
    TMemoryStream host(bytes);
    hb_jpdec_options options;
    options.reduce = reduce;
    options.memory = memory;
    options.parallel_tiles = parallel;
    TCodecScope threads(2); // tiles side by side, where asked for, on any machine
    return hb_jpc_decode_bands(host, options, sink, stop);
}

// OpenJPEG's whole decode made into rows the same way.
std::vector<uint8_t> ReferenceRows(const J2kParams& layout, const std::vector<uint8_t>& bytes,
                                   int reduce) {
    J2kReference ref = DecodeJ2kReference(bytes, reduce);
    EXPECT_TRUE(ref.ok);
    hb_image image;
    image.x0 = CeilShift(uint32_t(layout.x0), reduce);
    image.y0 = CeilShift(uint32_t(layout.y0), reduce);
    image.x1 = CeilShift(uint32_t(layout.x0 + layout.width), reduce);
    image.y1 = CeilShift(uint32_t(layout.y0 + layout.height), reduce);
    image.color_model = layout.comps.size() == 3 ? HB_CLR_RGB : HB_CLR_UNKNOWN;
    for (auto& r : ref.comps) {
        hb_component c;
        // OpenJPEG gives the first sample at full resolution.
        c.x0 = CeilShift(uint32_t(r.x0), reduce), c.y0 = CeilShift(uint32_t(r.y0), reduce);
        c.width = uint32_t(r.w), c.height = uint32_t(r.h);
        c.dx = uint32_t(r.dx), c.dy = uint32_t(r.dy), c.prec = r.prec, c.sgnd = r.sgnd;
        c.stored = 4;
        c.data = reinterpret_cast<uint8_t*>(r.data.data());
        image.comps.push_back(c);
    }
    TPictureRows rows(image, nullptr);
    std::vector<uint8_t> bgr(size_t(rows.Width()) * size_t(rows.Height()) * 3);
    rows.Rows(0, rows.Height(), bgr.data(), ptrdiff_t(rows.Width()) * 3, 1);
    return bgr;
}

// Offsets of the tile-parts (SOT markers) in a code-stream, and its end.
std::vector<size_t> TileParts(const std::vector<uint8_t>& cs) {
    size_t p = 2;
    while (p + 4 <= cs.size() && !(cs[p] == 0xFF && cs[p + 1] == 0x90))
        p += 2 + (size_t(cs[p + 2]) << 8 | cs[p + 3]);
    std::vector<size_t> parts;
    while (p + 10 <= cs.size() && cs[p] == 0xFF && cs[p + 1] == 0x90) {
        parts.push_back(p);
        p += size_t(cs[p + 6]) << 24 | size_t(cs[p + 7]) << 16 | size_t(cs[p + 8]) << 8 | cs[p + 9];
    }
    parts.push_back(p);
    return parts;
}

// The same code-stream with its tile-parts interleaved: the first part of
// every tile, then the second of every tile, and so on.
std::vector<uint8_t> InterleaveTileParts(const std::vector<uint8_t>& cs) {
    const std::vector<size_t> parts = TileParts(cs);
    std::vector<std::pair<std::pair<uint8_t, uint32_t>, size_t>> order; // (part, tile), index
    for (size_t k = 0; k + 1 < parts.size(); ++k)
        order.push_back(
            {{cs[parts[k] + 10], uint32_t(cs[parts[k] + 4]) << 8 | cs[parts[k] + 5]}, k});
    std::stable_sort(order.begin(), order.end());
    std::vector<uint8_t> out(cs.begin(), cs.begin() + ptrdiff_t(parts.front()));
    for (const auto& o : order)
        out.insert(out.end(), cs.begin() + ptrdiff_t(parts[o.second]),
                   cs.begin() + ptrdiff_t(parts[o.second + 1]));
    out.insert(out.end(), cs.begin() + ptrdiff_t(parts.back()), cs.end());
    return out;
}

// The same code-stream with its tile-parts in the opposite order.
std::vector<uint8_t> ReverseTiles(const std::vector<uint8_t>& cs) {
    const std::vector<size_t> parts = TileParts(cs);
    std::vector<uint8_t> out(cs.begin(), cs.begin() + ptrdiff_t(parts.front()));
    for (size_t k = parts.size() - 1; k-- > 0;)
        out.insert(out.end(), cs.begin() + ptrdiff_t(parts[k]),
                   cs.begin() + ptrdiff_t(parts[k + 1]));
    out.insert(out.end(), cs.begin() + ptrdiff_t(parts.back()), cs.end());
    return out;
}

J2kParams Layout(int w, int h, int tw = 0, int th = 0) {
    J2kParams l;
    l.width = w, l.height = h, l.tileWidth = tw, l.tileHeight = th;
    return l;
}

TEST(BandDecode, BandsMakeTheSameRowsAsAWholeDecode) {
    struct Case {
        const char* name;
        J2kParams layout;
        int reduce = 0;
        uint64_t memory = 0; // 1: strips of the fewest rows
        bool reverse = false;
        int minBands = 1;
        bool interleave = false;
        // Asked for, every tile is decoded side by side.
        bool sideBySide = false;
    };
    std::vector<Case> cases;
    cases.push_back({"one tile", Layout(61, 45)});
    cases.push_back(
        {"tile rows that do not divide the height", Layout(100, 75, 32, 24), 0, 0, false, 4});
    {
        J2kParams l = Layout(77, 53, 40, 20);
        l.x0 = 5, l.y0 = 3;
        cases.push_back({"image offset", l, 0, 0, false, 2});
        l.tileX0 = 2, l.tileY0 = 1;
        cases.push_back({"image and tile offsets apart", l, 0, 0, false, 2});
    }
    {
        J2kParams l = Layout(77, 53, 40, 20);
        l.x0 = 5, l.y0 = 3;
        l.comps = {{}, {8, false, 2, 2}, {8, false, 2, 1}};
        cases.push_back({"sub-sampled chroma in offset tiles", l, 0, 0, false, 1});
        cases.push_back({"the same, reduced", l, 1});
        l.comps = {{8, false, 2, 2}, {8, false, 2, 2}, {8, false, 2, 2}};
        cases.push_back({"sub-sampled throughout", l});
    }
    cases.push_back({"tiles out of order", Layout(96, 80, 32, 16), 0, 0, true, 5});
    // Room for two bands of 16 rows and a tile, not for the five that tiles
    // in reverse order would hold: the rest goes by areas.
    cases.push_back(
        {"tiles out of order past the budget", Layout(96, 80, 32, 16), 0, 16000, true, 2});
    cases.push_back(
        {"rows of tiles wider than the budget", Layout(100, 75, 32, 24), 0, 1, false, 2});
    cases.push_back({"reduced rows of tiles by areas", Layout(100, 75, 32, 24), 1, 1, false, 1});
    cases.push_back({"reduced tiles", Layout(100, 75, 32, 24), 2, 0, false, 2});
    cases.push_back({"one tile in strips", Layout(90, 300), 0, 1, false, 5});
    {
        J2kParams l = Layout(90, 300);
        l.x0 = 7, l.y0 = 5;
        l.comps = {{}, {8, false, 2, 2}, {8, false, 1, 2}};
        cases.push_back({"offset sub-sampled tile in strips", l, 0, 1, false, 4});
        cases.push_back({"reduced strips", l, 1, 1, false, 2});
    }
    {
        J2kParams l = Layout(90, 300);
        l.lossless = false;
        l.comps = {{12, false, 1, 1}, {12, true, 1, 1}, {16, false, 1, 1}};
        cases.push_back({"deep, signed and lossy in strips", l, 0, 1, false, 4});
    }
    {
        // Layouts of packets and tile-parts; each tile can be read alone.
        const auto tiled = [] {
            J2kParams l = Layout(150, 100, 32, 32);
            l.resolutions = 4;
            return l;
        };
        J2kParams l = tiled();
        l.precinct = 16;
        cases.push_back({"precincts", l, 0, 0, false, 4, false, true});
        l = tiled();
        l.layers = 3;
        cases.push_back({"three layers", l, 0, 0, false, 4, false, true});
        l = tiled();
        l.sopEph = true;
        cases.push_back({"SOP and EPH markers", l, 0, 0, false, 4, false, true});
        l = tiled();
        l.tilePartsBy = 'R';
        cases.push_back({"a tile-part per resolution", l, 0, 0, false, 4, false, true});
        cases.push_back({"tile-parts interleaved across tiles", l, 0, 0, false, 4, true, true});
        l = tiled();
        l.plt = true;
        cases.push_back({"PLT markers", l, 0, 0, false, 4, false, true});
        l = tiled();
        l.precinct = 32, l.layers = 3, l.sopEph = true, l.tilePartsBy = 'L', l.plt = true;
        l.lossless = false;
        cases.push_back({"all of them, interleaved", l, 0, 0, false, 4, true, true});
        cases.push_back({"all of them, reduced", l, 1, 0, false, 1, true, true});
    }
    for (int w : {1, 2, 3, 5}) {
        J2kParams l = Layout(w, 140);
        l.resolutions = 1;
        cases.push_back({"narrow strips", l, 0, 1, false, 2});
    }

    for (const bool parallel : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (parallel ? ", tiles side by side" : ""));
            std::vector<uint8_t> bytes = EncodeJ2k(c.layout);
            if (c.reverse) bytes = ReverseTiles(bytes);
            if (c.interleave) bytes = InterleaveTileParts(bytes);
            RowsSink sink;
            const hb_band_result r = DecodeBands(bytes, sink, c.reduce, c.memory, {}, parallel);
            EXPECT_TRUE(r.header);
            EXPECT_TRUE(r.complete);
            EXPECT_FALSE(r.stopped);
            EXPECT_EQ(r.tiles_decoded, r.tiles_total);
            EXPECT_EQ(sink.next, sink.y1);
            EXPECT_GE(sink.bands, c.minBands);
            if (!parallel || c.sideBySide) {
                EXPECT_EQ(r.tiles_side_by_side, parallel ? r.tiles_total : 0u);
            }
            const std::vector<uint8_t> expected = ReferenceRows(c.layout, bytes, c.reduce);
            ASSERT_EQ(sink.bgr.size(), expected.size());
            EXPECT_TRUE(sink.bgr == expected);
        }
}

// A tiled code-stream cut after its first row of tiles: that row as decoded,
// black below, and not complete.
TEST(BandDecode, ACutTiledPictureIsBlackWhereDataIsMissing) {
    J2kParams layout = Layout(64, 48, 32, 16);
    layout.sample = [](int c, int x, int y) { return 1 + (x * 3 + y + c) % 250; }; // never 0
    const std::vector<uint8_t> bytes = EncodeJ2k(layout);
    const std::vector<size_t> parts = TileParts(bytes);
    ASSERT_EQ(parts.size(), 7u);
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + ptrdiff_t(parts[2]) + 20);
    // Tiles side by side need whole tile-parts: a cut file goes tile by tile.
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "tiles side by side asked for" : "tile by tile");
        testing::internal::CaptureStderr();
        RowsSink sink;
        const hb_band_result r = DecodeBands(cut, sink, 0, 0, {}, parallel);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(r.tiles_decoded, 2u);
        const std::vector<uint8_t> whole = ReferenceRows(layout, bytes, 0);
        ASSERT_EQ(sink.bgr.size(), whole.size());
        const size_t firstRow = size_t(64) * 3 * 16;
        EXPECT_TRUE(
            std::equal(whole.begin(), whole.begin() + ptrdiff_t(firstRow), sink.bgr.begin()));
        EXPECT_TRUE(std::all_of(sink.bgr.begin() + ptrdiff_t(firstRow), sink.bgr.end(),
                                [](uint8_t v) { return v == 0; }));
    }
}

// A tile that fails while tiles are decoded side by side: the bands not yet
// handed over are decoded again in order, so the rows, the result and the
// notes are those of the decode tile by tile, never a picture damaged by the
// way it was decoded.
TEST(BandDecode, ATileFailingSideBySideIsDecodedAgainInOrder) {
    const J2kParams layout = Layout(150, 100, 32, 32); // 5 x 4 tiles, a band per row
    std::vector<uint8_t> bytes = EncodeJ2k(layout);
    const std::vector<size_t> parts = TileParts(bytes);
    ASSERT_EQ(parts.size(), 21u);
    // Tile 12's first packet header made impossible: the codec refuses it.
    std::fill_n(bytes.begin() + ptrdiff_t(parts[12]) + 14, 8, uint8_t(0xFF));
    struct Outcome {
        hb_band_result result;
        std::vector<uint8_t> bgr;
        std::vector<std::string> notes;
    };
    const auto decode = [&](bool parallel) {
        Outcome o;
        TMemoryStream host(bytes);
        hb_jpdec_options options;
        options.parallel_tiles = parallel;
        TCodecScope scope(2);
        RowsSink sink;
        o.result = hb_jpc_decode_bands(host, options, sink, {});
        o.bgr = sink.bgr;
        o.notes = scope.Lines();
        return o;
    };
    const Outcome inOrder = decode(false), sideBySide = decode(true);
    EXPECT_FALSE(inOrder.result.complete);
    EXPECT_EQ(inOrder.result.tiles_decoded, 12u);
    EXPECT_FALSE(inOrder.notes.empty());
    // Two rows of tiles were handed over before tile 12 was taken.
    EXPECT_EQ(sideBySide.result.tiles_side_by_side, 10u);
    EXPECT_EQ(sideBySide.result.complete, inOrder.result.complete);
    EXPECT_EQ(sideBySide.result.tiles_decoded, inOrder.result.tiles_decoded);
    EXPECT_EQ(sideBySide.notes, inOrder.notes);
    EXPECT_TRUE(sideBySide.bgr == inOrder.bgr);
}

// A single tile cut short decodes as far as its data goes and says so.
TEST(BandDecode, ACutSingleTileIsPartialNotBlack) {
    J2kParams layout = Layout(128, 128);
    layout.resolutions = 5;
    const std::vector<uint8_t> bytes = EncodeJ2k(layout);
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + ptrdiff_t(bytes.size() * 2 / 3));
    TCodecScope scope;
    RowsSink sink;
    const hb_band_result r = DecodeBands(cut, sink);
    EXPECT_TRUE(r.header);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.tiles_decoded, 1u);
    ASSERT_EQ(sink.bgr.size(), size_t(128) * 128 * 3);
    EXPECT_FALSE(std::all_of(sink.bgr.begin(), sink.bgr.end(), [](uint8_t v) { return v == 0; }));
}

// A stop asked while bands arrive ends the decode: no band after it, and the
// result says stopped, never complete.
TEST(BandDecode, AStopEndsTheDecodeBetweenBands) {
    struct Case {
        const char* name;
        J2kParams layout;
        uint64_t memory;
    };
    const Case cases[] = {
        {"tile rows", Layout(64, 96, 32, 16), 0},
        {"strips", Layout(64, 400), 1},
        {"a whole tile's bands", Layout(64, 1200), 0},
    };
    for (const bool parallel : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (parallel ? ", tiles side by side" : ""));
            const std::vector<uint8_t> bytes = EncodeJ2k(c.layout);
            std::stop_source stop;
            RowsSink sink;
            sink.afterBand = [&] { stop.request_stop(); };
            const hb_band_result r =
                DecodeBands(bytes, sink, 0, c.memory, stop.get_token(), parallel);
            EXPECT_TRUE(r.stopped);
            EXPECT_FALSE(r.complete);
            EXPECT_EQ(sink.bands, 1);
            EXPECT_LT(sink.next, sink.y1);
        }
    // Asked before the start: nothing is read.
    std::stop_source early;
    early.request_stop();
    RowsSink sink;
    const hb_band_result r = DecodeBands(EncodeJ2k({}), sink, 0, 0, early.get_token());
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(sink.began);
}

// A tiny file that claims a huge picture: nothing is made for the claim
// before a tile arrives, and a header the codec refuses is a failure.
// The sink is asked for the picture the image header describes before the
// codec reads the main header (which sets up every tile and component): a
// refusal ends the decode there, the sink's judgement passed on as a stop.
TEST(BandDecode, APictureTheSinkRefusesEndsBeforeTheCodec) {
    J2kParams layout;
    layout.width = 100, layout.height = 70, layout.tileWidth = 32, layout.tileHeight = 32;
    const auto bytes = EncodeJ2k(layout);
    for (const int reduce : {0, 2}) {
        SCOPED_TRACE(reduce);
        struct TRefusing : RowsSink {
            bool Admits(const hb_image& picture) override {
                asked = hb_shape_of(picture);
                return false;
            }
            hb_image asked;
        } sink;
        const hb_band_result r = DecodeBands(bytes, sink, reduce);
        EXPECT_TRUE(r.header);
        EXPECT_TRUE(r.stopped);
        EXPECT_FALSE(sink.began);
        EXPECT_EQ(r.tiles_decoded, 0u);
        // The picture as Begin would have had it: reduced, every component.
        EXPECT_EQ(sink.asked.Width(), CeilShift(100, reduce));
        EXPECT_EQ(sink.asked.Height(), CeilShift(70, reduce));
        EXPECT_EQ(sink.asked.comps.size(), layout.comps.size());
    }
}

TEST(BandDecode, AHugeClaimAllocatesNothingBeforeATile) {
    auto siz = [](uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
        std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51, 0, 47, 0, 0};
        for (uint32_t v : {w, h, 0u, 0u, tw, th, 0u, 0u})
            for (int s = 24; s >= 0; s -= 8)
                b.push_back(uint8_t(v >> s));
        b.insert(b.end(), {0, 3, 7, 1, 1, 7, 1, 1, 7, 1, 1});
        return b;
    };
    // COD and QCD with defaults, then a tile-part that is cut short.
    const std::vector<uint8_t> cod = {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 0};
    const std::vector<uint8_t> qcd = {0xFF, 0x5C, 0, 4, 0x40, 0x40};
    const std::vector<uint8_t> sot = {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0x10, 0, 0, 1, 0xFF, 0x93};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool header;
    };
    auto file = [&](std::vector<uint8_t> b) {
        b.insert(b.end(), cod.begin(), cod.end());
        b.insert(b.end(), qcd.begin(), qcd.end());
        b.insert(b.end(), sot.begin(), sot.end());
        b.insert(b.end(), 16, 0x00);
        return b;
    };
    const Case cases[] = {
        {"a billion tiles", file(siz(100000, 10000, 1, 1)), false},
        {"one huge tile, cut", file(siz(60000, 60000, 60000, 60000)), true},
        {"huge tiles, cut", file(siz(100000, 100000, 50000, 50000)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCodecScope scope;
        // The consumer refuses to go on, as the BMP writer does for a
        // picture it cannot write: nothing of the picture is decoded.
        struct Refusing : RowsSink {
            bool Begin(const hb_image& p) override {
                RowsSink::Begin(p);
                return false;
            }
        } refusing;
        hb_band_result r = DecodeBands(c.bytes, refusing);
        EXPECT_EQ(r.header, c.header);
        EXPECT_EQ(refusing.began, c.header);
        EXPECT_EQ(r.tiles_decoded, 0u);
        EXPECT_EQ(refusing.bands, 0);
        // The whole-picture decode refuses such claims as well.
        TMemoryStream host(c.bytes);
        std::unique_ptr<tag_stream, void (*)(tag_stream*)> s(
            tag_stream_open(&host, TAG_STREAM_READ), tag_stream_free);
        EXPECT_FALSE(hb_jpc_decode(s.get(), "", nullptr));
    }
}

} // namespace
