// Third-party Windows bitmaps of many layouts read into 24 bits.
#include "platform/Bitmap.h"
#include "platform/Exception.h"
#include "tests/support/J2kFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace pelmora;

namespace {

// Mean channel difference between two pictures of the same size. The files
// differ in a few pixels by themselves; a misread layout differs everywhere.
double MeanDifference(const TBitmap& a, const TBitmap& b) {
    double sum = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width() * 3; ++x)
            sum += std::abs(a.ScanLine(y)[x] - b.ScanLine(y)[x]);
    return sum / (a.Width() * 3.0 * a.Height());
}

TEST(BitmapCorpus, LayoutsOfTheSamePictureAgree) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "test corpus not found";
    // Each pair: a reference and another layout of the same picture, with the
    // difference its colour depth allows.
    const struct {
        const char *reference, *other;
        double tolerance;
    } pairs[] = {
        {"issue203-32x32-bgr.bmp", "issue203-32x32-bgrx.bmp", 2},
        {"issue203-32x32-bgr.bmp", "issue203-32x32-bgr16.bmp", 4},
        {"issue203-32x32-bgr.bmp", "issue203-32x32-bgrx16.bmp", 4},
        {"issue203-32x32-bgr.bmp", "issue203-32x32-bgra16.bmp", 8},
        {"issue203-32x32-y8.bmp", "issue203-32x32-y-rle8.bmp", 2},
        {"issue203-33x33-bgr.bmp", "issue203-33x33-bgrx16.bmp", 4},
        {"issue203-127x64-bgrx.bmp", "issue203-127x64-bgr16.bmp", 4},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.other);
        TBitmap a, b;
        a.LoadFromFile(root + "/bmp/" + p.reference);
        b.LoadFromFile(root + "/bmp/" + p.other);
        ASSERT_EQ(a.Width(), b.Width());
        ASSERT_EQ(a.Height(), b.Height());
        EXPECT_LE(MeanDifference(a, b), p.tolerance);
    }
}

TEST(BitmapCorpus, EveryFileLoadsOrFailsCleanly) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "test corpus not found";
    for (const char* name :
         {"Rome.bmp", "issue203-32x32-bgr-rle8.bmp", "issue203-rle8.bmp", "issue203-34x34-y8.bmp",
          "issue203-35x35-bgr.bmp", "issue203-35x35-y8.bmp", "issue982.bmp"}) {
        SCOPED_TRACE(name);
        TBitmap b;
        try {
            b.LoadFromFile(root + "/bmp/" + name);
            EXPECT_GT(b.Width(), 0);
        } catch (const Exception& e) {
            EXPECT_FALSE(e.Message.empty());
        }
    }
}

} // namespace
