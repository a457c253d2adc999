#include "app/Preview.h"
#include "platform/Check.h"

#include "Components/JPEG2000/Jpeg2000_io.h"
#include "app/GuiPrompts.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/HeapPolicy.h"
#include "platform/Paths.h"
#include "platform/QtText.h"

#include <QApplication>
#include <QLabel>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <thread>

namespace pelmora {

namespace {

// Decoded blocks of a region view are this many pixels square.
constexpr int kRegionBlock = 256;
// Pixels around the view decoded ahead of a move.
constexpr int kRegionMargin = 256;
// Pixels decoded in one step, between two looks at the view's wish.
constexpr uint64_t kRegionStepPixels = uint64_t(2048) * 2048;

} // namespace

TPreviewLimits& PreviewLimits() {
    static TPreviewLimits limits;
    return limits;
}

void TPreviewWork::RequestStop() {
    FStop.request_stop();
    std::lock_guard lock(FLock);
    if (FIo) FIo->CancelOperation();
    FWake.notify_all();
}

bool TPreviewWork::Attach(TJPEG2000_IO* Io) {
    std::lock_guard lock(FLock);
    if (FStop.stop_requested()) return false;
    FIo = Io;
    return true;
}

void TPreviewWork::Detach() {
    std::lock_guard lock(FLock);
    FIo = nullptr;
}

void TPreviewWork::Want(const TRegionRect& Wanted, const TRegionRect& Shown) {
    std::lock_guard lock(FLock);
    FWanted = Wanted;
    FShown = Shown;
    ++FAsked;
    FWake.notify_all();
}

bool TPreviewWork::NextWant(TRegionRect& Wanted, TRegionRect& Shown, bool Wait) {
    std::unique_lock lock(FLock);
    if (Wait) FWake.wait(lock, FStop.get_token(), [this] { return FAsked != FTaken; });
    if (FStop.stop_requested()) return false;
    Wanted = FWanted;
    Shown = FShown;
    FTaken = FAsked;
    return true;
}

void TPreviewWork::Finish(bool Cancelled) {
    FCancelled = Cancelled;
    FFinished = true;
    FDone.Set();
}

bool IsPreviewName(const std::string& FileName) {
    return LowerExtension(FileName) == ".bmp" || IsJpeg2000Name(FileName);
}

TPreviewPicture LoadPreviewPicture(const std::string& FileName, TPreviewWork* Work) {
    TPreviewPicture result;
    auto cancelled = [&] {
        result = TPreviewPicture();
        result.Cancelled = true;
        result.Error = "cancelled";
        return result;
    };
    try {
        auto bitmap = std::make_shared<TBitmap>();
        const std::string ext = LowerExtension(FileName);
        if (ext == ".bmp") {
            bitmap->LoadFromFile(FileName);
        } else if (IsJpeg2000Name(FileName)) {
            TJPEG2000_IO io;
            // The component's own reports take a stop that came before its
            // decode began.
            io.OnProgress = [&io, Work](TObject*, int) {
                if (Work && Work->StopRequested()) io.CancelOperation();
            };
            if (Work && !Work->Attach(&io)) return cancelled();
            int size = 0;
            try {
                size = io.LoadFromFileInTo(bitmap.get(), FileName);
            } catch (...) {
                if (Work) Work->Detach();
                throw;
            }
            if (Work) Work->Detach();
            // A cancelled decode may come back looking like a finished one.
            if (size == 0 || (Work && Work->StopRequested())) return cancelled();
            result.Complete = io.LastDecodeComplete();
        } else {
            result.Error = "the preview shows JPEG 2000 and BMP files only";
            return result;
        }
        if (Work && Work->StopRequested()) return cancelled();
        if (bitmap->Empty()) {
            result.Error = "the file holds no picture";
            return result;
        }
        result.Bitmap = std::move(bitmap);
    } catch (const EAbort&) {
        return cancelled();
    } catch (const Exception& e) {
        result.Error = e.Message;
    } catch (const std::bad_alloc&) {
        result.Error = "not enough memory for the picture";
    } catch (const std::exception& e) {
        result.Error = e.what();
    }
    return result;
}

TPaintScroll::TPaintScroll(QWidget* Owner, bool Tracking)
    : QAbstractScrollArea(Owner), FColor(palette().color(QPalette::Window)) {
    horizontalScrollBar()->setTracking(Tracking);
    verticalScrollBar()->setTracking(Tracking);
    // A sunken two-pixel edge, as the window's sizing counts it.
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(2);
    // The paint event covers the whole view: the picture and the colour around it.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::PointingHandCursor);
}

void TPaintScroll::SetPicture(std::shared_ptr<const TBitmap> Bitmap) {
    FBitmap = std::move(Bitmap);
    FRegions.reset();
    FImage = QImage();
    FImageWidth = FImageHeight = 0;
    if (FBitmap && !FBitmap->Empty()) {
        FImageWidth = FBitmap->Width();
        FImageHeight = FBitmap->Height();
        FImage = QImage(FBitmap->ScanLine(0), FImageWidth, FImageHeight,
                        qsizetype(FBitmap->RowBytes()), QImage::Format_BGR888);
    }
    LayoutPicture();
    viewport()->update();
}

void TPaintScroll::SetRegions(std::shared_ptr<TRegionCache> Cache) {
    FBitmap.reset();
    FImage = QImage();
    FRegions = std::move(Cache);
    FImageWidth = FRegions ? FRegions->PictureWidth() : 0;
    FImageHeight = FRegions ? FRegions->PictureHeight() : 0;
    LayoutPicture();
    viewport()->update();
    ReportView();
}

TRegionRect TPaintScroll::VisiblePicture() const {
    PELMORA_CHECK(FImageWidth > 0 && FImageHeight > 0, return {});
    const double ratio = viewport()->devicePixelRatioF();
    const QPoint origin(FOffsetX - horizontalScrollBar()->value(),
                        FOffsetY - verticalScrollBar()->value());
    const QRect view = viewport()->rect();
    const int x0 = int(std::floor((view.left() - origin.x()) * ratio));
    const int y0 = int(std::floor((view.top() - origin.y()) * ratio));
    const int x1 = int(std::ceil((view.left() + view.width() - origin.x()) * ratio));
    const int y1 = int(std::ceil((view.top() + view.height() - origin.y()) * ratio));
    return TRegionRect{x0, y0, x1 - x0, y1 - y0}.Intersected({0, 0, FImageWidth, FImageHeight});
}

void TPaintScroll::ReportView() {
    if (FRegions && OnViewMoved) OnViewMoved(VisiblePicture());
}

void TPaintScroll::SetText(const QString& Text) {
    FText = Text;
    viewport()->update();
}

QSize TPaintScroll::PictureSize() const {
    const double ratio = viewport()->devicePixelRatioF();
    return QSize(int(std::ceil(FImageWidth / ratio)), int(std::ceil(FImageHeight / ratio)));
}

TPaintScroll::~TPaintScroll() = default;

void TPaintScroll::SetColor(const QColor& Value) {
    FColor = Value;
    viewport()->update();
}

// Decided from the room without scroll bars, so that bars shown for an
// earlier, smaller window do not keep themselves: one bar may need the other.
void TPaintScroll::LayoutPicture() {
    const QSize picture = PictureSize();
    const QSize room = maximumViewportSize();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    bool wide = picture.width() > room.width();
    bool tall = picture.height() > room.height();
    if (wide && !tall) tall = picture.height() > room.height() - bar;
    if (tall && !wide) wide = picture.width() > room.width() - bar;
    const QSize client(room.width() - (tall ? bar : 0), room.height() - (wide ? bar : 0));
    QScrollBar* h = horizontalScrollBar();
    QScrollBar* v = verticalScrollBar();
    // The bars show themselves when their range is not empty.
    if (client.width() < picture.width()) {
        FOffsetX = 0;
        h->setPageStep(client.width());
        h->setRange(0, picture.width() - client.width());
    } else {
        FOffsetX = (client.width() - picture.width()) / 2;
        h->setRange(0, 0);
    }
    if (client.height() < picture.height()) {
        FOffsetY = 0;
        v->setPageStep(client.height());
        v->setRange(0, picture.height() - client.height());
    } else {
        FOffsetY = (client.height() - picture.height()) / 2;
        v->setRange(0, 0);
    }
}

void TPaintScroll::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    LayoutPicture();
    viewport()->update();
    ReportView();
}

