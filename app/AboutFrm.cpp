#include "AboutFrm.h"

#include "Artwork.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>

TAboutForm::TAboutForm(QWidget* Owner) : QDialog(Owner, Qt::Dialog | Qt::FramelessWindowHint) {
    setWindowTitle(QStringLiteral("AboutForm"));
    setModal(true);
    Image1 = new QLabel(this);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(QPixmap::fromImage(ProductPicture()));
    setFixedSize(520, 316);
    Image1->setGeometry(rect());
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
    // The picture lets clicks through to the form.
    Image1->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TAboutForm::mousePressEvent(QMouseEvent*) {
    accept();
}

void TAboutForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) reject(); // other keys do nothing
}
