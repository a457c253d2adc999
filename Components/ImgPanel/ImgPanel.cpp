#include "Components/ImgPanel/ImgPanel.h"

#include "Components/ImgPanel/BmpImg.h"
#include "platform/Assert.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>

// ---------------------------------------------------------------------------
// Geometry.

TFrameRect CalcFrameRect(const TFrameGeometry& Geometry, int PictureWidth, int PictureHeight) {
    TFrameRect result;
    const int availW = Geometry.AvailWidth();
    const int availH = Geometry.AvailHeight();
    if (PictureWidth <= 0 || PictureHeight <= 0 || availW <= 0 || availH <= 0) return result;
    const long double w = PictureWidth, h = PictureHeight;
    // Sizes are the products w x k and h x k truncated toward zero, then cut
    // to the room there is. A fitted side is computed in integers: 300 x
    // (156 / 400) is 117, where the floating-point product falls just short.
    const int64_t pw = PictureWidth, ph = PictureHeight;
    int64_t rw, rh;
    long double k;
    if (Geometry.Scale > 0) {
        k = Geometry.Scale;
        const long double shownW = w * k, shownH = h * k;
        rw = shownW >= availW ? availW : int64_t(shownW);
        rh = shownH >= availH ? availH : int64_t(shownH);
    } else if (PictureWidth < availW && PictureHeight < availH) {
        k = 1.0L;
        rw = pw;
        rh = ph;
    } else if (h / availH > w / availW) {
        k = availH / h;
        rw = std::min<int64_t>(pw * availH / ph, availW);
        rh = availH;
    } else {
        k = availW / w;
        rw = availW;
        rh = std::min<int64_t>(ph * availW / pw, availH);
    }
    result.ImageRect = QRect(0, 0, int(rw), int(rh));
    result.Coeff = k;
    return result;
}

TFrameRect CalcDeviceFrameRect(const TFrameGeometry& Geometry, double Ratio, int PictureWidth,
                               int PictureHeight) {
    if (Geometry.Scale >= 0 || !(Ratio > 0) || Ratio == 1.0)
        return CalcFrameRect(Geometry, PictureWidth, PictureHeight);
    // The room counted in whole device pixels, with nothing around it.
    TFrameGeometry device;
    device.Width = int(Geometry.AvailWidth() * Ratio);
    device.Height = int(Geometry.AvailHeight() * Ratio);
    device.FrameType = ftNone;
    device.Scale = Geometry.Scale;
    if (Geometry.AvailWidth() <= 0 || Geometry.AvailHeight() <= 0) return {};
    return CalcFrameRect(device, PictureWidth, PictureHeight);
}

