// The JPEG 2000 loader, on code-streams made with OpenJPEG's encoder.
#include "Components/ImgPanel/J2000Img.h"
#include "tests/ImgPanel/LoaderFixture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pelmora;

namespace {

// Everything one load leaves behind. It is copied out of the loader before Load returns and
// destroys it, so the test can check it later. picture stays default-constructed when no DIB was
// made, and dib records that case separately.
struct Result {
    unsigned long code = 0;
    std::vector<Event> events;
    std::vector<std::string> errors;
    Picture picture;
    std::string fileName;
    bool dib = false;
    bool partial = false;
};

// Runs one synchronous load with a fresh TJ2000Img and records its callbacks. The coefficient is
// applied only inside the ieStart handler, so the output size depends on the loader raising
// ieStart before it sizes the picture. scanlines sets the rows per ieProgress band. The optional
// hook runs after each event is stored and is handed the loader, so a test can call AbortLoading
// from inside a callback.
Result Load(const std::string& file, double coeff, int filter, unsigned scanlines = 20,
            const std::function<void(TJ2000Img&, const Event&)>& hook = {}) {
    TJ2000Img loader;
    loader.SetDisplayScanlines(scanlines);
    loader.SetFilterType(unsigned(filter));
    Result r;
    // Both lambdas capture loader and r by reference; they are valid because LoadFromFile finishes
    // before this frame ends.
    loader.OnProgress = [&](TObject*, PDIB, int from, int to, TImgEvent e) {
        if (e == ieStart) loader.SetDisplayCoeff(coeff); // as the panel does
        r.events.push_back({e, from, to});
        if (hook) hook(loader, r.events.back());
    };
    loader.OnError = [&](TObject*, const std::string& t) { r.errors.push_back(t); };
    loader.LoadFromFile(file);
    // All results are read only after LoadFromFile has returned.
    r.code = loader.ErrorCode();
    r.fileName = loader.FileName();
    r.dib = loader.Dib() != nullptr;
    r.partial = loader.Partial();
    if (loader.Dib()) r.picture = FromDib(loader.Dib());
    return r;
}

// Builds one source picture and its code-stream once for the whole suite and frees them after it.
// Each test gets its own TempDir to write files into.
class J2000ImgTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        source = new Picture(RandomPicture(640, 480, 5));
        // Smooth areas too, so the resampler's rounding is exercised on gradients.
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 640; ++x)
                source->At(x, y)[0] = uint8_t(x / 3);
        // The cut test below relies on this stream holding several tiles, with the top-left tile's
        // data before the bottom-right tile's.
        stream = new std::vector<uint8_t>(EncodeJ2k(*source, 256));
    }
    static void TearDownTestSuite() {
        delete source;
        delete stream;
    }
    // Raw pointers so that the data is built once per suite rather than per test; they are null
    // outside the suite.
    static Picture* source;
    static std::vector<uint8_t>* stream;
    TempDir dir;
};
Picture* J2000ImgTest::source = nullptr;
std::vector<uint8_t>* J2000ImgTest::stream = nullptr;

// At 0.5 the 640 x 480 source becomes 320 x 240. With 20 rows per band, the progress pairs are (j
// - 20, j) for j = 0, 20, ..., 220. That gives twelve events, starting at (-20, 0) and ending at
// (200, 220), and then ieComplete reports (240, 240).
TEST_F(J2000ImgTest, HalfScaleSizeEventsAndPixels) {
    const Result r = Load(dir.Write("a.jp2", *stream), 0.5, 12);
    ASSERT_EQ(r.code, 0u) << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_EQ(r.picture.width, 320);
    EXPECT_EQ(r.picture.height, 240);
    std::vector<Event> want = {{ieStart, 0, 0}};
    for (int j = 0; j < 240; j += 20)
        want.push_back({ieProgress, j - 20, j});
    want.push_back({ieComplete, 240, 240});
    EXPECT_EQ(r.events, want);
    EXPECT_EQ(r.picture.bgr, Reference(*source, 0.5f, 12).bgr);
    EXPECT_TRUE(r.errors.empty());
}

