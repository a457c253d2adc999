// pelmora-preview-bench: how much memory a preview window holds and how soon a
// closed one gives it back, for bench/memory.sh (not a test).
//   pelmora-preview-bench WARM FILE [PANS]
// WARM is shown and closed first, so that what stays with the process after
// any preview (fonts, icons, the type database, the allocator's first arenas)
// is there before the figures are taken. Then FILE is shown; a picture shown
// by regions is panned PANS times (default 8) across the picture, each time
// until the view is decoded. The window is then closed as PreviewFile closes
// it, and the resident memory is sampled every 10 ms for up to 3 s. Prints
//   mode=whole|regions first_ms= first_peak_kb= before_kb= shown_kb= cache_kb= worker_ms=
//   back_ms= end_kb= threads=
// first_ms is the time from the window's creation until its first screenful is
// decoded, first_peak_kb the process's peak resident memory by then;
// worker_ms is the time from the close until the window's worker has ended;
// back_ms is the time from the close until the resident memory is within 10 %
// (at least 16 MiB) of before_kb, -1 when it never was; end_kb is the last
// sample; threads is the process's thread count at the end.
#include "app/Preview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

using namespace pelmora;

namespace {

long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The process's peak resident memory so far.
long PeakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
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

// Runs the event loop until Done holds or Ms milliseconds have passed.
bool RunUntil(const std::function<bool()>& Done, int Ms) {
    QElapsedTimer clock;
    clock.start();
    while (!Done()) {
        if (clock.elapsed() > Ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

// The view's pixels are all in the cache.
bool ViewDecoded(TfrmPreview& Form) {
    const auto& cache = Form.PaintScroll()->Regions();
    return cache && cache->Missing(Form.PaintScroll()->VisibleRegion()).Empty();
}

bool Show(TfrmPreview& Form) {
    Form.show();
    if (!RunUntil([&] { return Form.State() != TfrmPreview::TState::Loading; }, 120000))
        return false;
    if (Form.State() != TfrmPreview::TState::Shown) return false;
    if (Form.ShowsRegions() && !RunUntil([&] { return ViewDecoded(Form); }, 60000)) return false;
    // Let the window paint what it holds.
    RunUntil([] { return false; }, 100);
    return true;
}

// Closed as PreviewFile closes it: the dialog ends and is destroyed.
void Close(TfrmPreview* Form) {
    Form->reject();
    delete Form;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WARM FILE [PANS]\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    const std::string warm = argv[1], file = argv[2];
    const int pans = argc > 3 ? std::atoi(argv[3]) : 8;

    auto* first = new TfrmPreview(nullptr, true, warm);
    if (!Show(*first)) {
        std::fprintf(stderr, "%s: not shown\n", warm.c_str());
        return 1;
    }
    Close(first);
    RunUntil([] { return false; }, 500);

    const long before = ResidentKb();
    QElapsedTimer opened;
    opened.start();
    auto* form = new TfrmPreview(nullptr, true, file);
    if (!Show(*form)) {
        std::fprintf(stderr, "%s: not shown\n", file.c_str());
        return 1;
    }
    // From the window's creation to its first screenful painted.
    const long firstMs = long(opened.elapsed());
    const long firstPeakKb = PeakKb();
    long cacheKb = 0;
    if (form->ShowsRegions()) {
        // Across the picture and back down, a view's width and height at a time
        // at most, so that each view needs new blocks.
        QScrollBar* h = form->PaintScroll()->horizontalScrollBar();
        QScrollBar* v = form->PaintScroll()->verticalScrollBar();
        for (int i = 1; i <= pans; ++i) {
            h->setValue(std::min(h->maximum(), i * h->pageStep()));
            v->setValue(std::min(v->maximum(), (i % 4) * v->pageStep()));
            if (!RunUntil([&] { return ViewDecoded(*form); }, 60000)) {
                std::fprintf(stderr, "pan %d: view not decoded\n", i);
                return 1;
            }
        }
        cacheKb = long(form->PaintScroll()->Regions()->Bytes() / 1024);
    }
    const char* mode = form->ShowsRegions() ? "regions" : "whole";
    const long shown = ResidentKb();

    const long slack = std::max(before / 10, 16L * 1024);
    const std::shared_ptr<const TPreviewWork> work = form->Work();
    QElapsedTimer clock;
    clock.start();
    Close(form);
    long backMs = -1, workerMs = -1, last = ResidentKb();
    for (int tick = 0; tick <= 300 && (backMs < 0 || workerMs < 0); ++tick) {
        RunUntil([&] { return clock.elapsed() >= 10 * tick; }, 20);
        if (workerMs < 0 && work->Finished()) workerMs = long(clock.elapsed());
        last = ResidentKb();
        if (backMs < 0 && last <= before + slack) backMs = long(clock.elapsed());
    }
    std::printf("mode=%s first_ms=%ld first_peak_kb=%ld before_kb=%ld shown_kb=%ld cache_kb=%ld "
                "worker_ms=%ld back_ms=%ld end_kb=%ld threads=%d\n",
                mode, firstMs, firstPeakKb, before, shown, cacheKb, workerMs, backMs, last,
                Threads());
    return 0;
}
