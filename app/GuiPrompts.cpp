/*
 * The message boxes of the windowed program. AskAllBox shows a question and maps the button
 * pressed to TAnswer, and AskBox narrows that to Yes or not. ShowErrorBox shows a single message
 * with OK. InstallGuiPrompts registers AskAllBox as the ask handler and a box with Abort, Retry
 * and Ignore for failed assertions.
 */
#include "app/GuiPrompts.h"

#include "platform/Assert.h"
#include "platform/QtText.h"

#include <QApplication>
#include <QMessageBox>

namespace pelmora {

TAnswer AskAllBox(const std::string& text, const std::string& caption, bool allowAll,
                  QWidget* owner) {
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    if (allowAll) buttons |= QMessageBox::YesToAll | QMessageBox::NoToAll;
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), ToQ(text), buttons,
                    owner);
    // Escape answers No.
    box.setEscapeButton(QMessageBox::No);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return TAnswer::Yes;
    case QMessageBox::YesToAll:
        return TAnswer::YesToAll;
    case QMessageBox::NoToAll:
        return TAnswer::NoToAll;
    // Closing the box, and any button not listed, count as No.
    default:
        return TAnswer::No;
    }
}

bool AskBox(const std::string& text, const std::string& caption) {
    // Without allowAll only Yes and No can be pressed, so this is true just for Yes.
    return AskAllBox(text, caption, false) == TAnswer::Yes;
}

void ShowErrorBox(const std::string& msg, const std::string& caption, QWidget* owner) {
    QMessageBox box(QMessageBox::Critical,
                    caption.empty() ? QApplication::applicationName()
                                    : QString::fromStdString(caption),
                    ToQ(msg), QMessageBox::Ok, owner);
    box.exec();
}

void InstallGuiPrompts() {
    SetGuiAskHandler([](const std::string& text, const std::string& caption, bool allowAll) {
        // The box is always shown here, so the optional always holds an answer.
        return std::optional<TAnswer>(AskAllBox(text, caption, allowAll));
    });
    // Installed on the GUI thread, the only one that shows the box: assertions
    // on workers go to stderr (see platform/Assert.h).
    SetAssertHandler([](const std::string& message) {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                        QString::fromStdString(message),
                        QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
        switch (box.exec()) {
        case QMessageBox::Abort:
            return TAssertAnswer::Abort;
        case QMessageBox::Retry:
            return TAssertAnswer::Retry;
        // Ignore, and closing the box, both give Ignore.
        default:
            return TAssertAnswer::Ignore;
        }
    });
}

} // namespace pelmora
