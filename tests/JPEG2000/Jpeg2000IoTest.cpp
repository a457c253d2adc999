/*
 * Tests loading JPEG 2000 code-streams into a TBitmap through TJPEG2000_IO: each test encodes a
 * picture with the fixture encoder, loads it from a memory stream or a file, and checks pixels in
 * blue, green, red order. Along with pixels it checks the return value (the bytes consumed, or 0
 * on cancel), the stream position afterwards, the sequence of OnProgress percentages and
 * LastDecodeComplete for truncated input. Failures are checked by exact Exception message through
 * LoadError, which also confirms that a bitmap already shaped is left untouched. CancelOperation
 * is exercised from inside OnProgress, from another thread during decoding and before a load,
 * where it must be forgotten.
 */
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "platform/Exception.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <cmath>

using namespace pelmora;

namespace {

// Compared verbatim with the thrown message, so its text must not be changed.
const char* kNotCodeStream =
    "Stream format is not a jpeg2000 code stream (part1)\n compartible format by JASPER (C)";

// Catches only Exception and returns "(no error)" when nothing is thrown.
std::string LoadError(TJPEG2000_IO& io, TBitmap* bitmap, TStream* stream) {
    try {
        io.LoadFromStreamInTo(bitmap, stream);
    } catch (const Exception& e) {
        return e.Message;
    }
    return "(no error)";
}

// Expects the bitmap's pixel (x, y) to hold red, green, blue.
void ExpectPixel(TBitmap& b, int x, int y, int r, int g, int bl) {
    // Rows are stored blue, green, red.
    const uint8_t* p = b.ScanLine(y) + 3 * x;
    EXPECT_EQ(p[2], r) << x << "," << y;
    EXPECT_EQ(p[1], g) << x << "," << y;
    EXPECT_EQ(p[0], bl) << x << "," << y;
}

TEST(Jpeg2000IO, DecodesThreeComponentsIntoBlueGreenRed) {
    J2kParams layout;
    layout.width = 640, layout.height = 480;
    const auto bytes = EncodeJ2k(layout);
    TMemoryStream stream(bytes);
    TJPEG2000_IO io;
    std::vector<int> reports;
    // Records every percentage so the exact sequence can be checked below.
    io.OnProgress = [&](TObject*, int p) { reports.push_back(p); };
    TBitmap bitmap;
    // The result is the number of bytes consumed, here the whole code-stream.
    EXPECT_EQ(io.LoadFromStreamInTo(&bitmap, &stream), int(bytes.size()));
    ASSERT_EQ(bitmap.Width(), 640);
    ASSERT_EQ(bitmap.Height(), 480);
    // Samples every 37th row and 41st column rather than every pixel.
    for (int y = 0; y < 480; y += 37)
        for (int x = 0; x < 640; x += 41)
            ExpectPixel(bitmap, x, y, layout.sample(0, x, y), layout.sample(1, x, y),
                        layout.sample(2, x, y));
    EXPECT_TRUE(io.LastDecodeComplete());

    // 0; 5, 5, 10, 15, 15..., 75, 80; 90, 90, 90; 100
    ASSERT_GE(reports.size(), 10u);
    EXPECT_EQ(reports[0], 0);
    EXPECT_EQ(std::vector<int>(reports.begin() + 1, reports.begin() + 5),
              (std::vector<int>{5, 5, 10, 15}));
    EXPECT_EQ(std::vector<int>(reports.end() - 6, reports.end()),
              (std::vector<int>{75, 80, 90, 90, 90, 100}));
}

TEST(Jpeg2000IO, StreamStartingInsideALargerOneReturnsTheCodeStreamLength) {
    const auto cs = EncodeJ2k({});
    // 100 bytes before the code-stream, trailing data after its EOC.
    const std::vector<uint8_t> before(100, 0xAB), after(500, 0xFF);
    TMemoryStream stream;
    stream.WriteBuffer(before.data(), 100);
    stream.WriteBuffer(cs.data(), int64_t(cs.size()));
    stream.WriteBuffer(after.data(), 500);
    // Loading starts at the stream's current position, 100.
    stream.SetPosition(100);
    TJPEG2000_IO io;
    TBitmap bitmap;
    EXPECT_EQ(io.LoadFromStreamInTo(&bitmap, &stream), int(cs.size()));
    // The stream is left just past EOC, so the trailing 500 bytes stay unread.
    EXPECT_EQ(stream.Position(), 100 + int64_t(cs.size()));
    EXPECT_EQ(bitmap.Width(), 64);
}

TEST(Jpeg2000IO, RefusesWhatItCannotDecodeAndLeavesTheBitmap) {
    // Five components and nothing to say which are colours.
    J2kParams five;
    five.comps = {{}, {}, {}, {}, {}};
    std::vector<uint8_t> absurd = EncodeJ2k({});
    // SIZ claims 100000 x 100000 in a single tile.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            absurd[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    // Confirms SIZ directly follows SOC, so offsets 8, 12, 24 and 28 are Xsiz, Ysiz, XTsiz and
    // YTsiz.
    ASSERT_EQ(absurd[2], 0xFF);
    ASSERT_EQ(absurd[3], 0x51);
    put32(8, 100000), put32(12, 100000), put32(24, 100000), put32(28, 100000);

    const struct {
        std::vector<uint8_t> bytes;
        std::string message;
    } cases[] = {
        {EncodeJ2k(five), "Color Model is not supporting "},
        {{0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A},
         "JP2 file is damaged: it holds no code-stream box"},
        {{}, kNotCodeStream},
        {{0xFF}, kNotCodeStream},
        {{0xFF, 0x4F, 0xFF, 0x51, 0x00}, "Error Of Stream decoding , internal of Image Power"},
        {absurd, "Error Of Stream decoding , internal of Image Power"},
    };
    for (const auto& c : cases) {
        TBitmap bitmap;
        // A pre-shaped bitmap with one marked byte shows that each failure leaves it exactly as it
        // was.
        bitmap.SetSize(5, 4);
        bitmap.ScanLine(3)[2] = 9;
        TMemoryStream stream(c.bytes);
        TJPEG2000_IO io;
        testing::internal::CaptureStderr();
        EXPECT_EQ(LoadError(io, &bitmap, &stream), c.message);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(bitmap.Width(), 5);
        EXPECT_EQ(bitmap.ScanLine(3)[2], 9);
    }
    TJPEG2000_IO io;
    TMemoryStream stream;
    // The bitmap is checked before the stream, so both null reports the bitmap.
    EXPECT_EQ(LoadError(io, nullptr, nullptr), "Bitmap is not existing");
    EXPECT_EQ(LoadError(io, nullptr, &stream), "Bitmap is not existing");
    TBitmap bitmap;
    EXPECT_EQ(LoadError(io, &bitmap, nullptr), "Invalid Input Stream");
}

TEST(Jpeg2000IO, DamagedCodeStreamsGiveThePictureAsFarAsDecoded) {
    J2kParams layout;
    // Two tiles side by side; the samples are constant, 100, 101 and 102.
    layout.width = 64, layout.height = 32, layout.tileWidth = 32, layout.tileHeight = 32;
    layout.sample = [](int c, int, int) { return 100 + c; };
    const auto full = EncodeJ2k(layout);

    // Without EOC every tile is still there.
    auto noEoc = full;
    ASSERT_EQ(noEoc[noEoc.size() - 2], 0xFF);
    ASSERT_EQ(noEoc[noEoc.size() - 1], 0xD9);
    // Drops the two EOC bytes.
    noEoc.resize(noEoc.size() - 2);
    // Cut inside the second tile's data: the first tile stays, the second is black.
    auto cut = full;
    // Removing the last 20 bytes cuts into the second tile's data.
    cut.resize(full.size() - 20);

    // One io serves both loads, so LastDecodeComplete has to reflect the most recent one.
    TJPEG2000_IO io;
    for (const auto* bytes : {&noEoc, &cut}) {
        TBitmap bitmap;
        TMemoryStream stream(*bytes);
        io.LoadFromStreamInTo(&bitmap, &stream);
        ASSERT_EQ(bitmap.Width(), 64);
        ExpectPixel(bitmap, 5, 5, 100, 101, 102);
        if (bytes == &noEoc) {
            EXPECT_TRUE(io.LastDecodeComplete());
            // Pixel 40 lies in the second tile.
            ExpectPixel(bitmap, 40, 5, 100, 101, 102);
        } else {
            EXPECT_FALSE(io.LastDecodeComplete());
            ExpectPixel(bitmap, 40, 5, 0, 0, 0);
        }
    }
}

TEST(Jpeg2000IO, SamplesOfEveryPrecisionSignAndSamplingReachFullRange) {
    // Each case: component layout and the 8-bit value expected for a raw sample.
    const struct {
        J2kComponentParams comp;
        int32_t raw;
        int expected;
    } cases[] = {
        {{12, false}, 0xABC, 0xAB}, {{16, false}, 0xFEDC, 0xFE}, {{4, false}, 5, 85},
        {{1, false}, 1, 255},       {{8, true}, -128, 0},        {{8, true}, 127, 255},
        {{12, true}, -1, 127},      {{2, false}, 2, 170},
    };
    for (const auto& c : cases) {
        J2kParams layout;
        layout.width = 16, layout.height = 8;
        layout.comps = {c.comp, c.comp, c.comp};
        // Components 0 and 2 are 0, so red and blue must come out 0.
        layout.sample = [&](int comp, int, int) { return comp == 1 ? c.raw : 0 * comp; };
        if (c.comp.sgnd)
            layout.sample = [&](int comp, int, int) {
                // Signed red and blue sit at their lowest value, which maps to 0.
                return comp == 1 ? c.raw : -(1 << (c.comp.prec - 1));
            };
        TMemoryStream stream(EncodeJ2k(layout));
        TJPEG2000_IO io;
        TBitmap bitmap;
        io.LoadFromStreamInTo(&bitmap, &stream);
        ExpectPixel(bitmap, 3, 2, 0, c.expected, 0);
    }

    // 4:2:0 chroma: each chroma sample covers two by two pixels; the picture
    // starts at an odd offset on the reference grid. Chroma sampled that way
    // makes the components luma and chroma (sYCC), turned into RGB.
    J2kParams sub;
    // The picture spans reference grid columns 3 to 22 and rows 1 to 10.
    sub.width = 20, sub.height = 10, sub.x0 = 3, sub.y0 = 1;
    sub.comps = {{8, false, 1, 1}, {8, false, 2, 2}, {8, false, 2, 2}};
    sub.sample = [](int c, int x, int y) {
        // Luma is a constant 10; the chroma values are functions of the chroma sample's own
        // indices.
        return c == 0 ? 10 : c == 1 ? 20 * x + y : 200 - 10 * x;
    };
    TMemoryStream stream(EncodeJ2k(sub));
    TJPEG2000_IO io;
    TBitmap bitmap;
    io.LoadFromStreamInTo(&bitmap, &stream);
    ASSERT_EQ(bitmap.Width(), 20);
    ASSERT_EQ(bitmap.Height(), 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            // Picture pixel (x, y) sits at (3 + x, 1 + y); chroma samples start at (2, 1) / 2.
            const int cx = (3 + x) / 2 - 2, cy = (1 + y) / 2 - 1;
            const int scx = std::max(cx, 0), scy = std::max(cy, 0);
            // Chroma is centred on 128 before conversion.
            const double cb = 20 * scx + scy - 128, cr = 200 - 10 * scx - 128;
            auto to8 = [](double v) { return int(std::lround(std::clamp(v, 0.0, 255.0))); };
            const uint8_t* p = bitmap.ScanLine(y) + 3 * x;
            // The usual YCbCr to RGB coefficients, with one level of tolerance for rounding.
            EXPECT_NEAR(p[2], to8(10 + 1.402 * cr), 1) << x << "," << y;
            EXPECT_NEAR(p[1], to8(10 - 0.344136 * cb - 0.714136 * cr), 1) << x << "," << y;
            EXPECT_NEAR(p[0], to8(10 + 1.772 * cb), 1) << x << "," << y;
        }
}

TEST(Jpeg2000IO, CancelAndFileResults) {
    TempDir dir;
    J2kParams layout;
    layout.sample = [](int, int, int) { return 200; };
    const auto bytes = EncodeJ2k(layout);
    WriteFileBytes(dir / "a.jp2", bytes);

    // Cancelled at the first 90: result 0, the bitmap has its size but nothing yet.
    TJPEG2000_IO io;
    io.OnProgress = [&](TObject*, int p) {
        // Cancels at the first report of 90.
        if (p == 90) io.CancelOperation();
    };
    TBitmap bitmap;
    TMemoryStream stream(bytes);
    EXPECT_EQ(io.LoadFromStreamInTo(&bitmap, &stream), 0);
    EXPECT_EQ(bitmap.Width(), 64);
    // The bitmap is already 64 wide, but its pixels are still black when the cancel lands.
    ExpectPixel(bitmap, 1, 1, 0, 0, 0);
    // The file operation returns 0 as well: a cancel is never a success.
    EXPECT_EQ(io.LoadFromFileInTo(&bitmap, dir / "a.jp2"), 0);

    // A cancel from another thread while the driver decodes reaches it: the
    // decode ends before the bitmap is even shaped.
    J2kParams tiled;
    // 64 tiles, so progress 15 is reported many times.
    tiled.width = 256, tiled.height = 256, tiled.tileWidth = 32, tiled.tileHeight = 32;
    const auto many = EncodeJ2k(tiled);
    TJPEG2000_IO io3;
    int reports = 0;
    io3.OnProgress = [&](TObject*, int p) {
        // On the 20th report of 15 the cancel comes from a new thread, joined at once, so it is in
        // place before decoding resumes.
        if (p == 15 && ++reports == 20) std::thread([&] { io3.CancelOperation(); }).join();
    };
    TBitmap untouched;
    TMemoryStream tiles(many);
    EXPECT_EQ(io3.LoadFromStreamInTo(&untouched, &tiles), 0);
    EXPECT_EQ(untouched.Width(), 0);
    // Decoding stops before the whole stream is read.
    EXPECT_LT(tiles.Position(), int64_t(many.size()));

    // A cancel requested between operations is forgotten.
    TJPEG2000_IO io2;
    io2.CancelOperation();
    // The earlier cancel has no effect, and the whole file is read.
    EXPECT_EQ(io2.LoadFromFile(dir / "a.jp2"), int(bytes.size()));
    ExpectPixel(*io2.GetAttachedBitmap(), 1, 1, 200, 200, 200);

    // A missing file, the directory itself (empty name), and a name that differs from a.jp2 only
    // in case each throw the same message naming the full path.
    for (const std::string name : {"missing.jp2", "", "A.JP2"}) {
        try {
            io2.LoadFromFileInTo(&bitmap, dir / name);
            FAIL() << name;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, "File Dos not exist : " + (dir / name));
        }
    }
}

} // namespace
