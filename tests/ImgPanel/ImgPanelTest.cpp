#include "Components/ImgPanel/ImgPanel.h"

#include "Components/Decode/DecoderChild.h"
#include "Components/ImgPanel/ChildImg.h"
#include "platform/Bitmap.h"
#include "tests/support/DecoderTestMode.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPalette>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace pelmora;

namespace {

const QColor kColor(255, 0, 255); // the picture area while nothing covers it
const QColor kFace(200, 200, 200);
const QColor kLight(250, 250, 250);
const QColor kMidlight(220, 220, 220);
const QColor kDark(100, 100, 100);
const QColor kShadow(10, 10, 10);
const QColor kText(0, 0, 0);

// A picture whose every pixel differs from the panel's colours. The loaders'
// resampler weighs neighbours even at scale 1, so the pattern is linear: it
// comes through exactly everywhere but in the outermost pixels.
QColor Pattern(int x, int y) {
    return QColor((x + 30) & 255, (y + 50) & 255, 120);
}

void WriteBmp(const std::string& path, int width, int height) {
    TBitmap bitmap;
    bitmap.SetSize(width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < width; ++x) {
            const QColor c = Pattern(x, y);
            row[3 * x] = uint8_t(c.blue());
            row[3 * x + 1] = uint8_t(c.green());
            row[3 * x + 2] = uint8_t(c.red());
        }
    }
    bitmap.SaveToFile(path);
}

void WriteJ2k(const std::string& path, int width, int height) {
    J2kParams layout;
    layout.width = width;
    layout.height = height;
    layout.sample = [](int c, int x, int y) {
        const QColor p = Pattern(x, y);
        return c == 0 ? p.red() : c == 1 ? p.green() : p.blue();
    };
    WriteFileBytes(path, EncodeJ2k(layout));
}

// Runs the event loop until the condition holds or 10 s have passed.
bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// A shown panel with colours that tell every part apart.
struct Panel : TImgPanel {
    Panel(int width, int height) {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, kColor);
        pal.setColor(QPalette::Button, kFace);
        pal.setColor(QPalette::Light, kLight);
        pal.setColor(QPalette::Midlight, kMidlight);
        pal.setColor(QPalette::Dark, kDark);
        pal.setColor(QPalette::Shadow, kShadow);
        pal.setColor(QPalette::WindowText, kText);
        setPalette(pal);
        SetDelayLoading(10);
        SetFilterType(0); // copies pixels exactly at scale 1
        resize(width, height);
        show();
    }
    QImage Shot() { return grab().toImage().convertToFormat(QImage::Format_RGB32); }
    // Loads a file and waits until its load has ended.
    bool Load(const std::string& file) {
        LoadFromFile(file);
        return WaitUntil([this] { return !Loading(); });
    }
};

QColor At(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// Rows of the picture area painted with something else than the panel colour.
std::vector<bool> PaintedRows(Panel& panel) {
    const QImage shot = panel.Shot();
    const QRect client = panel.ClientRect();
    std::vector<bool> rows;
    for (int y = client.top(); y <= client.bottom(); ++y)
        rows.push_back(At(shot, client.center().x(), y) != kColor);
    return rows;
}

void SendMouse(QWidget& widget, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, QPointF(at), QPointF(widget.mapToGlobal(at)),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &event);
}

// Loaders run by a panel whose files the test lets through one by one. A
// loader waits in LoadFromFile until its file is let through (an abort does
// not end the wait: it stands for a decode that cannot stop at once), then
// makes a 20 x 10 picture in the file's colour, or fails for "*.bad".
struct Gates {
    std::mutex Lock;
    std::condition_variable Changed;
    std::set<std::string> Open;
    std::vector<std::string> Started;
    int Alive = 0, MostAlive = 0;
    int Returned = 0; // loads that have left LoadFromFile

    TImgPanelCtrl::TLoaderFactory Factory();
    void Release(const std::string& file) {
        std::lock_guard lock(Lock);
        Open.insert(file);
        Changed.notify_all();
    }
    // Runs the event loop until count loads have reached their loader.
    bool WaitStarted(size_t count) {
        return WaitUntil([&] {
            std::lock_guard lock(Lock);
            return Started.size() >= count;
        });
    }
    int AliveNow() {
        std::lock_guard lock(Lock);
        return Alive;
    }
};

QColor FileColour(const std::string& file) {
    return QColor(int(file.size() * 37) & 255, int(file.back()) & 255, 90);
}

class TGateLoader : public TImgCtrl {
public:
    explicit TGateLoader(Gates& gates) : FGates(gates) {
        std::lock_guard lock(FGates.Lock);
        FGates.MostAlive = std::max(FGates.MostAlive, ++FGates.Alive);
    }
    ~TGateLoader() override {
        std::lock_guard lock(FGates.Lock);
        --FGates.Alive;
        FGates.Changed.notify_all();
    }
    void LoadFromFile(const std::string& FileName) override {
        TImgCtrl::LoadFromFile(FileName);
        {
            std::unique_lock lock(FGates.Lock);
            FGates.Started.push_back(FileName);
            FGates.Changed.notify_all();
            FGates.Changed.wait(lock, [&] { return FGates.Open.count(FileName) > 0; });
        }
        RunLoad([&] {
            if (FileName.ends_with(".bad")) Fail(IMG_ERR_READ);
            FWidth = 20, FHeight = 10, FBitCount = 24;
            DoProgress(0, 0, ieStart);
            CheckedDisplayCoeff();
            CheckAbort();
            FDispWidth = 20, FDispHeight = 10;
            FDib = dib_create(20, 10, 24);
            const QColor c = FileColour(FileName);
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 20; ++x) {
                    uint8_t* p = dib_row(FDib, y) + 3 * x;
                    p[0] = uint8_t(c.blue()), p[1] = uint8_t(c.green()), p[2] = uint8_t(c.red());
                }
            DoProgress(0, 10, ieProgress);
            DoProgress(10, 10, ieComplete);
            FFileName = FileName;
        });
        std::lock_guard lock(FGates.Lock);
        ++FGates.Returned;
        FGates.Changed.notify_all();
    }

