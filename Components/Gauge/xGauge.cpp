/*
 * Paints a horizontal progress gauge. The setters keep the range and the value consistent and,
 * when something changed, repaint at once. Each paint recomputes the percentage and the filled
 * width, then draws the bar, the optional text and the border into an off-screen pixmap that is
 * copied onto the widget. FBarRect and FBackRect are set inside Paint and read by PaintBar and
 * PaintText, so those two only work within a paint.
 */
#include "Components/Gauge/xGauge.h"

#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdint>

namespace pelmora {

TxGauge::TxGauge(QWidget* parent) : QWidget(parent) {
    // Every pixel is painted here; nothing behind the gauge needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The four colours are copied from the palette once, here; a later palette change does not
    // recolour the bar or the text, though PaintBorder reads the palette on every paint.
    const QPalette& pal = palette();
    FBarForeColor = pal.color(QPalette::Highlight);
    FBarBackColor = pal.color(QPalette::Button);
    FTextForeColor = pal.color(QPalette::Highlight);
    FTextBackColor = pal.color(QPalette::Button);
    resize(150, 20);
}

void TxGauge::RepaintNow() {
    // repaint() paints before it returns; a hidden gauge is skipped and gets its normal paint
    // event when shown.
    if (isVisible()) repaint();
}

void TxGauge::SetShowText(bool Value) {
    if (Value == FShowText) return;
    FShowText = Value;
    RepaintNow();
}

void TxGauge::SetBarForeColor(const QColor& Value) {
    if (Value == FBarForeColor) return;
    FBarForeColor = Value;
    RepaintNow();
}

void TxGauge::SetBarBackColor(const QColor& Value) {
    if (Value == FBarBackColor) return;
    FBarBackColor = Value;
    RepaintNow();
}

void TxGauge::SetTextForeColor(const QColor& Value) {
    if (Value == FTextForeColor) return;
    FTextForeColor = Value;
    RepaintNow();
}

void TxGauge::SetTextBackColor(const QColor& Value) {
    if (Value == FTextBackColor) return;
    FTextBackColor = Value;
    RepaintNow();
}

void TxGauge::SetBorderStyle(TGaugeBorders Value) {
    if (Value == FBorder) return;
    FBorder = Value;
    RepaintNow();
}

void TxGauge::SetMinValue(int Value) {
    if (Value == FMinValue) return;
    // A minimum above the maximum is cut to it: with the range 0 to 100, SetMinValue(150) stores
    // 100 and moves Progress up to 100.
    FMinValue = std::min(Value, FMaxValue);
    if (FProgress < FMinValue) FProgress = FMinValue;
    RepaintNow();
}

void TxGauge::SetMaxValue(int Value) {
    if (Value == FMaxValue) return;
    // A maximum below the minimum becomes the minimum, and Progress is pulled down to it.
    FMaxValue = std::max(Value, FMinValue);
    if (FProgress > FMaxValue) FProgress = FMaxValue;
    RepaintNow();
}

void TxGauge::SetProgress(int Value) {
    // Out-of-range values are clamped, not rejected: with 0 to 100, SetProgress(-5) shows 0 %.
    FProgress = std::clamp(Value, FMinValue, FMaxValue);
    RepaintNow();
}

void TxGauge::CalculatePercentDone() {
    // In 64 bits: the full int range would overflow a 32-bit difference.
    const float range = float(int64_t(FMaxValue) - FMinValue);
    const float done = float(int64_t(FProgress) - FMinValue);
    // An empty range counts as complete. With a range of 10 to 60 and Progress 35: 25 / 50 * 100 =
    // 50 %.
    FPercentDone = range == 0 ? 100.0f : done / range * 100.0f;
}

void TxGauge::CalculatePixelWidth() {
    // Truncated: a 150-pixel gauge at 50 % fills 75 columns, 0 to 74; the border is drawn over the
    // bar afterwards, not subtracted from it.
    FPixelWidth = int(width() * FPercentDone * 0.01);
}

void TxGauge::PaintBar(QPainter& canvas) {
    canvas.fillRect(FBarRect, FBarForeColor);
    canvas.fillRect(FBackRect, FBarBackColor);
}

void TxGauge::PaintText(QPainter& canvas) {
    // int() truncates, so 99.9 % reads 99 % and only a full bar reads 100 %.
    const QString text = QString::number(int(FPercentDone)) + QLatin1Char('%');
    const QFontMetrics metrics(font());
    const int x = (width() - metrics.horizontalAdvance(text)) / 2;
    const int y = (height() - metrics.height()) / 2;
    // Centred in the whole widget, not in the bar; drawText takes a baseline point, hence the
    // ascent added to the top of the text box.
    const QPoint baseline(x, y + metrics.ascent());
    canvas.setFont(font());
    // save and restore drop the clip, so PaintBorder, which runs next, draws unclipped.
    canvas.save();
    canvas.setClipRect(FBarRect);
    canvas.setPen(FTextBackColor);
    canvas.drawText(baseline, text);
    canvas.setClipRect(FBackRect);
    canvas.setPen(FTextForeColor);
    canvas.drawText(baseline, text);
    canvas.restore();
}

namespace {

// The outermost ring of pixels of r.
void Outline(QPainter& canvas, const QRect& r, const QColor& color) {
    // An empty rectangle draws nothing; otherwise the four edges overlap at the corners, which
    // does not matter for a solid colour.
    if (r.isEmpty()) return;
    canvas.fillRect(QRect(r.left(), r.top(), r.width(), 1), color);
    canvas.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), color);
    canvas.fillRect(QRect(r.left(), r.top(), 1, r.height()), color);
    canvas.fillRect(QRect(r.right(), r.top(), 1, r.height()), color);
}

