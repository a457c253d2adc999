// Program entry: writes the shell verbs, then converts (c) here, or hands the
// windowed modes (v, and the main window) to pelmora-gui.
#include "app/CommandLine.h"
#include "app/DesktopEntry.h"
#include "app/GuiBridge.h"
#include "app/Thumbnail.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/Prompt.h"
#include "platform/Registry.h"
#include "platform/SysError.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using namespace pelmora;

namespace {

// Errors go to stderr; the box is shown too when nobody may be watching a terminal.
void ReportError(const std::string& message, const std::string& path = {}) {
    if (path.empty())
        std::fprintf(stderr, "pelmora: %s\n", message.c_str());
    else
        std::fprintf(stderr, "pelmora: %s: %s\n", path.c_str(), message.c_str());
    if (!TerminalPromptsEnabled() && DisplayAvailable())
        GuiShowError(path.empty() ? message : path + "\n" + message);
}

const char* const kUsage =
    "Usage: pelmora [FILE]          open the main window, with FILE selected\n"
    "       pelmora c [OPTIONS] FILE|FOLDER...\n"
    "                               convert every JPEG 2000 FILE into a .bmp beside it\n"
    "                               (.jp2 .j2k .j2c .jpc .jpf .jpx .jph .jhc, any case);\n"
    "                               a FOLDER stands for the JPEG 2000 files in it\n"
    "           -o DIR, --output-dir DIR\n"
    "                               write the .bmp files into DIR (made if missing)\n"
    "           -r, --recursive     also convert the files in the subfolders of each\n"
    "                               FOLDER (mirrored under DIR with -o); links to\n"
    "                               folders are not followed\n"
    "           --reduce N          halve the width and height N times, decoding that\n"
    "                               resolution level only\n"
    "           --region X,Y,W,H    convert only this rectangle, in full-size pixels\n"
    "           --alpha             keep transparency: a 32-bit BMP (BITMAPV5) for\n"
    "                               pictures with alpha (default: laid on white)\n"
    "           --replace           replace existing .bmp files without asking\n"
    "           --keep              keep existing .bmp files without asking\n"
    "           -k, --keep-going    go on past a file that fails; the first failure\n"
    "                               ends the run without it\n"
    "           -j N, --jobs N      decode N files at once (default: one per core)\n"
    "           --memory SIZE       memory for decoding, e.g. 1G or 512M (default: a\n"
    "                               quarter of physical memory)\n"
    "       pelmora v FILE          show FILE (JPEG 2000 or .bmp) in the preview window\n"
    "       pelmora thumbnail -s SIZE INPUT OUTPUT\n"
    "                               write a PNG of INPUT whose longer side is at most\n"
    "                               SIZE pixels (for file managers' thumbnails)\n"
    "       pelmora --install-desktop-entry    offer Pelmora in file managers for .jp2\n"
    "                                          files and show their thumbnails\n"
    "       pelmora --uninstall-desktop-entry  remove that again\n"
    "       pelmora --help | --version\n"
    "\n"
    "Examples:\n"
    "  pelmora c -o /tmp/bmp scans/*.jp2       outputs into /tmp/bmp\n"
    "  pelmora c -r -o /tmp/bmp archive        the whole tree, mirrored under /tmp/bmp\n"
    "  pelmora c --reduce 2 scene.jp2          a quarter of the width and height\n"
    "  pelmora c --region 2048,2048,1024,1024 scene.jp2\n"
    "                                          a 1024 x 1024 piece from 2048,2048\n"
    "  pelmora c --alpha logo.jp2              keeps the transparency of logo.jp2\n"
    "  pelmora thumbnail -s 256 scene.jp2 scene.png\n";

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
            std::printf("Installed %s/applications/pelmora.desktop and "
                        "%s/thumbnailers/pelmora.thumbnailer\n",
                        UserDataFolder().c_str(), UserDataFolder().c_str());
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

// The verbs are bookkeeping: a settings store that cannot be written is said
// once, and the job goes on. Returns the text said, or empty.
std::string RegisterVerbs() {
    try {
        RegisterShellVerbs(ExecutablePath());
        return {};
    } catch (const ERegistryError& e) {
        // Which file and why; the reason names the file where it is the store.
        std::string text = "cannot record the file-manager commands";
        if (e.Reason.find(e.StorePath) == std::string::npos) text += " in " + e.StorePath;
        text += ": " + e.Reason;
        std::fprintf(stderr, "pelmora: %s\n", text.c_str());
        return text;
    }
}

int Run(const std::vector<std::string>& args) {
    if (const int code = RunOption(args); code >= 0) return code;
    // Thumbnails run in file managers' sandboxes: no settings, no display.
    if (args.size() > 1 && args[1] == "thumbnail") return RunThumbnailCommand(args);
    if (DisplayAvailable()) SetGuiAskHandler(GuiAsk);
    const std::string notice = RegisterVerbs();

    if (args.size() > 1 && args[1] == "c") {
        if (args.size() > 2 && (args[2] == "--help" || args[2] == "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        RemoveTemporaryFilesOnSignals();
        try {
            return ConvertCommandLineFiles(args,
                                           [](const std::string& path, const std::string& message) {
                                               ReportError(message, path);
                                           });
        } catch (const EUsage& e) {
            std::fprintf(stderr, "pelmora: %s\n%s", e.Message.c_str(), kUsage);
            return 2;
        }
    }
    if (!DisplayAvailable() && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "pelmora: this mode needs a display; none is set (DISPLAY, WAYLAND_DISPLAY). "
                     "\"pelmora c FILES...\" converts without one.\n");
        return 1;
    }
    // The windows show the notice once more, in a box.
    if (!notice.empty()) ::setenv("PELMORA_STARTUP_NOTICE", notice.c_str(), 1);
    ExecGui(args);
    std::fprintf(stderr, "pelmora: cannot start %s\n", GuiProgramPath().c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // Whatever no handler caught ends here with a message, not with "terminate called".
    try {
        return Run(args);
    } catch (const std::bad_alloc&) {
        ReportError(SysErrorMessage(8));
    } catch (const std::exception& e) {
        ReportError(e.what());
    }
    return 1;
}
