// The program's pictures, icon and the About window.
#include "app/Artwork.h"
#include "Components/ImgPanel/ImgPanel.h"
#include "app/AboutFrm.h"
#include "app/Splash.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>

using namespace pelmora;

namespace {

// True when every pixel of columns [from, to) in each row has the colour of
// that row's first pixel there: nothing but the vertical background is drawn.
bool ColumnsArePlain(const QImage& img, int from, int to) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = from + 1; x < to; ++x)
            if (img.pixel(x, y) != img.pixel(from, y)) return false;
    return true;
}

} // namespace

// The panel as the main window first lays it out shows the logo unscaled.
TEST(PlaceholderLogo, ShowsUnscaledInThePanel) {
    const QImage logo = PlaceholderLogo();
    TFrameGeometry panel;
    panel.Width = 180;
    panel.Height = 209;
    const TFrameRect shown = CalcFrameRect(panel, logo.width(), logo.height());
    EXPECT_EQ(double(shown.Coeff), 1.0);
    EXPECT_EQ(shown.ImageRect.size(), logo.size());
}

// Text that does not fit would run into the right margin (it is drawn
// unclipped), so the margin staying plain means nothing is cut off.
TEST(PlaceholderLogo, TextFitsAtEveryWidthAndScale) {
    const struct {
        int width;
        qreal scale;
    } cases[] = {{176, 1}, {176, 1.5}, {176, 2}, {240, 1}, {600, 2}, {120, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " at " << c.scale);
        const QImage logo = PlaceholderLogo(c.width, c.scale);
        const int margin = int(4 * c.scale);
        ASSERT_EQ(logo.size(), QSize(qRound(c.width * c.scale), qRound(64 * c.scale)));
        EXPECT_TRUE(ColumnsArePlain(logo, logo.width() - margin, logo.width()));
        EXPECT_TRUE(ColumnsArePlain(logo, 0, margin));
        // The texts are there: the middle is not plain.
        EXPECT_FALSE(ColumnsArePlain(logo, logo.width() / 2, logo.width() / 2 + 8));
    }
}

TEST(ProgramIcon, HasEveryInstalledSize) {
    const QIcon icon = ProgramIcon();
    ASSERT_FALSE(icon.isNull());
    for (int size : kProgramIconSizes) {
        const QImage img = icon.pixmap(QSize(size, size)).toImage();
        EXPECT_EQ(img.size(), QSize(size, size));
        // The corners are transparent, the middle is the picture.
        EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << size;
        EXPECT_EQ(qAlpha(img.pixel(size / 2, size / 2)), 255) << size;
    }
}

// Each button's drawn glyph is its own 16 x 16 picture: something drawn on a
// transparent ground, and no two alike.
TEST(ButtonGlyph, EachDrawnGlyphIsDistinctOnATransparentGround) {
    const TGlyph kinds[] = {TGlyph::About,     TGlyph::Add,     TGlyph::AddAll,
                            TGlyph::Up,        TGlyph::Down,    TGlyph::Remove,
                            TGlyph::RemoveAll, TGlyph::Preview, TGlyph::Convert};
    std::vector<QImage> drawn;
    for (TGlyph kind : kinds) {
        const QImage img = DrawnGlyph(kind).toImage().convertToFormat(QImage::Format_ARGB32);
        SCOPED_TRACE(int(kind));
        ASSERT_EQ(img.size(), QSize(16, 16));
        EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
        int opaque = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                opaque += qAlpha(img.pixel(x, y)) == 255;
        EXPECT_GT(opaque, 10);
        for (const QImage& other : drawn)
            EXPECT_NE(img, other);
        drawn.push_back(img);
        EXPECT_FALSE(ButtonGlyph(kind).isNull());
    }
}

TEST(Splash, IsTitledWithTheProgramName) {
    ShowSplash();
    ASSERT_NE(FRMSplash, nullptr);
    EXPECT_EQ(FRMSplash->windowTitle(), QStringLiteral("Pelmora"));
    CloseSplash(0);
}

