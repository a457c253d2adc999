/*
 * Paints the program's pictures in code with QPainter: the fixed 520 by 316 product picture, the
 * placeholder logo sized to a width and a device pixel ratio, and the 16 by 16 button glyphs; the
 * program icon is gathered from PNG files in the Qt resources. DrawMark, the stacked-frames mark,
 * is shared by the product picture and the logo, and FittedFont shrinks the logo's texts to the
 * room beside the mark. ButtonGlyph asks the icon theme first and falls back to DrawnGlyph. Each
 * function paints on its own new image and ends its painter before returning it.
 */
#include "app/Artwork.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>

#include <algorithm>

namespace pelmora {

namespace {

// A stack of three offset frames standing for a picture being turned from
// one format into another: code-stream tiles at the back, pixels in front.
void DrawMark(QPainter& p, const QRectF& r) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Every length is in units of a tenth of the width, heights included, so the layout assumes a
    // square r; in the product picture's 140-pixel square one unit is 14 pixels.
    const qreal s = r.width() / 10;
    for (int k = 2; k >= 0; --k) {
        // Frames go back to front, k = 2 first, each 6 units square: k = 2 at (2, 2), k = 1 at (1,
        // 1), and k = 0 at (0, 0) shifted right to (2, 0), which is the front rect used below.
        const QRectF f = r.adjusted(k * s, k * s, -(2 - k) * s, -(2 - k) * s)
                             .adjusted(0, 0, -2 * s, -2 * s)
                             .translated(k == 0 ? 2 * s : 0, 0);
        QLinearGradient g(f.topLeft(), f.bottomRight());
        const QColor a = QColor::fromHsv(200 + k * 25, 150, 240 - k * 30);
        g.setColorAt(0, a.lighter(130));
        g.setColorAt(1, a.darker(130));
        p.setPen(QPen(QColor(255, 255, 255, 200), s / 3));
        p.setBrush(g);
        p.drawRoundedRect(f, s, s);
    }
    // A little landscape on the front frame (6 by 6 units from left + 2).
    const QRectF front(r.left() + 2 * s, r.top(), 6 * s, 6 * s);
    QPainterPath hills;
    // Five points, the base ones 0.6 units in from the frame's bottom corners, rise to two peaks
    // with a dip between; closing the path lets the brush fill it.
    hills.moveTo(front.left() + 0.6 * s, front.bottom() - 0.6 * s);
    hills.lineTo(front.left() + 2.4 * s, front.top() + 2.6 * s);
    hills.lineTo(front.left() + 3.4 * s, front.top() + 3.8 * s);
    hills.lineTo(front.left() + 4.2 * s, front.top() + 3.0 * s);
    hills.lineTo(front.right() - 0.6 * s, front.bottom() - 0.6 * s);
    hills.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 210));
    p.drawPath(hills);
    p.drawEllipse(QPointF(front.right() - 1.5 * s, front.top() + 1.5 * s), 0.7 * s, 0.7 * s);
    p.restore();
}

} // namespace

