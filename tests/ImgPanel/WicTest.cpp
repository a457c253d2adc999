// WIC decoding core: byte stream, arithmetic decoder, zerotree decoding, inverse
// transform. Most behaviour is checked by round trips through the test-side encoder.
#include "Components/ImgPanel/2dheap.h"
#include "Components/ImgPanel/Coder.h"
#include "Components/ImgPanel/Hbstream.h"
#include "Components/ImgPanel/LoadError.h"
#include "Components/ImgPanel/WicFormat.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/Streams.h"
#include "tests/ImgPanel/WicEncoder.h"
#include "tests/ImgPanel/WicTestUtil.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <unistd.h>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

// Byte strings shorter than HbsProbeSize are padded with zeros, because opening reads that many
// bytes as a probe; in the tests below the padding lies after the code, where the decoder either
// meets FF 02 first or is meant to read zeros.
Hbstream* MemoryStream(std::vector<uint8_t> bytes) {
    if (bytes.size() < HbsProbeSize) bytes.resize(HbsProbeSize, 0);
    return hbs_open_stream(std::make_unique<TMemoryStream>(std::move(bytes)), "memory", hbsRead);
}

// The result is the message of an Exception, or "(no exception)" when f returns normally, so an
// expected message that never comes fails the comparison instead of passing silently; other
// exception types are not caught here.
std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message;
    }
    return "(no exception)";
}

struct PictureError {
    int Max = 0;
    double Mean = 0;
};

// This compares byte by byte over the length of a, so b must be at least that long; for example,
// {10, 20} against {12, 20} gives Max 2 and Mean 1, and an empty picture gives Mean 0.
PictureError Compare(const TestPicture& a, const TestPicture& b) {
    PictureError e;
    double sum = 0;
    for (std::size_t i = 0; i < a.Bgr.size(); ++i) {
        const int diff = std::abs(int{a.Bgr[i]} - int{b.Bgr[i]});
        e.Max = std::max(e.Max, diff);
        sum += diff;
    }
    e.Mean = a.Bgr.empty() ? 0 : sum / static_cast<double>(a.Bgr.size());
    return e;
}

} // namespace

// ---------------------------------------------------------------- probability table

TEST(QmTable, PublishedProperties) {
    EXPECT_EQ(QmStates[0].Qe, 23069);
    EXPECT_EQ(QmStates[0].NextMps, 1);
    EXPECT_EQ(QmStates[0].NextLps, 1);
    EXPECT_EQ(QmStates[13].Qe, 1);
    EXPECT_EQ(QmStates[13].NextMps, 13);
    std::set<int> switches;
    for (int i = 0; i < QmStateCount; ++i) {
        const QmState& s = QmStates[i];
        if (s.Switch) switches.insert(i);
        EXPECT_LT(s.NextMps, QmStateCount) << i;
        EXPECT_LT(s.NextLps, QmStateCount) << i;
        // Qe stays below half the smallest renormalised interval.
        EXPECT_GT(s.Qe, 0) << i;
        // 0x8000 * 3 / 4 is 0x6000 (24576), and state 0's Qe of 23069 lies below it.
        EXPECT_LT(s.Qe, 0x8000 * 3 / 4) << i;
    }
    // These are the states whose Switch flag is set; the loop below requires each of them to have
    // a Qe above 0x5500.
    EXPECT_EQ(switches, (std::set<int>{0, 14, 36, 64, 80, 88, 95, 105, 110, 112}));
    // The switching states are the ones an LPS can fall back to at Qe near one half.
    for (int i : switches)
        EXPECT_GT(QmStates[i].Qe, 0x5500) << i;
}

// ---------------------------------------------------------------- worked numbers

