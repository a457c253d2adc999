// pelmora-panel-bench: drives a 180 x 209 image panel the way the main window
// does and prints what bench/panel.sh compares (not a test).
//   single FILE       one pick (DelayLoading 10): ms from the pick to ieComplete
//   pick WARM FILE    WARM is loaded first (so the process is as warm as in a
//                     burst); 300 ms after it is complete, one pick of FILE
//                     (DelayLoading 100): ms from that pick to ieComplete
//   burst FILE...     picks 150 ms apart (DelayLoading 100): ms from the last
//                     pick to the last file's ieComplete
//   close FILE...     the burst, then the window is destroyed 300 ms after the
//                     last pick: ms the destruction took
// Every mode also prints the ms from the last pick to the last file's first
// band of rows, the peak resident memory (this process's and the largest
// decode process's, added) and the most threads seen. The loads
// run in decode processes, as the panel runs them, or in this process with
// PELMORA_PANEL_IN_PROCESS=1.
#include "Components/ImgPanel/ChildImg.h"
#include "Components/ImgPanel/ImgPanel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace pelmora;

namespace {

// The peak resident memory of this process and of the largest decode process
// that has ended, added: the most the two can have held at once.
long PeakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    long own = -1;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) own = std::atol(line.c_str() + 6);
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    return own + children.ru_maxrss;
}

int Threads() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s single|pick|burst|close FILE...\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    // The close mode destroys the window before the figures are printed.
    app.setQuitOnLastWindowClosed(false);
    const std::string mode = argv[1];
    std::vector<std::string> files(argv + 2, argv + argc);

    auto window = std::make_unique<QWidget>();
    auto* panel = new TImgPanel(window.get());
    panel->resize(180, 209);
    panel->SetDelayLoading(mode == "single" ? 10 : 100);
    panel->SetDisplayScanlines(20);
    window->resize(180, 209);
    window->show();

    QElapsedTimer clock;
    qint64 lastPick = 0, firstBand = -1;
    int mostThreads = 0;
    int status = 0;
    bool done = false;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { mostThreads = std::max(mostThreads, Threads()); });
    sampler.start(5);

    auto finish = [&](const char* what, qint64 ms) {
        if (done) return;
        done = true;
        // The figures once the decode process has been reaped, which its
        // loader does after the last band.
        QTimer::singleShot(300, &app, [&, what, ms] {
            std::printf("%s_ms=%lld first_ms=%lld peak_kb=%ld threads=%d\n", what, (long long)ms,
                        (long long)firstBand, PeakKb(), mostThreads);
            std::fflush(stdout);
            app.quit();
        });
    };
    // The loaders made after the last pick load the last file: an earlier
    // load may still complete after that pick, before its delay has run out.
    std::atomic<bool> picked = false;
    std::atomic<TObject*> lastLoader = nullptr;
    const char* inProcess = std::getenv("PELMORA_PANEL_IN_PROCESS");
    const bool child = !(inProcess && std::strcmp(inProcess, "1") == 0);
    panel->SetLoaderFactory([&](TImageFormat format) {
        std::unique_ptr<TImgCtrl> loader =
            child ? CreateChildImgCtrl(format) : CreateImgCtrl(format);
        if (picked) lastLoader = loader.get();
        return loader;
    });
    panel->OnProgressLoading = [&](TObject* sender, PDIB, int from, int to, TImgEvent event) {
        if (sender == lastLoader.load() && firstBand < 0 && to > from &&
            (event == ieProgress || event == ieComplete))
            firstBand = clock.elapsed() - lastPick;
        if (event != ieComplete || mode == "close") return;
        if (mode == "pick" && !picked) {
            QTimer::singleShot(300, &app, [&] {
                lastPick = clock.elapsed();
                picked = true;
                panel->LoadFromFile(files.back());
            });
            return;
        }
        if (sender != lastLoader.load()) return;
        finish("load", clock.elapsed() - lastPick);
    };
    panel->OnErrorLoading = [&](TObject*, const std::string& text) {
        if (panel->ImageFile() == files.back() && !panel->Loading()) {
            std::fprintf(stderr, "error: %s\n", text.c_str());
            status = 1;
        }
    };
    clock.start();
    // In the pick mode only the first file is picked here.
    const size_t picks = mode == "pick" ? 1 : files.size();
    for (size_t i = 0; i < picks; ++i) {
        QTimer::singleShot(int(150 * i), &app, [&, i] {
            lastPick = clock.elapsed();
            panel->LoadFromFile(files[i]);
            if (i + 1 == files.size()) picked = true;
            if (mode == "close" && i + 1 == files.size()) {
                QTimer::singleShot(300, &app, [&] {
                    QElapsedTimer close;
                    close.start();
                    window.reset(); // the panel goes with its window
                    finish("close", close.elapsed());
                });
            }
        });
    }
    QTimer::singleShot(120000, &app, [&] {
        std::fprintf(stderr, "timed out\n");
        status = 1;
        app.quit();
    });
    app.exec();
    return status;
}