// The left column and the top row of r.
void LeftTop(QPainter& canvas, const QRect& r, const QColor& color) {
    if (r.isEmpty()) return;
    canvas.fillRect(QRect(r.left(), r.top(), 1, r.height()), color);
    canvas.fillRect(QRect(r.left(), r.top(), r.width(), 1), color);
}

} // namespace

void TxGauge::PaintBorder(QPainter& canvas) {
    const QPalette& pal = palette();
    const QColor highlight = pal.color(QPalette::Light);
    const QColor shadow = pal.color(QPalette::Dark);
    const QRect all = rect();
    // Sunken first rings the widget in the light colour, then LeftTop overwrites left and top with
    // the dark one, so light is left only on the right and bottom; Raised swaps the two, and
    // DeepSunken repeats the pair one pixel inside.
    switch (FBorder) {
    case gbNone:
        break;
    case gbSingle:
        Outline(canvas, all, pal.color(QPalette::WindowText));
        break;
    case gbSunken:
        Outline(canvas, all, highlight);
        LeftTop(canvas, all, shadow);
        break;
    case gbDeepSunken: {
        Outline(canvas, all, highlight);
        LeftTop(canvas, all, shadow);
        const QRect inner = all.adjusted(1, 1, -1, -1);
        Outline(canvas, inner, pal.color(QPalette::Button));
        LeftTop(canvas, inner, pal.color(QPalette::Shadow));
        break;
    }
    case gbRaised:
        Outline(canvas, all, shadow);
        LeftTop(canvas, all, highlight);
        break;
    }
}

void TxGauge::Paint() {
    CalculatePercentDone();
    CalculatePixelWidth();

    // Drawn off-screen first so the frequent immediate repaints do not flicker.
    const qreal ratio = devicePixelRatioF();
    // Sized in device pixels and tagged with the ratio, so the painter below works in widget
    // coordinates and text stays sharp on high-density screens.
    QPixmap image(size() * ratio);
    image.setDevicePixelRatio(ratio);
    {
        QPainter canvas(&image);
        FBarRect = rect();
        // At 0 % this gives right = -1, an empty bar rectangle, and at 100 % FBackRect starts at
        // width(), so it is empty too.
        FBarRect.setRight(FPixelWidth - 1);
        FBackRect = rect();
        FBackRect.setLeft(FPixelWidth);
        PaintBar(canvas);
        if (FShowText) PaintText(canvas);
        PaintBorder(canvas);
    }
    QPainter(this).drawPixmap(0, 0, image);
}

} // namespace pelmora