QImage DibImage(PDIB Dib, int FirstRow, int EndRow) {
    if (!Dib) return {};
    const int w = dib_width(Dib), h = dib_height(Dib), bpl = dib_row_bytes(Dib);
    if (w <= 0 || h <= 0) return {};
    uint8_t* bits = dib_bits(Dib);
    const int bitCount = Dib->biBitCount;
    auto colourTable = [Dib](int entries) {
        QList<QRgb> table(entries, qRgb(0, 0, 0));
        const RGBQUAD* palette = dib_palette(Dib);
        const int stored = std::min(entries, dib_colors(Dib));
        for (int i = 0; i < stored; ++i)
            table[i] = qRgb(palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue);
        return table;
    };
    // The non-const constructor: the colour table is then set without a copy
    // of the rows (a read-only image would detach).
    switch (bitCount) {
    case 24:
        return QImage(bits, w, h, bpl, QImage::Format_BGR888);
    case 32:
        return QImage(bits, w, h, bpl, QImage::Format_RGB32);
    case 16:
        return QImage(bits, w, h, bpl, QImage::Format_RGB555);
    case 1:
    case 8: {
        QImage image(bits, w, h, bpl,
                     bitCount == 1 ? QImage::Format_Mono : QImage::Format_Indexed8);
        image.setColorTable(colourTable(1 << bitCount));
        return image;
    }
    case 4: {
        QImage image(w, h, QImage::Format_Indexed8);
        if (image.isNull()) return {};
        image.setColorTable(colourTable(16));
        image.fill(0);
        const int end = EndRow < 0 ? h : std::min(EndRow, h);
        for (int row = std::max(FirstRow, 0); row < end; ++row) {
            const uint8_t* src = dib_row(Dib, row);
            uint8_t* dst = image.scanLine(row);
            for (int x = 0; x < w; ++x)
                dst[x] = (x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4;
        }
        return image;
    }
    default:
        return {};
    }
}

// ---------------------------------------------------------------------------
// Worker.

// The worker's way back to its panel. A worker posts only while the panel
// lives; the panel cuts the link in its destructor, under the same lock, so
// no post can reach a panel being destroyed (Qt drops what is already queued
// for it).
class TPanelLink {
public:
    explicit TPanelLink(TImgPanelCtrl* Panel) : FPanel(Panel) {}
    void Cut() {
        std::lock_guard lock(FLock);
        FPanel = nullptr;
    }
    // Runs Call(panel) on the panel's thread, unless the panel has gone.
    void Post(std::function<void(TImgPanelCtrl*)> Call) {
        std::lock_guard lock(FLock);
        if (!FPanel) return;
        TImgPanelCtrl* panel = FPanel;
        // The link lives as long as its panel, so as long as the call can run.
        // Taking its lock there orders what was written here before the call
        // by our own means, not only through Qt's queue.
        QMetaObject::invokeMethod(
            panel,
            [this, panel, Call = std::move(Call)] {
                { std::lock_guard handOver(FLock); }
                Call(panel);
            },
            Qt::QueuedConnection);
    }

private:
    std::mutex FLock;
    TImgPanelCtrl* FPanel;
};

// One load: what the worker needs, copied from the panel when it starts, and
// the loader the worker makes. Held by the panel while it cares about the
// load and by the worker while it runs; the last one frees the loader.
class TLoadJob {
public:
    unsigned Number = 0;
    std::string FileName;
    TFrameGeometry Geometry;
    double Ratio = 1.0;
    unsigned DisplayScanlines = 1;
    SCALETYPE ScaleType = sctSquare;
    unsigned FilterType = 12;
    TImgPanelCtrl::TLoaderFactory Factory;
    std::shared_ptr<TPanelLink> Link;

    // Asks the load to stop (panel thread); the loader may not exist yet.
    void Abort() {
        std::lock_guard lock(FLock);
        FAborted = true;
        if (FLoader) FLoader->AbortLoading();
    }

    // The worker's body. The worker's share of the load goes back with the
    // report of its end, so the loader is gone once the panel lets go of it.
    static void Run(std::shared_ptr<TLoadJob> Self) {
        try {
            Self->RunLoader();
        } catch (...) {
            // A loader reports its own failures; nothing may leave the thread.
        }
        const std::shared_ptr<TPanelLink> link = Self->Link;
        link->Post([Self = std::move(Self)](TImgPanelCtrl* panel) mutable {
            panel->WorkerFinished(std::move(Self));
        });
    }

private:
    void RunLoader() {
        {
            std::lock_guard lock(FLock);
            if (FAborted) return;
        }
        // Opening a file may block (a slow or hung mount): never on the GUI.
        std::unique_ptr<TImgCtrl> loader = Factory(GetImageFormat(FileName));
        const unsigned number = Number;
        if (!loader) {
            Link->Post([number](TImgPanelCtrl* panel) { panel->UnsupportedReport(number); });
            return;
        }
        loader->SetDisplayScanlines(DisplayScanlines);
        loader->SetScaleType(ScaleType);
        loader->SetFilterType(FilterType);
        // The loaders that choose their own scale fit the picture into this
        // box, counted in device pixels.
        const int boxW =
            Geometry.Scale < 0 ? int(Geometry.AvailWidth() * Ratio) : Geometry.AvailWidth();
        const int boxH =
            Geometry.Scale < 0 ? int(Geometry.AvailHeight() * Ratio) : Geometry.AvailHeight();
        loader->SetBox(unsigned(std::max(boxW, 0)), unsigned(std::max(boxH, 0)));
        // At a fixed scale the loaders know the coefficient before they start.
        if (Geometry.Scale > 0) loader->SetDisplayCoeff(Geometry.Scale);
        loader->OnProgress = [this](TObject* Sender, PDIB, int From, int To, TImgEvent ImgEvent) {
            auto* ctrl = static_cast<TImgCtrl*>(Sender);
            TImgPanelCtrl::TLoadReport report;
            report.Load = Number;
            report.Sender = ctrl;
            report.Event = ImgEvent;
            report.From = From;
            report.To = To;
            report.Width = ctrl->Width();
            report.Height = ctrl->Height();
            if (ImgEvent == ieStart) {
                // The scale the buffer is built at, from the panel as it was
                // when the load started; room for the picture was checked then.
                const long double k =
                    CalcDeviceFrameRect(Geometry, Ratio, report.Width, report.Height).Coeff;
                if (k > 0) ctrl->SetDisplayCoeff(double(k));
            }
            report.Dib = ctrl->DibRef();
            report.DispWidth = ctrl->DispWidth();
            report.DispHeight = ctrl->DispHeight();
            Link->Post([report](TImgPanelCtrl* panel) { panel->ProgressReport(report); });
        };
        loader->OnError = [this](TObject* Sender, const std::string& Message) {
            auto* ctrl = static_cast<TImgCtrl*>(Sender);
            const unsigned number = Number;
            Link->Post([number, ctrl, Message](TImgPanelCtrl* panel) {
                panel->ErrorReport(number, ctrl, Message);
            });
        };
        TImgCtrl* ctrl = loader.get();
        {
            std::lock_guard lock(FLock);
            FLoader = std::move(loader);
            if (FAborted) FLoader->AbortLoading();
        }
        ctrl->LoadFromFile(FileName);
    }

    std::mutex FLock;
    bool FAborted = false;
    std::unique_ptr<TImgCtrl> FLoader;
};

namespace {

// Starts a detached worker for a load: it owns its share of the load and
// needs nothing else, so the panel never waits for it.
void StartWorker(std::shared_ptr<TLoadJob> Job, QThread::Priority Priority) {
    std::thread worker([Job = std::move(Job), Priority]() mutable {
        // As QThread does on Linux: only the idle priority has an effect
        // for threads of the normal scheduling class.
        if (Priority == QThread::IdlePriority) {
            sched_param param{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        }
        TLoadJob::Run(std::move(Job));
    });
    worker.detach();
}

} // namespace

// ---------------------------------------------------------------------------
// Panel.

TImgPanelCtrl::TImgPanelCtrl(QWidget* Parent)
    : QWidget(Parent), FLink(std::make_shared<TPanelLink>(this)), FLoaderFactory(CreateImgCtrl) {
    resize(100, 100);
    // Every pixel is painted here: no background fill before painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

TImgPanelCtrl::~TImgPanelCtrl() {
    FTimer.stop();
    EndDrag();
    // Nothing a worker does from now on reaches this panel; the workers are
    // asked to stop and end on their own.
    FLink->Cut();
    AbortWorkers();
}

TFrameGeometry TImgPanelCtrl::Geometry() const {
    TFrameGeometry g;
    g.Width = width();
    g.Height = height();
    g.ImageSplit = FImageSplit;
    g.FrameType = FFrameType;
    g.Scale = FScale;
    return g;
}

double TImgPanelCtrl::PixelRatio() const {
    return devicePixelRatioF();
}

long double TImgPanelCtrl::CalcFrameRect(int Width, int Height) {
    TFrameGeometry g = Geometry();
    g.Width = Width;
    g.Height = Height;
    const double ratio = PixelRatio();
    const TFrameRect r = ::CalcDeviceFrameRect(g, ratio, FPictureWidth, FPictureHeight);
    if (g.Scale < 0 && ratio != 1.0 && !r.ImageRect.isEmpty()) {
        // A fitted picture is laid out in device pixels: the logical
        // rectangle covers them.
        FImageRect = QRect(0, 0, int(std::ceil(r.ImageRect.width() / ratio)),
                           int(std::ceil(r.ImageRect.height() / ratio)));
    } else {
        FImageRect = r.ImageRect;
    }
    return r.Coeff;
}

QRect TImgPanelCtrl::DeviceImageRect() const {
    return ::CalcDeviceFrameRect(Geometry(), PixelRatio(), FPictureWidth, FPictureHeight).ImageRect;
}

QRect TImgPanelCtrl::ClientRect() const {
    if (FImageRect.isEmpty()) return rect();
    const int left = (width() - FImageRect.width()) >> 1;
    const int top = (height() - FImageRect.height()) >> 1;
    return QRect(left, top, FImageRect.width(), FImageRect.height());
}

bool TImgPanelCtrl::IsReadyForPaint() const {
    return FReadyForPaint && FPicture;
}

bool TImgPanelCtrl::Loading() const {
    return FTimer.isActive() || FStartWaiting || (FCurrent && !FLoadEnded);
}

// ---------------------------------------------------------------------------
// Properties.

void TImgPanelCtrl::SetFilterType(int Value) {
    // The resampler has kernels 0..12 only.
    if (Value >= 0 && Value <= 12) FFilterType = Value;
}

void TImgPanelCtrl::SetDelayLoading(int Value) {
    if (Value >= 10 && Value <= 1000) FDelayLoading = Value;
}

void TImgPanelCtrl::SetDisplayScanlines(int Value) {
    if (Value > 0) FDisplayScanlines = Value;
}

void TImgPanelCtrl::SetImageSplit(int Value) {
    if (Value < 0 || Value == FImageSplit) return;
    FImageSplit = Value;
    if (IsReadyForPaint()) {
        ClearOldImage();
        UpdateRects();
    }
}

void TImgPanelCtrl::SetFrameType(TFrameType Value) {
    if (Value == FFrameType || Value > ftFrame) return;
    FFrameType = Value;
    if (IsReadyForPaint()) {
        ClearOldImage();
        UpdateRects();
    }
}

void TImgPanelCtrl::SetScale(double Value) {
    if (Value == FScale) return;
    FScale = Value;
    if (IsReadyForPaint()) Refresh();
}

QColor TImgPanelCtrl::Color() const {
    return palette().color(QPalette::Window);
}

void TImgPanelCtrl::SetColor(const QColor& Value) {
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Value);
    setPalette(pal);
    update();
}

// ---------------------------------------------------------------------------
// Requests, timer and loads.

void TImgPanelCtrl::LoadFromFile(const std::string& FileName) {
    if (FileName.empty()) return;
    StopTimer();
    FImageFile = FileName;
    StartTimer();
}

void TImgPanelCtrl::Refresh() {
    LoadFromFile(FImageFile);
}

void TImgPanelCtrl::StartTimer() {
    StopTimer();
    FTimer.start(FDelayLoading, this);
}

void TImgPanelCtrl::StopTimer() {
    FTimer.stop();
}

void TImgPanelCtrl::timerEvent(QTimerEvent* Event) {
    if (Event->timerId() != FTimer.timerId()) return QWidget::timerEvent(Event);
    StartLoad();
}

void TImgPanelCtrl::StartLoad() {
    StopTimer();
    TerminateThread();
    FreeGraphic();
    FLoadDeferred = false;
    FStartWaiting = false;

    const TFrameGeometry geometry = Geometry();
    if (geometry.AvailWidth() <= 0 || geometry.AvailHeight() <= 0) {
        // No room for a picture: the load starts when the panel grows.
        FLoadDeferred = true;
        ClearOldImage();
        return;
    }
    if (FWorkers.size() >= 2) {
        // The current load and a superseded one are both still finishing:
        // this request waits for one of them (a later one replaces it).
        FStartWaiting = true;
        return;
    }

    FErrorMsg.clear();
    FErrorOccurred = false;
    auto job = std::make_shared<TLoadJob>();
    job->Number = ++FLoadNumber;
    job->FileName = FImageFile;
    job->Geometry = geometry;
    job->Ratio = PixelRatio();
    job->DisplayScanlines = unsigned(FDisplayScanlines);
    job->ScaleType = FScaleType;
    job->FilterType = unsigned(FFilterType);
    job->Factory = FLoaderFactory ? FLoaderFactory : TLoaderFactory(CreateImgCtrl);
    job->Link = FLink;
    FCurrent = job;
    FLoadEnded = false;
    FWorkers.push_back(job);
    StartWorker(std::move(job), FLoadingPriority);
}

void TImgPanelCtrl::AbortWorkers() {
    for (const std::shared_ptr<TLoadJob>& job : FWorkers)
        job->Abort();
}

void TImgPanelCtrl::TerminateThread() {
    if (FCurrent) FCurrent->Abort();
    FreeGraphic();
}

void TImgPanelCtrl::WorkerFinished(std::shared_ptr<TLoadJob> Job) {
    std::erase(FWorkers, Job);
    if (FCurrent == Job) FLoadEnded = true;
    // Unless it is the current load, its loader goes now, before another starts.
    Job.reset();
    // A request waiting for a worker to end starts now.
    if (FStartWaiting && FWorkers.size() < 2) StartLoad();
}

void TImgPanelCtrl::UnsupportedReport(unsigned Load) {
    if (Load != FLoadNumber) return;
    Clear();
    OnErrorOccur(nullptr, "Unsupported image's format.");
    update();
}

void TImgPanelCtrl::FreeGraphic() {
    // Whatever the load still reports is stale from now on. Its loader stays
    // with its worker until that has finished.
    if (FCurrent) ++FLoadNumber;
    FCurrent.reset();
    FLoadEnded = true;
    FPicture.reset();
    FPictureWidth = FPictureHeight = 0;
    FDispWidth = FDispHeight = 0;
    FRowsFrom = FRowsTo = 0;
}

void TImgPanelCtrl::Clear() {
    StopTimer();
    TerminateThread();
    FreeGraphic();
    ++FLoadNumber;
    FLoadEnded = true;
    FLoadDeferred = false;
    FStartWaiting = false;
    ClearOldImage();
    FImageFile.clear();
    FErrorMsg.clear();
    FErrorOccurred = false;
}

void TImgPanelCtrl::AssignBitmap(const TBitmap* Bitmap) {
    Clear();
    if (!Bitmap) return;
    TBmpImg bmp;
    bmp.AssignBitmap(Bitmap);
    if (!bmp.Dib()) return;
    FPictureWidth = bmp.Width();
    FPictureHeight = bmp.Height();
    FDispWidth = bmp.DispWidth();
    FDispHeight = bmp.DispHeight();
    FRowsFrom = 0;
    FRowsTo = FDispHeight;
    FPicture = bmp.DibRef();
    FImageOffset = QPoint(0, 0);
    UpdateNonClientArea();
    FReadyForPaint = true;
    update();
}

void TImgPanelCtrl::ClearOldImage() {
    FReadyForPaint = false;
    FImageRect = QRect();
    FErrorRect = QRect();
    update();
}

void TImgPanelCtrl::UpdateRects() {
    update(ClientRect());
    if (!FErrorRect.isEmpty()) update(FErrorRect);
}

void TImgPanelCtrl::UpdateNonClientArea() {
    CalcFrameRect(width(), height());
    update();
}

// ---------------------------------------------------------------------------
// Reports of the workers, on the GUI thread.

void TImgPanelCtrl::ProgressReport(const TLoadReport& Report) {
    if (Report.Load != FLoadNumber || !FCurrent) return;
    if (OnProgressLoading) {
        OnProgressLoading(Report.Sender, Report.Dib.get(), Report.From, Report.To, Report.Event);
        // The handler may have started, cleared or replaced a load.
        if (Report.Load != FLoadNumber || !FCurrent) return;
    }
    // The newest buffer: a loader may replace its buffer during a load.
    FPicture = Report.Dib;
    switch (Report.Event) {
    case ieStart:
        FReadyForPaint = false;
        ClearOldImage();
        FPictureWidth = Report.Width;
        FPictureHeight = Report.Height;
        FDispWidth = Report.DispWidth;
        FDispHeight = Report.DispHeight;
        FRowsFrom = FRowsTo = 0;
        UpdateNonClientArea();
        FImageOffset = QPoint(0, 0);
        UpdateRects();
        break;
    case ieProgress: {
        FDispWidth = Report.DispWidth;
        FDispHeight = Report.DispHeight;
        FReadyForPaint = FProgressiveDisplay;
        // Rows between the two numbers (the larger one excluded) are final.
        const int lo = std::max(std::min(Report.From, Report.To), 0);
        const int hi = std::min(std::max(Report.From, Report.To), FDispHeight);
        if (lo >= hi) break;
        if (FRowsFrom >= FRowsTo) {
            FRowsFrom = lo;
            FRowsTo = hi;
        } else if (lo <= FRowsTo && hi >= FRowsFrom) {
            FRowsFrom = std::min(FRowsFrom, lo);
            FRowsTo = std::max(FRowsTo, hi);
        }
        if (!FProgressiveDisplay) break;
        // The band on screen, one row wider for the stretch's rounding.
        const QRect client = ClientRect();
        int top, bottom;
        if (FScale < 0 && FDispHeight > 0) {
            top = int((long long)lo * client.height() / FDispHeight) - 1;
            bottom = int(((long long)hi * client.height() + FDispHeight - 1) / FDispHeight) + 1;
        } else {
            top = lo + FImageOffset.y() - 1;
            bottom = hi + FImageOffset.y() + 1;
        }
        update(QRect(client.left(), client.top() + top, client.width(), bottom - top) & client);
        break;
    }
    case ieComplete:
        FDispWidth = Report.DispWidth;
        FDispHeight = Report.DispHeight;
        FRowsFrom = 0;
        FRowsTo = FDispHeight;
        FReadyForPaint = true;
        FLoadEnded = true;
        update(ClientRect());
        break;
    }
}

void TImgPanelCtrl::ErrorReport(unsigned Load, TImgCtrl* Sender, const std::string& Message) {
    // The loader lives as long as the panel holds its load: the current one,
    // or a superseded one whose worker has not finished.
    const bool held = std::any_of(FWorkers.begin(), FWorkers.end(),
                                  [Load](const auto& job) { return job->Number == Load; });
    if (Load != FLoadNumber) {
        // A superseded load: its owner hears of it, the screen does not change.
        if (held && OnErrorLoading) OnErrorLoading(Sender, Message);
        return;
    }
    FLoadEnded = true;
    OnErrorOccur(Sender, Message);
}

void TImgPanelCtrl::OnErrorOccur(TObject* Sender, const std::string& Message) {
    if (OnErrorLoading) OnErrorLoading(Sender, Message);
    auto* loader = dynamic_cast<TImgCtrl*>(Sender);
    if (loader && loader->ErrorCode() == IMG_ERR_ABORTED) return;
    FErrorMsg = loader ? "Error loading file." : Message;
    FErrorOccurred = true;
    FReadyForPaint = false;
    ClearOldImage();
}

// ---------------------------------------------------------------------------
// Painting.

void TImgPanelCtrl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PELMORA_ASSERT(painter.isActive(), "TImgPanelCtrl::OnPaint");
    const QRect client = ClientRect();
    if (!FImageRect.isEmpty()) {
        // The room around the picture, then the frame in it.
        const QColor face = palette().color(QPalette::Button);
        for (const QRect& r : QRegion(rect()).subtracted(QRegion(client)))
            painter.fillRect(r, face);
        DrawFrame(painter, client);
    }
    painter.fillRect(client, Color());
    if (FErrorOccurred)
        DrawErrorMsg(painter, client);
    else if (IsReadyForPaint())
        DrawImage(painter, client);
}

void TImgPanelCtrl::DrawFrame(QPainter& Painter, const QRect& Client) {
    if (FFrameType == ftNone) return;
    const QPalette& pal = palette();
    const QColor highlight = pal.color(QPalette::Light); // button highlight
    const QColor light = pal.color(QPalette::Midlight);  // 3-D light
    const QColor shadow = pal.color(QPalette::Dark);     // button shadow
    const QColor dark = pal.color(QPalette::Shadow);     // 3-D dark shadow
    // Outer and inner ring: top-left colour, bottom-right colour.
    QColor outerTL, outerBR, innerTL, innerBR;
    switch (FFrameType) {
    case ftLowered: // sunken edge
        outerTL = shadow, outerBR = highlight, innerTL = dark, innerBR = light;
        break;
    case ftRaised: // raised edge
        outerTL = light, outerBR = dark, innerTL = highlight, innerBR = shadow;
        break;
    default: // etched edge
        outerTL = shadow, outerBR = highlight, innerTL = highlight, innerBR = shadow;
        break;
    }
    auto ring = [&Painter](const QRect& r, const QColor& tl, const QColor& br) {
        Painter.fillRect(QRect(r.left(), r.top(), r.width() - 1, 1), tl);
        Painter.fillRect(QRect(r.left(), r.top(), 1, r.height() - 1), tl);
        Painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), br);
        Painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), br);
    };
    const QRect outer = Client.adjusted(-2, -2, 2, 2);
    ring(outer, outerTL, outerBR);
    ring(outer.adjusted(1, 1, -1, -1), innerTL, innerBR);
}