private:
    Gates& FGates;
};

TImgPanelCtrl::TLoaderFactory Gates::Factory() {
    return [this](TImageFormat) { return std::make_unique<TGateLoader>(*this); };
}

} // namespace

TEST(ImgPanelGeometry, CalcFrameRect) {
    struct Case {
        const char* name;
        TFrameGeometry geometry;
        int w, h;
        QRect rect;
        long double k;
    };
    const TFrameGeometry main{180, 209, 0, ftLowered, -1.0};
    const std::vector<Case> cases = {
        {"small picture keeps its size", main, 50, 40, {0, 0, 50, 40}, 1.0L},
        {"wide picture fits the width", main, 400, 300, {0, 0, 176, 132}, 176.0L / 400},
        {"tall picture fits the height", main, 100, 410, {0, 0, 50, 205}, 205.0L / 410},
        {"equal to the room is not smaller", main, 176, 100, {0, 0, 176, 100}, 1.0L},
        {"no frame: the margin only",
         {180, 209, 0, ftNone, -1.0},
         400,
         300,
         {0, 0, 180, 135},
         180.0L / 400},
        {"margin on every side",
         {180, 209, 10, ftLowered, -1.0},
         400,
         300,
         {0, 0, 156, 117},
         156.0L / 400},
        {"fixed scale", {180, 209, 0, ftLowered, 2.0}, 50, 40, {0, 0, 100, 80}, 2.0L},
        {"fixed scale cut to the room",
         {180, 209, 0, ftLowered, 1.0},
         400,
         300,
         {0, 0, 176, 205},
         1.0L},
        {"empty picture", main, 0, 40, {}, 0.0L},
        {"collapsed panel", {4, 209, 0, ftLowered, -1.0}, 50, 40, {}, 0.0L},
        {"margin larger than the panel", {180, 209, 100, ftNone, -1.0}, 50, 40, {}, 0.0L},
    };
    for (const Case& c : cases) {
        const TFrameRect r = CalcFrameRect(c.geometry, c.w, c.h);
        EXPECT_EQ(r.ImageRect, c.rect) << c.name;
        EXPECT_NEAR(double(r.Coeff), double(c.k), 1e-12) << c.name;
    }
}

TEST(ImgPanelProperties, RangeRulesAndDefaults) {
    TImgPanel panel;
    EXPECT_EQ(panel.size(), QSize(100, 100));
    EXPECT_EQ(panel.GetDelayLoading(), 100);
    EXPECT_EQ(panel.DisplayScanlines(), 20);
    EXPECT_EQ(panel.FilterType(), 12);
    EXPECT_EQ(panel.FrameType(), ftLowered);
    EXPECT_EQ(panel.ScaleType(), sctSquare);
    EXPECT_EQ(panel.Scale(), -1.0);
    EXPECT_TRUE(panel.ShowErrorMsg());
    EXPECT_TRUE(panel.ProgressiveDisplay());
    EXPECT_EQ(panel.SupportedFormat(), "*.bmp, *.ico, *.gif, *.jpeg, *.tiff, *.png, *.wic, *.j2k");

    struct Case {
        const char* property;
        int value;
        int expected;
    };
    const std::vector<Case> cases = {
        {"DelayLoading", 5, 100},     {"DelayLoading", 2000, 100},   {"DelayLoading", 10, 10},
        {"DelayLoading", 1000, 1000}, {"DisplayScanlines", 0, 20},   {"DisplayScanlines", -3, 20},
        {"DisplayScanlines", 1, 1},   {"FilterType", 13, 12},        {"FilterType", -1, 12},
        {"FilterType", 0, 0},         {"ImageSplit", -1, 0},         {"ImageSplit", 7, 7},
        {"FrameType", 4, ftLowered},  {"FrameType", ftNone, ftNone},
    };
    for (const Case& c : cases) {
        TImgPanel fresh;
        fresh.setProperty(c.property, c.value);
        EXPECT_EQ(fresh.property(c.property).toInt(), c.expected) << c.property << " " << c.value;
    }
    // An empty name changes nothing.
    panel.LoadFromFile("");
    EXPECT_FALSE(panel.Loading());
    EXPECT_TRUE(panel.ImageFile().empty());
}

TEST(ImgPanelPaint, PixelBufferIsWrappedNotCopied) {
    for (int bits : {1, 8, 24, 32}) {
        PDIB dib = dib_create(5, 3, bits);
        ASSERT_NE(dib, nullptr);
        const QImage image = DibImage(dib);
        EXPECT_EQ(image.constBits(), dib_bits(dib)) << bits;
        EXPECT_EQ(image.size(), QSize(5, 3)) << bits;
        dib_free(dib);
    }
    // 4 bits per pixel: expanded through the colour table.
    PDIB dib = dib_create(3, 1, 4);
    ASSERT_NE(dib, nullptr);
    dib_palette(dib)[1] = {30, 20, 10, 0};
    dib_palette(dib)[15] = {3, 2, 1, 0};
    dib_bits(dib)[0] = 0x1F;
    dib_bits(dib)[1] = 0x10;
    const QImage image = DibImage(dib);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(10, 20, 30));
    EXPECT_EQ(image.pixelColor(1, 0), QColor(1, 2, 3));
    EXPECT_EQ(image.pixelColor(2, 0), QColor(10, 20, 30));
    dib_free(dib);
}