void TPaintScroll::scrollContentsBy(int, int) {
    viewport()->update();
    ReportView();
}

// The held blocks are drawn over black; where blocks are missing the view
// says "Loading…" until they come.
void TPaintScroll::PaintRegions(QPainter& Painter, const QRect& Target, const QRect& Picture) {
    Painter.fillRect(Target, FColor);
    const double ratio = viewport()->devicePixelRatioF();
    const auto pixels = [&](const QRect& r) {
        const int x0 = int(std::floor((r.left() - Picture.left()) * ratio));
        const int y0 = int(std::floor((r.top() - Picture.top()) * ratio));
        const int x1 = int(std::ceil((r.left() + r.width() - Picture.left()) * ratio));
        const int y1 = int(std::ceil((r.top() + r.height() - Picture.top()) * ratio));
        return TRegionRect{x0, y0, x1 - x0, y1 - y0};
    };
    const auto units = [&](const TRegionRect& r) {
        return QRectF(QPointF(Picture.topLeft()) + QPointF(r.X, r.Y) / ratio,
                      QSizeF(r.Width, r.Height) / ratio);
    };
    for (const TRegionBlockPtr& block : FRegions->Find(pixels(Target))) {
        const QImage image(block->Bgr.data(), block->Rect.Width, block->Rect.Height,
                           qsizetype(block->Stride()), QImage::Format_BGR888);
        Painter.drawImage(units(block->Rect), image);
    }
    // The text goes once into the missing block nearest the view's centre,
    // never over decoded pixels.
    const TRegionRect visible = VisiblePicture();
    if (visible.Empty()) return;
    const int size = FRegions->BlockSize();
    const QPoint centre(visible.X + visible.Width / 2, visible.Y + visible.Height / 2);
    TRegionRect nearest;
    int64_t best = -1;
    for (int by = visible.Y / size; by * size < visible.Bottom(); ++by)
        for (int bx = visible.X / size; bx * size < visible.Right(); ++bx) {
            const TRegionRect cell = FRegions->BlockRect(bx, by).Intersected(visible);
            if (cell.Empty() || FRegions->Missing(cell).Empty()) continue;
            const int64_t dx = cell.X + cell.Width / 2 - centre.x();
            const int64_t dy = cell.Y + cell.Height / 2 - centre.y();
            if (best < 0 || dx * dx + dy * dy < best) best = dx * dx + dy * dy, nearest = cell;
        }
    if (best < 0) return;
    Painter.setPen(FColor.lightness() < 128 ? Qt::white : Qt::black);
    Painter.setClipRect(units(nearest), Qt::IntersectClip);
    Painter.drawText(units(nearest), Qt::AlignCenter, QStringLiteral("Loading…"));
}