void TImgPanelCtrl::DrawImage(QPainter& Painter, const QRect& Client) {
    // Held while drawing: the buffer outlives its load's failure meanwhile.
    const TDibRef picture = FPicture;
    PDIB dib = picture.get();
    if (!dib) return;
    const int dw = dib_width(dib), dh = dib_height(dib);
    if (dw <= 0 || dh <= 0) return;
    // Only rows the loader has announced: it writes the others right now.
    const int lo = std::clamp(FRowsFrom, 0, dh);
    const int hi = std::clamp(FRowsTo, 0, dh);
    if (lo >= hi) return;
    // The buffer is stored bottom row first: the transform flips it, so the
    // image is drawn from its own rows without a copy.
    QTransform transform;
    QRect source; // in the image's (stored) rows
    if (FScale < 0) {
        // A buffer made for the device rectangle is drawn one buffer pixel
        // per device pixel; an older one is stretched to it.
        const double ratio = PixelRatio();
        const QRect device = DeviceImageRect();
        const qreal w = device.isEmpty() ? Client.width() : device.width() / ratio;
        const qreal h = device.isEmpty() ? Client.height() : device.height() / ratio;
        const qreal sx = w / dw, sy = h / dh;
        transform = QTransform(sx, 0, 0, -sy, Client.left(), Client.top() + h);
        source = QRect(0, dh - hi, dw, hi - lo);
    } else {
        // One to one from the offset, clamped to the buffer.
        const int x0 = std::max(0, -FImageOffset.x());
        const int x1 = std::min(dw, Client.width() - FImageOffset.x());
        const int y0 = std::max(lo, -FImageOffset.y());
        const int y1 = std::min(hi, Client.height() - FImageOffset.y());
        if (x0 >= x1 || y0 >= y1) return;
        transform = QTransform(1, 0, 0, -1, Client.left() + FImageOffset.x(),
                               Client.top() + FImageOffset.y() + dh);
        source = QRect(x0, dh - y1, x1 - x0, y1 - y0);
    }
    const QImage image = DibImage(dib, source.top(), source.bottom() + 1);
    if (image.isNull()) return;
    Painter.save();
    Painter.setClipRect(Client);
    Painter.setWorldTransform(transform);
    Painter.drawImage(QRectF(source), image, QRectF(source));
    Painter.restore();
}