// Filter 0 at scale 1 must equal Reference byte for byte. The corner check also pins down the
// border rule, which truncates: samples 10, 11, 12 and 14 sum to 47 and give 11.
TEST_F(J2000ImgTest, ScaleOneFilterZeroIsTheNeighbourhoodAverage) {
    const Result r = Load(dir.Write("a.jp2", *stream), 1.0, 0);
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.picture.width, 640);
    EXPECT_EQ(r.picture.height, 480);
    const Picture want = Reference(*source, 1.0f, 0);
    EXPECT_EQ(r.picture.bgr, want.bgr);
    // Top-left: the mean of the file's 2 x 2 top-left samples.
    for (int c = 0; c < 3; ++c) {
        const int sum =
            source->At(0, 0)[c] + source->At(1, 0)[c] + source->At(0, 1)[c] + source->At(1, 1)[c];
        EXPECT_EQ(r.picture.At(0, 0)[c], sum / 4);
    }
}

TEST_F(J2000ImgTest, DeepAndSubsampledComponentsReachEightBits) {
    // 12-bit red, 8-bit green, blue sub-sampled by 2 both ways.
    const int w = 8, h = 6;
    std::vector<J2kComponent> comps(3);
    for (int c = 0; c < 3; ++c) {
        comps[size_t(c)].width = c == 2 ? w / 2 : w;
        comps[size_t(c)].height = c == 2 ? h / 2 : h;
        comps[size_t(c)].dx = comps[size_t(c)].dy = c == 2 ? 2 : 1;
        comps[size_t(c)].prec = c == 0 ? 12 : 8;
        // The 12-bit samples are 16 times a value below 256, so the largest is 4080, which stays
        // under 4096.
        for (int i = 0; i < comps[size_t(c)].width * comps[size_t(c)].height; ++i)
            comps[size_t(c)].samples.push_back(c == 0 ? 16 * (i * 9 % 256) : (i * 31) % 256);
    }
    // The expected picture is built at full scale in blue-green-red order and then run through
    // Reference, like the loader's output.
    Picture want{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // 12 bits: v * 255 / 4095, rounded
            want.At(x, y)[2] = uint8_t((16 * ((y * w + x) * 9 % 256) * 255 + 2047) / 4095);
            want.At(x, y)[1] = uint8_t(((y * w + x) * 31) % 256);
            // The half-size component is read at (x / 2, y / 2). For pixel (3, 5) that is index 2
            // * 4 + 1 = 9, and 9 * 31 mod 256 = 23.
            want.At(x, y)[0] = uint8_t((((y / 2) * (w / 2) + x / 2) * 31) % 256); // nearest sample
        }
    const Result r = Load(dir.Write("deep.j2k", EncodeJ2k(comps, w, h)), 1.0, 0);
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.picture.bgr, Reference(want, 1.0f, 0).bgr);
}