void TPaintScroll::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const QRect dirty = event->rect();
    if (FImage.isNull() && !FRegions) {
        painter.fillRect(dirty, FColor);
        if (!FText.isEmpty()) {
            painter.setPen(FColor.lightness() < 128 ? Qt::white : Qt::black);
            painter.drawText(viewport()->rect().adjusted(4, 4, -4, -4),
                             Qt::AlignCenter | Qt::TextWordWrap, FText);
        }
        return;
    }
    // The picture's pixels go to device pixels one to one: its rectangle in
    // view units is its pixel size divided by the device pixel ratio.
    const double ratio = viewport()->devicePixelRatioF();
    const QRect picture(
        QPoint(FOffsetX - horizontalScrollBar()->value(), FOffsetY - verticalScrollBar()->value()),
        PictureSize());
    // Only the area around the picture gets the background, so the picture never flickers.
    for (const QRect& r : QRegion(dirty).subtracted(picture))
        painter.fillRect(r, FColor);
    const QRect target = picture & dirty;
    if (target.isEmpty()) return;
    if (FRegions) return PaintRegions(painter, target, picture);
    const QRectF source(QPointF(target.topLeft() - picture.topLeft()) * ratio,
                        QSizeF(target.size()) * ratio);
    painter.drawImage(QRectF(target), FImage, source & QRectF(FImage.rect()));
}