TEST(ImgPanelPaint, BufferOutlivesItsLoaderWhileReferenced) {
    // A loader that fails lets go of its buffer on its worker; a painter's
    // reference keeps it readable until the painter lets go too.
    struct Loader : TImgCtrl {
        void Make() { FDib = dib_create(7, 5, 24); }
        void Drop() { FDib = nullptr; }
    } loader;
    loader.Make();
    TDibRef painter = loader.DibRef();
    ASSERT_NE(painter, nullptr);
    loader.Drop();
    EXPECT_EQ(loader.Dib(), nullptr);
    EXPECT_EQ(dib_width(painter.get()), 7);
    dib_row(painter.get(), 4)[20] = 1;
    EXPECT_EQ(painter.use_count(), 1);
}

TEST(ImgPanelPaint, FramePositionByPixels) {
    TempDir dir;
    const std::string file = dir / "small.bmp";
    WriteBmp(file, 50, 40);
    struct Case {
        TFrameType frame;
        QColor outerTL, innerTL, outerBR, innerBR;
    };
    const std::vector<Case> cases = {
        {ftLowered, kDark, kShadow, kLight, kMidlight},
        {ftRaised, kMidlight, kLight, kShadow, kDark},
        {ftFrame, kDark, kLight, kLight, kDark},
        {ftNone, kFace, kFace, kFace, kFace},
    };
    for (const Case& c : cases) {
        Panel panel(180, 209);
        panel.SetFrameType(c.frame);
        ASSERT_TRUE(panel.Load(file));
        ASSERT_TRUE(panel.IsReadyForPaint());
        EXPECT_EQ(panel.ClientRect(), QRect(65, 84, 50, 40));
        const QImage shot = panel.Shot();
        // The resampler weighs the outermost pixels with their neighbours;
        // inside them the picture is copied exactly.
        EXPECT_EQ(At(shot, 66, 85), Pattern(1, 1)) << c.frame;
        EXPECT_EQ(At(shot, 113, 85), Pattern(48, 1)) << c.frame;
        EXPECT_EQ(At(shot, 66, 122), Pattern(1, 38)) << c.frame;
        EXPECT_EQ(At(shot, 100, 110), Pattern(35, 26)) << c.frame;
        for (QPoint corner : {QPoint(65, 84), QPoint(114, 84), QPoint(65, 123), QPoint(114, 123)}) {
            const QColor edge = At(shot, corner.x(), corner.y());
            const QColor want = Pattern(corner.x() - 65, corner.y() - 84);
            EXPECT_LE(std::abs(edge.red() - want.red()) + std::abs(edge.green() - want.green()) +
                          std::abs(edge.blue() - want.blue()),
                      20)
                << c.frame << " " << corner.x() << "," << corner.y();
        }
        EXPECT_EQ(At(shot, 63, 100), c.outerTL) << c.frame;
        EXPECT_EQ(At(shot, 90, 82), c.outerTL) << c.frame;
        EXPECT_EQ(At(shot, 64, 100), c.innerTL) << c.frame;
        EXPECT_EQ(At(shot, 116, 100), c.outerBR) << c.frame;
        EXPECT_EQ(At(shot, 90, 125), c.outerBR) << c.frame;
        EXPECT_EQ(At(shot, 115, 100), c.innerBR) << c.frame;
        EXPECT_EQ(At(shot, 62, 100), kFace) << c.frame;
        EXPECT_EQ(At(shot, 0, 0), kFace) << c.frame;
    }

    // A large picture is shrunk into the room inside the frame.
    const std::string large = dir / "large.bmp";
    WriteBmp(large, 400, 300);
    Panel panel(180, 209);
    ASSERT_TRUE(panel.Load(large));
    EXPECT_EQ(panel.ClientRect(), QRect(2, 38, 176, 132));
    const std::vector<bool> rows = PaintedRows(panel);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), true), 132);

    // Cleared, the panel is its own colour and has no frame.
    panel.Clear();
    EXPECT_TRUE(panel.ImageFile().empty());
    const QImage empty = panel.Shot();
    EXPECT_EQ(At(empty, 0, 0), kColor);
    EXPECT_EQ(At(empty, 1, 37), kColor);
    EXPECT_EQ(At(empty, 90, 100), kColor);
}

