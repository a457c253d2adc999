#pragma once
// The preview's picture view: a scroll box that paints a bitmap or the blocks
// of a region cache at a zoom, dragged by hand, zoomed by keys and the wheel.
#include "Components/JPEG2000/RegionCache.h"
#include "platform/Bitmap.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>

#include <functional>
#include <memory>
#include <optional>

namespace pelmora {

// A scroll box that paints one picture, centred when it is smaller than the
// view, or a line of text while there is no picture. The picture is drawn at a
// zoom (device pixels per picture pixel): from a bitmap, scaled; or from the
// blocks of a region cache at a resolution level, scaled by what is left.
class TPaintScroll : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Tracking makes the picture follow a dragged scroll thumb.
    TPaintScroll(QWidget* Owner, bool Tracking);
    ~TPaintScroll() override;

    void SetPicture(std::shared_ptr<const TBitmap> Bitmap);
    // The picture's size before its pixels: the view lays it out, black, with
    // the text over it.
    void SetPictureSize(int Width, int Height);
    // Shows the picture by the blocks Cache holds (its pixels at the cache's
    // level), black with "Loading…" where it holds none. Cache's picture is
    // the full picture halved Level times; the blocks of the cache it replaces
    // are drawn, scaled, where the new one holds none yet.
    void SetRegions(std::shared_ptr<TRegionCache> Cache);
    const std::shared_ptr<TRegionCache>& Regions() const { return FRegions; }
    // The full picture's pixels the view shows.
    TRegionRect VisiblePicture() const;
    // The same in the pixels of the region cache's level.
    TRegionRect VisibleRegion() const;
    // Called with VisibleRegion() whenever it may have changed, while regions are shown.
    std::function<void(const TRegionRect& Visible)> OnViewMoved;
    // Called after the zoom changed, before the view is painted.
    std::function<void()> OnZoomChanged;
    void SetText(const QString& Text);
    const QString& Text() const { return FText; }

    // The full picture's size in pixels; 0 while there is none.
    int ImageWidth() const { return FImageWidth; }
    int ImageHeight() const { return FImageHeight; }
    // The picture's size in the view's units at the zoom.
    QSize PictureSize() const;
    // Where the picture's top-left corner sits in the view while it is not scrolled.
    int OffsetX() const { return FOffsetX; }
    int OffsetY() const { return FOffsetY; }
    const TBitmap* Bitmap() const { return FBitmap.get(); }

    // Device pixels per picture pixel: 1 shows the picture 1:1.
    double Zoom() const { return FZoom; }
    // Zooms about Anchor (view coordinates; the view's centre when none):
    // the picture's point under it stays there.
    void SetZoom(double Value, std::optional<QPoint> Anchor = {});
    // The zoom at which the whole picture fits the view.
    double FitZoom() const;
    // One step: the next power of two up or down. Zooming out stops at the
    // largest power of two at which the whole picture fits (1 at most).
    void ZoomIn(std::optional<QPoint> Anchor = {});
    void ZoomOut(std::optional<QPoint> Anchor = {});
    double MinZoom() const;
    static constexpr double kMaxZoom = 16;
    // The resolution levels to leave out at a zoom (0 to MaxLevel): the
    // smallest picture at least as large as the zoom shows it.
    static int LevelForZoom(double Zoom, int MaxLevel);

    // The colour around the picture.
    QColor Color() const { return FColor; }
    void SetColor(const QColor& Value);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void LayoutPicture();
    void ReportView();
    void PaintRegions(QPainter& Painter, const QRect& Target, const QRect& Picture);
    void PaintCache(QPainter& Painter, TRegionCache& Cache, const QRect& Target,
                    const QRect& Picture);
    // The view's point, in full picture pixels.
    QPointF PicturePoint(QPoint View) const;

    std::shared_ptr<const TBitmap> FBitmap;
    std::shared_ptr<TRegionCache> FRegions, FFormerRegions;
    QImage FImage; // wraps FBitmap's rows; no copy
    QString FText;
    QColor FColor;
    int FImageWidth = 0;
    int FImageHeight = 0;
    int FOffsetX = 0;
    int FOffsetY = 0;
    int FDownX = 0;
    int FDownY = 0;
    double FZoom = 1;
};

} // namespace pelmora