void TPaintScroll::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    const QPoint p = event->position().toPoint();
    FDownX = p.x();
    FDownY = p.y();
}

void TPaintScroll::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QAbstractScrollArea::mouseMoveEvent(event);
    // The picture follows the hand: moving right scrolls towards the left edge.
    const QPoint p = event->position().toPoint();
    QScrollBar* h = horizontalScrollBar();
    QScrollBar* v = verticalScrollBar();
    h->setValue(h->value() + FDownX - p.x());
    v->setValue(v->value() + FDownY - p.y());
    FDownX = p.x();
    FDownY = p.y();
}

TPreviewPathPanel::TPreviewPathPanel(QWidget* parent, const QIcon& Icon, const QString& Path)
    : QWidget(parent), FIcon(Icon), FPath(Path) {
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void TPreviewPathPanel::paintEvent(QPaintEvent*) {
    if (FIcon.isNull()) return;
    QPainter painter(this);
    const QRect r = rect();
    const int h = r.height();
    const int side = std::max(h - 2, 1);
    painter.drawPixmap(QRect(r.left() + 1, r.top() + 1, side, side), FIcon.pixmap(side, side));
    const QFontMetrics metrics(font());
    const int y = r.top() + (h - metrics.height()) / 2;
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QPoint(r.left() + h + 2, y + metrics.ascent()), FPath);
}

QIcon FileTypeIcon(const std::string& FileName) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(ToQ(FileName));
    for (const QString& name : {type.iconName(), type.genericIconName()}) {
        if (name.isEmpty()) continue;
        const QIcon icon = QIcon::fromTheme(name);
        if (!icon.isNull()) return icon;
    }
    return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
}

// Nobody could read or answer a box on the offscreen platform.
void PreviewMessageBox(QWidget* Owner, const std::string& Text) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    ShowErrorBox(Text, {}, Owner);
}

// The worker of one preview: a picture small enough is decoded whole; a JPEG
// 2000 picture of more pixels than the limit is shown by regions, decoded as
// the view asks for them until the window stops the worker.
struct TPreviewWorker {
    std::shared_ptr<TPreviewWork> Work;
    std::string Path;
    TfrmPreview* Form; // used only on the GUI thread, through Work->Report

    void operator()() {
        bool cancelled = false;
        if (std::shared_ptr<TJ2kRegionDecoder> regions = OpenRegions()) {
            cancelled = ShowRegions(*regions);
        } else {
            TPreviewPicture picture = LoadPreviewPicture(Path, Work.get());
            cancelled = picture.Cancelled;
            if (!cancelled)
                Work->Report->Post(
                    [form = Form, picture = std::move(picture)] { form->Loaded(picture); });
        }
        // Everything this worker made is gone by now. A stop means the window
        // is closing; it may have let go of the picture before this worker did.
        if (cancelled) ReturnFreedMemory();
        Work->Finish(cancelled);
    }