void TImgPanelCtrl::DrawErrorMsg(QPainter& Painter, const QRect& Client) {
    if (!FShowErrorMsg || FErrorMsg.empty()) {
        FErrorRect = QRect();
        return;
    }
    const QString text = QString::fromUtf8(FErrorMsg.data(), qsizetype(FErrorMsg.size()));
    const int flags = Qt::TextWordWrap | Qt::AlignHCenter;
    QRect r = fontMetrics().boundingRect(Client, flags, text);
    r.moveTo(Client.left() + ((Client.width() - r.width()) >> 1),
             Client.top() + ((Client.height() - r.height()) >> 1));
    FErrorRect = r;
    Painter.setFont(font());
    Painter.setPen(palette().color(QPalette::WindowText));
    Painter.drawText(r, flags, text);
}

// ---------------------------------------------------------------------------
// Size.

void TImgPanelCtrl::resizeEvent(QResizeEvent* Event) {
    QWidget::resizeEvent(Event);
    if (FPictureWidth > 0 && !FErrorOccurred) CalcFrameRect(width(), height());
    if (IsReadyForPaint()) {
        if (FScale < 0) {
            // A larger area needs a larger buffer: load again. A smaller one
            // shrinks the buffer while drawing.
            const QRect device = DeviceImageRect();
            if (device.width() > FDispWidth || device.height() > FDispHeight) Refresh();
        } else {
            // Keep the picture's far edges from coming inside the area.
            if (FDispWidth + FImageOffset.x() < FImageRect.width())
                FImageOffset.setX(std::min(0, FImageRect.width() - FDispWidth));
            if (FDispHeight + FImageOffset.y() < FImageRect.height())
                FImageOffset.setY(std::min(0, FImageRect.height() - FDispHeight));
        }
    }
    if (FLoadDeferred) {
        const TFrameGeometry g = Geometry();
        if (g.AvailWidth() > 0 && g.AvailHeight() > 0) {
            FLoadDeferred = false;
            StartTimer();
        }
    }
    update();
}

