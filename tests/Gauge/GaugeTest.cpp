#include "Components/Gauge/xGauge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPalette>
#include <QWindow>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

using namespace pelmora;

namespace {

const QColor kBarFore(0, 0, 200);
const QColor kBarBack(240, 240, 240);
const QColor kTextFore(220, 0, 0);
const QColor kTextBack(255, 255, 0);

// A gauge with colours that tell every part apart.
struct Gauge : TxGauge {
    explicit Gauge(int width, int height = 20) {
        resize(width, height);
        QPalette pal = palette();
        pal.setColor(QPalette::Light, QColor(250, 250, 250));
        pal.setColor(QPalette::Dark, QColor(100, 100, 100));
        pal.setColor(QPalette::Shadow, QColor(10, 10, 10));
        pal.setColor(QPalette::Button, QColor(180, 180, 180));
        pal.setColor(QPalette::WindowText, QColor(0, 60, 0));
        setPalette(pal);
        SetBarForeColor(kBarFore);
        SetBarBackColor(kBarBack);
        SetTextForeColor(kTextFore);
        SetTextBackColor(kTextBack);
    }
    QImage Shot() { return grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

// Counts paint events delivered to a widget.
struct PaintCounter : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

} // namespace

// A gauge as made, painted: 150 x 20 with a sunken border, from 0 to 100, the
// bar in the palette's highlight over its button colour, the percentage shown
// in the colour the bar does not have under it.
TEST(Gauge, AsMadeShowsAPercentageInThePalettesColours) {
    TxGauge gauge;
    ASSERT_EQ(gauge.size(), QSize(150, 20));
    const QPalette pal = gauge.palette();
    const QColor highlight = pal.color(QPalette::Highlight), button = pal.color(QPalette::Button);
    ASSERT_NE(highlight, button);
    const auto shot = [&] { return gauge.grab().toImage().convertToFormat(QImage::Format_RGB32); };
    // Whether every pixel of the column (inside the border) has the colour.
    const auto plainColumn = [](const QImage& img, int x, const QColor& color) {
        for (int y = 3; y < img.height() - 3; ++y)
            if (img.pixel(x, y) != color.rgb()) return false;
        return true;
    };
    // Whether the middle, where the text is, holds a pixel of another colour.
    const auto textIn = [](const QImage& img, const QColor& ground) {
        for (int y = 3; y < img.height() - 3; ++y)
            for (int x = 60; x < 90; ++x)
                if (img.pixel(x, y) != ground.rgb()) return true;
        return false;
    };

    const QImage empty = shot();
    EXPECT_EQ(gauge.PixelWidth(), 0);
    EXPECT_EQ(gauge.PercentDone(), 0.0f);
    EXPECT_EQ(empty.pixel(0, 0), pal.color(QPalette::Dark).rgb());
    EXPECT_EQ(empty.pixel(149, 19), pal.color(QPalette::Light).rgb());
    EXPECT_TRUE(plainColumn(empty, 3, button));
    EXPECT_TRUE(plainColumn(empty, 146, button));
    EXPECT_TRUE(textIn(empty, button));

    gauge.SetProgress(50);
    const QImage half = shot();
    EXPECT_EQ(gauge.PercentDone(), 50.0f);
    EXPECT_TRUE(plainColumn(half, 3, highlight));
    EXPECT_TRUE(plainColumn(half, 146, button));

    gauge.SetProgress(100);
    const QImage full = shot();
    EXPECT_EQ(gauge.PercentDone(), 100.0f);
    EXPECT_NEAR(gauge.PixelWidth(), 2 * 74, 4); // the inside less the border
    EXPECT_TRUE(plainColumn(full, 3, highlight));
    EXPECT_TRUE(plainColumn(full, 146, highlight));
    EXPECT_TRUE(textIn(full, highlight));
}

TEST(Gauge, SettersKeepTheRangeInvariant) {
    struct Case {
        const char* name;
        std::function<void(TxGauge&)> steps;
        int min, max, progress;
    };
    const std::vector<Case> cases = {
        {"progress above max", [](TxGauge& g) { g.SetProgress(150); }, 0, 100, 100},
        {"progress below min", [](TxGauge& g) { g.SetProgress(-5); }, 0, 100, 0},
        {"progress inside", [](TxGauge& g) { g.SetProgress(42); }, 0, 100, 42},
        {"max below min",
         [](TxGauge& g) {
             g.SetMinValue(10);
             g.SetProgress(50);
             g.SetMaxValue(5);
         },
         10, 10, 10},
        {"max lowered under progress",
         [](TxGauge& g) {
             g.SetProgress(80);
             g.SetMaxValue(60);
         },
         0, 60, 60},
        {"min above max",
         [](TxGauge& g) {
             g.SetProgress(50);
             g.SetMinValue(200);
         },
         100, 100, 100},
        {"min raised over progress",
         [](TxGauge& g) {
             g.SetProgress(20);
             g.SetMinValue(30);
         },
         30, 100, 30},
        {"full int range",
         [](TxGauge& g) {
             g.SetMinValue(INT_MIN);
             g.SetMaxValue(INT_MAX);
             g.SetProgress(INT_MIN);
         },
         INT_MIN, INT_MAX, INT_MIN},
    };
    for (const Case& c : cases) {
        TxGauge gauge;
        c.steps(gauge);
        EXPECT_EQ(gauge.MinValue(), c.min) << c.name;
        EXPECT_EQ(gauge.MaxValue(), c.max) << c.name;
        EXPECT_EQ(gauge.Progress(), c.progress) << c.name;
    }
}

// The filled width and the percentage, read from the pixels of a gauge without
// text and border.
TEST(Gauge, FilledWidthAndPercentage) {
    struct Case {
        int min, max, progress, width;
        int percent, pixels;
    };
    const Case cases[] = {
        {0, 3, 1, 517, 33, 172},
        {0, 3, 2, 517, 66, 344},
        {0, 3, 3, 517, 100, 517},
        {0, 100, 0, 150, 0, 0},
        {7, 7, 7, 200, 100, 200},            // empty range reads full
        {INT_MIN, INT_MAX, 0, 200, 50, 100}, // no 32-bit overflow
        {-50, 50, -25, 100, 25, 25},
    };
    for (const Case& c : cases) {
        Gauge gauge(c.width);
        gauge.SetShowText(false);
        gauge.SetBorderStyle(gbNone);
        gauge.SetMinValue(c.min);
        gauge.SetMaxValue(c.max);
        gauge.SetProgress(c.progress);
        const QImage shot = gauge.Shot();
        EXPECT_EQ(int(gauge.PercentDone()), c.percent) << c.progress << "/" << c.max;
        EXPECT_EQ(gauge.PixelWidth(), c.pixels) << c.progress << "/" << c.max;
        int filled = 0;
        for (int x = 0; x < c.width; ++x) {
            const QColor px = shot.pixelColor(x, 10);
            ASSERT_TRUE(px == kBarFore || px == kBarBack) << "x " << x;
            if (px == kBarFore) {
                ASSERT_EQ(filled, x) << "the bar is not one piece from the left";
                ++filled;
            }
        }
        EXPECT_EQ(filled, c.pixels) << c.progress << "/" << c.max;
    }
}

// The text over the bar is in TextBackColor, over the rest in TextForeColor, and a
// digit cut by the bar's edge shows both.
TEST(Gauge, TextTakesTwoColoursSplitAtTheBarEdge) {
    Gauge gauge(200, 40);
    gauge.SetBorderStyle(gbNone);
    QFont font = gauge.font();
    font.setPixelSize(30);
    font.setStyleStrategy(QFont::NoAntialias);
    gauge.setFont(font);
    gauge.SetProgress(50); // "50%" centred; the edge at x = 100 cuts it
    const QImage shot = gauge.Shot();

    int backLeft = 0, foreLeft = 0, backRight = 0, foreRight = 0;
    int minX = 200, maxX = -1;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 200; ++x) {
            const QColor px = shot.pixelColor(x, y);
            const bool left = x < 100;
            if (px == kTextBack)
                (left ? backLeft : backRight)++;
            else if (px == kTextFore)
                (left ? foreLeft : foreRight)++;
            else
                ASSERT_EQ(px, left ? kBarFore : kBarBack) << x << "," << y;
            if (px == kTextBack || px == kTextFore) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
        }
    EXPECT_GT(backLeft, 20);
    EXPECT_GT(foreRight, 20);
    EXPECT_EQ(foreLeft, 0);
    EXPECT_EQ(backRight, 0);
    // Centred: the ink is about as far from either side.
    EXPECT_NEAR(minX, 199 - maxX, 6);

