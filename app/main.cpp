// Program entry: writes the shell verbs, then converts (c), previews (v) or
// opens the main window.
#include "CommandLine.h"
#include "Exception.h"
#include "GuiPrompts.h"
#include "Prompt.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Errors go to stderr; the box is shown too when nobody may be watching a terminal.
void ReportError(const std::string& message) {
    std::fprintf(stderr, "pelmora: %s\n", message.c_str());
    if (!TerminalPromptsEnabled() && DisplayAvailable()) ShowErrorBox(message);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (DisplayAvailable()) InstallGuiPrompts(argc, argv);

    try {
        RegisterShellVerbs(ExecutablePath());
    } catch (const Exception& e) {
        ReportError(e.Message);
        return 1;
    }

    if (args.size() > 1 && args[1] == "c") {
        try {
            return ConvertCommandLineFiles(args);
        } catch (const Exception& e) {
            ReportError(e.Message);
            return 1;
        }
    }
    if (args.size() > 1 && args[1] == "v") {
        std::fprintf(stderr, "pelmora: the preview window is not built yet\n");
        return 2;
    }
    std::fprintf(stderr, "pelmora: the main window is not built yet; use \"pelmora c FILES...\"\n");
    return 2;
}
