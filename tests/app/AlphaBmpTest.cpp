// A picture with alpha converted with alpha kept reads back through Qt's own
// BMP reader with the source's alpha and colours.
#include "app/Conversion.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace pelmora;

namespace {

TEST(AlphaBmp, QtReadsTheAlphaOfTheSource) {
    TempDir dir;
    J2kParams grey, rgba;
    grey.comps = {{}, {}};
    rgba.comps = {{}, {}, {}, {}};
    for (J2kParams* l : {&grey, &rgba})
        l->width = 37, l->height = 23; // rows of an odd width: no padding in 32 bits
    grey.sample = [](int c, int x, int y) { return c == 1 ? (x * 7 + y * 11) & 255 : x * 6; };
    rgba.sample = [](int c, int x, int y) {
        return c == 3 ? (x * 7 + y * 11) & 255 : (x * 6 + c * 9 + y) & 255;
    };
    for (const J2kParams* l : {&grey, &rgba}) {
        const bool colour = l->comps.size() == 4;
        SCOPED_TRACE(colour ? "colour and alpha" : "grey and alpha");
        const std::string source = dir.Write("in.j2k", EncodeJ2k(*l));
        const std::string output = dir / "in.bmp";
        TPictureOptions alpha;
        alpha.Alpha = true;
        TConvertedFile file = ConvertJ2kFile(source, output, {}, 0, 0, {}, alpha);
        ASSERT_TRUE(file.Ok()) << file.Error;
        TConversionRun run;
        run.Commit(run.Plan(source, dir.path), file);

        const QImage image(QString::fromStdString(output));
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.hasAlphaChannel());
        ASSERT_EQ(image.width(), l->width);
        ASSERT_EQ(image.height(), l->height);
        const QImage straight = image.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < l->height; ++y)
            for (int x = 0; x < l->width; ++x) {
                const QRgb px = straight.pixel(x, y);
                const int a = l->sample(colour ? 3 : 1, x, y);
                ASSERT_EQ(qAlpha(px), a) << x << "," << y;
                // Qt keeps the colour of a transparent pixel only as far as
                // premultiplying leaves it.
                if (a < 255) continue;
                EXPECT_EQ(qRed(px), l->sample(0, x, y));
                EXPECT_EQ(qGreen(px), l->sample(colour ? 1 : 0, x, y));
                EXPECT_EQ(qBlue(px), l->sample(colour ? 2 : 0, x, y));
            }
    }
}

} // namespace