QImage ProductPicture() {
    QImage img(520, 316, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient sky(0, 0, 0, 316);
    sky.setColorAt(0, QColor(18, 42, 84));
    sky.setColorAt(1, QColor(6, 16, 36));
    p.fillRect(img.rect(), sky);

    // Wavelet-like bands: the picture in ever coarser halves.
    for (int level = 0; level < 4; ++level) {
        // Outlines anchored at the bottom-right corner halve at each level (520 by 316, 260 by
        // 158, 130 by 79, 65 by 39) and grow more opaque as they shrink.
        const int w = 520 >> level, h = 316 >> level;
        p.setPen(QPen(QColor(120, 170, 230, 40 + level * 20), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRect(520 - w, 316 - h, w - 1, h - 1);
    }
    QRadialGradient glow(QPointF(400, 110), 220);
    glow.setColorAt(0, QColor(70, 140, 220, 90));
    glow.setColorAt(1, QColor(70, 140, 220, 0));
    p.fillRect(img.rect(), glow);

    DrawMark(p, QRectF(350, 40, 140, 140));

    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(64);
    title.setBold(true);
    p.setFont(title);
    p.setPen(QColor(235, 243, 255));
    p.drawText(QRect(36, 60, 300, 80), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Pelmora"));

    QFont sub(QStringLiteral("DejaVu Sans"));
    sub.setPixelSize(17);
    p.setFont(sub);
    p.setPen(QColor(170, 200, 240));
    p.drawText(QRect(38, 140, 440, 30), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("JPEG 2000 to BMP format Converter"));

    p.setPen(QPen(QColor(120, 170, 230), 2));
    p.drawLine(38, 178, 300, 178);

    QFont small(QStringLiteral("DejaVu Sans"));
    small.setPixelSize(13);
    p.setFont(small);
    p.setPen(QColor(150, 175, 210));
    // PELMORA_VERSION must expand to a string literal, as QStringLiteral takes only literals.
    p.drawText(QRect(38, 250, 440, 22), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Version %1").arg(QStringLiteral(PELMORA_VERSION)));
    p.drawText(QRect(38, 272, 440, 22), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Code-streams in, 24-bit bitmaps out."));
    p.end();
    return img;
}

namespace {

// The largest pixel size up to Wanted at which Text fits in Width pixels.
QFont FittedFont(QFont font, int wanted, const QString& text, qreal width) {
    // Steps down a pixel at a time: wanted 22 with the text first fitting at 18 gives 18. If
    // nothing fits, the font is left at 7 pixels; if wanted is 6 or less, it keeps the size it
    // came with.
    for (int size = wanted; size > 6; --size) {
        font.setPixelSize(size);
        if (QFontMetricsF(font).horizontalAdvance(text) <= width) break;
    }
    return font;
}

} // namespace

QImage PlaceholderLogo(int Width, qreal Scale) {
    const QString name = QStringLiteral("Pelmora");
    const QString what = QStringLiteral("JPEG 2000 to BMP");
    const int height = kPlaceholderLogoHeight;
    // The image has Width by 64 times Scale device pixels, and the device pixel ratio lets the
    // painter work in logical pixels, so every coordinate below is in the Width by 64 space.
    QImage img(QSize(Width, height) * Scale, QImage::Format_RGB32);
    img.setDevicePixelRatio(Scale);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient g(0, 0, 0, height);
    g.setColorAt(0, QColor(30, 60, 110));
    g.setColorAt(1, QColor(12, 28, 58));
    p.fillRect(QRectF(0, 0, Width, height), g);

    // Mark, gap, texts and a margin on either side; the texts shrink to the
    // room left, and the whole group is centred when there is room to spare.
    const qreal margin = 8, mark = height - 2 * margin, gap = 6;
    const qreal room = Width - 2 * margin - mark - gap;
    QFont title(QStringLiteral("DejaVu Sans"));
    title.setBold(true);
    title = FittedFont(title, 22, name, room);
    const QFont sub = FittedFont(QFont(QStringLiteral("DejaVu Sans")), 10, what, room);
    // Narrower than any panel the window lays out: cut the texts short rather
    // than let them run off the edge.
    const QString nameShown = QFontMetricsF(title).elidedText(name, Qt::ElideRight, room);
    const QString whatShown = QFontMetricsF(sub).elidedText(what, Qt::ElideRight, room);
    const qreal textWidth = std::max(QFontMetricsF(title).horizontalAdvance(nameShown),
                                     QFontMetricsF(sub).horizontalAdvance(whatShown));
    // The group is centred on the wider shown text but never starts left of the margin: Width 176
    // and a text width of 100 give (176 - 154) / 2 = 11.
    const qreal left = std::max(margin, (Width - (mark + gap + textWidth)) / 2);
    DrawMark(p, QRectF(left, margin, mark, mark));
    // Drawn at a point, unclipped: text too wide for the room would show at the edge.
    const qreal textLeft = left + mark + gap;
    p.setFont(title);
    p.setPen(QColor(235, 243, 255));
    // The title's top sits 2 pixels below the top margin; the subtitle's descenders end 4 pixels
    // above the mark's bottom edge at 56.
    p.drawText(QPointF(textLeft, margin + QFontMetricsF(title).ascent() + 2), nameShown);
    p.setFont(sub);
    p.setPen(QColor(170, 200, 240));
    p.drawText(QPointF(textLeft, margin + mark - QFontMetricsF(sub).descent() - 4), whatShown);
    p.end();
    return img;
}

QIcon ProgramIcon() {
    QIcon icon;
    // Each file is added with its own size, so QIcon can choose among them by the size asked for;
    // the size fills both places in the path, as in 48x48.
    for (int size : kProgramIconSizes)
        icon.addFile(QStringLiteral(":/pelmora/hicolor/%1x%1/apps/pelmora.png").arg(size),
                     QSize(size, size));
    return icon;
}

// Arrows, pages and a lens in the ink of the window's buttons.
QPixmap DrawnGlyph(TGlyph kind) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(30, 90, 170);
    p.setPen(QPen(ink.darker(140), 1));
    p.setBrush(ink);
    // A block arrow pointing along dir, a unit vector, with side being dir turned a quarter. The
    // head runs 5 pixels back from tip and 5 to each side; the 4-pixel shaft runs back to len. For
    // Up, tip (8, 1.5) and len 13 give a head base at y 6.5 from x 3 to 13 and a shaft ending at y
    // 14.5.
    auto arrow = [&p](QPointF tip, QPointF dir, qreal len) {
        const QPointF side(-dir.y(), dir.x());
        QPainterPath a;
        a.moveTo(tip);
        a.lineTo(tip - dir * 5 + side * 5);
        a.lineTo(tip - dir * 5 + side * 2);
        a.lineTo(tip - dir * len + side * 2);
        a.lineTo(tip - dir * len - side * 2);
        a.lineTo(tip - dir * 5 - side * 2);
        a.lineTo(tip - dir * 5 - side * 5);
        a.closeSubpath();
        p.drawPath(a);
    };
    auto page = [&p](QRectF r) {
        p.save();
        p.setPen(QPen(QColor(90, 90, 90), 1));
        p.setBrush(Qt::white);
        p.drawRect(r);
        p.restore();
    };
    // Half-pixel coordinates put 1-pixel outlines on pixel centres, where antialiasing keeps them
    // sharp.
    switch (kind) {
    case TGlyph::About:
        p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        p.setPen(QPen(Qt::white, 2));
        p.drawLine(QPointF(8, 7), QPointF(8, 12));
        p.drawPoint(QPointF(8, 4.5));
        break;
    case TGlyph::Add:
        page(QRectF(1.5, 1.5, 9, 12));
        arrow(QPointF(15, 9), QPointF(1, 0), 9);
        break;
    case TGlyph::AddAll:
        page(QRectF(3.5, 0.5, 8, 10));
        page(QRectF(1.5, 3.5, 8, 11));
        arrow(QPointF(15, 10), QPointF(1, 0), 8);
        break;
    case TGlyph::Up:
        arrow(QPointF(8, 1.5), QPointF(0, -1), 13);
        break;
    case TGlyph::Down:
        arrow(QPointF(8, 14.5), QPointF(0, 1), 13);
        break;
    case TGlyph::Remove:
        arrow(QPointF(1.5, 8), QPointF(-1, 0), 13);
        break;
    case TGlyph::RemoveAll:
        arrow(QPointF(1, 8), QPointF(-1, 0), 7);
        arrow(QPointF(8, 8), QPointF(-1, 0), 7);
        break;
    case TGlyph::Preview:
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(ink, 2));
        p.drawEllipse(QRectF(2, 2, 8, 8));
        p.drawLine(QPointF(9, 9), QPointF(14, 14));
        break;
    case TGlyph::Convert:
        page(QRectF(1.5, 1.5, 8, 10));
        p.setBrush(QColor(40, 150, 60));
        p.drawRect(QRectF(8.5, 7.5, 7, 7));
        break;
    }
    p.end();
    return pm;
}

QIcon ButtonGlyph(TGlyph kind) {
    // Theme icon names in TGlyph's enumerator order, indexed by int(kind); a new enumerator needs
    // its name at the same place.
    static const char* const names[] = {"help-about", "list-add", "document-import",
                                        "go-up",      "go-down",  "go-previous",
                                        "go-first",   "zoom-in",  "document-save-as"};
    const QString name = QString::fromLatin1(names[int(kind)]);
    return QIcon::hasThemeIcon(name) ? QIcon::fromTheme(name) : QIcon(DrawnGlyph(kind));
}

} // namespace pelmora