TEST(ImgPanelPaint, PaletteIconsAreDrawnThroughTheirColourTable) {
    // A 4 x 2 icon at 4 and at 8 bits per pixel: pixel (x, y) has index x + 4 y.
    for (int bits : {4, 8}) {
        std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0, 4, 2, 0, 0, 1, 0, uint8_t(bits), 0};
        const size_t entries = size_t(1) << bits;
        const size_t stride = 4;
        const uint32_t size = uint32_t(40 + 4 * entries + 2 * stride + 2 * 4);
        for (int i = 0; i < 4; ++i)
            ico.push_back(uint8_t(size >> (8 * i)));
        for (uint8_t b : {22, 0, 0, 0})
            ico.push_back(b);
        std::vector<uint8_t> header(40, 0);
        header[0] = 40, header[4] = 4, header[8] = 4, header[12] = 1, header[14] = uint8_t(bits);
        ico.insert(ico.end(), header.begin(), header.end());
        for (size_t i = 0; i < entries; ++i)
            for (uint8_t b : {uint8_t(i * 9), uint8_t(100 + i), uint8_t(250 - i * 5), uint8_t(0)})
                ico.push_back(b);
        // Stored rows bottom first: picture row 1, then row 0.
        for (int y : {1, 0}) {
            std::vector<uint8_t> row(stride, 0);
            for (int x = 0; x < 4; ++x) {
                const int index = x + 4 * y;
                if (bits == 8)
                    row[size_t(x)] = uint8_t(index);
                else
                    row[size_t(x / 2)] |= uint8_t(x % 2 ? index : index << 4);
            }
            ico.insert(ico.end(), row.begin(), row.end());
        }
        ico.insert(ico.end(), 8, 0); // the mask
        TempDir dir;
        const std::string file = dir / "icon.ico";
        WriteFileBytes(file, ico);

        Panel panel(40, 30);
        ASSERT_TRUE(panel.Load(file));
        const QRect client = panel.ClientRect();
        ASSERT_EQ(client.size(), QSize(4, 2));
        const QImage shot = panel.Shot();
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) {
                const int i = x + 4 * y;
                EXPECT_EQ(At(shot, client.left() + x, client.top() + y),
                          QColor(250 - i * 5, 100 + i, i * 9))
                    << bits << " bits, pixel " << x << "," << y;
            }
    }
}

TEST(ImgPanelPaint, AssignBitmapShowsAPictureInMemory) {
    TempDir dir;
    const std::string file = dir / "small.bmp";
    WriteBmp(file, 50, 40);
    TBitmap logo;
    logo.SetSize(180, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 180; ++x) {
            const QColor c = Pattern(x, y);
            uint8_t* p = logo.ScanLine(y) + 3 * x;
            p[0] = uint8_t(c.blue()), p[1] = uint8_t(c.green()), p[2] = uint8_t(c.red());
        }
    Panel panel(180, 209);
    int starts = 0;
    panel.OnProgressLoading = [&](TObject*, PDIB, int, int, TImgEvent event) {
        if (event == ieStart) ++starts;
    };
    // A request still waiting for its timer is dropped.
    panel.LoadFromFile(file);
    panel.AssignBitmap(&logo);
    QThread::msleep(30);
    ASSERT_TRUE(WaitUntil([&] { return !panel.Loading(); }));
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(panel.ImageFile().empty());
    ASSERT_TRUE(panel.IsReadyForPaint());
    // 180 x 64 shrunk into the 176 pixels inside the frame.
    EXPECT_EQ(panel.ClientRect(), QRect(2, 73, 176, 62));
    const std::vector<bool> rows = PaintedRows(panel);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), true), 62);
    // Drawn upright: the top of the logo at the top of the area.
    const QImage shot = panel.Shot();
    EXPECT_LT(At(shot, 90, 73).green(), At(shot, 90, 134).green());

    panel.AssignBitmap(nullptr);
    EXPECT_FALSE(panel.IsReadyForPaint());
    EXPECT_EQ(panel.ClientRect(), panel.rect());
}

TEST(ImgPanelLoading, BandsAppearWhileTheFileLoads) {
    TempDir dir;
    const std::string j2k = dir / "bands.j2k";
    const std::string bmp = dir / "bands.bmp";
    WriteJ2k(j2k, 60, 100);
    WriteBmp(bmp, 60, 100);
    struct Case {
        std::string file;
        bool progressive;
        bool fromTop; // the order the loader makes rows in
    };
    const std::vector<Case> cases = {
        {j2k, true, true}, {bmp, true, false}, {j2k, false, true}, {bmp, false, false}};
    for (const Case& c : cases) {
        Panel panel(180, 209);
        panel.SetProgressiveDisplay(c.progressive);
        // Each report is announced before the panel acts on it: a picture
        // taken then shows the bands of the reports before it.
        std::vector<std::vector<bool>> seen;
        bool complete = false;
        panel.OnProgressLoading = [&](TObject*, PDIB, int, int, TImgEvent event) {
            if (event == ieStart) return;
            seen.push_back(PaintedRows(panel));
            if (event == ieComplete) complete = true;
        };
        panel.LoadFromFile(c.file);
        ASSERT_TRUE(WaitUntil([&] { return complete && !panel.Loading(); })) << c.file;
        const std::vector<bool> final = PaintedRows(panel);
        EXPECT_EQ(std::count(final.begin(), final.end(), true), 100) << c.file;

        int partial = 0, previous = 0;
        for (const std::vector<bool>& rows : seen) {
            ASSERT_EQ(rows.size(), 100u);
            const int painted = int(std::count(rows.begin(), rows.end(), true));
            EXPECT_GE(painted, previous) << c.file;
            previous = painted;
            if (painted == 0) continue;
            ++partial;
            // One block of rows, at the end the loader starts from.
            const int first = int(std::find(rows.begin(), rows.end(), true) - rows.begin());
            EXPECT_EQ(first, c.fromTop ? 0 : 100 - painted) << c.file;
        }
        if (c.progressive) {
            EXPECT_GE(partial, 3) << c.file;
        } else {
            EXPECT_EQ(partial, 0) << c.file;
        }
        // Lossless at scale 1: the very pixels.
        const QImage shot = panel.Shot();
        const QRect client = panel.ClientRect();
        EXPECT_EQ(client, QRect(60, 54, 60, 100));
        EXPECT_EQ(At(shot, client.left() + 7, client.top() + 93), Pattern(7, 93)) << c.file;
    }
}