// The documented values, one row each.
TEST(WicWorkedNumbers, Table) {
    // Actual is a deferred call, so each row's stream and decoder are built inside the checking
    // loop, and a mismatch reports the row's What.
    struct Row {
        const char* What;
        std::function<int64_t()> Actual;
        int64_t Expected;
    };
    // The result is a closure that holds its own copy of the bytes, opens a four-context decoder
    // on them, hands the state to look and closes it again.
    auto openOn = [](std::vector<uint8_t> bytes, std::function<int64_t(EntropyCodecData&)> look) {
        return [bytes, look]() -> int64_t {
            HbstreamPtr s(MemoryStream(bytes));
            EntropyCodecData ecd;
            ecd_open(s.get(), 4, &ecd);
            const int64_t v = look(ecd);
            ecd_close(&ecd);
            return v;
        };
    };
    // The 00 after FF is dropped as stuffing, so FF, 12 and 34 fill the top three bytes of C,
    // which gives 0xFF123400. A fresh context starts at index 0 with MPS 0. Decoding a 1 there is
    // an LPS, and because state 0 has Switch set and NextLps 1, the MPS flips to 1 and the index
    // moves to 1.
    const std::vector<uint8_t> ff001234 = {0xFF, 0x00, 0x12, 0x34};
    // A single root coefficient in a 2 x 2 matrix of one level, coded to bit plane 3 and
    // stopped after `visits` continue decisions (two per bit plane).
    auto root = [](int32_t value, long visits) {
        // The 2 x 2 matrix with one level has a 1 x 1 root at index 0. The expected values are the
        // midpoints of the intervals left after decoding. 7 becomes significant in the top plane,
        // interval 4 to 8, and decodes as 6. A refinement bit of 1 narrows this to 6 to 8, giving
        // 7. For 5 the bit is 0, interval 4 to 6, giving 5. The sign comes back in bit 31, as
        // 0x80000005.
        return [value, visits]() -> int64_t {
            QmEncoder coder(WicContexts);
            const std::vector<int32_t> c = {value, 0, 0, 0};
            EncodePlane(coder, c, 2, 2, 1, 3, visits);
            std::vector<uint8_t> code = coder.Finish();
            HbstreamPtr s(MemoryStream(code));
            EntropyCodecData ecd;
            ecd_open(s.get(), WicContexts, &ecd);
            uint32_t m[4];
            HB_zerotree_decode(2, 2, 1, 3, &ecd, m);
            ecd_close(&ecd);
            return m[0];
        };
    };
    // The result is returned in tenths so that fractional samples compare as integers: the inverse
    // of (4, 2) with q 1 gives 3.0 and 4.5, that is 30 and 45.
    auto iwt = [](float a, float b, int index) {
        return [a, b, index]() -> int64_t {
            float line[2] = {a, b};
            BRD5x3_1D_IWT_EVEN(line, 2, 1.0f);
            return std::lround(line[index] * 10); // tenths
        };
    };
    // The ColorFromFloatToInt rows expect clamping to 0..255, rounding 127.5 up to 128, and 0 for
    // NaN.
    const Row rows[] = {
        {"open on FF 00 12 34: C", openOn(ff001234, [](auto& e) { return e.C; }), 0xFF123400},
        {"open on FF 00 12 34: CT", openOn(ff001234, [](auto& e) { return e.CT; }), 8},
        {"first LPS of a fresh context: result",
         openOn(ff001234, [](auto& e) { return ecd_decode(&e, 3); }), 1},
        {"first LPS of a fresh context: state",
         openOn(ff001234, [](auto& e) { return (ecd_decode(&e, 3), e.Index[3]); }), 1},
        {"first LPS of a fresh context: MPS",
         openOn(ff001234, [](auto& e) { return (ecd_decode(&e, 3), e.Mps[3]); }), 1},
        {"significant at plane 3", root(7, 2), 6},
        {"refined with 1 at plane 2", root(7, 4), 7},
        {"refined with 0 at plane 2", root(5, 4), 5},
        {"negative keeps its sign", root(-5, 4), 0x80000005},
        {"inverse of (4, 2): even", iwt(4, 2, 0), 30},
        {"inverse of (4, 2): odd", iwt(4, 2, 1), 45},
        {"ColorFromFloatToInt(-3.2)", [] { return ColorFromFloatToInt(-3.2f); }, 0},
        {"ColorFromFloatToInt(255.6)", [] { return ColorFromFloatToInt(255.6f); }, 255},
        {"ColorFromFloatToInt(127.5)", [] { return ColorFromFloatToInt(127.5f); }, 128},
        {"ColorFromFloatToInt(NaN)", [] { return ColorFromFloatToInt(std::nanf("")); }, 0},
        {"ColorFromFloatToInt(1e30)", [] { return ColorFromFloatToInt(1e30f); }, 255},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.Actual(), row.Expected) << row.What;
}

