// Program entry: writes the shell verbs, then converts (c) here, or hands the
// windowed modes (v, and the main window) to pelmora-gui.
#include "CommandLine.h"
#include "DesktopEntry.h"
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

const char* const kUsage =
    "Usage: pelmora [FILE]          open the main window, with FILE selected\n"
    "       pelmora c FILE...       convert every JPEG 2000 FILE into a .bmp beside it\n"
    "                               (.jp2 .j2k .j2c .jpc .jpf .jpx .jph, any letter case)\n"
    "       pelmora v FILE          show FILE (JPEG 2000 or .bmp) in the preview window\n"
    "       pelmora --install-desktop-entry    offer Pelmora in file managers for .jp2 files\n"
    "       pelmora --uninstall-desktop-entry  remove that again\n"
    "       pelmora --help | --version\n";

// Options of our own; anything else that starts with a dash is refused rather
// than taken for a file name. Returns -1 when args[1] is no option.
int RunOption(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1].size() < 2 || args[1][0] != '-') return -1;
    const std::string& option = args[1];
    try {
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
        } else if (option == "--version") {
            std::printf("pelmora %s\n", PELMORA_VERSION);
        } else if (option == "--install-desktop-entry") {
            InstallDesktopEntry(ExecutablePath());
            std::printf("Installed %s/applications/pelmora.desktop\n", UserDataFolder().c_str());
        } else if (option == "--uninstall-desktop-entry") {
            UninstallDesktopEntry();
        } else {
            std::fprintf(stderr, "pelmora: unknown option '%s'\n%s", option.c_str(), kUsage);
            return 2;
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "pelmora: %s\n", e.Message.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (const int code = RunOption(args); code >= 0) return code;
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
