#pragma once
// Yes/No questions and error reports that work with or without a display:
// a terminal on standard input is asked there; otherwise the installed GUI
// handler (a message box) is used; with neither the answer is No, said on stderr.
#include <functional>
#include <string>

using TAskHandler = std::function<bool(const std::string& text, const std::string& caption)>;

void SetGuiAskHandler(TAskHandler handler);
bool AskYesNo(const std::string& text, const std::string& caption);
// Set by tests and tools to treat standard input as not being a terminal.
void SetTerminalPromptsEnabled(bool enabled);
bool TerminalPromptsEnabled();