// ---------------------------------------------------------------- byte stream

TEST(Hbstream, OpenProbeAndMessages) {
    // Opening a file of 99 bytes fails and one of 100 bytes succeeds, so the probe needs the
    // larger size. The messages are compared verbatim, spacing included.
    TempDir dir;
    const std::string small = dir / "small.wic", exact = dir / "exact.wic";
    WriteBytes(small, std::vector<uint8_t>(99, 7));
    WriteBytes(exact, std::vector<uint8_t>(100, 7));
    EXPECT_EQ(MessageOf([&] { hbs_open(small, hbsRead); }), "Access tofile denied :" + small);
    EXPECT_EQ(MessageOf([&] { hbs_open(dir / "none", hbsRead); }),
              "Cant create file :" + dir / "none");
    // A directory opens but cannot be read.
    EXPECT_EQ(MessageOf([&] { hbs_open(dir / "", hbsRead); }), "Access tofile denied :" + dir / "");

    HbstreamPtr s(hbs_open(exact, hbsRead));
    EXPECT_EQ(hbs_size(s.get()), 100u);
    uint8_t buf[99];
    // After the probe, reading starts again at offset 0, so 99 bytes leave exactly one byte; the
    // 100th read returns 7 and the 101st throws.
    hbs_read(s.get(), buf, sizeof buf); // starts again at offset 0 after the probe
    EXPECT_EQ(hbs_read_byte(s.get()), 7);
    EXPECT_EQ(MessageOf([&] { hbs_read_byte(s.get()); }), "Cant read file ");
    // A null stream is passed to the close call to check that it returns without throwing.
    hbs_close(nullptr);
}

TEST(Hbstream, WriteSideThenReadBack) {
    TempDir dir;
    const std::string path = dir / "w.bin";
    std::vector<uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    {
        HbstreamPtr w(hbs_open(path, hbsWrite));
        hbs_write(w.get(), data.data(), 200);
        for (std::size_t i = 200; i < data.size(); ++i)
            hbs_write_byte(w.get(), data[i]);
    }
    HbstreamPtr r(hbs_open(path, hbsRead));
    ASSERT_EQ(hbs_size(r.get()), 300u);
    std::vector<uint8_t> back(300);
    hbs_read(r.get(), back.data(), back.size());
    EXPECT_EQ(back, data);
    // Opening for writing does not create missing directories; it throws the same create message
    // that a missing file gives on read.
    EXPECT_EQ(MessageOf([&] { hbs_open(dir / "no/such/dir", hbsWrite); }),
              "Cant create file :" + dir / "no/such/dir");
}

// ---------------------------------------------------------------- arithmetic decoder

TEST(Coder, EndMarkerAndEscapes) {
    {
        // Nothing after FF 02 is read; the decoder then feeds zeros.
        HbstreamPtr s(MemoryStream({0x12, 0xFF, 0x02, 0xAB, 0xCD}));
        EntropyCodecData ecd;
        ecd_open(s.get(), 2, &ecd);
        // Only 12 is loaded before the marker, and the rest of C is zero. BytesRead is 3, counting
        // 12, FF and 02, and the 1000 decodes below leave it at 3.
        EXPECT_EQ(ecd.C, 0x12000000u);
        EXPECT_EQ(ecd.EndOfData, 1);
        EXPECT_EQ(ecd.BytesRead, 3);
        for (int i = 0; i < 1000; ++i)
            ecd_decode(&ecd, i % 2);
        EXPECT_EQ(ecd.BytesRead, 3);
    }
    {
        // FF followed by 05 is neither the 00 of stuffing nor the 02 end marker, so opening
        // throws.
        HbstreamPtr s(MemoryStream({0x12, 0xFF, 0x05, 0x00}));
        EntropyCodecData ecd;
        EXPECT_EQ(MessageOf([&] { ecd_open(s.get(), 2, &ecd); }),
                  "Unsupported ESC-code detected\n");
    }
    {
        // A code stream that ends without its marker runs into the end of the data.
        std::vector<uint8_t> bytes(100, 0x5A);
        HbstreamPtr s(hbs_open_stream(std::make_unique<TMemoryStream>(bytes), "m", hbsRead));
        EntropyCodecData ecd;
        ecd_open(s.get(), 2, &ecd);
        EXPECT_EQ(MessageOf([&] {
                      for (int i = 0; i < 100000; ++i)
                          ecd_decode(&ecd, 0);
                  }),
                  "Cant read file ");
    }
}