TEST(About, NamesVersionLicenceAndEveryLibrary) {
    TAboutForm about(nullptr);
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About Pelmora"));
    const QString text = about.Credits->text();
    EXPECT_TRUE(text.contains(QStringLiteral(PELMORA_VERSION)));
    EXPECT_TRUE(text.contains(QStringLiteral("MIT License")));
    // THIRD-PARTY.md gives the same list.
    QFile notes(QStringLiteral(PELMORA_SOURCE_DIR "/THIRD-PARTY.md"));
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    const QString listed = QString::fromUtf8(notes.readAll());
    for (const TLibraryCredit& library : kLibraryCredits) {
        const QString row = QStringLiteral("| %1 |").arg(QString::fromLatin1(library.Name));
        EXPECT_TRUE(text.contains(QString::fromLatin1(library.Name))) << library.Name;
        EXPECT_TRUE(text.contains(QString::fromLatin1(library.Licence))) << library.Name;
        EXPECT_TRUE(listed.contains(row)) << library.Name;
        EXPECT_TRUE(listed.contains(QString::fromLatin1(library.Licence))) << library.Name;
    }
}

TEST(About, CloseButtonIsVisibleAndCloses) {
    TAboutForm about(nullptr);
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    ASSERT_TRUE(about.CloseBtn->isVisible());
    // The texts get the height they need, and the button lies wholly inside
    // the window, clear of the picture and the texts.
    EXPECT_GE(about.Credits->height(), about.Credits->sizeHint().height());
    EXPECT_TRUE(about.rect().contains(about.Credits->geometry()));
    EXPECT_TRUE(about.rect().contains(about.CloseBtn->geometry()));
    EXPECT_FALSE(about.CloseBtn->geometry().intersects(about.Image1->geometry()));
    EXPECT_FALSE(about.CloseBtn->geometry().intersects(about.Credits->geometry()));
    // Keys other than Esc still do nothing, Return included.
    QTest::keyClick(&about, Qt::Key_Return);
    QTest::keyClick(&about, Qt::Key_Space);
    EXPECT_TRUE(about.isVisible());
    QTest::mouseClick(about.CloseBtn, Qt::LeftButton);
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

TEST(About, EscAndAClickOnTheTextsClose) {
    {
        TAboutForm about(nullptr);
        about.show();
        QTest::keyClick(&about, Qt::Key_Escape);
        EXPECT_FALSE(about.isVisible());
        EXPECT_EQ(about.result(), QDialog::Rejected);
    }
    {
        TAboutForm about(nullptr);
        about.show();
        QTest::mouseClick(about.Credits, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        EXPECT_FALSE(about.isVisible());
    }
}

// The credits are light text on the form's dark background: the commonest
// colour under the texts is dark, and the lightest text pixels stand out from
// it by a readable contrast ratio.
TEST(About, TextsStandOnTheDarkBackground) {
    TAboutForm about(nullptr);
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    const QImage shot = about.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto luminance = [](QRgb c) {
        const auto lin = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
    };
    const qreal dpr = about.devicePixelRatioF();
    const QRect texts(about.Credits->geometry().topLeft() * dpr,
                      about.Credits->geometry().size() * dpr);
    std::map<QRgb, int> counts;
    double lightest = 0;
    for (int y = texts.top(); y <= texts.bottom(); ++y)
        for (int x = texts.left(); x <= texts.right(); ++x) {
            const QRgb c = shot.pixel(x, y);
            ++counts[c];
            lightest = std::max(lightest, luminance(c));
        }
    ASSERT_FALSE(counts.empty());
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    EXPECT_LT(luminance(background), 0.05) << std::hex << background;
    EXPECT_GT((lightest + 0.05) / (luminance(background) + 0.05), 7.0);
    // The strip between the picture and the texts is the same dark colour.
    EXPECT_EQ(shot.pixel(2, int((about.Image1->geometry().bottom() + 3) * dpr)), background);
}
