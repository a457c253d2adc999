#include "GuiPrompts.h"

#include "Assert.h"
#include "Prompt.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <memory>

namespace {
int* appArgc = nullptr;
char** appArgv = nullptr;
std::unique_ptr<QApplication> ownApp;

void EnsureApplication() {
    if (QCoreApplication::instance() || !appArgc) return;
    ownApp = std::make_unique<QApplication>(*appArgc, appArgv);
}
} // namespace

bool DisplayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

void InstallGuiPrompts(int& argc, char** argv) {
    appArgc = &argc;
    appArgv = argv;
    SetGuiAskHandler([](const std::string& text, const std::string& caption) {
        EnsureApplication();
        QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption),
                        QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    });
    SetAssertHandler([](const std::string& message) {
        EnsureApplication();
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Pelmora"),
                        QString::fromStdString(message),
                        QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
        switch (box.exec()) {
        case QMessageBox::Abort:
            return TAssertAnswer::Abort;
        case QMessageBox::Retry:
            return TAssertAnswer::Retry;
        default:
            return TAssertAnswer::Ignore;
        }
    });
}

void ShowErrorBox(const std::string& msg) {
    EnsureApplication();
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Pelmora"), QString::fromStdString(msg),
                    QMessageBox::Ok);
    box.exec();
}