// Random decisions with skewed, context-dependent odds survive the encoder and decoder,
// including carries and stuffed FF bytes.
TEST(Coder, RandomDecisionsRoundTrip) {
    for (uint32_t seed : {1u, 77u, 4242u}) {
        uint32_t state = seed;
        auto next = [&state] {
            // This is a 32-bit linear congruential step; shifting by 8 drops the low bits, which
            // repeat on short cycles.
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        };
        std::vector<std::pair<int, int>> decisions;
        for (int i = 0; i < 60000; ++i) {
            const int cx = static_cast<int>(next() % 8);
            // Context k gives a 1 with probability k / 8 (context 0: never; 7: mostly).
            const int bit = static_cast<int>(next() % 8) < cx ? 1 : 0;
            decisions.emplace_back(cx, bit);
        }
        QmEncoder enc(8);
        for (auto [cx, bit] : decisions)
            enc.Encode(cx, bit);
        const std::vector<uint8_t> code = enc.Finish();
        bool stuffed = false;
        for (std::size_t i = 0; i + 1 < code.size(); ++i)
            stuffed |= code[i] == 0xFF && code[i + 1] == 0;
        // At least one FF 00 pair is required so that the stuffing path on both sides is
        // exercised.
        EXPECT_TRUE(stuffed) << "seed " << seed << " has no stuffed FF; pick another";

        HbstreamPtr s(MemoryStream(code));
        EntropyCodecData ecd;
        ecd_open(s.get(), 8, &ecd);
        std::size_t wrong = 0;
        for (auto [cx, bit] : decisions)
            wrong += ecd_decode(&ecd, cx) != bit;
        EXPECT_EQ(wrong, 0u) << "seed " << seed;
        // The decoder must consume exactly the encoder's bytes, up to and including FF 02, and
        // none of the zero padding that follows.
        EXPECT_EQ(static_cast<std::size_t>(ecd.BytesRead), code.size());
        ecd_close(&ecd);
    }
}

// ---------------------------------------------------------------- significance map

TEST(Heap2d, EveryNodeHasItsOwnEntry) {
    struct Size {
        int W, H, L;
    };
    for (const Size& sz : {Size{8, 8, 3}, Size{64, 32, 5}, Size{24, 40, 3}, Size{6, 10, 1},
                           Size{32, 32, 5}, Size{2, 2, 1}}) {
        std::unique_ptr<heap2d, void (*)(heap2d*)> map(heap2d_create(sz.W, sz.H, sz.L),
                                                       heap2d_free);
        // The root band is rw x rh at the top left, and level d adds rows dh to 2dh - 1 over
        // columns 0 to dw - 1. For 8 x 8 with three levels this is 1 + 1 + 4 + 16 = 22 nodes. Each
        // node must have a distinct byte inside Block, start at zero, and the count must equal
        // Block.size().
        const int rw = sz.W >> sz.L, rh = sz.H >> sz.L;
        std::set<const uint8_t*> seen;
        std::size_t nodes = 0;
        auto visit = [&](int y, int x) {
            const uint8_t* p = &map->at(y, x);
            EXPECT_GE(p, map->Block.data());
            EXPECT_LT(p, map->Block.data() + map->Block.size());
            EXPECT_TRUE(seen.insert(p).second) << "node (" << y << "," << x << ") shares";
            EXPECT_EQ(*p, 0);
            ++nodes;
        };
        for (int y = 0; y < rh; ++y)
            for (int x = 0; x < rw; ++x)
                visit(y, x);
        for (int d = 1; d <= sz.L; ++d) {
            const int dw = rw << (d - 1), dh = rh << (d - 1);
            for (int y = dh; y < 2 * dh; ++y)
                for (int x = 0; x < dw; ++x)
                    visit(y, x);
        }
        // One byte per node and no more.
        EXPECT_EQ(nodes, map->Block.size()) << sz.W << "x" << sz.H << " L" << sz.L;
    }
}