    // The same gauge without text shows only the bar.
    gauge.SetShowText(false);
    const QImage plain = gauge.Shot();
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 200; ++x)
            ASSERT_EQ(plain.pixelColor(x, y), x < 100 ? kBarFore : kBarBack) << x << "," << y;
}

TEST(Gauge, Borders) {
    struct Pixel {
        int x, y; // negative counts from the right or bottom edge
        QColor color;
    };
    const QColor light(250, 250, 250), dark(100, 100, 100), shadow(10, 10, 10), face(180, 180, 180),
        frame(0, 60, 0);
    struct Case {
        TGaugeBorders border;
        std::vector<Pixel> pixels;
    };
    // A gauge at 0%: the inside is BarBackColor.
    const std::vector<Case> cases = {
        {gbNone, {{0, 0, kBarBack}, {-1, -1, kBarBack}}},
        {gbSingle,
         {{0, 0, frame}, {-1, 0, frame}, {0, -1, frame}, {-1, -1, frame}, {1, 1, kBarBack}}},
        {gbSunken,
         {{0, 0, dark},
          {-1, 0, dark},
          {0, -1, dark},
          {-1, 1, light},
          {1, -1, light},
          {-1, -1, light},
          {1, 1, kBarBack}}},
        {gbRaised,
         {{0, 0, light},
          {-1, 0, light},
          {0, -1, light},
          {-1, 1, dark},
          {1, -1, dark},
          {-1, -1, dark},
          {1, 1, kBarBack}}},
        {gbDeepSunken,
         {{0, 0, dark},
          {-1, 0, dark},
          {0, -1, dark},
          {-1, -1, light},
          {1, 1, shadow},
          {-2, 1, shadow},
          {1, -2, shadow},
          {-2, 2, face},
          {2, -2, face},
          {-2, -2, face},
          {2, 2, kBarBack}}},
    };
    for (const Case& c : cases) {
        Gauge gauge(60, 12);
        gauge.SetShowText(false);
        gauge.SetBorderStyle(c.border);
        const QImage shot = gauge.Shot();
        for (const Pixel& p : c.pixels) {
            const int x = p.x < 0 ? 60 + p.x : p.x;
            const int y = p.y < 0 ? 12 + p.y : p.y;
            EXPECT_EQ(shot.pixelColor(x, y), p.color)
                << "border " << int(c.border) << " at " << x << "," << y;
        }
    }
}

// A caller that never returns to the event loop still sees every change.
TEST(Gauge, RepaintsBeforeTheSetterReturns) {
    Gauge gauge(100);
    gauge.show();
    // Painting starts once the window system has exposed the window.
    for (int i = 0; i < 200 && !gauge.windowHandle()->isExposed(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
    PaintCounter counter;
    gauge.installEventFilter(&counter);

    gauge.SetProgress(10);
    EXPECT_EQ(counter.count, 1);
    gauge.SetProgress(10); // same value: painted again
    EXPECT_EQ(counter.count, 2);
    gauge.SetMaxValue(100); // unchanged: nothing to do
    gauge.SetMinValue(0);
    gauge.SetShowText(true);
    EXPECT_EQ(counter.count, 2);
    gauge.SetMaxValue(50);
    gauge.SetMinValue(5);
    gauge.SetBorderStyle(gbRaised);
    gauge.SetTextForeColor(Qt::green);
    EXPECT_EQ(counter.count, 6);
}
