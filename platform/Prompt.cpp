#include "Prompt.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {
TAskHandler guiHandler;
bool terminalEnabled = true;
} // namespace

void SetGuiAskHandler(TAskHandler handler) {
    guiHandler = std::move(handler);
}
void SetTerminalPromptsEnabled(bool enabled) {
    terminalEnabled = enabled;
}
bool TerminalPromptsEnabled() {
    return terminalEnabled && ::isatty(STDIN_FILENO);
}

bool AskYesNo(const std::string& text, const std::string& caption) {
    if (TerminalPromptsEnabled()) {
        for (;;) {
            std::fprintf(stderr, "%s\n%s [y/n] ", caption.c_str(), text.c_str());
            std::fflush(stderr);
            std::string answer;
            if (!std::getline(std::cin, answer)) {
                std::fprintf(stderr, "\n");
                return false;
            }
            if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes") return true;
            if (answer == "n" || answer == "N" || answer == "no" || answer == "No") return false;
        }
    }
    if (guiHandler) return guiHandler(text, caption);
    std::fprintf(stderr, "%s\n%s\nNo terminal or display to ask: answered No.\n", caption.c_str(),
                 text.c_str());
    return false;
}
