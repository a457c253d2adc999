#include "GuiPrompts.h"

#include "Assert.h"
#include "Prompt.h"

#include <QApplication>
#include <QMessageBox>

bool AskBox(const std::string& text, const std::string& caption) {
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption),
                    QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void ShowErrorBox(const std::string& msg) {
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                    QString::fromStdString(msg), QMessageBox::Ok);
    box.exec();
}

void InstallGuiPrompts() {
    SetGuiAskHandler(AskBox);
    SetAssertHandler([](const std::string& message) {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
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
