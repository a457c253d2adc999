// How the panel lays out and paints a picture: the frame geometry, the pixel
// buffer as an image, and the paint handler with the frame, picture and error
// text.
#include "Components/ImgPanel/ImgPanel.h"
#include "platform/Check.h"

#include "platform/Assert.h"

#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>

namespace pelmora {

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
    PELMORA_CHECK(Dib, return {});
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

} // namespace pelmora
