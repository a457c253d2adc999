// Decoding rectangles of a picture, and the cache of blocks a panning view fills.
#include "Components/JPEG2000/J2kRegion.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "fuzz/CraftedInputs.h"
#include "platform/Exception.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pelmora;

namespace {

// The whole picture through the component, as the reference.
std::unique_ptr<TBitmap> WholeDecode(const std::string& file) {
    auto bitmap = std::make_unique<TBitmap>();
    TJPEG2000_IO io;
    io.LoadFromFileInTo(bitmap.get(), file);
    return bitmap;
}

// Region rows against the same area of the whole picture; the first
// difference, or "".
std::string CompareArea(const TBitmap& whole, const TRegionRect& r,
                        const std::vector<uint8_t>& px) {
    for (int y = 0; y < r.Height; ++y)
        for (int x = 0; x < r.Width; ++x) {
            const uint8_t* want = whole.ScanLine(r.Y + y) + 3 * (r.X + x);
            const uint8_t* got = px.data() + (size_t(y) * r.Width + x) * 3;
            if (std::memcmp(want, got, 3) != 0)
                return "pixel " + std::to_string(r.X + x) + "," + std::to_string(r.Y + y);
        }
    return "";
}

struct Layout {
    const char* name;
    J2kParams params;
};

std::vector<Layout> Layouts() {
    std::vector<Layout> all;
    J2kParams single;
    single.width = 150, single.height = 110;
    all.push_back({"one tile", single});
    J2kParams lossy = single;
    lossy.lossless = false;
    lossy.resolutions = 4;
    all.push_back({"one tile, irreversible", lossy});
    J2kParams tiled;
    tiled.width = 150, tiled.height = 110;
    tiled.x0 = 5, tiled.y0 = 3;
    tiled.tileWidth = 40, tiled.tileHeight = 32;
    all.push_back({"tiles with an image offset", tiled});
    J2kParams chroma = single;
    chroma.x0 = 3, chroma.y0 = 1;
    chroma.comps = {{}, {8, false, 2, 2}, {8, false, 2, 2}};
    all.push_back({"sub-sampled chroma", chroma});
    J2kParams halved = single;
    halved.comps = {{8, false, 2, 2}, {8, false, 2, 2}, {8, false, 2, 2}};
    all.push_back({"every component sub-sampled", halved});
    J2kParams grey = tiled;
    grey.comps = {{12, false, 1, 1}};
    grey.sample = [](int, int x, int y) { return (x * 37 + y * 11) & 4095; };
    all.push_back({"12-bit grey", grey});
    return all;
}

} // namespace

TEST(J2kRegion, RegionsEqualTheSameAreaOfAWholeDecode) {
    TempDir dir;
    for (const Layout& l : Layouts()) {
        const std::string file = dir.Write("region.j2k", EncodeJ2k(l.params));
        const std::unique_ptr<TBitmap> wholeDecode = WholeDecode(file);
        const TBitmap& whole = *wholeDecode;
        TJ2kRegionDecoder decoder(file);
        ASSERT_EQ(decoder.Width(), whole.Width()) << l.name;
        ASSERT_EQ(decoder.Height(), whole.Height()) << l.name;
        const int w = whole.Width(), h = whole.Height();
        // One decoder serves every rectangle in turn: whole, odd and even places
        // (sub-sampled samples are shared by two pixels), single pixels, past
        // the edges (clipped).
        const TRegionRect rects[] = {{0, 0, w, h},      {13, 7, 31, 29},  {12, 6, 31, 29},
                                     {1, 1, 1, 1},      {2, 2, 1, 1},     {w - 1, h - 1, 1, 1},
                                     {w - 9, 5, 20, 9}, {0, h / 2, w, 3}, {37, 41, 2, 60}};
        for (const TRegionRect& asked : rects) {
            const TRegionRect r = asked.Intersected({0, 0, w, h});
            std::vector<uint8_t> px(size_t(r.Width) * r.Height * 3, 0xAB);
            ASSERT_EQ(decoder.Decode(asked, px.data(), r.Width * 3, {}), TRegionStatus::Done)
                << l.name << ": " << decoder.Error();
            EXPECT_EQ(CompareArea(whole, r, px), "")
                << l.name << " at " << r.X << "," << r.Y << " " << r.Width << "x" << r.Height;
        }
    }
}

