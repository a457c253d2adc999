// Program entry: writes the shell verbs, then converts (c), previews (v) or
// opens the main window.
#include "CommandLine.h"
#include "Exception.h"
#include "GuiPrompts.h"
#include "Preview.h"
#include "Prompt.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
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
        // A GUI application object aborts without a display; an explicit Qt platform is trusted.
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        if (!DisplayAvailable() && !(platform && *platform)) {
            std::fprintf(stderr, "pelmora: the preview needs a display; none is set "
                                 "(DISPLAY, WAYLAND_DISPLAY)\n");
            return 1;
        }
        std::unique_ptr<QApplication> app;
        if (!QCoreApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
        std::string error;
        if (!PreviewFile(args.size() > 2 ? args[2] : std::string(), nullptr, &error)) {
            std::fprintf(stderr, "pelmora: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "pelmora: the main window is not built yet; use \"pelmora c FILES...\"\n");
    return 2;
}