// ---------------------------------------------------------------- header

TEST(WicHeader, Validation) {
    WicHeader good;
    good.Signature = WicSignature;
    good.Width = 100;
    good.Height = 75;
    // 104 x 80 is 100 x 75 rounded up to multiples of 2^3 = 8, because 104 = 13 * 8 and 80 = 10 *
    // 8.
    good.MatrixWidth = 104;
    good.MatrixHeight = 80;
    good.Scale = 2 << 16;
    good.Levels = 3;
    good.BitPlanes[0] = 12;
    EXPECT_TRUE(wic_header_valid(good));
    uint8_t bytes[WicHeaderSize];
    wic_write_header(good, bytes);
    const WicHeader back = wic_parse_header(bytes);
    EXPECT_EQ(back.MatrixWidth, 104);
    EXPECT_EQ(back.Scale, 2u << 16);
    EXPECT_EQ(back.BitPlanes[0], 12);

    struct Bad {
        const char* What;
        std::function<void(WicHeader&)> Change;
    };
    // 96 and 72 fall below the picture size, and 108 and 84 are not multiples of 8. 65528 is a
    // multiple of 8 but lies beyond the size cap.
    const Bad bad[] = {
        {"signature", [](WicHeader& h) { h.Signature = 0x2CF; }},
        {"no levels", [](WicHeader& h) { h.Levels = 0; }},
        {"16 levels", [](WicHeader& h) { h.Levels = 16; }},
        {"matrix narrower than the picture", [](WicHeader& h) { h.MatrixWidth = 96; }},
        {"matrix lower than the picture", [](WicHeader& h) { h.MatrixHeight = 72; }},
        {"width not a multiple of 2^L", [](WicHeader& h) { h.MatrixWidth = 108; }},
        {"height not a multiple of 2^L", [](WicHeader& h) { h.MatrixHeight = 84; }},
        {"empty picture", [](WicHeader& h) { h.Width = 0; }},
        {"32 bit planes", [](WicHeader& h) { h.BitPlanes[2] = 32; }},
        {"beyond the cap", [](WicHeader& h) { h.MatrixWidth = h.MatrixHeight = 65528; }},
    };
    for (const Bad& b : bad) {
        // Each case starts from a copy of the valid header, so exactly one field is wrong.
        WicHeader h = good;
        b.Change(h);
        EXPECT_FALSE(wic_header_valid(h)) << b.What;
    }
}

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
    const char* Name;
    TestPicture Picture;
    int Levels;
    double Scale;
    int MatrixWidth = 0;
    int MatrixHeight = 0;
};

TEST(WicRoundTrip, PicturesLevelsAndSizes) {
    const RoundTripCase cases[] = {
        {"flat", FlatPicture(32, 32, 40, 120, 200), 3, 2.0},
        {"flat grey", FlatPicture(16, 8, 90, 90, 90), 2, 1.5},
        {"gradient L1", GradientPicture(40, 30), 1, 2.0},
        {"gradient L2", GradientPicture(40, 30), 2, 2.0},
        {"gradient L4 q1", GradientPicture(64, 48), 4, 1.0},
        {"photo L3", PhotoPicture(96, 64, 3), 3, 2.0},
        {"photo L5", PhotoPicture(100, 70, 9), 5, 2.0},
        {"odd sizes", PhotoPicture(37, 23, 5), 3, 2.0},
        {"one column", GradientPicture(1, 17), 2, 2.0},
        {"tall padded", PhotoPicture(13, 61, 11), 2, 1.75, 16, 64},
        {"wide extra padding", GradientPicture(50, 9), 3, 2.0, 72, 24},
        {"two-sample lines", PhotoPicture(8, 8, 2), 3, 2.0}, // 8 >> 2 = 2 at the last level
    };
    // Every case must return each plane's bit-plane count and every coefficient exactly, after
    // SignedOf converts the decoded sign-magnitude words. The pixels may differ by at most 2 per
    // byte, with a mean difference of 0.4 or less.
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WicEncodeOptions o;
        o.Levels = c.Levels;
        o.Scale = c.Scale;
        o.MatrixWidth = c.MatrixWidth;
        o.MatrixHeight = c.MatrixHeight;
        const WicEncoded enc = EncodeWic(c.Picture, o);
        const WicDecoded dec = DecodeWic(enc.File);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(dec.Header.BitPlanes[k], enc.BitPlanes[k]);
            std::size_t differ = 0;
            for (std::size_t i = 0; i < enc.Coefficients[k].size(); ++i)
                differ += SignedOf(dec.Ints[k][i]) != enc.Coefficients[k][i];
            EXPECT_EQ(differ, 0u) << "plane " << k;
        }
        const PictureError e = Compare(ToPicture(dec), c.Picture);

        EXPECT_LE(e.Max, 2);
        EXPECT_LE(e.Mean, 0.4);
    }
}

