// The BMP file of a band decode: rows where they belong, the size judged
// before anything is made, and its own faults told apart from the file's.
#include "Components/JPEG2000/BmpBandWriter.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace pelmora;

namespace {

// A grey picture of width x height (8 bits), without samples.
hb_image GreyShape(uint32_t width, uint32_t height) {
    hb_image shape;
    shape.x1 = width, shape.y1 = height;
    hb_component c;
    c.width = width, c.height = height;
    shape.comps.push_back(c);
    return shape;
}

// Rows first .. last - 1 of it, sample (x, y) = x + 3 y (mod 256).
std::unique_ptr<hb_image> GreyBand(uint32_t width, uint32_t first, uint32_t last) {
    auto band = std::make_unique<hb_image>(GreyShape(width, last - first));
    band->y0 = first, band->y1 = last;
    band->comps[0].y0 = first;
    if (!band->Allocate()) return nullptr;
    for (uint32_t y = 0; y < last - first; ++y)
        for (uint32_t x = 0; x < width; ++x)
            band->comps[0].SetSample(x, y, int32_t((x + 3 * (first + y)) & 255));
    return band;
}

std::string Failure(const TBmpBandWriter& writer) {
    try {
        writer.Rethrow();
    } catch (const Exception& e) {
        return e.Message;
    }
    return "no failure";
}

// Bands of many 8 MB blocks each: every row lands in its place, bottom-up.
TEST(BmpBandWriter, RowsOfManyBlocksLandInTheirPlaces) {
    const uint32_t width = 60000, height = 150; // 180000-byte rows: 46 to a block
    TempDir dir;
    const std::string path = dir / "out.bmp";
    {
        TAtomicOutput out(path);
        TBmpBandWriter writer(out, nullptr, 2);
        ASSERT_TRUE(writer.Begin(GreyShape(width, height))) << Failure(writer);
        for (uint32_t first = 0; first < height; first += 100) {
            const auto band = GreyBand(width, first, std::min(height, first + 100));
            ASSERT_TRUE(band);
            ASSERT_TRUE(writer.Band(*band)) << Failure(writer);
        }
        ASSERT_TRUE(writer.Full());
        out.Commit();
    }
    const std::vector<uint8_t> bmp = ReadFileBytes(path);
    const size_t rowBytes = size_t(width) * 3;
    ASSERT_EQ(bmp.size(), 54 + rowBytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = bmp.data() + 54 + (height - 1 - y) * rowBytes;
        for (uint32_t x : {0u, 1u, width / 2, width - 1}) {
            const uint8_t v = uint8_t(x + 3 * y);
            ASSERT_EQ(row[3 * x], v) << x << ", " << y;
            ASSERT_EQ(row[3 * x + 2], v) << x << ", " << y;
        }
    }
}

// A picture whose BMP file would pass 4 GiB is refused from its header, with
// the true size however large the claim; nothing is written.
TEST(BmpBandWriter, SizesPastWhatABmpHoldsAreRefusedFirst) {
    const struct {
        uint32_t width, height;
        const char* bytes;
    } cases[] = {
        {37838, 37838, "4.3 GB"},
        {200000, 200000, "120.0 GB"},
        {4294967295u, 4294967295u, "55340232208.2 GB"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        TAtomicOutput out(dir / "out.bmp");
        TBmpBandWriter writer(out, nullptr, 1);
        const hb_image shape = GreyShape(c.width, c.height);
        EXPECT_FALSE(writer.Admits(shape));
        EXPECT_FALSE(writer.Begin(shape));
        EXPECT_EQ(Failure(writer), BmpTooLargeMessage(c.width, c.height));
        EXPECT_NE(Failure(writer).find(std::string(" would be ") + c.bytes + " as a BMP"),
                  std::string::npos)
            << Failure(writer);
    }
    // The largest square that fits is taken.
    TempDir dir;
    TAtomicOutput out(dir / "out.bmp");
    TBmpBandWriter writer(out, nullptr, 1);
    EXPECT_TRUE(writer.Admits(GreyShape(37837, 37837)));
}

// Components that make no picture are refused from the header too, with the
// conversion's own reason, before any sample is decoded.
TEST(BmpBandWriter, ComponentsThatMakeNoPictureAreRefusedFirst) {
    TempDir dir;
    TAtomicOutput out(dir / "out.bmp");
    TBmpBandWriter writer(out, nullptr, 1);
    hb_image shape = GreyShape(64, 64);
    shape.comps.resize(5, shape.comps[0]);
    EXPECT_FALSE(writer.Admits(shape));
    EXPECT_EQ(Failure(writer), "Color Model is not supporting ");
    shape.comps.resize(3);
    TBmpBandWriter three(out, nullptr, 1);
    EXPECT_TRUE(three.Admits(shape));
}

// A band that does not fit the picture is the decoder's fault, not the file's.
TEST(BmpBandWriter, ABandThatDoesNotFitIsAnInternalError) {
    TempDir dir;
    TAtomicOutput out(dir / "out.bmp");
    TBmpBandWriter writer(out, nullptr, 1);
    ASSERT_TRUE(writer.Begin(GreyShape(8, 4)));
    const auto band = GreyBand(8, 0, 5); // one row more than the picture has
    ASSERT_TRUE(band);
    EXPECT_FALSE(writer.Band(*band));
    EXPECT_EQ(Failure(writer), "internal error: a band that does not fit the picture");
}

} // namespace
