#include "Preview.h"

#include "Exception.h"
#include "Jpeg2000_io.h"
#include "Paths.h"

#include <QApplication>
#include <QFile>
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
#include <filesystem>
#include <new>

namespace {

// The extension of the file-name part, dot included, in lower case.
std::string LowerExtension(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext;
}

} // namespace

TPaintScroll::TPaintScroll(QWidget* Owner, bool Tracking, const std::string& FileName)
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

    const std::string ext = LowerExtension(FileName);
    if (ext == ".bmp") {
        FBitmap = std::make_unique<TBitmap>();
        FBitmap->LoadFromFile(FileName);
    } else if (IsJpeg2000Name(FileName)) {
        FBitmap = std::make_unique<TBitmap>();
        FImageIO = std::make_unique<TJPEG2000_IO>();
        FImageIO->LoadFromFileInTo(FBitmap.get(), FileName);
        FLoadComplete = FImageIO->LastDecodeComplete();
    }
    if (FBitmap && !FBitmap->Empty()) {
        FImageWidth = FBitmap->Width();
        FImageHeight = FBitmap->Height();
        const TBitmap& bits = *FBitmap;
        FImage = QImage(bits.ScanLine(0), FImageWidth, FImageHeight, qsizetype(bits.RowBytes()),
                        QImage::Format_BGR888);
    }
}

TPaintScroll::~TPaintScroll() = default;

void TPaintScroll::SetColor(const QColor& Value) {
    FColor = Value;
    viewport()->update();
}

void TPaintScroll::LayoutPicture() {
    if (!FBitmap) return;
    const QSize client = viewport()->size();
    QScrollBar* h = horizontalScrollBar();
    QScrollBar* v = verticalScrollBar();
    // The bars show themselves when their range is not empty.
    if (client.width() < FImageWidth) {
        FOffsetX = 0;
        h->setPageStep(client.width());
        h->setRange(0, FImageWidth - client.width());
    } else {
        FOffsetX = (client.width() - FImageWidth) / 2;
        h->setRange(0, 0);
    }
    if (client.height() < FImageHeight) {
        FOffsetY = 0;
        v->setPageStep(client.height());
        v->setRange(0, FImageHeight - client.height());
    } else {
        FOffsetY = (client.height() - FImageHeight) / 2;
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
        return;
    }
    const QRect picture(FOffsetX - horizontalScrollBar()->value(),
                        FOffsetY - verticalScrollBar()->value(), FImageWidth, FImageHeight);
    // Only the area around the picture gets the background, so the picture never flickers.
    for (const QRect& r : QRegion(dirty).subtracted(picture))
        painter.fillRect(r, FColor);
    const QRect target = picture & dirty;
    if (!target.isEmpty())
        painter.drawImage(target.topLeft(), FImage, target.translated(-picture.topLeft()));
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
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QFile::decodeName(FileName.c_str()));
    for (const QString& name : {type.iconName(), type.genericIconName()}) {
        if (name.isEmpty()) continue;
        const QIcon icon = QIcon::fromTheme(name);
        if (!icon.isNull()) return icon;
    }
    return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
}

TfrmPreview::TfrmPreview(QWidget* Owner, bool Tracking, const std::string& ImagePath)
    : QDialog(Owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                         Qt::WindowCloseButtonHint),
      FImagePath(ImagePath), FTracking(Tracking) {
    setWindowTitle(QStringLiteral("Image preview"));
    // A failure here unwinds the dialog and every child made so far.
    FPaintScroll = new TPaintScroll(this, FTracking, FImagePath);
    FormCreate();
}

void TfrmPreview::FormCreate() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(FPaintScroll, 1);
    FPaintScroll->SetColor(Qt::black);

    FStatusBar = new QStatusBar(this);
    FStatusBar->setFixedHeight(style()->pixelMetric(QStyle::PM_SmallIconSize) + 6);
    FPathPanel = new TPreviewPathPanel(FStatusBar, FileTypeIcon(FImagePath),
                                       QFile::decodeName(FImagePath.c_str()));
    FSizePanel = new QLabel(FStatusBar);
    FSizePanel->setAlignment(Qt::AlignCenter);
    FSizePanel->setFixedWidth(80);
    FStatusBar->addWidget(FPathPanel, 1);
    FStatusBar->addWidget(FSizePanel);
    layout->addWidget(FStatusBar);

    setMinimumSize(100, 100);
    FitToWorkArea();
    FSizePanel->setText(
        QString::asprintf("%d x %d", FPaintScroll->ImageWidth(), FPaintScroll->ImageHeight()));
}

void TfrmPreview::FitToWorkArea() {
    const QRect area = screen()->availableGeometry();
    const int workW = area.width();
    const int workH = area.height();
    const int imageW = FPaintScroll->ImageWidth();
    const int imageH = FPaintScroll->ImageHeight();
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

bool PreviewFile(const std::string& FileName, QWidget* Parent, std::string* Error) {
    std::error_code ec;
    if (FileName.empty() || !std::filesystem::is_regular_file(FileName, ec)) {
        if (Error)
            *Error = FileName.empty() ? "no file named to preview" : "no such file: " + FileName;
        return false;
    }
    std::unique_ptr<TfrmPreview> form;
    try {
        form = std::make_unique<TfrmPreview>(Parent, true, FileName);
    } catch (const std::bad_alloc&) {
        if (Error) *Error = FileName + ": not enough memory for the picture";
        return false;
    } catch (const std::exception& e) {
        if (Error) *Error = FileName + ": " + e.what();
        return false;
    }
    form->exec();
    return true;
}