TEST(J2kRegion, CodingInfo) {
    J2kParams single;
    single.resolutions = 4;
    J2kParams tiled;
    tiled.width = 100, tiled.height = 70, tiled.tileWidth = 32, tiled.tileHeight = 32;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int levels;
        bool ht;
        uint32_t across, down;
    };
    const Case cases[] = {
        {"one tile", EncodeJ2k(single), 3, false, 1, 1},
        {"tiles", EncodeJ2k(tiled), 2, false, 4, 3},
    };
    for (const Case& c : cases) {
        TMemoryStream stream(c.bytes);
        TJ2kCodingInfo info;
        ASSERT_TRUE(ReadJ2kCodingInfo(stream, info)) << c.name;
        EXPECT_EQ(stream.Position(), 0) << c.name;
        EXPECT_EQ(info.Levels, c.levels) << c.name;
        EXPECT_EQ(info.HighThroughput, c.ht) << c.name;
        EXPECT_EQ(info.TilesAcross, c.across) << c.name;
        EXPECT_EQ(info.TilesDown, c.down) << c.name;
    }
    // A main header OpenJPEG does not take: no answer, the position kept.
    std::vector<uint8_t> cut = EncodeJ2k(single);
    cut.resize(50);
    TMemoryStream stream(cut);
    stream.Seek(0, soBeginning);
    TJ2kCodingInfo info;
    EXPECT_FALSE(ReadJ2kCodingInfo(stream, info));
    EXPECT_EQ(stream.Position(), 0);
}

