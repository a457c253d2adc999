/*
 * A scrollable, zoomable picture view. It shows a whole bitmap given to SetPicture, the decoded
 * blocks of a TRegionCache given to SetRegions, or a text when it has neither. FZoom is picture
 * pixels per device pixel; PictureSize turns it into view units, LayoutPicture sets the scroll
 * ranges and centring offsets from that size, and PicturePoint maps view points back into the
 * picture. Each zoom, scroll, resize and new cache calls ReportView, which gives OnViewMoved the
 * visible area in the cache level's pixels. Dragging, Ctrl with the wheel and keys drive the
 * scroll bars and zoom.
 */
#include "app/PaintScroll.h"
#include "platform/Check.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace pelmora {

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
    // The open hand, closed while it drags, as the viewers of this desktop have it.
    viewport()->setCursor(Qt::OpenHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void TPaintScroll::SetPicture(std::shared_ptr<const TBitmap> Bitmap) {
    FBitmap = std::move(Bitmap);
    FRegions.reset();
    FFormerRegions.reset();
    FImage = QImage();
    FImageWidth = FImageHeight = 0;
    if (FBitmap && !FBitmap->Empty()) {
        FImageWidth = FBitmap->Width();
        FImageHeight = FBitmap->Height();
        // QImage wraps the bitmap's rows without copying them; FBitmap holds the bitmap, so the
        // rows live as long as the image.
        FImage = QImage(FBitmap->ScanLine(0), FImageWidth, FImageHeight,
                        qsizetype(FBitmap->RowBytes()), QImage::Format_BGR888);
    }
    LayoutPicture();
    viewport()->update();
}

void TPaintScroll::SetPictureSize(int Width, int Height) {
    // Negative sizes become 0, which turns off zooming by key and wheel.
    FImageWidth = std::max(Width, 0);
    FImageHeight = std::max(Height, 0);
    LayoutPicture();
    viewport()->update();
}

void TPaintScroll::SetRegions(std::shared_ptr<TRegionCache> Cache) {
    FBitmap.reset();
    FImage = QImage();
    // What the former level holds stands in until the new one has its blocks.
    FFormerRegions = FRegions && Cache && FRegions->Level() != Cache->Level() ? FRegions : nullptr;
    FRegions = std::move(Cache);
    // At other levels the cache's sizes are in that level's pixels, so the full-size dimensions
    // already set stay.
    if (FRegions && FRegions->Level() == 0) {
        FImageWidth = FRegions->PictureWidth();
        FImageHeight = FRegions->PictureHeight();
    }
    LayoutPicture();
    viewport()->update();
    ReportView();
}

// Example: offset 0, scroll value 100, view x 50, ratio 2 and zoom 0.5 give (50 + 100) × 2 / 0.5 =
// 600 picture pixels.
QPointF TPaintScroll::PicturePoint(QPoint View) const {
    const double ratio = viewport()->devicePixelRatioF();
    const QPoint origin(FOffsetX - horizontalScrollBar()->value(),
                        FOffsetY - verticalScrollBar()->value());
    return QPointF(View - origin) * ratio / FZoom;
}

TRegionRect TPaintScroll::VisiblePicture() const {
    PELMORA_CHECK(FImageWidth > 0 && FImageHeight > 0, return {});
    const QRect view = viewport()->rect();
    const QPointF a = PicturePoint(view.topLeft());
    const QPointF b = PicturePoint(view.topLeft() + QPoint(view.width(), view.height()));
    // The 1e-9 keeps a value that lands on a pixel edge from being pushed out by one through
    // rounding.
    const int x0 = int(std::floor(a.x() + 1e-9)), y0 = int(std::floor(a.y() + 1e-9));
    const int x1 = int(std::ceil(b.x() - 1e-9)), y1 = int(std::ceil(b.y() - 1e-9));
    return TRegionRect{x0, y0, x1 - x0, y1 - y0}.Intersected({0, 0, FImageWidth, FImageHeight});
}

TRegionRect TPaintScroll::VisibleRegion() const {
    const TRegionRect v = VisiblePicture();
    if (!FRegions || FRegions->Level() == 0 || v.Empty()) return v;
    const int shift = FRegions->Level();
    // Each level halves the picture. Example at level 2: X = 1001 and Right = 1030 give x0 = 250
    // and x1 = (1030 + 3) >> 2 = 258, the right edge rounded up.
    const int x0 = v.X >> shift, y0 = v.Y >> shift;
    const int x1 = (v.Right() + (1 << shift) - 1) >> shift;
    const int y1 = (v.Bottom() + (1 << shift) - 1) >> shift;
    return TRegionRect{x0, y0, x1 - x0, y1 - y0}.Intersected(
        {0, 0, FRegions->PictureWidth(), FRegions->PictureHeight()});
}

void TPaintScroll::ReportView() {
    if (FRegions && OnViewMoved) OnViewMoved(VisibleRegion());
}

void TPaintScroll::SetText(const QString& Text) {
    FText = Text;
    viewport()->update();
}

QSize TPaintScroll::PictureSize() const {
    const double units = FZoom / viewport()->devicePixelRatioF();
    // Example: 1000 pixels at zoom 1 with ratio 2 take 500 view units.
    return QSize(int(std::ceil(FImageWidth * units - 1e-9)),
                 int(std::ceil(FImageHeight * units - 1e-9)));
}

TPaintScroll::~TPaintScroll() = default;

void TPaintScroll::SetColor(const QColor& Value) {
    FColor = Value;
    viewport()->update();
}

double TPaintScroll::FitZoom() const {
    if (FImageWidth <= 0 || FImageHeight <= 0) return 1;
    const double ratio = viewport()->devicePixelRatioF();
    // The room without scroll bars, so the whole picture fits once the bars go.
    const QSize room = maximumViewportSize();
    // The lower limit keeps the zoom positive for the log2 in MinZoom.
    return std::max(
        std::min(room.width() * ratio / FImageWidth, room.height() * ratio / FImageHeight), 1e-6);
}

double TPaintScroll::MinZoom() const {
    // The largest power of two not above the fit, and never above 1: a fit of 0.3 gives 0.25, a
    // fit of 3 gives 1.
    return std::min(1.0, std::exp2(std::floor(std::log2(FitZoom()) + 1e-9)));
}

int TPaintScroll::LevelForZoom(double Zoom, int MaxLevel) {
    // A zoom that is 0, negative or NaN gives level 0, since !(Zoom > 0) is true for them.
    if (!(Zoom > 0) || Zoom >= 1) return 0;
    // Example: zoom 0.3 gives log2(3.33) ≈ 1.74, so level 1, but never above MaxLevel.
    return std::clamp(int(std::floor(std::log2(1 / Zoom) + 1e-9)), 0, std::max(MaxLevel, 0));
}

void TPaintScroll::SetZoom(double Value, std::optional<QPoint> Anchor) {
    const double zoom = std::clamp(Value, std::min(MinZoom(), FitZoom()), kMaxZoom);
    const QPoint anchor = Anchor.value_or(viewport()->rect().center());
    // Taken before FZoom changes, so the point comes from the old mapping.
    const QPointF at = PicturePoint(anchor);
    FZoom = zoom;
    LayoutPicture();
    // The picture's point under the anchor stays there.
    const double units = FZoom / viewport()->devicePixelRatioF();
    horizontalScrollBar()->setValue(int(std::lround(FOffsetX + at.x() * units - anchor.x())));
    verticalScrollBar()->setValue(int(std::lround(FOffsetY + at.y() * units - anchor.y())));
    if (OnZoomChanged) OnZoomChanged();
    viewport()->update();
    ReportView();
}

void TPaintScroll::ZoomIn(std::optional<QPoint> Anchor) {
    // The next power of two up: 0.3 becomes 0.5 and 1 becomes 2; SetZoom clamps the result to
    // kMaxZoom.
    SetZoom(std::exp2(std::floor(std::log2(FZoom) + 1e-9) + 1), Anchor);
}

void TPaintScroll::ZoomOut(std::optional<QPoint> Anchor) {
    // The next power of two down: 0.3 becomes 0.25 and 1 becomes 0.5; below MinZoom nothing
    // changes.
    const double lower = std::exp2(std::ceil(std::log2(FZoom) - 1e-9) - 1);
    if (lower < MinZoom()) return;
    SetZoom(lower, Anchor);
}

// Decided from the room without scroll bars, so that bars shown for an
// earlier, smaller window do not keep themselves: one bar may need the other.
void TPaintScroll::LayoutPicture() {
    const QSize picture = PictureSize();
    const QSize room = maximumViewportSize();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    bool wide = picture.width() > room.width();
    bool tall = picture.height() > room.height();
    // Example: room 500×400, bar 16, picture 490×450. The height needs a vertical bar, and that
    // leaves 484 in width, so a horizontal bar is needed as well.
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
        // A picture narrower than the view is centred, and the bar's range of 0 hides it.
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

// Painting reads the scroll values itself, so a repaint is enough and no pixels are moved.
void TPaintScroll::scrollContentsBy(int, int) {
    viewport()->update();
    ReportView();
}

// The blocks Cache holds that meet Target, each scaled from its level to the zoom.
void TPaintScroll::PaintCache(QPainter& Painter, TRegionCache& Cache, const QRect& Target,
                              const QRect& Picture) {
    const double ratio = viewport()->devicePixelRatioF();
    // View units per pixel of the cache's level.
    const double units = FZoom * double(1 << Cache.Level()) / ratio;
    // The target rectangle in the level's pixels, rounded outward so that blocks only partly
    // inside are found.
    const int x0 = int(std::floor((Target.left() - Picture.left()) / units));
    const int y0 = int(std::floor((Target.top() - Picture.top()) / units));
    const int x1 = int(std::ceil((Target.left() + Target.width() - Picture.left()) / units));
    const int y1 = int(std::ceil((Target.top() + Target.height() - Picture.top()) / units));
    for (const TRegionBlockPtr& block : Cache.Find({x0, y0, x1 - x0, y1 - y0})) {
        // The block's pixels are wrapped without copying and scaled into its rectangle by
        // drawImage.
        const QImage image(block->Bgr.data(), block->Rect.Width, block->Rect.Height,
                           qsizetype(block->Stride()), QImage::Format_BGR888);
        Painter.drawImage(
            QRectF(QPointF(Picture.topLeft()) + QPointF(block->Rect.X, block->Rect.Y) * units,
                   QSizeF(block->Rect.Width, block->Rect.Height) * units),
            image);
    }
}

// The held blocks are drawn over black; where blocks are missing the view
// says "Loading…" and how much of the view is there, until they come.
void TPaintScroll::PaintRegions(QPainter& Painter, const QRect& Target, const QRect& Picture) {
    Painter.fillRect(Target, FColor);
    Painter.save();
    Painter.setClipRect(Target);
    Painter.setRenderHint(QPainter::SmoothPixmapTransform, FZoom < 1);
    // The former level is drawn first, so the new level's blocks cover it where they exist.
    if (FFormerRegions) PaintCache(Painter, *FFormerRegions, Target, Picture);
    PaintCache(Painter, *FRegions, Target, Picture);
    Painter.restore();
    const TRegionRect visible = VisibleRegion();
    if (visible.Empty()) return;
    const TRegionRect missing = FRegions->Missing(visible);
    if (missing.Empty()) return;
    // The share of the view's pixels held, and the missing cell nearest the
    // view's centre for the text, never over decoded pixels.
    const int size = FRegions->BlockSize();
    const QPoint centre(visible.X + visible.Width / 2, visible.Y + visible.Height / 2);
    TRegionRect nearest;
    int64_t best = -1, held = 0;
    // Walks the block grid over the visible area and adds up the held pixels of complete cells.
    for (int by = visible.Y / size; by * size < visible.Bottom(); ++by)
        for (int bx = visible.X / size; bx * size < visible.Right(); ++bx) {
            const TRegionRect cell = FRegions->BlockRect(bx, by).Intersected(visible);
            if (cell.Empty()) continue;
            if (FRegions->Missing(cell).Empty()) {
                held += int64_t(cell.Width) * cell.Height;
                continue;
            }
            const int64_t dx = cell.X + cell.Width / 2 - centre.x();
            const int64_t dy = cell.Y + cell.Height / 2 - centre.y();
            // The comma operator sets both the distance and the cell.
            if (best < 0 || dx * dx + dy * dy < best) best = dx * dx + dy * dy, nearest = cell;
        }
    // No cell with missing pixels was found, so no text is drawn.
    if (best < 0) return;
    const double units = FZoom * double(1 << FRegions->Level()) / viewport()->devicePixelRatioF();
    const QRectF cell(QPointF(Picture.topLeft()) + QPointF(nearest.X, nearest.Y) * units,
                      QSizeF(nearest.Width, nearest.Height) * units);
    // Integer division rounds down; a share of 0 shows "Loading…" alone.
    const int percent = int(held * 100 / (int64_t(visible.Width) * visible.Height));
    Painter.setPen(FColor.lightness() < 128 ? Qt::white : Qt::black);
    // Clipped to the missing cell, so the text never falls over decoded pixels.
    Painter.setClipRect(cell, Qt::IntersectClip);
    Painter.drawText(cell, Qt::AlignCenter,
                     percent > 0 ? QStringLiteral("Loading… %1 %").arg(percent)
                                 : QStringLiteral("Loading…"));
}

void TPaintScroll::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const QRect dirty = event->rect();
    // With no picture and no cache, the background and the optional text fill the view.
    if (FImage.isNull() && !FRegions) {
        painter.fillRect(dirty, FColor);
        if (!FText.isEmpty()) {
            painter.setPen(FColor.lightness() < 128 ? Qt::white : Qt::black);
            painter.drawText(viewport()->rect().adjusted(4, 4, -4, -4),
                             Qt::AlignCenter | Qt::TextWordWrap, FText);
        }
        return;
    }
    // At 1:1 the picture's pixels go to device pixels one to one: its rectangle
    // in view units is its pixel size times the zoom over the device pixel ratio.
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
    // Example: ratio 2 and zoom 0.5 give 4 picture pixels per view unit.
    const double scale = ratio / FZoom; // picture pixels per view unit
    const QRectF source(QPointF(target.topLeft() - picture.topLeft()) * scale,
                        QSizeF(target.size()) * scale);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, FZoom < 1);
    // PictureSize rounds up, so the source can reach past the image; it is clipped to the image's
    // bounds first.
    const QRectF clipped = source & QRectF(FImage.rect());
    painter.drawImage(
        QRectF(QPointF(picture.topLeft()) + clipped.topLeft() / scale, clipped.size() / scale),
        FImage, clipped);
}

