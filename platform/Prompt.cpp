/*
 * Asks yes/no questions through whatever is there: the terminal when standard input is one and
 * prompts are enabled, otherwise the installed GUI handler, otherwise a note on stderr with the
 * answer Unasked. The handler and the enable flag are file-level state set by the program.
 */
#include "platform/Prompt.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace pelmora {

namespace {
TAskHandler guiHandler;
bool terminalEnabled = true;

TAnswer Ask(const std::string& text, const std::string& caption, bool allowAll) {
    if (TerminalPromptsEnabled()) {
        for (;;) {
            if (allowAll)
                std::fprintf(stderr,
                             "%s\n%s\n(y: yes, n: no, a: yes to all, N or none: no to all) "
                             "[y/n/a/N] ",
                             caption.c_str(), text.c_str());
            else
                std::fprintf(stderr, "%s\n%s [y/n] ", caption.c_str(), text.c_str());
            std::fflush(stderr);
            std::string a;
            // End of input, such as a closed stdin, counts as No instead of asking forever.
            if (!std::getline(std::cin, a)) {
                std::fprintf(stderr, "\n");
                return TAnswer::No;
            }
            if (a == "y" || a == "Y" || a == "yes" || a == "Yes") return TAnswer::Yes;
            // A plain "N" means No only for a two-way question; when "to all" choices are offered
            // it means No to all.
            if (a == "n" || a == "no" || a == "No" || (!allowAll && a == "N")) return TAnswer::No;
            // Any reply that is not recognised asks again.
            if (!allowAll) continue;
            if (a == "a" || a == "A" || a == "all" || a == "All") return TAnswer::YesToAll;
            if (a == "N" || a == "none" || a == "None") return TAnswer::NoToAll;
        }
    }
    if (guiHandler)
        if (const auto answer = guiHandler(text, caption, allowAll)) return *answer;
    std::fprintf(stderr, "%s\n%s\nNo terminal or display to ask: answered No.\n", caption.c_str(),
                 text.c_str());
    return TAnswer::Unasked;
}

} // namespace

void SetGuiAskHandler(TAskHandler handler) {
    guiHandler = std::move(handler);
}
void SetTerminalPromptsEnabled(bool enabled) {
    terminalEnabled = enabled;
}
bool TerminalPromptsEnabled() {
    // This is checked on each call, so redirecting stdin takes effect at once.
    return terminalEnabled && ::isatty(STDIN_FILENO);
}

bool AskYesNo(const std::string& text, const std::string& caption) {
    return Ask(text, caption, false) == TAnswer::Yes;
}

TAnswer AskYesNoAll(const std::string& text, const std::string& caption) {
    return Ask(text, caption, true);
}

} // namespace pelmora