TEST(ImgPanelLoading, ErrorTexts) {
    TempDir dir;
    const std::string good = dir / "good.bmp";
    WriteBmp(good, 50, 40);
    const std::string unknown = dir / "notes.jp2";
    WriteFileBytes(unknown, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
    // A bitmap whose rows are cut off.
    std::vector<uint8_t> bytes = ReadFileBytes(good);
    bytes.resize(bytes.size() / 2);
    const std::string truncated = dir / "cut.bmp";
    WriteFileBytes(truncated, bytes);

    struct Case {
        std::string file;
        std::string shown;
        std::string reported;
        bool fileKept;
        bool senderIsLoader;
    };
    const std::vector<Case> cases = {
        // The panel's text, then the file's own reason on a line of its own.
        {unknown, "Unsupported image's format.\nnot a JPEG 2000 file",
         "Unsupported image's format.", false, false},
        {truncated, "Error loading file.", TImgCtrl::FormatErrorMessage(IMG_ERR_READ), true, true},
        {dir / "missing.bmp", "Unsupported image's format.\nNo such file or directory",
         "Unsupported image's format.", false, false},
    };
    for (const Case& c : cases) {
        Panel panel(180, 209);
        // A picture first: the error replaces it and is centred in the whole panel.
        ASSERT_TRUE(panel.Load(good));
        std::vector<std::string> reports;
        bool loaderSender = false;
        panel.OnErrorLoading = [&](TObject* sender, const std::string& text) {
            reports.push_back(text);
            loaderSender = dynamic_cast<TImgCtrl*>(sender) != nullptr;
        };
        ASSERT_TRUE(panel.Load(c.file)) << c.file;
        EXPECT_TRUE(panel.ErrorOccurred()) << c.file;
        EXPECT_EQ(panel.ErrorMsg(), c.shown) << c.file;
        ASSERT_EQ(reports, std::vector<std::string>{c.reported}) << c.file;
        EXPECT_EQ(loaderSender, c.senderIsLoader) << c.file;
        EXPECT_EQ(panel.ImageFile().empty(), !c.fileKept) << c.file;
        EXPECT_EQ(panel.ClientRect(), panel.rect()) << c.file;

        // Text in the middle, the panel's colour everywhere else, no frame.
        const QImage shot = panel.Shot();
        QRect ink;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (At(shot, x, y) != kColor) ink |= QRect(x, y, 1, 1);
        ASSERT_FALSE(ink.isEmpty()) << c.file;
        EXPECT_LT(ink.height(), 60) << c.file;
        EXPECT_NEAR(ink.center().x(), 90, 3) << c.file;
        EXPECT_NEAR(ink.center().y(), 104, 3) << c.file;
    }
}

// Loads run in decode processes. One that crashes, aborts or breaks the
// sandbox is a failed load with its reason: the panel stays, says so, and
// shows the next file.
TEST(ImgPanelLoading, AMisbehavingDecoderIsAFailedLoad) {
    TempDir dir;
    const std::string good = dir / "good.bmp";
    WriteBmp(good, 50, 40);
    TDecoderTestMode testMode;
    const struct {
        const char* mode;
        const char* reason; // empty: the decode process said why itself
    } cases[] = {
        {"crash", "killed by signal 11"},
        {"abort", "killed by signal 6"},
        {"socket", "killed by signal 31"},
        {"run", "killed by signal 31"},
        {"open", ""},
    };
    for (const auto& c : cases) {
        // A bitmap by its first bytes, so that the panel hands it to a loader.
        const std::string text = std::string("BMPELMORA-DECODER-TEST ") + c.mode + "\n";
        const std::string file = dir / (std::string(c.mode) + ".bmp");
        WriteFileBytes(file, std::vector<uint8_t>(text.begin(), text.end()));
        TChildImgCtrl loader;
        loader.LoadFromFile(file);
        EXPECT_EQ(loader.ErrorCode(), IMG_ERR_UNKNOWN) << c.mode;
        EXPECT_EQ(loader.EndReason(), c.reason) << c.mode;

        Panel panel(180, 209);
        bool fromChild = false;
        panel.OnErrorLoading = [&](TObject* sender, const std::string&) {
            fromChild = dynamic_cast<TChildImgCtrl*>(sender) != nullptr;
        };
        ASSERT_TRUE(panel.Load(file)) << c.mode;
        EXPECT_TRUE(fromChild) << c.mode;
        EXPECT_TRUE(panel.ErrorOccurred()) << c.mode;
        EXPECT_EQ(panel.ErrorMsg(), "Error loading file.") << c.mode;
        ASSERT_TRUE(panel.Load(good)) << c.mode;
        EXPECT_FALSE(panel.ErrorOccurred()) << c.mode;
        EXPECT_EQ(At(panel.Shot(), panel.ClientRect().left() + 7, panel.ClientRect().top() + 13),
                  Pattern(7, 13))
            << c.mode;
    }
}

// A stop ends the decode process of a load at once, whatever it is doing.
TEST(ImgPanelLoading, AStopEndsTheDecodeProcess) {
    TempDir dir;
    const std::string text = "BMPELMORA-DECODER-TEST hang\n";
    WriteFileBytes(dir / "hang.bmp", std::vector<uint8_t>(text.begin(), text.end()));
    std::optional<TDecoderTestMode> testMode(
        std::in_place, TDecodeTimeouts{std::chrono::milliseconds(30'000), 900});
    TChildImgCtrl loader;
    std::string error;
    loader.OnError = [&](TObject*, const std::string& message) { error = message; };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        loader.AbortLoading();
    });
    loader.LoadFromFile(dir / "hang.bmp");
    stopper.join();
    testMode.reset();
    EXPECT_EQ(loader.ErrorCode(), IMG_ERR_ABORTED);
    EXPECT_TRUE(loader.EndReason().empty()) << loader.EndReason();
}

TEST(ImgPanelLoading, OnlyTheLastOfAQuickSeriesIsLoaded) {
    TempDir dir;
    const std::string first = dir / "first.bmp", second = dir / "second.j2k";
    WriteBmp(first, 30, 20);
    WriteJ2k(second, 40, 30);
    Panel panel(180, 209);
    panel.SetDelayLoading(100);
    std::vector<TObject*> started;
    panel.OnProgressLoading = [&](TObject* sender, PDIB, int, int, TImgEvent event) {
        if (event == ieStart) started.push_back(sender);
    };
    panel.LoadFromFile(first);
    panel.LoadFromFile(second);
    EXPECT_EQ(panel.ImageFile(), second);
    ASSERT_TRUE(WaitUntil([&] { return !panel.Loading(); }));
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(panel.ImageRect(), QRect(0, 0, 40, 30));
}

TEST(ImgPanelLoading, NewRequestSupersedesARunningLoad) {
    TempDir dir;
    const std::string big = dir / "big.bmp", small = dir / "small.j2k";
    WriteBmp(big, 3000, 2000);
    WriteJ2k(small, 40, 30);
    for (bool viaClear : {false, true}) {
        Panel panel(180, 209);
        bool superseded = false, smallStarted = false;
        int bigReportsAfter = 0;
        std::vector<std::string> errors;
        panel.OnProgressLoading = [&](TObject* sender, PDIB, int, int, TImgEvent event) {
            // Loaders are told apart by their picture (a new one may reuse an address).
            const bool big = static_cast<TImgCtrl*>(sender)->Width() == 3000;
            // The running load goes on until the new one starts; Clear ends it at once.
            if (big && (viaClear ? superseded : smallStarted)) ++bigReportsAfter;
            if (event == ieStart && !big) smallStarted = true;
            if (event != ieStart || !big || superseded) return;
            // The big file is being read now: ask for another one.
            superseded = true;
            if (viaClear) panel.Clear();
            panel.LoadFromFile(small);
        };
        panel.OnErrorLoading = [&](TObject*, const std::string& text) { errors.push_back(text); };
        panel.LoadFromFile(big);
        // The big worker may notice its abort after the small load has ended.
        ASSERT_TRUE(WaitUntil([&] { return superseded && !panel.Loading() && !errors.empty(); }));
        EXPECT_EQ(bigReportsAfter, 0);
        EXPECT_FALSE(panel.ErrorOccurred());
        EXPECT_EQ(panel.ImageFile(), small);
        EXPECT_EQ(panel.ImageRect(), QRect(0, 0, 40, 30));
        EXPECT_EQ(At(panel.Shot(), 70 + 5, 89 + 6), Pattern(5, 6));
        // The big load was still running (it takes far longer than the delay):
        // its abort is reported to the owner only, with the abort's text.
        EXPECT_EQ(errors, std::vector<std::string>{TImgCtrl::FormatErrorMessage(IMG_ERR_ABORTED)});
    }
}

TEST(ImgPanelLoading, DestroyedDuringALoad) {
    TempDir dir;
    const std::string big = dir / "big.bmp";
    WriteBmp(big, 3000, 2000);
    for (bool waitForStart : {true, false}) {
        auto panel = std::make_unique<Panel>(180, 209);
        bool started = false;
        panel->OnProgressLoading = [&](TObject*, PDIB, int, int, TImgEvent event) {
            if (event == ieStart) started = true;
        };
        panel->LoadFromFile(big);
        if (waitForStart) {
            ASSERT_TRUE(WaitUntil([&] { return started; }));
        }
        panel.reset(); // asks the worker to stop and returns without waiting
        // Nothing queued for the panel may run any more.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

TEST(ImgPanelLoading, CollapsedPanelWaitsForRoom) {
    TempDir dir;
    const std::string file = dir / "small.bmp";
    WriteBmp(file, 50, 40);
    Panel panel(4, 4);
    panel.LoadFromFile(file);
    ASSERT_TRUE(WaitUntil([&] { return !panel.Loading(); }));
    EXPECT_FALSE(panel.IsReadyForPaint());
    EXPECT_TRUE(panel.ImageRect().isEmpty());
    panel.resize(180, 209);
    ASSERT_TRUE(WaitUntil([&] { return panel.IsReadyForPaint() && !panel.Loading(); }));
    EXPECT_EQ(panel.ClientRect(), QRect(65, 84, 50, 40));
}

TEST(ImgPanelLoading, GrowingReloadsShrinkingDoesNot) {
    TempDir dir;
    const std::string file = dir / "large.bmp";
    WriteBmp(file, 400, 300);
    Panel panel(180, 209);
    int starts = 0;
    panel.OnProgressLoading = [&](TObject*, PDIB, int, int, TImgEvent event) {
        if (event == ieStart) ++starts;
    };
    ASSERT_TRUE(panel.Load(file));
    EXPECT_EQ(starts, 1);
    panel.resize(120, 150);
    ASSERT_TRUE(WaitUntil([&] { return panel.ImageRect().width() == 116; }));
    QThread::msleep(30); // longer than the delay
    ASSERT_TRUE(WaitUntil([&] { return !panel.Loading(); }));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(panel.ImageRect(), QRect(0, 0, 116, 87));
    panel.resize(300, 300);
    ASSERT_TRUE(WaitUntil([&] { return starts == 2 && !panel.Loading(); }));
    EXPECT_EQ(panel.ImageRect(), QRect(0, 0, 296, 222));
}

TEST(ImgPanelDrag, FixedScalePictureFollowsTheMouse) {
    TempDir dir;
    const std::string file = dir / "wide.bmp";
    WriteBmp(file, 200, 150);
    Panel panel(100, 100);
    panel.SetScale(1.0);
    ASSERT_TRUE(panel.Load(file));
    const QRect client = panel.ClientRect();
    ASSERT_EQ(client, QRect(2, 2, 96, 96));
    // One pixel inside the area's corner: its neighbours are copied exactly.
    auto topLeft = [&] { return At(panel.Shot(), client.left() + 1, client.top() + 1); };
    EXPECT_EQ(topLeft(), Pattern(1, 1));

    struct Step {
        QPoint to;
        QPoint offset;
    };
    // Start at (50, 50); the offset follows, stopped by the picture's edges.
    const std::vector<Step> steps = {
        {{20, 30}, {-30, -20}},  {{60, 30}, {0, -20}},        {{90, 90}, {0, 0}},
        {{-500, 90}, {-104, 0}}, {{-500, -500}, {-104, -54}},
    };
    SendMouse(panel, QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton);
    EXPECT_TRUE(panel.Dragging());
    EXPECT_EQ(panel.cursor().shape(), Qt::PointingHandCursor);
    for (const Step& s : steps) {
        SendMouse(panel, QEvent::MouseMove, s.to, Qt::LeftButton);
        EXPECT_EQ(panel.ImageOffset(), s.offset) << s.to.x() << "," << s.to.y();
        EXPECT_EQ(topLeft(), Pattern(1 - s.offset.x(), 1 - s.offset.y()));
    }
    EXPECT_EQ(At(panel.Shot(), client.right() - 1, client.bottom() - 1), Pattern(198, 148));
    SendMouse(panel, QEvent::MouseButtonRelease, {0, 0}, Qt::NoButton);
    EXPECT_FALSE(panel.Dragging());
    EXPECT_EQ(panel.cursor().shape(), Qt::ArrowCursor);
    SendMouse(panel, QEvent::MouseMove, {90, 90}, Qt::NoButton);
    EXPECT_EQ(panel.ImageOffset(), QPoint(-104, -54));

    // Losing the mouse to something else ends a drag as a release does.
    SendMouse(panel, QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton);
    EXPECT_TRUE(panel.Dragging());
    panel.hide();
    EXPECT_FALSE(panel.Dragging());

    // Fitted pictures are not dragged.
    Panel fitted(100, 100);
    ASSERT_TRUE(fitted.Load(file));
    SendMouse(fitted, QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton);
    EXPECT_FALSE(fitted.Dragging());
}

TEST(ImgPanelLatestWins, ABurstEndsWithTheLastFileAndTwoDecodesAtMost) {
    Gates gates;
    const std::vector<std::string> files = {"a.x", "bb.x", "ccc.x", "dddd.x", "eeeee.x"};
    {
        Panel panel(180, 209);
        panel.SetLoaderFactory(gates.Factory());
        // The first two start: the second supersedes the first, which cannot stop.
        panel.LoadFromFile(files[0]);
        ASSERT_TRUE(gates.WaitStarted(1));
        panel.LoadFromFile(files[1]);
        ASSERT_TRUE(gates.WaitStarted(2));
        // Both still busy: the next requests wait, each replacing the one before.
        for (size_t i = 2; i < files.size(); ++i) {
            panel.LoadFromFile(files[i]);
            // Lets the delay pass: nothing may start meanwhile.
            for (int k = 0; k < 6; ++k) {
                QThread::msleep(5);
                QCoreApplication::processEvents();
            }
            EXPECT_EQ(gates.AliveNow(), 2);
        }
        EXPECT_TRUE(panel.Loading());
        // The superseded loads end (as aborted ones); then the last request runs.
        gates.Release(files[0]);
        ASSERT_TRUE(gates.WaitStarted(3));
        gates.Release(files[1]);
        gates.Release(files.back());
        ASSERT_TRUE(WaitUntil([&] { return !panel.Loading() && gates.AliveNow() <= 1; }));
        {
            std::lock_guard lock(gates.Lock);
            EXPECT_EQ(gates.Started, (std::vector<std::string>{files[0], files[1], files.back()}));
            EXPECT_LE(gates.MostAlive, 2);
        }
        ASSERT_TRUE(panel.IsReadyForPaint());
        EXPECT_EQ(panel.ImageFile(), files.back());
        const QRect client = panel.ClientRect();
        EXPECT_EQ(client.size(), QSize(20, 10));
        EXPECT_EQ(At(panel.Shot(), client.center().x(), client.center().y()),
                  FileColour(files.back()));
    }
    EXPECT_TRUE(WaitUntil([&] { return gates.AliveNow() == 0; }));
}

// A panel that goes asks its decode to stop and waits for its worker: nothing
// of the load outlives it, and nothing is reported to it.
TEST(ImgPanelLatestWins, DestroyingThePanelWaitsForItsDecode) {
    Gates gates;
    auto panel = std::make_unique<Panel>(180, 209);
    panel->SetLoaderFactory(gates.Factory());
    panel->LoadFromFile("held.x");
    ASSERT_TRUE(gates.WaitStarted(1));
    // The gate opens from elsewhere while the panel is being destroyed.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gates.Release("held.x");
    });
    panel.reset();
    EXPECT_EQ(gates.AliveNow(), 0);
    opener.join();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

TEST(ImgPanelLatestWins, AFailureOfADroppedLoadIsNotShown) {
    // The failure of a load that was dropped while its report was still on
    // its way must not reach the screen, also when the next start finds no
    // room and waits for the panel to grow.
    Gates gates;
    Panel panel(180, 209);
    panel.SetLoaderFactory(gates.Factory());
    panel.LoadFromFile("first.bad");
    ASSERT_TRUE(gates.WaitStarted(1));
    panel.resize(4, 4);
    panel.LoadFromFile("second.x");
    // When the delay has passed, the first load fails and its report is
    // queued before the panel's timer is handled.
    struct Filter : QObject {
        Gates& gates;
        bool done = false;
        explicit Filter(Gates& g) : gates(g) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() != QEvent::Timer || done) return false;
            done = true;
            gates.Release("first.bad");
            std::unique_lock lock(gates.Lock);
            gates.Changed.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return gates.Returned == 1; });
            return false;
        }
    } filter(gates);
    panel.installEventFilter(&filter);
    std::vector<std::string> reports;
    panel.OnErrorLoading = [&](TObject*, const std::string& text) { reports.push_back(text); };
    ASSERT_TRUE(WaitUntil([&] { return filter.done && !panel.Loading(); }));
    for (int i = 0; i < 5; ++i) {
        QThread::msleep(5);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(panel.ErrorOccurred()) << panel.ErrorMsg();
    EXPECT_TRUE(panel.ErrorMsg().empty());
    // The waiting request loads once there is room.
    gates.Release("second.x");
    panel.resize(180, 209);
    ASSERT_TRUE(WaitUntil([&] { return panel.IsReadyForPaint() && !panel.Loading(); }));
    EXPECT_EQ(panel.ImageFile(), "second.x");
}

