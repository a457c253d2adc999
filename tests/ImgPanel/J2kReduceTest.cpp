// Decoding at a lower resolution level when the panel shows a picture smaller.
#include "Components/ImgPanel/J2000Img.h"
#include "tests/ImgPanel/LoaderFixture.h"
#include "tests/support/J2kCanvas.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace pelmora;

TEST(J2kReduceLevels, Table) {
    struct Case {
        uint32_t w, h;
        unsigned boxW, boxH;
        double coeff;
        int level;
    };
    const std::vector<Case> cases = {
        // Coefficient 1 (and more) keeps the full resolution.
        {4000, 3000, 0, 0, 1.0, 0},
        {4000, 3000, 176, 205, 1.0, 0},
        {4000, 3000, 0, 0, 2.0, 0},
        // Neither a coefficient nor a box: full resolution.
        {4000, 3000, 0, 0, 0.0, 0},
        // Exactly a power of two: that level still covers it.
        {640, 480, 0, 0, 0.5, 1},
        {640, 480, 0, 0, 0.25, 2},
        // Just above half: level 0 only.
        {640, 480, 0, 0, 0.51, 0},
        // 192 x 144 shown: 320 x 240 covers it, 160 x 120 does not.
        {640, 480, 0, 0, 0.3, 1},
        // The box gives the coefficient: 4000 x 3000 into 176 x 205 is 176 x 132;
        // 250 x 188 (level 4) covers it, 125 x 94 does not.
        {4000, 3000, 176, 205, 0.0, 4},
        // Twelve megapixels into a device box of 352 x 410: level 3.
        {4000, 3000, 352, 410, 0.0, 3},
        // Odd sizes round up at every level: ceil(1001 / 8) = 126 covers 126.
        {1001, 1001, 126, 126, 0.0, 3},
        {1001, 1001, 127, 127, 0.0, 2},
        // A picture smaller than its box is shown at 1.
        {100, 80, 176, 205, 0.0, 0},
        // A tall picture: the height decides.
        {300, 4000, 176, 205, 0.0, 4},
        // A small coefficient on a huge picture goes deep: 60 x 60 shown,
        // ceil(60000 / 512) = 118 covers it, ceil(60000 / 1024) = 59 does not.
        {60000, 60000, 0, 0, 0.001, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(J2kReduceLevels(c.w, c.h, c.boxW, c.boxH, c.coeff), c.level)
            << c.w << "x" << c.h << " box " << c.boxW << "x" << c.boxH << " k " << c.coeff;
}

namespace {

struct Loaded {
    unsigned long code = 0;
    std::vector<Event> events;
    Picture picture;
};

// Loads a file fitted into a box, as the panel does: the coefficient comes
// from the box at ieStart.
Loaded LoadInBox(const std::string& file, unsigned boxW, unsigned boxH, bool full) {
    if (full)
        setenv("PELMORA_FULL_RESOLUTION", "1", 1);
    else
        unsetenv("PELMORA_FULL_RESOLUTION");
    TJ2000Img loader;
    loader.SetDisplayScanlines(20);
    loader.SetBox(boxW, boxH);
    Loaded r;
    loader.OnProgress = [&](TObject*, PDIB, int from, int to, TImgEvent e) {
        if (e == ieStart)
            loader.SetDisplayCoeff(double(TImgCtrl::CalcDisplayCoeff(
                boxW, boxH, unsigned(loader.Width()), unsigned(loader.Height()))));
        r.events.push_back({e, from, to});
    };
    loader.LoadFromFile(file);
    unsetenv("PELMORA_FULL_RESOLUTION");
    r.code = loader.ErrorCode();
    if (loader.Dib()) r.picture = FromDib(loader.Dib());
    return r;
}

double MeanDifference(const Picture& a, const Picture& b) {
    double sum = 0;
    for (size_t i = 0; i < a.bgr.size(); ++i)
        sum += std::abs(int(a.bgr[i]) - int(b.bgr[i]));
    return sum / double(a.bgr.size());
}

} // namespace

TEST(J2kReduce, SmallerSourceSameSizesEventsAndPicture) {
    // A smooth 640 x 480 picture with 2 decomposition levels.
    Picture source;
    source.width = 640, source.height = 480;
    source.bgr.resize(size_t(640) * 480 * 3);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            uint8_t* p = source.At(x, y);
            p[0] = uint8_t(x * 255 / 639), p[1] = uint8_t(y * 255 / 479),
            p[2] = uint8_t((x + y) / 5);
        }
    TempDir dir;
    const std::string file = dir.Write("smooth.j2k", EncodeJ2k(source));
    struct Case {
        unsigned boxW, boxH; // level 1, and level 3 of which the stream has only 2
    };
    for (const Case& c : {Case{200, 200}, Case{70, 70}}) {
        const Loaded full = LoadInBox(file, c.boxW, c.boxH, true);
        const Loaded reduced = LoadInBox(file, c.boxW, c.boxH, false);
        ASSERT_EQ(full.code, 0u);
        ASSERT_EQ(reduced.code, 0u) << c.boxW;
        EXPECT_EQ(reduced.events, full.events) << c.boxW;
        ASSERT_EQ(reduced.picture.width, full.picture.width) << c.boxW;
        ASSERT_EQ(reduced.picture.height, full.picture.height) << c.boxW;
        // Made from another source, so not the same bytes, but the same picture.
        EXPECT_NE(reduced.picture.bgr, full.picture.bgr) << c.boxW;
        EXPECT_LT(MeanDifference(reduced.picture, full.picture), 2.0) << c.boxW;
    }
}

// The memory cap counts what is decoded: a huge picture shown in the panel is
// decoded at a deep level and fits, unless the code-stream has too few levels
// to go that deep or the full resolution is asked for.
TEST(J2kReduce, CapCountsTheDecodedLevel) {
    J2kParams tile;
    tile.width = tile.height = 256;
    tile.lossless = false;
    tile.sample = [](int c, int x, int y) { return 120 + 40 * c + ((x + y) & 15); };
    struct Case {
        uint32_t width, height;
        int resolutions; // of the code-stream: levels + 1
        bool full;       // PELMORA_FULL_RESOLUTION
        unsigned long code;
    };
    const Case cases[] = {
        {16000, 12000, 6, false, 0},
        {23000, 23000, 6, false, 0},
        // Only one level to leave out: 8000 x 6000, 144 MB, within the cap.
        {16000, 12000, 2, false, 0},
        // No levels: the whole 576 MB picture would be decoded.
        {16000, 12000, 1, false, 8},
        {16000, 12000, 6, true, 8},
    };
    TempDir dir;
    for (const Case& c : cases) {
        tile.resolutions = c.resolutions;
        const std::string file = dir.Write("canvas.j2k", J2kCanvas(tile, c.width, c.height, false));
        const Loaded r = LoadInBox(file, 176, 205, c.full);
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                 " resolutions " + std::to_string(c.resolutions);
        ASSERT_EQ(r.code, c.code) << what;
        if (c.code != 0) continue;
        // Fitted into the box; tile 0 at the top left, black where no tile came.
        const int w = r.picture.width, h = r.picture.height;
        EXPECT_EQ(std::max(w, h), c.width >= c.height ? 176 : 205) << what;
        EXPECT_GT(r.picture.At(0, 0)[2], 60) << what;
        const uint8_t* middle = r.picture.At(w / 2, h / 2);
        EXPECT_EQ(middle[0] + middle[1] + middle[2], 0) << what;
    }
}
