#pragma once
// The splash window: the product picture, shown before the main window.
#include <QWidget>

class QLabel;

namespace pelmora {

class TFRMSplash : public QWidget {
    Q_OBJECT
public:
    TFRMSplash();
    QLabel* Image = nullptr;
    // Milliseconds of the steady clock at which the splash was shown.
    qint64 FShownAt = 0;
};

// The splash while it exists.
extern TFRMSplash* FRMSplash;

// Shows the splash and paints it at once.
void ShowSplash();
// Waits until MinimumMs have passed since ShowSplash, keeping the windows
// painted, then closes the splash. Returns at once when no splash is shown.
void CloseSplash(int MinimumMs);

} // namespace pelmora