// New threads ask for more stack than the machine has while it lives, so that
// none can start.
class TNoNewThreads {
public:
    TNoNewThreads() {
        pthread_getattr_default_np(&FOld);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 45);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~TNoNewThreads() {
        pthread_setattr_default_np(&FOld);
        pthread_attr_destroy(&FOld);
    }

private:
    pthread_attr_t FOld;
};

TEST(ImgPanelLoading, AWorkerThatCannotStartIsALoadError) {
    TempDir dir;
    const std::string file = dir / "small.bmp";
    WriteBmp(file, 50, 40);
    Panel panel(180, 209);
    std::vector<std::string> reports;
    panel.OnErrorLoading = [&](TObject*, const std::string& text) { reports.push_back(text); };
    {
        TNoNewThreads noThreads;
        try {
            std::thread([] {}).join();
            GTEST_SKIP() << "threads still start with a huge stack here";
        } catch (const std::system_error&) {
        }
        panel.LoadFromFile(file);
        ASSERT_TRUE(WaitUntil([&] { return !panel.Loading(); }));
    }
    EXPECT_TRUE(panel.ErrorOccurred());
    EXPECT_EQ(panel.ErrorMsg(), "Error loading file.");
    EXPECT_EQ(reports, std::vector<std::string>{"Error loading file."});
    // The failed start left nothing waiting: the next load runs.
    ASSERT_TRUE(panel.Load(file));
    EXPECT_FALSE(panel.ErrorOccurred());
    EXPECT_TRUE(panel.IsReadyForPaint());
}

