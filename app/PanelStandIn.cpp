/*
 * Keeps one thing to show, a file's name or a copy of a bitmap's pixels, and paints it in the
 * frame. AssignBitmap calls Clear first, so a bitmap replaces any recorded name, and the picture
 * wins over the name when painting.
 */
#include "PanelStandIn.h"

#include <QFile>
#include <QPainter>
#include <cstring>

TPanelStandIn::TPanelStandIn(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
}

void TPanelStandIn::LoadFromFile(const std::string& FileName) {
    // An empty name returns at once and leaves what is shown as it was.
    if (FileName.empty()) return;
    FImageFile = FileName;
    FPicture = QImage();
    update();
}

void TPanelStandIn::Clear() {
    FImageFile.clear();
    FPicture = QImage();
    update();
}

void TPanelStandIn::AssignBitmap(const TBitmap* Bitmap) {
    Clear();
    if (!Bitmap || Bitmap->Width() <= 0) return;
    QImage rows(Bitmap->Width(), Bitmap->Height(), QImage::Format_BGR888);
    for (int y = 0; y < Bitmap->Height(); ++y)
        std::memcpy(rows.scanLine(y), Bitmap->ScanLine(y), size_t(Bitmap->Width()) * 3);
    FPicture = rows;
    update();
}

void TPanelStandIn::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter p(this);
    const QRect area = contentsRect();
    if (!FPicture.isNull()) {
        // Example: a 400 x 200 picture in a 200 x 200 area becomes 200 x 100, centred.
        const QSize s = FPicture.size().scaled(area.size(), Qt::KeepAspectRatio);
        p.drawImage(QRect(area.center() - QPoint(s.width() / 2, s.height() / 2), s), FPicture);
    } else if (!FImageFile.empty()) {
        // With no slash, npos + 1 wraps to 0, so the whole name shows.
        const auto slash = FImageFile.rfind('/');
        p.drawText(area.adjusted(4, 4, -4, -4), Qt::AlignCenter | Qt::TextWordWrap,
                   QFile::decodeName(QByteArray::fromStdString(FImageFile.substr(slash + 1))));
    }
}