// ---------------------------------------------------------------------------
// Dragging a picture larger than the area, at a fixed scale.

void TImgPanelCtrl::mousePressEvent(QMouseEvent* Event) {
    QWidget::mousePressEvent(Event);
    if (Event->button() != Qt::LeftButton || !IsReadyForPaint() || !(FScale > 0)) return;
    const QRect client = ClientRect();
    if (client.width() >= FDispWidth && client.height() >= FDispHeight) return;
    FDragging = true;
    FDragLast = Event->position().toPoint();
    FHadCursor = testAttribute(Qt::WA_SetCursor);
    FSavedCursor = cursor();
    setCursor(FScrollCursor);
}

void TImgPanelCtrl::mouseMoveEvent(QMouseEvent* Event) {
    if (!FDragging) return QWidget::mouseMoveEvent(Event);
    if (!(Event->buttons() & Qt::LeftButton)) return EndDrag();
    const QPoint p = Event->position().toPoint();
    const QRect client = ClientRect();
    const int R = client.width(), B = client.height();
    // The picture's edges stop at the area's edges.
    int dx = p.x() - FDragLast.x();
    if (FImageOffset.x() + dx > 0)
        dx = -FImageOffset.x();
    else if (R - FImageOffset.x() - dx > FDispWidth)
        dx = R - FImageOffset.x() - FDispWidth;
    int dy = p.y() - FDragLast.y();
    if (FImageOffset.y() + dy > 0)
        dy = -FImageOffset.y();
    else if (B - FImageOffset.y() - dy > FDispHeight)
        dy = B - FImageOffset.y() - FDispHeight;
    FDragLast = p;
    if (dx == 0 && dy == 0) return;
    FImageOffset += QPoint(dx, dy);
    // Moves what is on screen; only the uncovered strips are painted again.
    scroll(dx, dy, client);
}

