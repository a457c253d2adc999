#include "app/Preview.h"
#include "platform/Check.h"

#include "Components/JPEG2000/Jpeg2000_io.h"
#include "app/GuiPrompts.h"
#include "platform/Event.h"
#include "platform/Exception.h"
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

namespace {} // namespace

bool IsPreviewName(const std::string& FileName) {
    return LowerExtension(FileName) == ".bmp" || IsJpeg2000Name(FileName);
}

TPreviewPicture LoadPreviewPicture(const std::string& FileName, const std::atomic<bool>* Stop) {
    TPreviewPicture result;
    try {
        auto bitmap = std::make_shared<TBitmap>();
        const std::string ext = LowerExtension(FileName);
        if (ext == ".bmp") {
            bitmap->LoadFromFile(FileName);
        } else if (IsJpeg2000Name(FileName)) {
            TJPEG2000_IO io;
            io.OnProgress = [&io, Stop](TObject*, int) {
                if (Stop && Stop->load()) io.CancelOperation();
            };
            if (io.LoadFromFileInTo(bitmap.get(), FileName) == 0) {
                result.Error = "cancelled";
                return result;
            }
            result.Complete = io.LastDecodeComplete();
        } else {
            result.Error = "the preview shows JPEG 2000 and BMP files only";
            return result;
        }
        if (bitmap->Empty()) {
            result.Error = "the file holds no picture";
            return result;
        }
        result.Bitmap = std::move(bitmap);
    } catch (const EAbort&) {
        result.Error = "cancelled";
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
}

void TPaintScroll::scrollContentsBy(int, int) {
    viewport()->update();
}

void TPaintScroll::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const QRect dirty = event->rect();
    if (FImage.isNull()) {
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
    PELMORA_CHECK(event->buttons() & Qt::LeftButton,
                  return QAbstractScrollArea::mouseMoveEvent(event));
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
        PELMORA_CHECK(icon.isNull(), return icon);
    }
    return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
}

// Nobody could read or answer a box on the offscreen platform.
void PreviewMessageBox(QWidget* Owner, const std::string& Text) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    ShowErrorBox(Text, {}, Owner);
}

// The worker's share of a preview: it outlives the window when the window
// closes before the decode ends.
struct TfrmPreview::TJob {
    std::atomic<bool> Stop{false};
    TEvent Done;
    TWorkerReportPtr Report;
};

TfrmPreview::TfrmPreview(QWidget* Owner, bool Tracking, const std::string& ImagePath)
    : QDialog(Owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                         Qt::WindowCloseButtonHint),
      FImagePath(ImagePath), FTracking(Tracking) {
    setWindowTitle(QStringLiteral("Image preview"));
    FPaintScroll = new TPaintScroll(this, FTracking);
    FormCreate();

    FJob = std::make_shared<TJob>();
    FJob->Report = std::make_shared<TWorkerReport>(this);
    std::thread([job = FJob, path = FImagePath, this] {
        TPreviewPicture picture = LoadPreviewPicture(path, &job->Stop);
        // "this" is used only on the GUI thread, and only while the window lives.
        job->Report->Post([this, picture = std::move(picture)] { Loaded(picture); });
        job->Done.Set();
    }).detach();
}

// A decode that does not stop at once finishes on its own; its report is dropped.
TfrmPreview::~TfrmPreview() {
    FJob->Report->Detach();
    FJob->Stop = true;
    FJob->Done.WaitFor(200);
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
    FSizePanel->setText(
        QString::asprintf("%d x %d", FPaintScroll->ImageWidth(), FPaintScroll->ImageHeight()));
    emit LoadFinished();
    if (!FComplete && ShowMessage)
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
