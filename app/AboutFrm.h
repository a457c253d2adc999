#pragma once
// The About window: the product picture over the version, the licence and the
// libraries Pelmora is built with. A click, Esc or the Close button closes it.
#include <QDialog>

class QLabel;
class QPushButton;

namespace pelmora {

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* Owner);
    QLabel* Image1 = nullptr;
    QLabel* Credits = nullptr;
    QPushButton* CloseBtn = nullptr;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// One library the program links, with its licence, as About and
// THIRD-PARTY.md name them.
struct TLibraryCredit {
    const char* Name;
    const char* Licence;
};
extern const TLibraryCredit kLibraryCredits[9];
// The licence of Pelmora itself (the LICENSE file).
extern const char* const kProgramLicence;

} // namespace pelmora
