// The windowed side of pelmora: the preview (v), the main window, and the
// message boxes the command-line side asks for (--ask, --error).
#include "app/Addview_3.h"
#include "app/Artwork.h"
#include "app/GuiBridge.h"
#include "app/GuiPrompts.h"
#include "app/Preview.h"
#include "app/Splash.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/SysError.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

using namespace pelmora;

namespace {

// While the application object is being made, Qt ends the process with abort()
// when no platform plugin can open the display. Say so plainly and exit 1; the
// platform's warnings of that phase are shown only when it succeeds.
bool starting = true;
QtMessageHandler defaultHandler = nullptr;
std::vector<std::tuple<QtMsgType, std::string, std::string>> startupMessages;

void Pass(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (defaultHandler)
        defaultHandler(type, context, msg);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, msg)));
}

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (!starting) return Pass(type, context, msg);
    if (type == QtFatalMsg) {
        const std::string display = DisplayName();
        std::fprintf(stderr, "pelmora: cannot open display %s\n",
                     display.empty() ? "(none is set)" : display.c_str());
        std::_Exit(1);
    }
    startupMessages.emplace_back(type, context.category ? context.category : "", msg.toStdString());
}

void EndStartup() {
    starting = false;
    for (const auto& [type, category, text] : startupMessages) {
        const QMessageLogContext context(nullptr, 0, nullptr, category.c_str());
        Pass(type, context, QString::fromStdString(text));
    }
    startupMessages.clear();
}

int Run(const std::vector<std::string>& args, QApplication& app) {
    // What pelmora said on stderr before it handed over, shown once in a box.
    if (const char* notice = std::getenv("PELMORA_STARTUP_NOTICE"); notice && *notice) {
        const std::string text = notice;
        ::unsetenv("PELMORA_STARTUP_NOTICE");
        ShowErrorBox(text);
    }
    if ((args.size() == 4 || args.size() == 5) && args[1] == "--ask")
        return kAskExitBase + int(AskAllBox(args[2], args[3], args.size() == 5));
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

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    defaultHandler = qInstallMessageHandler(StartupMessageHandler);
    std::unique_ptr<QApplication> app;
    try {
        app = std::make_unique<QApplication>(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pelmora: %s\n", SysErrorMessage(8).c_str());
        return 1;
    }
    EndStartup();
    QApplication::setApplicationName(QStringLiteral("Pelmora"));
    // Every window, the message boxes included, shows the program's icon; the
    // desktop file name lets Wayland compositors match windows to the entry.
    QApplication::setWindowIcon(ProgramIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("pelmora"));
    InstallGuiPrompts();
    RemoveTemporaryFilesOnSignals();

    // Failures no handler of the windows caught end here with a message, not with
    // "terminate called".
    std::string error;
    try {
        return Run(args, *app);
    } catch (const std::bad_alloc&) {
        error = SysErrorMessage(8);
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::fprintf(stderr, "pelmora: %s\n", error.c_str());
    ShowErrorBox(error);
    return 1;
}