TEST(WicRoundTrip, PlaneWithoutBitPlanesReadsNothing) {
    // A grey picture has no colour difference: both colour planes have 0 bit planes.
    const WicEncoded enc = EncodeWic(FlatPicture(16, 16, 77, 77, 77), {});
    ASSERT_EQ(enc.BitPlanes[1], 0);
    ASSERT_EQ(enc.BitPlanes[2], 0);
    HbstreamPtr s(
        MemoryStream(std::vector<uint8_t>(enc.File.begin() + WicHeaderSize, enc.File.end())));
    EntropyCodecData ecd;
    ecd_open(s.get(), WicContexts, &ecd);
    std::vector<uint32_t> m(16 * 16);
    HB_zerotree_decode(16, 16, 3, enc.BitPlanes[0], &ecd, m.data());
    // This snapshot is taken after the luminance plane. A plane with 0 bit planes must leave C, A,
    // BytesRead and every context index unchanged. The output is first filled with 0xDEADBEEF, so
    // the zeros prove that the decoder wrote them.
    const EntropyCodecData before = ecd;
    m.assign(m.size(), 0xDEADBEEF);
    HB_zerotree_decode(16, 16, 3, 0, &ecd, m.data());
    EXPECT_EQ(ecd.C, before.C);
    EXPECT_EQ(ecd.A, before.A);
    EXPECT_EQ(ecd.BytesRead, before.BytesRead);
    EXPECT_EQ(ecd.Index, before.Index);
    EXPECT_TRUE(std::all_of(m.begin(), m.end(), [](uint32_t v) { return v == 0; }));
    ecd_close(&ecd);
}

// A plane stopped early keeps a coarser picture; the following planes continue in the
// same code stream with the statistics reached.
TEST(WicRoundTrip, StopFlagCutsOnePlane) {
    const TestPicture pic = PhotoPicture(64, 64, 21);
    const WicEncoded full = EncodeWic(pic, {});
    WicDecoded fullDec = DecodeWic(full.File);
    const PictureError fullErr = Compare(ToPicture(fullDec), pic);

    struct Cut {
        long Visits;
        bool Zero; // nothing decoded for plane 0
    };
    // A stop after 0 visits codes the first continue decision as 0, so every luminance coefficient
    // stays 0. The cuts after 300 and 3000 visits leave a partial refinement.
    for (const Cut& cut : {Cut{0, true}, Cut{300, false}, Cut{3000, false}}) {
        SCOPED_TRACE(cut.Visits);
        WicEncodeOptions o;
        o.StopAfter[0] = cut.Visits;
        const WicEncoded enc = EncodeWic(pic, o);
        const WicDecoded dec = DecodeWic(enc.File);
        const auto& y = dec.Ints[0];
        const bool allZero = std::all_of(y.begin(), y.end(), [](uint32_t v) { return v == 0; });
        EXPECT_EQ(allZero, cut.Zero);
        // Every decoded luminance coefficient stays within its uncertainty interval: its
        // sign is right and it is no further from the true value than the true value's size.
        for (std::size_t i = 0; i < y.size(); ++i) {
            const int64_t got = SignedOf(y[i]), want = enc.Coefficients[0][i];
            if (got != 0) {
                ASSERT_EQ(got < 0, want < 0) << i;
            }
            // A coefficient of 7 decoded as 6 differs by 1. A coefficient of 5 still decoded as 0
            // differs by 5, which is its own size, and that is allowed.
            ASSERT_LE(std::llabs(got - want), std::llabs(want)) << i;
        }
        // The colour planes, decoded after the cut luminance plane, must still match exactly.
        for (int k = 1; k < 3; ++k)
            for (std::size_t i = 0; i < y.size(); ++i)
                ASSERT_EQ(SignedOf(dec.Ints[k][i]), enc.Coefficients[k][i]) << "plane " << k;
        const PictureError err = Compare(ToPicture(dec), pic);
        EXPECT_GT(err.Mean, fullErr.Mean);
    }
}