// Each case must fail before ieStart. That means no events, no DIB and exactly one error whose
// text equals FormatErrorMessage of the expected code.
TEST_F(J2000ImgTest, FailuresTable) {
    J2kComponent grey;
    grey.width = grey.height = 4;
    grey.samples.assign(16, 7);
    std::vector<uint8_t> siz(stream->begin(), stream->begin() + 20); // inside SIZ
    std::vector<uint8_t> junk = {0xFF, 0x4F, 0xFF, 0x51, 1, 2, 3};
    // A picture whose size would need gigabytes: refused before decoding.
    std::vector<uint8_t> huge = *stream;
    // Bytes are overwritten in place, so the rest of the stream is unchanged. The test expects
    // code 8 rather than the 110 given to unreadable streams.
    huge[12] = 0x7F, huge[13] = huge[14] = huge[15] = 0xFF; // Ysiz
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        unsigned long code;
        const char* text;
    };
    // Truncated, malformed and non-JPEG 2000 inputs all expect 110. The five-component and
    // oversized inputs get their own codes.
    const Case cases[] = {
        // Five components and nothing to say which are colours: a format the
        // panel does not show, not an unknown failure.
        {"five", EncodeJ2k({grey, grey, grey, grey, grey}, 4, 4), 11, nullptr},
        {"siz", siz, 110, nullptr},
        {"junk", junk, 110, nullptr},
        {"huge", huge, 8, nullptr},
        {"bmp", {'B', 'M', 0, 0, 0, 0}, 110, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Load(dir.Write(c.name, c.bytes), 1.0, 12);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.events.empty()); // no ieStart
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], TImgCtrl::FormatErrorMessage(c.code));
        if (c.text) {
            EXPECT_EQ(r.errors[0], c.text);
        }
        EXPECT_FALSE(r.dib);
    }
    EXPECT_EQ(Load(dir / "missing.jp2", 1.0, 12).code, 110u);
}

// Half the stream must still load with code 0 and no error, but with Partial set. The whole stream
// loads with Partial clear, so the flag follows the cut rather than the file.
TEST_F(J2000ImgTest, CutInsideTileDataLoadsWithBlackTiles) {
    std::vector<uint8_t> cut(stream->begin(), stream->begin() + long(stream->size() / 2));
    const Result r = Load(dir.Write("cut.jp2", cut), 1.0, 0);
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.partial);
    EXPECT_FALSE(Load(dir.Write("whole.jp2", *stream), 1.0, 0).partial);
    // The picture keeps its full height even though tiles are missing.
    ASSERT_EQ(r.picture.height, 480);
    // The first tile (top-left) arrived, the last (bottom-right) did not.
    EXPECT_EQ(r.picture.At(10, 10)[2], Reference(*source, 1.0f, 0).At(10, 10)[2]);
    EXPECT_EQ(r.picture.At(630, 470)[0], 0);
    EXPECT_EQ(r.picture.At(630, 470)[1], 0);
}

// The abort comes from the hook when the band ending at row 40 is reported. The load must then end
// with 995, no DIB, an empty FileName and one error. The band (20, 40) must be the last event, so
// no progress or ieComplete follows the abort.
TEST_F(J2000ImgTest, AbortDuringRowsAndBeforeStart) {
    const std::string file = dir.Write("a.jp2", *stream);
    const Result r = Load(file, 1.0, 12, 20, [](TJ2000Img& l, const Event& e) {
        if (e.kind == ieProgress && e.to == 40) l.AbortLoading();
    });
    EXPECT_EQ(r.code, 995u);
    EXPECT_FALSE(r.dib);
    EXPECT_EQ(r.fileName, "");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.events.back(), (Event{ieProgress, 20, 40}));

    // An abort requested before LoadFromFile is expected to give 110 here, not 995 and not
    // success.
    TJ2000Img early;
    early.AbortLoading();
    early.SetDisplayCoeff(1.0);
    early.LoadFromFile(file);
    EXPECT_EQ(early.ErrorCode(), 110u);

    // From another thread while the load runs: it ends with 995 or, if it was
    // quicker, completes; never anything else.
    TJ2000Img threaded;
    threaded.SetDisplayCoeff(1.0);
    // join comes before ErrorCode is read, so the result is read only after the load has ended.
    std::thread t([&] { threaded.LoadFromFile(file); });
    threaded.AbortLoading();
    t.join();
    // 110, the code seen above for an abort made before loading starts, is also accepted, since
    // the abort may reach the loader before its load begins.
    EXPECT_TRUE(threaded.ErrorCode() == 995u || threaded.ErrorCode() == 110u ||
                threaded.ErrorCode() == 0u)
        << threaded.ErrorCode();
}

} // namespace
