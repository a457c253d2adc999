/*
 * Keeps at most one splash window, in the global FRMSplash. ShowSplash makes it on the first call,
 * paints it before any event loop runs and stamps the time it was shown. CloseSplash waits out the
 * rest of the minimum time in a local event loop, then deletes the window and clears the pointer.
 */
#include "app/Splash.h"

#include "app/Artwork.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QScreen>
#include <QTimer>

namespace pelmora {

TFRMSplash* FRMSplash = nullptr;

namespace {
qint64 NowMs() {
    // The clock starts on the first call, so values count from then; only differences between them
    // are used.
    static QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    return clock.elapsed();
}
} // namespace

TFRMSplash::TFRMSplash() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint) {
    setWindowTitle(QStringLiteral("Pelmora"));
    Image = new QLabel(this);
    Image->setAlignment(Qt::AlignCenter);
    const QPixmap picture = QPixmap::fromImage(ProductPicture());
    Image->setPixmap(picture);
    setFixedSize(picture.size());
    Image->setGeometry(rect());
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

void ShowSplash() {
    if (!FRMSplash) FRMSplash = new TFRMSplash;
    FRMSplash->show();
    FRMSplash->raise();
    // Paint now: the main window is built before the event loop runs.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    FRMSplash->repaint();
    FRMSplash->FShownAt = NowMs();
}

void CloseSplash(int MinimumMs) {
    if (!FRMSplash) return;
    // For example, MinimumMs 2000, shown at 300 and now 1500 gives rest 800, a wait of 800 ms.
    const qint64 rest = MinimumMs + FRMSplash->FShownAt - NowMs();
    if (rest > 0) {
        QEventLoop wait;
        QTimer::singleShot(int(rest), &wait, &QEventLoop::quit);
        // Quitting the application also ends the wait early, so the splash never holds up a
        // shutdown.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, &wait, &QEventLoop::quit);
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    }
    delete FRMSplash;
    FRMSplash = nullptr;
}

} // namespace pelmora
