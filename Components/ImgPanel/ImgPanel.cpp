// The panel widget: its geometry, properties, size changes, dragging and the
// owner's handlers. Loads are in ImgPanelLoad.cpp, painting in
// ImgPanelPaint.cpp.
#include "Components/ImgPanel/ImgPanel.h"
#include "Components/Decode/DecoderChild.h"
#include "Components/ImgPanel/ChildImg.h"

#include "Components/ImgPanel/ImgPanelLoadJob.h"
#include "platform/QtText.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>

namespace pelmora {

// ---------------------------------------------------------------------------
// Panel.

TImgPanelCtrl::TImgPanelCtrl(QWidget* Parent)
    : QWidget(Parent), FReport(std::make_shared<TWorkerReport>(this)),
      FLoaderFactory(CreateChildImgCtrl) {
    resize(100, 100);
    // The first load's decode process, started before it is asked for.
    PrepareSpareDecoder();
    // Every pixel is painted here: no background fill before painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

TImgPanelCtrl::~TImgPanelCtrl() {
    // Stops a pending request so no new load starts while the panel is being torn down.
    FTimer.stop();
    EndDrag();
    // Nothing a worker does from now on reaches this panel; the workers are
    // asked to stop, and waited for.
    FReport->Detach();
    // Detach comes first, so anything a worker reports while it stops no longer reaches this
    // panel.
    AbortWorkers();
    FThreads.StopAndJoin();
}

// This snapshot is what a load copies, so the worker never reads the widget itself.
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
    const TFrameRect r = pelmora::CalcDeviceFrameRect(g, ratio, FPictureWidth, FPictureHeight);
    // With device pixel ratio 1.5 and a device rectangle of 300 x 150, the logical rectangle
    // becomes 200 x 100, rounded up. The coefficient still comes from the device computation.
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
    return pelmora::CalcDeviceFrameRect(Geometry(), PixelRatio(), FPictureWidth, FPictureHeight)
        .ImageRect;
}

QRect TImgPanelCtrl::ClientRect() const {
    if (FImageRect.isEmpty()) return rect();
    // The picture is centred in the widget: for a 300-wide panel and a 201-wide picture, left is
    // 99 >> 1 = 49.
    const int left = (width() - FImageRect.width()) >> 1;
    const int top = (height() - FImageRect.height()) >> 1;
    return QRect(left, top, FImageRect.width(), FImageRect.height());
}

bool TImgPanelCtrl::IsReadyForPaint() const {
    // Both the ready flag and a buffer are needed; either alone paints nothing.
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
    // Values outside 10..1000 are ignored, like the other setters' out-of-range values.
    if (Value >= 10 && Value <= 1000) FDelayLoading = Value;
}

void TImgPanelCtrl::SetDisplayScanlines(int Value) {
    if (Value > 0) FDisplayScanlines = Value;
}

void TImgPanelCtrl::SetImageSplit(int Value) {
    // A negative or unchanged margin is ignored; the layout is recomputed only while a picture is
    // shown.
    if (Value < 0 || Value == FImageSplit) return;
    FImageSplit = Value;
    if (IsReadyForPaint()) {
        ClearOldImage();
        UpdateRects();
    }
}

void TImgPanelCtrl::SetFrameType(TFrameType Value) {
    // TFrameType is unsigned, so only values above ftFrame can be out of range.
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
    // A fitted buffer's size follows the scale, so the file is loaded again instead of only
    // repainted.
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
// Size.

void TImgPanelCtrl::resizeEvent(QResizeEvent* Event) {
    QWidget::resizeEvent(Event);
    // The rectangle is recomputed only when a picture size is known and no error text is shown.
    if (FPictureWidth > 0 && !FErrorOccurred) CalcFrameRect(width(), height());
    if (IsReadyForPaint()) {
        if (FScale < 0) {
            // A larger area needs a larger buffer: load again. A smaller one
            // shrinks the buffer while drawing.
            const QRect device = DeviceImageRect();
            // For example, a device rectangle of 800 x 600 over a 640 x 480 buffer triggers
            // Refresh; a smaller area keeps the buffer.
            if (device.width() > FDispWidth || device.height() > FDispHeight) Refresh();
        } else {
            // Keep the picture's far edges from coming inside the area.
            if (FDispWidth + FImageOffset.x() < FImageRect.width())
                FImageOffset.setX(std::min(0, FImageRect.width() - FDispWidth));
            // With an area 500 high, a buffer 800 high and an offset of -400, the bottom edge sits
            // at 400, so the offset becomes min(0, 500 - 800) = -300.
            if (FDispHeight + FImageOffset.y() < FImageRect.height())
                FImageOffset.setY(std::min(0, FImageRect.height() - FDispHeight));
        }
    }
    if (FLoadDeferred) {
        const TFrameGeometry g = Geometry();
        // A load deferred for lack of room starts once margin and frame leave a positive area.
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
    // Dragging needs the left button, a shown picture and a positive fixed scale.
    if (Event->button() != Qt::LeftButton || !IsReadyForPaint() || !(FScale > 0)) return;
    const QRect client = ClientRect();
    // Nothing to drag when the whole buffer fits in the area.
    if (client.width() >= FDispWidth && client.height() >= FDispHeight) return;
    FDragging = true;
    FDragLast = Event->position().toPoint();
    // Remembers whether a cursor was set explicitly, so EndDrag can restore it or else unset it.
    FHadCursor = testAttribute(Qt::WA_SetCursor);
    FSavedCursor = cursor();
    setCursor(FScrollCursor);
}

void TImgPanelCtrl::mouseMoveEvent(QMouseEvent* Event) {
    if (!FDragging) return QWidget::mouseMoveEvent(Event);
    // The button was released without this widget seeing it, so the drag ends.
    if (!(Event->buttons() & Qt::LeftButton)) return EndDrag();
    const QPoint p = Event->position().toPoint();
    const QRect client = ClientRect();
    const int R = client.width(), B = client.height();
    // The picture's edges stop at the area's edges.
    int dx = p.x() - FDragLast.x();
    // With an offset of -100 and dx = 150, dx becomes 100 so the left edge stops at 0. With R =
    // 400, a buffer 800 wide, an offset of -350 and dx = -100, dx becomes -50.
    if (FImageOffset.x() + dx > 0)
        dx = -FImageOffset.x();
    else if (R - FImageOffset.x() - dx > FDispWidth)
        dx = R - FImageOffset.x() - FDispWidth;
    int dy = p.y() - FDragLast.y();
    if (FImageOffset.y() + dy > 0)
        dy = -FImageOffset.y();
    else if (B - FImageOffset.y() - dy > FDispHeight)
        dy = B - FImageOffset.y() - FDispHeight;
    // Updated even when the step was clamped, so the next move is measured from the pointer's real
    // position.
    FDragLast = p;
    if (dx == 0 && dy == 0) return;
    FImageOffset += QPoint(dx, dy);
    // Moves what is on screen; only the uncovered strips are painted again.
    scroll(dx, dy, client);
}

void TImgPanelCtrl::mouseReleaseEvent(QMouseEvent* Event) {
    // A left release that ends a drag is not passed on to QWidget.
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
    // A hidden widget gets no release event, so the drag ends here.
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
    // A double click handled by the owner is not passed on to QWidget.
    if (OnDblClick && Event->button() == Qt::LeftButton) return OnDblClick(this);
    QWidget::mouseDoubleClickEvent(Event);
}

void TImgPanelCtrl::dragEnterEvent(QDragEnterEvent* Event) {
    // Entering is treated as a move, so the owner's handler decides whether the drag is accepted.
    dragMoveEvent(Event);
}

void TImgPanelCtrl::dragMoveEvent(QDragMoveEvent* Event) {
    // Without a handler the event is ignored, so drops are refused.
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
    return ToQ(ImageFile());
}

QString TImgPanel::SupportedFormatText() const {
    return QString::fromStdString(SupportedFormat());
}

void TImgPanel::SetFrameTypeValue(int Value) {
    // Integers from the property system are range-checked before the enum cast.
    if (Value >= ftNone && Value <= ftFrame) SetFrameType(TFrameType(Value));
}

void TImgPanel::SetScaleTypeValue(int Value) {
    if (Value >= sctProport && Value <= sctSquare) SetScaleType(SCALETYPE(Value));
}

void TImgPanel::SetLoadingPriorityValue(int Value) {
    // The range stops at TimeCriticalPriority, so InheritPriority is refused.
    if (Value >= QThread::IdlePriority && Value <= QThread::TimeCriticalPriority)
        SetLoadingPriority(QThread::Priority(Value));
}

} // namespace pelmora
