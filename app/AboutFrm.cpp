#include "app/AboutFrm.h"

#include "app/Artwork.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace pelmora {

const char* const kProgramLicence = "MIT License";

const TLibraryCredit kLibraryCredits[9] = {
    {"OpenJPEG", "BSD 2-Clause"},
    {"OpenJPH", "BSD 2-Clause"},
    {"Qt", "LGPL 3"},
    {"libjpeg-turbo", "IJG, BSD 3-Clause, zlib"},
    {"libtiff", "libtiff licence"},
    {"libpng", "libpng licence"},
    {"giflib", "MIT"},
    {"zlib", "zlib licence"},
    {"Little CMS", "MIT"},
};

namespace {

constexpr int kWidth = 520;
constexpr int kPictureHeight = 316;
constexpr int kMargin = 20;

QString CreditsHtml() {
    QString libraries;
    for (const TLibraryCredit& library : kLibraryCredits)
        libraries += QStringLiteral("<tr><td>%1</td><td style='padding-left:12px'>%2</td></tr>")
                         .arg(QString::fromLatin1(library.Name))
                         .arg(QString::fromLatin1(library.Licence));
    // Two columns of libraries beside the program's own line.
    return QStringLiteral("<table width='100%'><tr>"
                          "<td valign='top'><b>Pelmora %1</b><br>%2<br>"
                          "See LICENSE and<br>THIRD-PARTY.md.</td>"
                          "<td valign='top' style='padding-left:24px'>Built with:"
                          "<table style='color:#aac8f0'>%3</table></td>"
                          "</tr></table>")
        .arg(QStringLiteral(PELMORA_VERSION), QString::fromLatin1(kProgramLicence), libraries);
}

} // namespace

TAboutForm::TAboutForm(QWidget* Owner) : QDialog(Owner, Qt::Dialog | Qt::FramelessWindowHint) {
    setWindowTitle(QStringLiteral("About Pelmora"));
    setModal(true);
    // Selected by object name: a class selector would have to spell the
    // namespace, and silently stops matching when the class moves.
    setObjectName(QStringLiteral("AboutForm"));
    setStyleSheet(QStringLiteral("#AboutForm { background: #061024; }"
                                 "QLabel { color: #dce8fa; }"));

    Image1 = new QLabel(this);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(QPixmap::fromImage(ProductPicture()));
    Image1->setGeometry(0, 0, kWidth, kPictureHeight);

    // Below the picture: the texts at the height they need, then the button.
    Credits = new QLabel(this);
    Credits->setTextFormat(Qt::RichText);
    Credits->setText(CreditsHtml());
    Credits->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const int textTop = kPictureHeight + kMargin / 2;
    Credits->setGeometry(kMargin, textTop, kWidth - 2 * kMargin, Credits->sizeHint().height());

    CloseBtn = new QPushButton(QStringLiteral("Close"), this);
    CloseBtn->setAutoDefault(false);
    // Keys stay with the form: only Esc closes, Return and Space do nothing.
    CloseBtn->setFocusPolicy(Qt::NoFocus);
    CloseBtn->adjustSize();
    CloseBtn->move(kWidth - kMargin - CloseBtn->width(),
                   Credits->geometry().bottom() + kMargin / 2);
    connect(CloseBtn, &QPushButton::clicked, this, &QDialog::accept);
    setFixedSize(kWidth, CloseBtn->geometry().bottom() + 1 + kMargin / 2);

    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
    // The picture and the texts let clicks through to the form.
    Image1->setAttribute(Qt::WA_TransparentForMouseEvents);
    Credits->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TAboutForm::mousePressEvent(QMouseEvent*) {
    accept();
}

void TAboutForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) reject(); // other keys do nothing
}

} // namespace pelmora
