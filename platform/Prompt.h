#pragma once
// Questions that work with or without a display: a terminal on standard input is
// asked there; otherwise the installed GUI handler (a message box) is used; with
// neither, or when the box cannot be shown, the answer is No, said on stderr.
#include <functional>
#include <optional>
#include <string>

namespace pelmora {

enum class TAnswer {
    Yes,
    No,
    YesToAll,
    NoToAll,
    Unasked, // nobody could be asked: taken as No
};

// Shows a box and returns the answer; nullopt when no box could be shown.
// allowAll offers the "to all" buttons.
using TAskHandler = std::function<std::optional<TAnswer>(
    const std::string& text, const std::string& caption, bool allowAll)>;

void SetGuiAskHandler(TAskHandler handler);
// Yes or No (never a "to all" answer); false for Unasked.
bool AskYesNo(const std::string& text, const std::string& caption);
// Yes, No, Yes to all or No to all; on the terminal "y", "n", "a" and "N" or "none".
TAnswer AskYesNoAll(const std::string& text, const std::string& caption);
// Set by tests and tools to treat standard input as not being a terminal.
void SetTerminalPromptsEnabled(bool enabled);
bool TerminalPromptsEnabled();

} // namespace pelmora
