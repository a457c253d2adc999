// How soon a stop ends a decode in a decode process: converts FILE once in
// full through ConvertJ2kFile, then again with a stop asked from another
// thread at 5, 25, 50 and 75 % of that time, and prints the time from the stop
// to the return (the process killed and reaped) and its ratio to the full
// conversion. Usage: pelmora-bench-stop-child FILE OUTPUT
#include "app/Conversion.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <string>
#include <thread>

using namespace pelmora;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Run {
    double total = 0;     // start to return
    double afterStop = 0; // stop to return; -1 when it returned before the stop
    bool stopped = false;
};

Run Convert(const std::string& file, const std::string& output, double stopAfter) {
    std::stop_source stop;
    std::atomic<bool> done{false};
    Run run;
    const Clock::time_point start = Clock::now();
    Clock::time_point stopAt{}, end{};
    std::thread worker([&] {
        TConvertedFile f = ConvertJ2kFile(file, output, stop.get_token());
        end = Clock::now();
        run.stopped = f.Stopped;
        done = true;
    });
    if (stopAfter > 0) {
        while (!done && Seconds(Clock::now() - start) < stopAfter)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        stopAt = Clock::now();
        stop.request_stop();
    }
    worker.join();
    run.total = Seconds(end - start);
    run.afterStop = stopAfter > 0 && end > stopAt ? Seconds(end - stopAt) : -1;
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pelmora-bench-stop-child FILE OUTPUT\n");
        return 2;
    }
    const std::string file = argv[1], output = argv[2];
    const Run full = Convert(file, output, 0);
    std::printf("%s: full conversion %.3f s\n", file.c_str(), full.total);
    double worst = 0;
    for (double f : {0.05, 0.25, 0.5, 0.75}) {
        const Run r = Convert(file, output, f * full.total);
        worst = std::max(worst, r.afterStop);
        std::printf("  stop at %4.0f%%: returned %6.1f ms after the stop (%.3f of the full "
                    "conversion), stopped: %s\n",
                    f * 100, r.afterStop * 1000, r.afterStop / full.total,
                    r.stopped ? "yes" : "no");
    }
    std::printf("  worst: %.1f ms (target <= 20 ms)\n", worst * 1000);
    return 0;
}