void TPaintScroll::mousePressEvent(QMouseEvent* event) {
    // Other buttons go to the base class and start no drag.
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    const QPoint p = event->position().toPoint();
    FDownX = p.x();
    FDownY = p.y();
    viewport()->setCursor(Qt::ClosedHandCursor);
}

void TPaintScroll::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) viewport()->setCursor(Qt::OpenHandCursor);
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void TPaintScroll::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return QAbstractScrollArea::mouseMoveEvent(event);
    // The picture follows the hand: moving right scrolls towards the left edge.
    const QPoint p = event->position().toPoint();
    QScrollBar* h = horizontalScrollBar();
    QScrollBar* v = verticalScrollBar();
    // setValue clamps to the range, so dragging past an edge stops there.
    h->setValue(h->value() + FDownX - p.x());
    v->setValue(v->value() + FDownY - p.y());
    FDownX = p.x();
    FDownY = p.y();
}

// Ctrl with the wheel zooms about the pointer; the wheel alone scrolls.
void TPaintScroll::wheelEvent(QWheelEvent* event) {
    // With no picture, or without Ctrl, the wheel scrolls as usual.
    if (!(event->modifiers() & Qt::ControlModifier) || FImageWidth <= 0)
        return QAbstractScrollArea::wheelEvent(event);
    const int delta = event->angleDelta().y();
    const QPoint at = event->position().toPoint();
    if (delta > 0) ZoomIn(at);
    if (delta < 0) ZoomOut(at);
    event->accept();
}

// F fits, 1 shows 1:1, + and - zoom by one level; Home and End go to the
// picture's top-left and bottom-right corners.
void TPaintScroll::keyPressEvent(QKeyEvent* event) {
    QScrollBar* h = horizontalScrollBar();
    QScrollBar* v = verticalScrollBar();
    switch (event->key()) {
    case Qt::Key_F:
        if (FImageWidth > 0) SetZoom(FitZoom());
        return;
    case Qt::Key_1:
        if (FImageWidth > 0) SetZoom(1);
        return;
    case Qt::Key_Plus:
    // = is taken as well as +.
    case Qt::Key_Equal:
        if (FImageWidth > 0) ZoomIn();
        return;
    case Qt::Key_Minus:
        if (FImageWidth > 0) ZoomOut();
        return;
    case Qt::Key_Home:
        h->setValue(h->minimum());
        v->setValue(v->minimum());
        return;
    case Qt::Key_End:
        h->setValue(h->maximum());
        v->setValue(v->maximum());
        return;
    default:
        break;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

} // namespace pelmora