// Files that give no picture are refused when opened, with a reason.
TEST(J2kRegion, OpenRefusesWhatIsNoPicture) {
    TempDir dir;
    J2kParams five;
    five.width = five.height = 8;
    five.comps = {{}, {}, {}, {}, {}};
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"not a code-stream", {'n', 'o', 'p', 'e', 0, 0, 0, 0, 0, 0, 0, 0}},
        {"cut inside SIZ", {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x2F, 0, 0}},
        {"five components", EncodeJ2k(five)},
    };
    for (const auto& c : cases) {
        const std::string file = dir.Write("bad.j2k", c.bytes);
        std::string error;
        try {
            TJ2kRegionDecoder decoder(file);
        } catch (const Exception& e) {
            error = e.Message;
        }
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// Files claiming a tile whose code-blocks alone would take more than the
// decoder may hold: the header opens, and each region fails at once with the
// reason, before the codec sets anything up. A picture of ordinary size passes.
TEST(J2kRegion, ATileTooLargeToSetUpFailsEveryRegion) {
    TempDir dir;
    for (const char* name : {"claim-huge.j2k", "claim-wide.j2k", "claim-over-bmp.j2k"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes;
        for (const TCraftedInput& input : CraftedInputs())
            if (input.name == name) bytes = input.bytes;
        ASSERT_FALSE(bytes.empty());
        TJ2kRegionDecoder decoder(dir.Write(name, bytes));
        decoder.SetMemory(uint64_t(256) << 20);
        EXPECT_GT(decoder.SetUpBytes(), uint64_t(256) << 20);
        std::vector<uint8_t> out(64 * 64 * 3);
        for (const int level : {0, decoder.MaxLevel()}) {
            EXPECT_EQ(decoder.Decode({0, 0, 64, 64}, out.data(), 64 * 3, {}, level),
                      TRegionStatus::Failed);
            EXPECT_NE(decoder.Error().find("would take more memory"), std::string::npos)
                << decoder.Error();
        }
    }
    J2kParams ordinary;
    ordinary.width = 3000, ordinary.height = 2000;
    ordinary.sample = [](int, int x, int y) { return (x + y) & 255; };
    TJ2kRegionDecoder decoder(dir.Write("ordinary.j2k", EncodeJ2k(ordinary)));
    decoder.SetMemory(uint64_t(256) << 20);
    EXPECT_LT(decoder.SetUpBytes(), uint64_t(16) << 20);
    std::vector<uint8_t> out(64 * 64 * 3);
    EXPECT_EQ(decoder.Decode({100, 100, 64, 64}, out.data(), 64 * 3, {}), TRegionStatus::Done);
}

// A stop ends a region as cancelled, and the decoder serves the next one.
TEST(J2kRegion, StopCancelsAndTheDecoderGoesOn) {
    TempDir dir;
    for (const Layout& l : Layouts()) {
        const std::string file = dir.Write("stop.j2k", EncodeJ2k(l.params));
        const std::unique_ptr<TBitmap> wholeDecode = WholeDecode(file);
        const TBitmap& whole = *wholeDecode;
        TJ2kRegionDecoder decoder(file);
        const TRegionRect r{10, 10, 40, 30};
        std::vector<uint8_t> px(size_t(r.Width) * r.Height * 3);
        std::stop_source stop;
        // First with the codec fresh, then after it has served a region.
        for (int round = 0; round < 2; ++round) {
            stop = std::stop_source();
            stop.request_stop();
            EXPECT_EQ(decoder.Decode(r, px.data(), r.Width * 3, stop.get_token()),
                      TRegionStatus::Cancelled)
                << l.name;
            ASSERT_EQ(decoder.Decode(r, px.data(), r.Width * 3, {}), TRegionStatus::Done) << l.name;
            EXPECT_EQ(CompareArea(whole, r, px), "") << l.name;
        }
        TRegionCache cache(decoder.Width(), decoder.Height(), 16, 1 << 20);
        EXPECT_EQ(FillRegionCache(decoder, cache, r, r, 1 << 20, stop.get_token()),
                  TRegionStep::Cancelled);
        EXPECT_EQ(cache.Count(), 0u);
    }
}

// A view panning over the picture: every step keeps the cache within its
// bound, the wanted area fills completely, and every block holds the pixels
// of a whole decode.
TEST(J2kRegion, CacheStaysWithinItsBoundWhilePanning) {
    TempDir dir;
    J2kParams layout;
    layout.width = 300, layout.height = 220;
    layout.tileWidth = 64, layout.tileHeight = 48;
    const std::string file = dir.Write("pan.j2k", EncodeJ2k(layout));
    const std::unique_ptr<TBitmap> wholeDecode = WholeDecode(file);
    const TBitmap& whole = *wholeDecode;
    TJ2kRegionDecoder decoder(file);
    const int block = 32;
    const uint64_t blockBytes = uint64_t(block) * block * 3;
    const uint64_t bound = 24 * blockBytes;
    TRegionCache cache(decoder.Width(), decoder.Height(), block, bound);
    // Views of 80 x 60 with a margin of 16, moved right, down, diagonally and back.
    const int moves[][2] = {{0, 0},     {40, 0},    {120, 10}, {130, 90}, {200, 150},
                            {220, 160}, {100, 100}, {0, 0},    {17, 33}};
    for (const auto& m : moves) {
        const TRegionRect view{m[0], m[1], 80, 60};
        const TRegionRect wanted{view.X - 16, view.Y - 16, view.Width + 32, view.Height + 32};
        int steps = 0;
        for (;; ++steps) {
            ASSERT_LT(steps, 100) << "never idle at " << m[0] << "," << m[1];
            bool damaged = true;
            const TRegionStep step =
                FillRegionCache(decoder, cache, wanted, view, 64 * 64, {}, &damaged);
            if (step == TRegionStep::Idle) break;
            ASSERT_EQ(step, TRegionStep::Decoded);
            EXPECT_FALSE(damaged);
            EXPECT_LE(cache.Bytes(), bound) << m[0] << "," << m[1];
        }
        EXPECT_TRUE(cache.Missing(wanted).Empty());
        for (const TRegionBlockPtr& b : cache.Find(wanted)) {
            EXPECT_FALSE(b->Rect.Empty());
            EXPECT_EQ(CompareArea(whole, b->Rect, {b->Bgr.data(), b->Bgr.data() + b->Bgr.size()}),
                      "")
                << "block at " << b->Rect.X << "," << b->Rect.Y;
        }
    }
    // The views together want more blocks than the bound holds: blocks went.
    EXPECT_LE(cache.Count(), 24u);
}

// A cut code-stream: its regions say they are incomplete, keep the tiles that
// arrived (read tile by tile once an area failed) and are black elsewhere, as
// in a whole decode.
TEST(J2kRegion, CutCodeStreamKeepsTheTilesThatArrived) {
    TempDir dir;
    J2kParams layout;
    layout.width = 120, layout.height = 90;
    layout.x0 = 7, layout.y0 = 2;
    layout.tileWidth = 60, layout.tileHeight = 45;
    std::vector<uint8_t> bytes = EncodeJ2k(layout);
    bytes.resize(bytes.size() * 3 / 4);
    const std::string file = dir.Write("cut.j2k", bytes);
    const std::unique_ptr<TBitmap> whole = WholeDecode(file);
    TJ2kRegionDecoder decoder(file);
    const int w = decoder.Width(), h = decoder.Height();
    std::vector<uint8_t> px(size_t(w) * h * 3, 0xAB);
    EXPECT_EQ(decoder.Decode({0, 0, w, h}, px.data(), w * 3, {}), TRegionStatus::Incomplete);
    EXPECT_FALSE(decoder.Error().empty());
    EXPECT_EQ(CompareArea(*whole, {0, 0, w, h}, px), "");
    EXPECT_GT(px[0] + px[1] + px[2], 0); // the first tile arrived
    EXPECT_EQ(px[(size_t(h - 1) * w + w - 1) * 3], 0);
    // A region inside a tile that arrived is whole.
    const TRegionRect inside{3, 4, 30, 20};
    std::vector<uint8_t> part(size_t(inside.Width) * inside.Height * 3);
    EXPECT_EQ(decoder.Decode(inside, part.data(), inside.Width * 3, {}), TRegionStatus::Done)
        << decoder.Error();
    EXPECT_EQ(CompareArea(*whole, inside, part), "");
}