TEST(ImgPanelDevicePixels, PictureIsRequestedAndDrawnInDevicePixels) {
    TempDir dir;
    const std::string file = dir / "large.bmp";
    WriteBmp(file, 400, 300);
    Panel panel(180, 209);
    ASSERT_EQ(panel.devicePixelRatioF(), 2.0) << "run with QT_SCALE_FACTOR=2";
    // The buffer as the loader reports it, copied when the load completes.
    QImage buffer;
    panel.OnProgressLoading = [&](TObject*, PDIB dib, int, int, TImgEvent event) {
        if (event == ieComplete)
            buffer = DibImage(dib).mirrored().convertToFormat(QImage::Format_RGB32);
    };
    ASSERT_TRUE(panel.Load(file));
    // 176 x 205 logical pixels of room are 352 x 410 device pixels: the
    // picture is fitted to those, not to the logical ones.
    ASSERT_EQ(buffer.size(), QSize(352, 264));
    EXPECT_EQ(panel.ImageRect(), QRect(0, 0, 176, 132));
    EXPECT_EQ(panel.ClientRect(), QRect(2, 38, 176, 132));
    // Drawn one buffer pixel per device pixel.
    const QImage shot = panel.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(360, 418));
    int differ = 0;
    for (int y = 0; y < 264; y += 7)
        for (int x = 0; x < 352; x += 5)
            differ += shot.pixel(4 + x, 76 + y) != buffer.pixel(x, y);
    EXPECT_EQ(differ, 0);
}