// ---------------------------------------------------------------- transform

TEST(WicTransform, AbortEventStopsTheInverse) {
    std::vector<float> m(32 * 32, 1.0f);
    TEvent abort;
    // With the event not set, the inverse transform completes; once it is set, the same call
    // throws LoadError with IMG_ERR_ABORTED.
    EXPECT_NO_THROW(BRD5x3_IWT(m.data(), 32, 32, 3, 2.0f, &abort));
    abort.Set();
    try {
        BRD5x3_IWT(m.data(), 32, 32, 3, 2.0f, &abort);
        FAIL() << "no abort";
    } catch (const LoadError& error) {
        EXPECT_EQ(error.code, IMG_ERR_ABORTED);
    }
}

TEST(WicTransform, ForwardThenInverseIsIdentity) {
    // The encoder's forward transform against the decoder's inverse, for every line length
    // the levels produce (the two-sample rule included).
    for (int n : {2, 4, 6, 10, 64}) {
        std::vector<double> line(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            line[i] = std::sin(i * 1.3) * 50 + i;
        std::vector<double> coded = line;
        Forward53Line(coded.data(), n, 1.5);
        std::vector<float> back(coded.begin(), coded.end());
        BRD5x3_1D_IWT_EVEN(back.data(), n, 1.5f);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(back[i], line[i], 1e-3) << "n " << n << " i " << i;
    }
}

// ---------------------------------------------------------------- bad input

// Cut files, flipped bytes and random code after a valid header end in an exception or a
// picture, never a crash or a hang (run under the sanitizers).
TEST(WicBadInput, CutAndDamagedStreams) {
    const WicEncoded enc = EncodeWic(PhotoPicture(40, 24, 4), WicEncodeOptions{});
    uint32_t state = 99;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    int failures = 0, pictures = 0;
    // Only Exception is caught here, so any other exception type escapes and fails the test.
    auto attempt = [&](const std::vector<uint8_t>& file) {
        try {
            DecodeWic(file);
            ++pictures;
        } catch (const Exception&) {
            ++failures;
        }
    };
    // The file is cut every 7 bytes after the header and padded with 0x33 up to the probe size.
    // The open then succeeds, and it is the decoder itself that meets the missing code.
    for (std::size_t cut = WicHeaderSize; cut < enc.File.size(); cut += 7) {
        std::vector<uint8_t> file(enc.File.begin(), enc.File.begin() + cut);
        file.resize(std::max<std::size_t>(file.size(), HbsProbeSize), 0x33);
        attempt(file);
    }
    for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> file = enc.File;
        // Three code bytes are replaced while the header is left intact, so the matrix keeps the
        // 40 x 24 picture's size.
        for (int k = 0; k < 3; ++k)
            file[WicHeaderSize + next() % (file.size() - WicHeaderSize)] =
                static_cast<uint8_t>(next());
        attempt(file);
        // Each attempt keeps the valid header and follows it with 400 random code bytes.
        std::vector<uint8_t> noise(enc.File.begin(), enc.File.begin() + WicHeaderSize);
        for (int k = 0; k < 400; ++k)
            noise.push_back(static_cast<uint8_t>(next()));
        attempt(noise);
    }
    // Both outcomes must occur at least once, which shows that the damage reaches both the failing
    // and the succeeding paths.
    EXPECT_GT(failures, 0);
    EXPECT_GT(pictures, 0);
}
