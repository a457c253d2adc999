// How long a JPEG 2000 decode runs on after a stop is requested:
// decodes FILE once in full, then again with a stop asked from another thread
// at a quarter, half and three quarters of that time, and prints each delay
// and its ratio to the full decode. Usage: pelmora-bench-stop FILE [OPTIONS]
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_jpdec.h"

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
    double afterStop = 0; // stop to return; 0 when it returned before the stop
    bool complete = false;
};

Run Decode(const std::string& file, const std::string& options, double stopAfter) {
    TFileStream host(file, fmOpenRead);
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ | TAG_STREAM_BINARY);
    std::stop_source stop;
    std::atomic<bool> done{false};
    Run run;
    const Clock::time_point start = Clock::now();
    Clock::time_point stopAt{}, end{};
    std::thread worker([&] {
        auto image = hb_jpc_decode(s, options.c_str(), nullptr, stop.get_token());
        end = Clock::now();
        run.complete = image && image->complete;
        done = true;
    });
    if (stopAfter > 0) {
        while (!done && Seconds(Clock::now() - start) < stopAfter)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stopAt = Clock::now();
        stop.request_stop();
    }
    worker.join();
    tag_stream_free(s);
    run.total = Seconds(end - start);
    if (stopAfter > 0 && end > stopAt) run.afterStop = Seconds(end - stopAt);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pelmora-bench-stop FILE [OPTIONS]\n");
        return 2;
    }
    const std::string file = argv[1], options = argc > 2 ? argv[2] : "";
    const Run full = Decode(file, options, 0);
    std::printf("%s: full decode %.3f s (complete: %s)\n", file.c_str(), full.total,
                full.complete ? "yes" : "no");
    for (double f : {0.05, 0.25, 0.5, 0.75}) {
        const Run r = Decode(file, options, f * full.total);
        std::printf("  stop at %4.0f%%: returned %.3f s after the stop (%.2f of the full "
                    "decode), complete: %s\n",
                    f * 100, r.afterStop, r.afterStop / full.total, r.complete ? "yes" : "no");
    }
    return 0;
}
