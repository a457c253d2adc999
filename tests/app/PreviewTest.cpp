#include "app/Preview.h"
#include "Components/Decode/RegionChild.h"

#include "platform/Exception.h"
#include "tests/app/PictureFiles.h"
#include "tests/support/DecoderTestMode.h"
#include "tests/support/HtFixture.h"
#include "tests/support/J2kCanvas.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QStatusBar>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

using namespace pelmora;

namespace {

QRect WorkArea() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

QColor ToColor(Rgb c) {
    return QColor(c.r, c.g, c.b);
}

QImage ShotOfView(TPaintScroll* scroll) {
    return scroll->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

void SendMouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(p), w->mapToGlobal(QPointF(p)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void WriteText(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Lets queued layout work (scroll bars showing or hiding) run.
void Settle() {
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Lets the worker's result arrive.
void WaitLoaded(TfrmPreview& form) {
    for (int i = 0; i < 2000 && form.State() == TfrmPreview::TState::Loading; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (form.State() == TfrmPreview::TState::Loading) QThread::msleep(5);
    }
    ASSERT_NE(form.State(), TfrmPreview::TState::Loading) << form.ImagePath();
    Settle();
}

// Collects what a preview tells the user.
struct Told {
    std::vector<std::string> Texts;
    TPreviewMessage Message() {
        return [this](QWidget*, const std::string& text) { Texts.push_back(text); };
    }
};

bool AnyPreviewWindowLeft() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<TfrmPreview*>(w)) return true;
    return false;
}

class Preview : public ::testing::Test {
protected:
    TempDir dir;
};

// Pattern's picture as a code-stream in tiles.
void WriteTiledJ2k(const std::string& path, int width, int height, int tile) {
    J2kParams layout;
    layout.width = width, layout.height = height;
    layout.tileWidth = layout.tileHeight = tile;
    layout.sample = [](int c, int x, int y) {
        const Rgb p = Pattern(x, y);
        return int32_t(c == 0 ? p.r : c == 1 ? p.g : p.b);
    };
    WriteFileBytes(path, EncodeJ2k(layout));
}

// Pictures above Pixels are shown by regions while it lives.
struct RegionLimit {
    TPreviewLimits saved = PreviewLimits();
    explicit RegionLimit(uint64_t Pixels, uint64_t CacheBytes = uint64_t(64) << 20) {
        PreviewLimits().RegionPixels = Pixels;
        PreviewLimits().CacheBytes = CacheBytes;
    }
    ~RegionLimit() { PreviewLimits() = saved; }
};

// Lets the worker fill the view's blocks.
void WaitRegionsShown(TfrmPreview& form) {
    TPaintScroll* scroll = form.PaintScroll();
    ASSERT_TRUE(scroll->Regions());
    for (int i = 0; i < 3000; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (scroll->Regions()->Missing(scroll->VisibleRegion()).Empty()) break;
        QThread::msleep(5);
    }
    Settle();
    ASSERT_TRUE(scroll->Regions()->Missing(scroll->VisibleRegion()).Empty());
}

// Every pixel of the view that shows the picture holds Pattern's colour.
std::string ViewShowsPattern(TPaintScroll* scroll) {
    const QImage shot = ShotOfView(scroll);
    const TRegionRect v = scroll->VisiblePicture();
    const int dx = scroll->OffsetX() - scroll->horizontalScrollBar()->value();
    const int dy = scroll->OffsetY() - scroll->verticalScrollBar()->value();
    for (int y = v.Y; y < v.Bottom(); ++y)
        for (int x = v.X; x < v.Right(); ++x)
            if (shot.pixelColor(x + dx, y + dy) != ToColor(Pattern(x, y)))
                return "picture pixel " + std::to_string(x) + "," + std::to_string(y);
    return "";
}

} // namespace

// A small picture: a window of the minimum client size centred on the work area,
// the picture centred in black, its size in the status bar.
TEST_F(Preview, SmallPictureIsCentred) {
    const std::string path = dir / "small.bmp";
    WriteBmp(path, 50, 40, Pattern);
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    const int statusHeight = form.StatusBar()->height();
    EXPECT_EQ(statusHeight, form.style()->pixelMetric(QStyle::PM_SmallIconSize) + 6);
    const QSize client(104, 100 + statusHeight + 4);
    EXPECT_EQ(form.size(), client);
    const QRect area = WorkArea();
    EXPECT_EQ(form.pos(), QPoint(area.left() + (area.width() - client.width()) / 2,
                                 area.top() + (area.height() - client.height()) / 2));
    EXPECT_EQ(form.windowTitle(), QStringLiteral("small.bmp — Image preview"));
    EXPECT_EQ(form.SizePanel()->text(), "50 x 40");
    EXPECT_EQ(form.PathPanel()->Path().toStdString(), path);
    EXPECT_TRUE(form.PathPanel()->HasIcon());

    form.show();
    Settle();
    TPaintScroll* scroll = form.PaintScroll();
    ASSERT_EQ(scroll->viewport()->size(), QSize(100, 100));
    EXPECT_EQ(scroll->OffsetX(), 25);
    EXPECT_EQ(scroll->OffsetY(), 30);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    const QImage shot = ShotOfView(scroll);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            const bool inside = x >= 25 && x < 75 && y >= 30 && y < 70;
            const QColor want = inside ? ToColor(Pattern(x - 25, y - 30)) : QColor(Qt::black);
            ASSERT_EQ(shot.pixelColor(x, y), want) << x << "," << y;
        }

    // The icon is drawn where it belongs, and the path beside it.
    form.resize(400, form.height());
    Settle();
    const QImage status = form.PathPanel()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int h = status.height();
    const auto colours = [&](int x0, int x1) {
        QSet<QRgb> seen;
        for (int y = 0; y < h; ++y)
            for (int x = x0; x < x1; ++x)
                seen.insert(status.pixel(x, y));
        return seen.size();
    };
    EXPECT_GT(colours(1, h - 1), 1);
    EXPECT_GT(colours(h + 2, std::min(status.width(), h + 60)), 1);
}

// JPEG 2000 files are decoded, whatever the case of their extension.
TEST_F(Preview, Jpeg2000WithUpperCaseExtension) {
    const std::string path = dir / "Odd.JP2";
    WriteJ2k(path, 37, 23, Pattern);
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    EXPECT_EQ(form.SizePanel()->text(), "37 x 23");
    form.show();
    Settle();
    TPaintScroll* scroll = form.PaintScroll();
    const QImage shot = ShotOfView(scroll);
    const int ox = scroll->OffsetX(), oy = scroll->OffsetY();
    EXPECT_EQ(ox, (100 - 37) / 2);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_EQ(shot.pixelColor(ox + x, oy + y), ToColor(Pattern(x, y))) << x << "," << y;
}

// Only .jp2 and .bmp files are previewed; any other name is refused before a
// window opens, whatever the file holds.
TEST_F(Preview, OtherExtensionIsRefused) {
    const std::string path = dir / "picture.png";
    WriteBmp(path, 20, 20, Pattern);
    std::string error;
    Told told;
    EXPECT_FALSE(PreviewFile(path, nullptr, &error, told.Message()));
    EXPECT_NE(error.find(path + ": the preview shows JPEG 2000 and BMP files only"),
              std::string::npos)
        << error;
    EXPECT_EQ(told.Texts, std::vector<std::string>{error});
    EXPECT_FALSE(AnyPreviewWindowLeft());

    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    EXPECT_EQ(form.State(), TfrmPreview::TState::Failed);
    EXPECT_EQ(form.PaintScroll()->ImageWidth(), 0);
}

// Wider or taller than the work area only: that side spans the work area with a scroll
// bar, and the other side has room for the picture and that bar, so the picture sits
// centred across it without a second bar.
TEST_F(Preview, PictureLargerThanTheWorkAreaOnOneSide) {
    const QRect area = WorkArea();
    struct Case {
        int width, height;
        bool wide;
    };
    const Case cases[] = {
        {area.width() + 40, 30, true},
        {area.width() + 40, 200, true},
        {30, area.height() + 40, false},
        {200, area.height() + 40, false},
    };
    for (const Case& c : cases) {
        const std::string path = dir / "one-side.bmp";
        WriteBmp(path, c.width, c.height, Pattern);
        TfrmPreview form(nullptr, true, path);
        WaitLoaded(form);
        if (c.wide) {
            EXPECT_EQ(form.width(), area.width());
            EXPECT_EQ(form.x(), area.left());
        } else {
            EXPECT_EQ(form.height(), area.height());
            EXPECT_EQ(form.y(), area.top());
        }
        EXPECT_FALSE(form.windowState() & Qt::WindowMaximized);
        form.show();
        Settle();
        TPaintScroll* scroll = form.PaintScroll();
        QScrollBar* along = c.wide ? scroll->horizontalScrollBar() : scroll->verticalScrollBar();
        QScrollBar* across = c.wide ? scroll->verticalScrollBar() : scroll->horizontalScrollBar();
        EXPECT_TRUE(along->hasTracking());
        EXPECT_TRUE(along->isVisible()) << c.width << "x" << c.height;
        EXPECT_FALSE(across->isVisible()) << c.width << "x" << c.height;
        const QSize view = scroll->viewport()->size();
        if (c.wide) {
            EXPECT_EQ(along->maximum(), c.width - view.width());
            EXPECT_EQ(scroll->OffsetX(), 0);
            EXPECT_EQ(view.height(), std::max(c.height, 100));
            EXPECT_EQ(scroll->OffsetY(), (view.height() - c.height) / 2);
        } else {
            EXPECT_EQ(along->maximum(), c.height - view.height());
            EXPECT_EQ(scroll->OffsetY(), 0);
            EXPECT_EQ(view.width(), std::max(c.width, 100));
            EXPECT_EQ(scroll->OffsetX(), (view.width() - c.width) / 2);
        }
    }
}

TEST_F(Preview, PictureLargerThanTheWorkAreaOpensMaximised) {
    const QRect area = WorkArea();
    const std::string path = dir / "large.bmp";
    WriteBmp(path, area.width() + 40, area.height() + 40, Pattern);
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    EXPECT_TRUE(form.windowState() & Qt::WindowMaximized);
    form.show();
    Settle();
    TPaintScroll* scroll = form.PaintScroll();
    EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    EXPECT_EQ(scroll->OffsetX(), 0);
    EXPECT_EQ(scroll->OffsetY(), 0);
}

// Shrunk below the picture's height after centring it: the picture moves to the top
// and scrolls down to its last row.
TEST_F(Preview, ShrinkingMovesThePictureToTheTop) {
    const std::string path = dir / "tall.bmp";
    WriteBmp(path, 60, 300, Pattern);
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    form.show();
    Settle();
    TPaintScroll* scroll = form.PaintScroll();
    form.resize(form.width(), 500);
    Settle();
    EXPECT_EQ(scroll->OffsetY(), (scroll->viewport()->height() - 300) / 2);
    EXPECT_GT(scroll->OffsetY(), 50);
    form.resize(form.width(), 200);
    Settle();
    const int viewHeight = scroll->viewport()->height();
    ASSERT_LT(viewHeight, 300);
    EXPECT_EQ(scroll->OffsetY(), 0);
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
    QScrollBar* v = scroll->verticalScrollBar();
    EXPECT_EQ(v->maximum(), 300 - viewHeight);
    v->setValue(v->maximum());
    const QImage shot = ShotOfView(scroll);
    const int ox = scroll->OffsetX();
    EXPECT_EQ(shot.pixelColor(ox + 10, viewHeight - 1), ToColor(Pattern(10, 299)));
    EXPECT_EQ(shot.pixelColor(ox + 10, 0), ToColor(Pattern(10, 300 - viewHeight)));
}

// The picture follows the hand: dragging right and down scrolls back towards the origin.
TEST_F(Preview, DraggingScrolls) {
    const QRect area = WorkArea();
    const std::string path = dir / "big.bmp";
    WriteBmp(path, area.width() + 300, area.height() + 300, Pattern);
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    form.show();
    Settle();
    TPaintScroll* scroll = form.PaintScroll();
    QScrollBar* h = scroll->horizontalScrollBar();
    QScrollBar* v = scroll->verticalScrollBar();
    h->setValue(100);
    v->setValue(100);
    QWidget* view = scroll->viewport();
    EXPECT_EQ(view->cursor().shape(), Qt::OpenHandCursor);

    SendMouse(view, QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, Qt::LeftButton);
    SendMouse(view, QEvent::MouseMove, {80, 60}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(h->value(), 70);
    EXPECT_EQ(v->value(), 90);
    SendMouse(view, QEvent::MouseMove, {60, 100}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(h->value(), 90);
    EXPECT_EQ(v->value(), 50);
    SendMouse(view, QEvent::MouseButtonRelease, {60, 100}, Qt::LeftButton, Qt::NoButton);
    // Moving without the button does not scroll.
    SendMouse(view, QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(h->value(), 90);
    EXPECT_EQ(v->value(), 50);

    // The view shows the scrolled part of the picture.
    const QImage shot = ShotOfView(scroll);
    EXPECT_EQ(shot.pixelColor(3, 4), ToColor(Pattern(93, 54)));
}

TEST_F(Preview, EscClosesAndTheSizeHasAMinimum) {
    const std::string path = dir / "small.bmp";
    WriteBmp(path, 50, 40, Pattern);
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    form.show();
    Settle();
    form.resize(40, 60);
    Settle();
    EXPECT_GE(form.width(), 100);
    EXPECT_GE(form.height(), 100);

    form.PaintScroll()->setFocus();
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(form.PaintScroll(), &esc);
    EXPECT_FALSE(form.isVisible());
}

TEST_F(Preview, FilesThatCannotBeShown) {
    std::filesystem::create_directory(dir / "folder.jp2");
    WriteText(dir / "damaged.bmp", "BM but nothing more");
    WriteText(dir / "damaged.jp2", std::string("\xff\x4f\xff\x51\x00\x02", 6));
    const struct {
        std::string path;
        std::string reason; // part of the message
    } cases[] = {
        {dir / "missing.jp2", "no such file"},
        {dir / "folder.jp2", "no such file"},
        {"", "no file"},
        {dir / "damaged.bmp", "damaged.bmp: "},
        {dir / "damaged.jp2", "damaged.jp2: "},
    };
    for (const auto& c : cases) {
        std::string error;
        Told told;
        EXPECT_FALSE(PreviewFile(c.path, nullptr, &error, told.Message())) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
        // Told once, with the same text.
        EXPECT_EQ(told.Texts, std::vector<std::string>{error}) << c.path;
        EXPECT_FALSE(AnyPreviewWindowLeft()) << c.path;
    }
    // The window itself shows the reason in place of the picture.
    TfrmPreview form(nullptr, true, dir / "damaged.bmp");
    WaitLoaded(form);
    EXPECT_EQ(form.State(), TfrmPreview::TState::Failed);
    EXPECT_NE(form.Failure().find("damaged.bmp: "), std::string::npos);
    EXPECT_EQ(form.PaintScroll()->Text().toStdString(), form.Failure());
    EXPECT_TRUE(form.SizePanel()->text().isEmpty());
}

// Whatever the decode process does, the preview fails with the reason and the
// window stays: the header's process and the whole decode's alike.
TEST_F(Preview, ADecoderThatMisbehavesMakesAFailedPreview) {
    TDecoderTestMode testMode({std::chrono::milliseconds(1000), 20});
    const struct {
        const char* mode;
        const char* reason;
    } cases[] = {
        {"crash", "the decoder stopped on damaged data (killed by signal 11)"},
        {"abort", "the decoder stopped on damaged data (killed by signal 6)"},
        {"hang", "the decoder stopped on damaged data (no answer within 1 s)"},
        {"run", "the decoder stopped on damaged data (killed by signal 31)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        WriteText(dir / "bad.jp2", std::string("PELMORA-DECODER-TEST ") + c.mode + "\n");
        try {
            TChildRegionSource source(dir / "bad.jp2");
            ADD_FAILURE() << "the region source opened";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, c.reason);
        }
        TfrmPreview form(nullptr, true, dir / "bad.jp2");
        WaitLoaded(form);
        EXPECT_EQ(form.State(), TfrmPreview::TState::Failed);
        EXPECT_EQ(form.Failure().substr(0, form.Failure().find('\n')),
                  std::string(dir / "bad.jp2") + ": " + c.reason);
    }
}

// A picture that is not shown by regions and is larger than the whole
// decode's limit fails with its size, before anything is decoded.
TEST_F(Preview, PictureTooLargeToShowWhole) {
    WriteJ2k(dir / "wide.jp2", 40, 30, Pattern);
    PreviewLimits().WholePixels = 40 * 30 - 1;
    TfrmPreview form(nullptr, true, dir / "wide.jp2");
    WaitLoaded(form);
    PreviewLimits().WholePixels = TPreviewLimits().WholePixels;
    EXPECT_EQ(form.State(), TfrmPreview::TState::Failed);
    EXPECT_EQ(form.Failure(),
              std::string(dir / "wide.jp2") + ": the picture is too large to show whole (40 x 30)");
}

// The window shows at once saying "Loading…", then the picture.
TEST_F(Preview, ShowsAtOnceThenThePicture) {
    const std::string path = dir / "later.jp2";
    WriteJ2k(path, 37, 23, Pattern);
    TfrmPreview form(nullptr, true, path);
    EXPECT_EQ(form.State(), TfrmPreview::TState::Loading);
    EXPECT_EQ(form.SizePanel()->text(), QStringLiteral("Loading…"));
    EXPECT_EQ(form.PaintScroll()->Text(), QStringLiteral("Loading…"));
    EXPECT_EQ(form.PaintScroll()->ImageWidth(), 0);
    int finished = 0;
    QObject::connect(&form, &TfrmPreview::LoadFinished, [&] { ++finished; });
    WaitLoaded(form);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(form.State(), TfrmPreview::TState::Shown);
    EXPECT_EQ(form.SizePanel()->text(), "37 x 23");
    EXPECT_TRUE(form.PaintScroll()->Text().isEmpty());
}

// The window is on the screen before the picture arrives; it then takes the
// picture's size without scroll bars.
TEST_F(Preview, APictureThatFitsGetsNoScrollBars) {
    const std::string path = dir / "fits.bmp";
    WriteBmp(path, 300, 200, Pattern);
    TfrmPreview form(nullptr, true, path);
    form.show();
    Settle();
    WaitLoaded(form);
    TPaintScroll* scroll = form.PaintScroll();
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    EXPECT_EQ(scroll->viewport()->size(), scroll->PictureSize());
    EXPECT_EQ(scroll->OffsetX(), 0);
    EXPECT_EQ(scroll->OffsetY(), 0);
    const QImage shot = ShotOfView(scroll);
    EXPECT_EQ(shot.pixelColor(0, 0), ToColor(Pattern(0, 0)));
}

// Windows closed while their worker decodes: the late reports are dropped.
TEST_F(Preview, ClosingWhileLoading) {
    const std::string path = dir / "busy.jp2";
    WriteJ2k(path, 300, 200, Pattern);
    for (int i = 0; i < 5; ++i) {
        auto form = std::make_unique<TfrmPreview>(nullptr, true, path);
        form->show();
        form.reset();
    }
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    EXPECT_FALSE(AnyPreviewWindowLeft());
}

// One image pixel per device pixel: at a device pixel ratio of 2 a 40 x 30
// picture covers 20 x 15 units of the view, and the grabbed view's device
// pixels are the picture's pixels.
TEST_F(Preview, OriginalSizeIsOneImagePixelPerDevicePixel) {
    const std::string path = dir / "sharp.bmp";
    WriteBmp(path, 40, 30, Pattern);
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    form.show();
    Settle();
    TPaintScroll* scroll = form.PaintScroll();
    const double ratio = scroll->viewport()->devicePixelRatioF();
    if (const char* want = std::getenv("PELMORA_EXPECT_PIXEL_RATIO")) {
        ASSERT_EQ(ratio, std::atof(want));
    }
    EXPECT_EQ(scroll->PictureSize(), QSize(int(std::ceil(40 / ratio)), int(std::ceil(30 / ratio))));
    const QImage shot = scroll->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int ox = int(scroll->OffsetX() * ratio), oy = int(scroll->OffsetY() * ratio);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(shot.pixelColor(ox + x, oy + y), ToColor(Pattern(x, y))) << x << "," << y;
    EXPECT_EQ(shot.pixelColor(ox + 40, oy + 10), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(ox + 10, oy + 30), QColor(Qt::black));
}

// PreviewFile shows the window modally and returns once it is closed.
TEST_F(Preview, PreviewFileShowsAModalWindow) {
    const std::string path = dir / "shown.bmp";
    WriteBmp(path, 50, 40, Pattern);
    QString seenText;
    bool wasModal = false;
    QTimer::singleShot(0, [&] {
        auto* form = qobject_cast<TfrmPreview*>(QApplication::activeModalWidget());
        if (!form) return;
        wasModal = form->isModal() || form->windowModality() != Qt::NonModal;
        auto close = [form, &seenText] {
            seenText = form->SizePanel()->text();
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(form, &esc);
        };
        if (form->State() == TfrmPreview::TState::Loading)
            QObject::connect(form, &TfrmPreview::LoadFinished, form, close);
        else
            close();
    });
    std::string error;
    Told told;
    EXPECT_TRUE(PreviewFile(path, nullptr, &error, told.Message())) << error;
    EXPECT_TRUE(wasModal);
    EXPECT_EQ(seenText, "50 x 40");
    EXPECT_TRUE(told.Texts.empty());
    EXPECT_FALSE(AnyPreviewWindowLeft());
}

// A code-stream cut short still opens, with what could be decoded, and says so.
TEST_F(Preview, TruncatedCodeStreamOpensIncomplete) {
    const std::string whole = dir / "whole.jp2";
    WriteJ2k(whole, 64, 48, Pattern);
    const auto size = std::filesystem::file_size(whole);
    const std::string cut = dir / "cut.jp2";
    std::filesystem::copy_file(whole, cut);
    std::filesystem::resize_file(cut, size * 2 / 3);

    for (const std::string& path : {whole, cut}) {
        Told told;
        TfrmPreview form(nullptr, true, path);
        form.ShowMessage = told.Message();
        WaitLoaded(form);
        EXPECT_EQ(form.State(), TfrmPreview::TState::Shown);
        EXPECT_EQ(form.SizePanel()->text(), "64 x 48");
        if (path == whole) {
            EXPECT_TRUE(form.LoadComplete());
            EXPECT_TRUE(told.Texts.empty());
        } else {
            EXPECT_FALSE(form.LoadComplete());
            ASSERT_EQ(told.Texts.size(), 1u);
            EXPECT_EQ(told.Texts[0].rfind(cut + ": the file is damaged", 0), 0u) << told.Texts[0];
        }
    }
}

// Every kind of JPEG 2000 file reaches the picture through the preview's
// loading path: high-throughput code-streams bare and in a JPH file, Part-1
// code-streams bare and in a JP2 file.
TEST_F(Preview, EveryKindOfJpeg2000FileIsShown) {
    const int w = 45, h = 31;
    const auto sample = [](int c, int x, int y) {
        const Rgb p = Pattern(x, y);
        return int(c == 0 ? p.r : c == 1 ? p.g : p.b);
    };
    const std::vector<uint8_t> ht = EncodeHtRgb(w, h, sample);
    J2kParams layout;
    layout.width = w, layout.height = h;
    layout.sample = [&](int c, int x, int y) { return int32_t(sample(c, x, y)); };
    const std::vector<uint8_t> part1 = EncodeJ2k(layout);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } files[] = {
        {"bare-ht.jhc", ht},
        {"boxed-ht.jph", WrapInJp2(ht, w, h, true)},
        {"bare.j2k", part1},
        {"boxed.jp2", WrapInJp2(part1, w, h, false)},
    };
    for (const auto& file : files) {
        const std::string path = dir / file.name;
        WriteFileBytes(path, file.bytes);
        TfrmPreview form(nullptr, true, path);
        WaitLoaded(form);
        ASSERT_EQ(form.State(), TfrmPreview::TState::Shown) << file.name << " " << form.Failure();
        EXPECT_EQ(form.SizePanel()->text(), "45 x 31") << file.name;
        const TBitmap* bitmap = form.PaintScroll()->Bitmap();
        ASSERT_TRUE(bitmap) << file.name;
        ASSERT_EQ(bitmap->Width(), w);
        ASSERT_EQ(bitmap->Height(), h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* px = bitmap->ScanLine(y) + 3 * x;
                ASSERT_EQ((Rgb{px[2], px[1], px[0]}), Pattern(x, y))
                    << file.name << " " << x << "," << y;
            }
    }
}

// A stop asked before or while the worker loads makes the load come back
// cancelled, with nothing in it.
TEST_F(Preview, StoppedLoadIsCancelled) {
    WriteBmp(dir / "stop.bmp", 40, 30, Pattern);
    WriteJ2k(dir / "stop.jp2", 40, 30, Pattern);
    for (const std::string name : {"stop.bmp", "stop.jp2"}) {
        QObject receiver;
        TPreviewWork work(&receiver);
        work.RequestStop();
        const TPreviewPicture picture = LoadPreviewPicture(dir / name, &work);
        EXPECT_TRUE(picture.Cancelled) << name;
        EXPECT_FALSE(picture.Bitmap) << name;
        // Without a stop the same file loads.
        const TPreviewPicture loaded = LoadPreviewPicture(dir / name, nullptr);
        EXPECT_FALSE(loaded.Cancelled) << name;
        ASSERT_TRUE(loaded.Bitmap) << name;
        EXPECT_EQ(loaded.Bitmap->Width(), 40) << name;
    }
}

// Closing a window stops its worker, whether it decodes the picture whole or
// serves regions: the worker ends cancelled, reports nothing, and lets go of
// everything it held.
TEST_F(Preview, ClosingStopsTheWorkerAndDropsThePicture) {
    const std::string path = dir / "many-tiles.jp2";
    WriteTiledJ2k(path, 1200, 1000, 100);
    for (const bool regions : {false, true}) {
        RegionLimit limit(regions ? 10000 : UINT64_MAX);
        auto form = std::make_unique<TfrmPreview>(nullptr, true, path);
        int finished = 0;
        QObject::connect(form.get(), &TfrmPreview::LoadFinished, [&] { ++finished; });
        std::weak_ptr<TRegionCache> cache;
        if (regions) {
            WaitLoaded(*form);
            ASSERT_TRUE(form->ShowsRegions());
            cache = form->PaintScroll()->Regions();
            form->show();
        }
        std::shared_ptr<const TPreviewWork> work = form->Work();
        form.reset();
        for (int i = 0; i < 6000 && !(work->Finished() && work.use_count() == 1); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(5);
        }
        EXPECT_TRUE(work->Finished()) << regions;
        EXPECT_TRUE(work->Cancelled()) << regions;
        EXPECT_EQ(work.use_count(), 1) << regions;
        EXPECT_TRUE(cache.expired()) << regions;
        EXPECT_EQ(finished, regions ? 1 : 0);
        EXPECT_FALSE(AnyPreviewWindowLeft());
    }
}

// Above the limit the picture is shown by regions, Part-1 and high-throughput
// pictures alike: the view shows the decoded pixels where it is, and again
// after a move; Esc still closes at once.
TEST_F(Preview, LargePictureIsShownByRegions) {
    WriteTiledJ2k(dir / "regions.jp2", 700, 500, 128);
    const std::vector<uint8_t> ht = EncodeHtRgb(700, 500, [](int c, int x, int y) {
        const Rgb p = Pattern(x, y);
        return int(c == 0 ? p.r : c == 1 ? p.g : p.b);
    });
    WriteFileBytes(dir / "regions.jph", WrapInJp2(ht, 700, 500, true));
    RegionLimit limit(700 * 500 - 1);
    for (const char* name : {"regions.jp2", "regions.jph"}) {
        SCOPED_TRACE(name);
        TfrmPreview form(nullptr, true, dir / name);
        WaitLoaded(form);
        ASSERT_TRUE(form.ShowsRegions());
        EXPECT_EQ(form.SizePanel()->text(), "700 x 500");
        form.show();
        form.resize(300, 250);
        Settle();
        TPaintScroll* scroll = form.PaintScroll();
        WaitRegionsShown(form);
        EXPECT_EQ(ViewShowsPattern(scroll), "");
        QScrollBar* h = scroll->horizontalScrollBar();
        QScrollBar* v = scroll->verticalScrollBar();
        ASSERT_GT(h->maximum(), 0);
        ASSERT_GT(v->maximum(), 0);
        h->setValue(h->maximum());
        v->setValue(v->maximum() / 2);
        WaitRegionsShown(form);
        EXPECT_EQ(ViewShowsPattern(scroll), "");
        EXPECT_LE(scroll->Regions()->Bytes(), scroll->Regions()->MaxBytes());
        EXPECT_TRUE(form.LoadComplete());

        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(scroll, &esc);
        EXPECT_FALSE(form.isVisible());
    }
}

// A region view paints the blocks it has and black with "Loading…" elsewhere.
// Also run at a device pixel ratio of 2.
TEST_F(Preview, RegionViewFillsWhatIsNotDecodedYet) {
    const std::string path = dir / "part.jp2";
    WriteTiledJ2k(path, 600, 400, 100);
    TChildRegionSource decoder(path);
    auto cache = std::make_shared<TRegionCache>(600, 400, 100, uint64_t(16) << 20);
    const TRegionRect decoded{0, 0, 300, 200};
    while (FillRegionCache(decoder, *cache, decoded, decoded, 1 << 20, {}) ==
           TRegionStep::Decoded) {
    }
    ASSERT_TRUE(cache->Missing(decoded).Empty());
    TPaintScroll scroll(nullptr, true);
    scroll.SetColor(Qt::black);
    scroll.resize(500, 350);
    scroll.SetRegions(cache);
    scroll.show();
    Settle();
    // One picture pixel per device pixel, at any device pixel ratio.
    const QImage shot = ShotOfView(&scroll);
    const double ratio = scroll.viewport()->devicePixelRatioF();
    const int ox = int((scroll.OffsetX() - scroll.horizontalScrollBar()->value()) * ratio);
    const int oy = int((scroll.OffsetY() - scroll.verticalScrollBar()->value()) * ratio);
    const TRegionRect v =
        scroll.VisiblePicture().Intersected({-ox, -oy, shot.width(), shot.height()});
    ASSERT_GT(v.Right(), 300);
    int text = 0;
    for (int y = v.Y; y < v.Bottom(); ++y)
        for (int x = v.X; x < v.Right(); ++x) {
            const QColor got = shot.pixelColor(x + ox, y + oy);
            if (x < 300 && y < 200) {
                ASSERT_EQ(got, ToColor(Pattern(x, y))) << x << "," << y;
            } else if (got != QColor(Qt::black)) {
                // The text: grey to white on black.
                ASSERT_EQ(got.red(), got.green()) << x << "," << y;
                ++text;
            }
        }
    EXPECT_GT(text, 10);
}

// A picture far above the limit opens at once by regions, and its size shows
// in full in the status bar.
TEST_F(Preview, HugePictureOpensByRegions) {
    J2kParams tile;
    tile.width = tile.height = 256;
    const std::string path = dir / "huge.jp2";
    WriteFileBytes(path, J2kCanvas(tile, 16000, 12000, false));
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    EXPECT_TRUE(form.ShowsRegions());
    QLabel* size = form.SizePanel();
    EXPECT_EQ(size->text(), "16000 x 12000");
    EXPECT_GE(size->width(), size->fontMetrics().horizontalAdvance(size->text()));
    EXPECT_GE(size->width(), 80);
}

void Key(QWidget* w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
}

// Fit on a picture larger than the window decodes the resolution level that
// fits, whose pixels are those of a reduced decode of that level; + and -
// step a level, 1 goes back to 1:1, End and Home go to the corners.
TEST_F(Preview, ZoomDecodesTheLevelItShows) {
    J2kParams layout;
    layout.width = 1200, layout.height = 1000, layout.resolutions = 4;
    layout.sample = [](int c, int x, int y) {
        const Rgb p = Pattern(x, y);
        return int32_t(c == 0 ? p.r : c == 1 ? p.g : p.b);
    };
    const std::vector<uint8_t> bytes = EncodeJ2k(layout);
    const std::string path = dir / "zoom.jp2";
    WriteFileBytes(path, bytes);
    RegionLimit limit(1);
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    ASSERT_TRUE(form.ShowsRegions());
    form.setWindowState(Qt::WindowNoState);
    form.resize(400, 330);
    form.show();
    Settle();
    TPaintScroll* scroll = form.PaintScroll();
    EXPECT_EQ(scroll->Zoom(), 1);
    EXPECT_EQ(scroll->Regions()->Level(), 0);

    Key(scroll, Qt::Key_F);
    const double fit = scroll->FitZoom();
    EXPECT_DOUBLE_EQ(scroll->Zoom(), fit);
    EXPECT_LT(fit, 0.5);
    const int level = int(std::floor(std::log2(1 / fit)));
    ASSERT_EQ(scroll->Regions()->Level(), level);
    EXPECT_EQ(scroll->PictureSize(),
              QSize(int(std::ceil(1200 * fit / scroll->devicePixelRatioF())),
                    int(std::ceil(1000 * fit / scroll->devicePixelRatioF()))));
    WaitRegionsShown(form);
    // Every held pixel is the reduced decode's.
    const J2kReference reference = DecodeJ2kReference(bytes, level);
    ASSERT_TRUE(reference.ok);
    const std::shared_ptr<TRegionCache> cache = scroll->Regions();
    EXPECT_EQ(cache->PictureWidth(), reference.comps[0].w);
    EXPECT_EQ(cache->PictureHeight(), reference.comps[0].h);
    const auto blocks = cache->Find({0, 0, cache->PictureWidth(), cache->PictureHeight()});
    ASSERT_FALSE(blocks.empty());
    for (const TRegionBlockPtr& b : blocks)
        for (int y = 0; y < b->Rect.Height; ++y)
            for (int x = 0; x < b->Rect.Width; ++x) {
                const size_t at =
                    size_t(b->Rect.Y + y) * size_t(reference.comps[0].w) + size_t(b->Rect.X + x);
                const uint8_t* px = b->Bgr.data() + size_t(y) * size_t(b->Stride()) + 3 * x;
                ASSERT_EQ((Rgb{px[2], px[1], px[0]}), (Rgb{uint8_t(reference.comps[0].data[at]),
                                                           uint8_t(reference.comps[1].data[at]),
                                                           uint8_t(reference.comps[2].data[at])}))
                    << b->Rect.X + x << "," << b->Rect.Y + y;
            }
    // The view is not black: the level's pixels are drawn, scaled.
    const QImage shot = ShotOfView(scroll);
    const QPoint middle(scroll->OffsetX() + scroll->PictureSize().width() / 2,
                        scroll->OffsetY() + scroll->PictureSize().height() / 2);
    EXPECT_NE(shot.pixelColor(middle * scroll->devicePixelRatioF()), QColor(Qt::black));

    // From fit, + goes to the next power of two up (the fitting level drawn
    // 1:1), - a level further down, then no further than the whole picture.
    Key(scroll, Qt::Key_Plus);
    EXPECT_DOUBLE_EQ(scroll->Zoom(), std::exp2(-level));
    EXPECT_EQ(scroll->Regions()->Level(), level);
    Key(scroll, Qt::Key_Minus);
    EXPECT_DOUBLE_EQ(scroll->Zoom(), std::exp2(-(level + 1)));
    EXPECT_EQ(scroll->Regions()->Level(), level + 1);
    Key(scroll, Qt::Key_Minus);
    EXPECT_DOUBLE_EQ(scroll->Zoom(), std::exp2(-(level + 1)));
    Key(scroll, Qt::Key_1);
    EXPECT_EQ(scroll->Zoom(), 1);
    EXPECT_EQ(scroll->Regions()->Level(), 0);
    Key(scroll, Qt::Key_End);
    EXPECT_EQ(scroll->horizontalScrollBar()->value(), scroll->horizontalScrollBar()->maximum());
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scroll->verticalScrollBar()->maximum());
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    Key(scroll, Qt::Key_Home);
    EXPECT_EQ(scroll->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
    // The hand is open, and closed while it drags.
    EXPECT_EQ(scroll->viewport()->cursor().shape(), Qt::OpenHandCursor);
    SendMouse(scroll->viewport(), QEvent::MouseButtonPress, QPoint(50, 50), Qt::LeftButton,
              Qt::LeftButton);
    EXPECT_EQ(scroll->viewport()->cursor().shape(), Qt::ClosedHandCursor);
    SendMouse(scroll->viewport(), QEvent::MouseButtonRelease, QPoint(50, 50), Qt::LeftButton,
              Qt::NoButton);
    EXPECT_EQ(scroll->viewport()->cursor().shape(), Qt::OpenHandCursor);
}

// A BMP zooms by scaling: fit shows the whole picture, smaller.
TEST_F(Preview, BitmapZoomsByScaling) {
    const std::string path = dir / "wide.bmp";
    WriteBmp(path, 300, 200, [](int x, int) { return x < 150 ? Rgb{255, 0, 0} : Rgb{0, 0, 255}; });
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    form.resize(200, 200);
    form.show();
    Settle();
    TPaintScroll* scroll = form.PaintScroll();
    Key(scroll, Qt::Key_F);
    Settle();
    EXPECT_LT(scroll->Zoom(), 1);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    const QImage shot = ShotOfView(scroll);
    const double ratio = scroll->devicePixelRatioF();
    const QSize size = scroll->PictureSize();
    const QPoint left(scroll->OffsetX() + size.width() / 4, scroll->OffsetY() + size.height() / 2);
    const QPoint right(scroll->OffsetX() + 3 * size.width() / 4, left.y());
    EXPECT_EQ(shot.pixelColor(left * ratio), QColor(255, 0, 0));
    EXPECT_EQ(shot.pixelColor(right * ratio), QColor(0, 0, 255));
    EXPECT_TRUE(form.SizePanel()->text().startsWith("300 x 200  "));
}

// The title names the file; the status bar's path is elided in the middle
// when the panel is narrow, keeping the name's end.
TEST_F(Preview, TitleAndElidedPath) {
    const std::string deep = dir / std::string(60, 'd');
    std::filesystem::create_directories(deep);
    const std::string path = deep + "/end-of-name.bmp";
    WriteBmp(path, 20, 20, Pattern);
    TfrmPreview form(nullptr, true, path);
    WaitLoaded(form);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("end-of-name.bmp — Image preview"));
    form.resize(260, 200);
    form.show();
    Settle();
    const QString shown = form.PathPanel()->ShownPath();
    const QString full = QString::fromStdString(path);
    const qsizetype cut = shown.indexOf(QChar(0x2026));
    ASSERT_GT(cut, 0) << shown.toStdString();
    EXPECT_TRUE(full.startsWith(shown.left(cut))) << shown.toStdString();
    EXPECT_TRUE(full.endsWith(shown.mid(cut + 1))) << shown.toStdString();
    EXPECT_GT(shown.size() - cut - 1, 0) << shown.toStdString();
    EXPECT_EQ(form.PathPanel()->toolTip(), full);
}