    // Null when the whole picture is to be decoded: small enough, not JPEG
    // 2000, high-throughput (OpenJPEG decodes areas of those wrongly), or a
    // file the whole decode is to judge.
    std::shared_ptr<TJ2kRegionDecoder> OpenRegions() const {
        if (!IsJpeg2000Name(Path) || Work->StopRequested()) return nullptr;
        try {
            auto decoder = std::make_shared<TJ2kRegionDecoder>(Path);
            const uint64_t pixels = uint64_t(decoder->Width()) * uint64_t(decoder->Height());
            if (pixels <= PreviewLimits().RegionPixels || decoder->Coding().HighThroughput)
                return nullptr;
            return decoder;
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    // Decodes what the view wants until a stop; true then.
    bool ShowRegions(TJ2kRegionDecoder& Decoder) {
        auto cache = std::make_shared<TRegionCache>(Decoder.Width(), Decoder.Height(), kRegionBlock,
                                                    PreviewLimits().CacheBytes);
        Work->Report->Post([form = Form, cache] { form->RegionsReady(cache); });
        TRegionRect wanted, shown;
        bool more = false;
        while (Work->NextWant(wanted, shown, !more)) {
            bool damaged = false;
            switch (FillRegionCache(Decoder, *cache, wanted, shown, kRegionStepPixels,
                                    Work->Token(), &damaged)) {
            case TRegionStep::Cancelled:
                return true;
            case TRegionStep::Idle:
                more = false;
                break;
            case TRegionStep::Decoded:
                more = true;
                Work->Report->Post([form = Form, damaged] { form->RegionsArrived(damaged); });
                break;
            case TRegionStep::Failed:
                more = false;
                Work->Report->Post(
                    [form = Form, error = Decoder.Error()] { form->RegionFailed(error); });
                break;
            }
        }
        return true;
    }
};

TfrmPreview::TfrmPreview(QWidget* Owner, bool Tracking, const std::string& ImagePath)
    : QDialog(Owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                         Qt::WindowCloseButtonHint),
      FImagePath(ImagePath), FTracking(Tracking) {
    setWindowTitle(QStringLiteral("Image preview"));
    FPaintScroll = new TPaintScroll(this, FTracking);
    FPaintScroll->OnViewMoved = [this](const TRegionRect& visible) { ViewMoved(visible); };
    FormCreate();

    FWork = std::make_shared<TPreviewWork>(this);
    std::thread(TPreviewWorker{FWork, FImagePath, this}).detach();
}

// The worker is asked to stop and left to end on its own: its reports are
// dropped, and it lets go of its picture or its regions when it ends. Whichever
// of the two lets go last hands the memory back.
TfrmPreview::~TfrmPreview() {
    FWork->Report->Detach();
    FWork->RequestStop();
    FPaintScroll->OnViewMoved = nullptr;
    FPaintScroll->SetPicture(nullptr);
    if (FWork->WaitFinished(200)) ReturnFreedMemory();
}

void TfrmPreview::FormCreate() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(FPaintScroll, 1);
    FPaintScroll->SetColor(Qt::black);
    FPaintScroll->SetText(QStringLiteral("Loading…"));

    FStatusBar = new QStatusBar(this);
    FStatusBar->setFixedHeight(style()->pixelMetric(QStyle::PM_SmallIconSize) + 6);
    FPathPanel = new TPreviewPathPanel(FStatusBar, FileTypeIcon(FImagePath), ToQ(FImagePath));
    FSizePanel = new QLabel(FStatusBar);
    FSizePanel->setAlignment(Qt::AlignCenter);
    FSizePanel->setFixedWidth(80);
    FStatusBar->addWidget(FPathPanel, 1);
    FStatusBar->addWidget(FSizePanel);
    layout->addWidget(FStatusBar);

    setMinimumSize(100, 100);
    FitToWorkArea();
    FSizePanel->setText(QStringLiteral("Loading…"));
}

void TfrmPreview::Loaded(const TPreviewPicture& Picture) {
    if (FState != TState::Loading) return;
    if (!Picture.Bitmap) {
        FState = TState::Failed;
        FFailure = FImagePath + ": " + Picture.Error;
        FPaintScroll->SetText(ToQ(FFailure));
        FSizePanel->clear();
        emit LoadFinished();
        if (ShowMessage) {
            ShowMessage(this, FFailure);
            reject();
        }
        return;
    }
    FState = TState::Shown;
    FComplete = Picture.Complete;
    FPaintScroll->SetText({});
    FPaintScroll->SetPicture(Picture.Bitmap);
    FitToWorkArea();
    ShowSize();
    emit LoadFinished();
    if (!FComplete) TellDamaged();
}

void TfrmPreview::RegionsReady(std::shared_ptr<TRegionCache> Cache) {
    if (FState != TState::Loading) return;
    FState = TState::Shown;
    FPaintScroll->SetText({});
    FPaintScroll->SetRegions(std::move(Cache));
    FitToWorkArea();
    ShowSize();
    emit LoadFinished();
}

void TfrmPreview::RegionsArrived(bool Damaged) {
    FPaintScroll->viewport()->update();
    if (Damaged && FComplete) {
        FComplete = false;
        TellDamaged();
    }
}

// Told once; the view stays, black where nothing could be decoded.
void TfrmPreview::RegionFailed(const std::string& Error) {
    FComplete = false;
    if (FRegionFailureTold) return;
    FRegionFailureTold = true;
    if (ShowMessage) ShowMessage(this, FImagePath + ": " + Error);
}

// The view and a margin around it, as far as the cache holds them with room to
// spare; the view alone when not.
void TfrmPreview::ViewMoved(const TRegionRect& Visible) {
    const std::shared_ptr<TRegionCache>& cache = FPaintScroll->Regions();
    if (!cache || Visible.Empty()) return;
    const TRegionRect picture{0, 0, cache->PictureWidth(), cache->PictureHeight()};
    TRegionRect wanted =
        TRegionRect{Visible.X - kRegionMargin, Visible.Y - kRegionMargin,
                    Visible.Width + 2 * kRegionMargin, Visible.Height + 2 * kRegionMargin}
            .Intersected(picture);
    // Whole blocks: one more on each side at most.
    const uint64_t block = uint64_t(cache->BlockSize());
    const uint64_t bytes =
        (uint64_t(wanted.Width) + 2 * block) * (uint64_t(wanted.Height) + 2 * block) * 3;
    if (bytes > cache->MaxBytes() / 2) wanted = Visible;
    FWork->Want(wanted, Visible);
}

// "width x height" in panel 1, which grows beyond its 80 pixels when the
// numbers need it rather than cut them off.
void TfrmPreview::ShowSize() {
    const QString text =
        QString::asprintf("%d x %d", FPaintScroll->ImageWidth(), FPaintScroll->ImageHeight());
    FSizePanel->setText(text);
    const int needed = FSizePanel->fontMetrics().horizontalAdvance(text) + 8;
    FSizePanel->setFixedWidth(std::max(80, needed));
}

void TfrmPreview::TellDamaged() {
    if (ShowMessage)
        ShowMessage(this, FImagePath +
                              ": the file is damaged or cut short; the parts that could not be "
                              "decoded are black.");
}

void TfrmPreview::FitToWorkArea() {
    const QRect area = screen()->availableGeometry();
    const int workW = area.width();
    const int workH = area.height();
    const QSize picture = FPaintScroll->PictureSize();
    const int imageW = picture.width();
    const int imageH = picture.height();
    const int edges = 2 * FPaintScroll->frameWidth();
    // Nothing but the client size is known before the window manager has framed it.
    const QSize frame = frameGeometry().size() - geometry().size();

    // Room for the scroll bar across a side that does not fit, so the other side does
    // not need a bar of its own.
    const int bar = FPaintScroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                                       FPaintScroll->horizontalScrollBar());

