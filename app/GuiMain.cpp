// The windowed side of pelmora: the preview (v), the main window, and the
// message boxes the command-line side asks for (--ask, --error).
#include "Addview_3.h"
#include "Artwork.h"
#include "GuiPrompts.h"
#include "Preview.h"
#include "Splash.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pelmora"));
    // Every window, the message boxes included, shows the program's icon; the
    // desktop file name lets Wayland compositors match windows to the entry.
    QApplication::setWindowIcon(ProgramIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("pelmora"));
    InstallGuiPrompts();

    if (args.size() == 4 && args[1] == "--ask") return AskBox(args[2], args[3]) ? 0 : 1;
    if (args.size() == 3 && args[1] == "--error") {
        ShowErrorBox(args[2]);
        return 0;
    }
    if (args.size() > 1 && args[1] == "v") {
        std::string error;
        if (!PreviewFile(args.size() > 2 ? args[2] : std::string(), nullptr, &error)) {
            std::fprintf(stderr, "pelmora: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    ShowSplash();
    CloseSplash(1500);
    TVWAdd3 window(args.size() > 1 ? args[1] : std::string());
    window.show();
    app.exec();
    return 0;
}
