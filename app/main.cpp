// Program entry: writes the shell verbs, then converts (c) here, or hands the
// windowed modes (v, and the main window) to pelmora-gui.
#include "CommandLine.h"
#include "Exception.h"
#include "GuiBridge.h"
#include "Prompt.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Errors go to stderr; the box is shown too when nobody may be watching a terminal.
void ReportError(const std::string& message) {
    std::fprintf(stderr, "pelmora: %s\n", message.c_str());
    if (!TerminalPromptsEnabled() && DisplayAvailable()) GuiShowError(message);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (DisplayAvailable()) SetGuiAskHandler(GuiAsk);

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
    if (!DisplayAvailable() && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "pelmora: this mode needs a display; none is set (DISPLAY, WAYLAND_DISPLAY). "
                     "\"pelmora c FILES...\" converts without one.\n");
        return 1;
    }
    ExecGui(args);
    std::fprintf(stderr, "pelmora: cannot start %s\n", GuiProgramPath().c_str());
    return 1;
}