    int x, y, clientW, clientH;
    if (workW < imageW) {
        clientW = workW - frame.width();
        x = area.left();
    } else {
        clientW = std::max(imageW, 100) + edges + (workH < imageH ? bar : 0);
        x = area.left() + (workW - clientW) / 2;
    }
    if (workH < imageH) {
        clientH = workH - frame.height();
        y = area.top();
    } else {
        clientH = std::max(imageH, 100) + FStatusBar->height() + edges + (workW < imageW ? bar : 0);
        y = area.top() + (workH - clientH) / 2;
    }
    resize(clientW, clientH);
    move(x, y);
    if (workW < imageW && workH < imageH) setWindowState(windowState() | Qt::WindowMaximized);
}

bool PreviewFile(const std::string& FileName, QWidget* Parent, std::string* Error,
                 const TPreviewMessage& Message) {
    const TPreviewMessage tell = Message ? Message : TPreviewMessage(PreviewMessageBox);
    std::string reason;
    std::error_code ec;
    if (FileName.empty())
        reason = "no file named to preview";
    else if (!std::filesystem::is_regular_file(FileName, ec))
        reason = "no such file: " + FileName;
    else if (!IsPreviewName(FileName))
        reason = FileName + ": the preview shows JPEG 2000 and BMP files only";
    if (!reason.empty()) {
        if (Error) *Error = reason;
        tell(Parent, reason);
        return false;
    }
    TfrmPreview form(Parent, true, FileName);
    form.ShowMessage = tell;
    form.exec();
    if (form.State() == TfrmPreview::TState::Failed) {
        if (Error) *Error = form.Failure();
        return false;
    }
    return true;
}

} // namespace pelmora