void TImgPanelCtrl::mouseReleaseEvent(QMouseEvent* Event) {
    if (FDragging && Event->button() == Qt::LeftButton) return EndDrag();
    QWidget::mouseReleaseEvent(Event);
}

void TImgPanelCtrl::EndDrag() {
    if (!FDragging) return;
    FDragging = false;
    if (FHadCursor)
        setCursor(FSavedCursor);
    else
        unsetCursor();
}

void TImgPanelCtrl::hideEvent(QHideEvent* Event) {
    EndDrag();
    QWidget::hideEvent(Event);
}

void TImgPanelCtrl::changeEvent(QEvent* Event) {
    // Another window taking over ends a drag as if the button were released.
    if (Event->type() == QEvent::ActivationChange && !isActiveWindow()) EndDrag();
    QWidget::changeEvent(Event);
}

// ---------------------------------------------------------------------------
// The owner's handlers.

void TImgPanelCtrl::mouseDoubleClickEvent(QMouseEvent* Event) {
    if (OnDblClick && Event->button() == Qt::LeftButton) return OnDblClick(this);
    QWidget::mouseDoubleClickEvent(Event);
}

void TImgPanelCtrl::dragEnterEvent(QDragEnterEvent* Event) {
    dragMoveEvent(Event);
}

void TImgPanelCtrl::dragMoveEvent(QDragMoveEvent* Event) {
    if (OnDragOver)
        OnDragOver(this, Event);
    else
        Event->ignore();
}

void TImgPanelCtrl::dropEvent(QDropEvent* Event) {
    if (OnDragDrop)
        OnDragDrop(this, Event);
    else
        Event->ignore();
}

// ---------------------------------------------------------------------------
// TImgPanel.

QString TImgPanel::ImageFileText() const {
    return QFile::decodeName(QByteArray::fromStdString(ImageFile()));
}

QString TImgPanel::SupportedFormatText() const {
    return QString::fromStdString(SupportedFormat());
}

void TImgPanel::SetFrameTypeValue(int Value) {
    if (Value >= ftNone && Value <= ftFrame) SetFrameType(TFrameType(Value));
}

void TImgPanel::SetScaleTypeValue(int Value) {
    if (Value >= sctProport && Value <= sctSquare) SetScaleType(SCALETYPE(Value));
}

void TImgPanel::SetLoadingPriorityValue(int Value) {
    if (Value >= QThread::IdlePriority && Value <= QThread::TimeCriticalPriority)
        SetLoadingPriority(QThread::Priority(Value));
}
