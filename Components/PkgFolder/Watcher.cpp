/*
 * Watches directories on one thread each and reports each batch of changes to a single callback.
 * StartWatch hands each thread a TSTARTWATCH holding the path, the delay, the shared global stop
 * signal, its own stop signal and the callback. It keeps a TSTOPWATCH holding the thread and its
 * stop signal in an ordered entry list. Stop, StopAll and Pause set the stop signals and join the
 * threads, so no callback runs after they return. Pausing keeps the paths with null records, and
 * Pause(false) starts them again.
 */
#include "Components/PkgFolder/Watcher.h"
#include "platform/Check.h"
#include "platform/Paths.h"

#include "platform/shell/ShellNotify.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pelmora {

// ---- stop signals ------------------------------------------------------------

TWatcher::TStopSignal::TStopSignal() : FFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TWatcher::TStopSignal::~TStopSignal() {
    if (FFd >= 0) close(FFd);
}

// The event is set before the eventfd is written, so a thread that poll wakes already sees IsSet
// in its stopping check.
void TWatcher::TStopSignal::Set() {
    FEvent.Set();
    const std::uint64_t one = 1;
    // The counter is never read back, so the eventfd stays readable and every later poll on it
    // returns at once.
    if (FFd >= 0) (void)!write(FFd, &one, sizeof one);
}

// ---- the watcher ---------------------------------------------------------------

TWatcher::TWatcher() : FStopEvent(std::make_shared<TStopSignal>()) {
    if (!FStopEvent->Valid()) throw EInvalidPointer("Can't create stop event");
}

TWatcher::~TWatcher() {
    StopAll();
    FStopEvent->Set();
}

void TWatcher::StartWatch(const std::string& raw) {
    if (raw.empty()) return;
    // Linux names are case-sensitive: paths are kept and compared as given.
    const std::string path = WithoutTrailingSlashes(raw);
    // A duplicate is ignored after trailing slashes are stripped, so "/a/" and "/a" name one
    // watch.
    for (const TEntry& e : FWatches)
        if (e.Path == path) return;
    auto own = std::make_shared<TStopSignal>();
    PELMORA_CHECK(own->Valid(), return );
    auto start = std::make_unique<TSTARTWATCH>();
    start->Path = path;
    start->Files = FWatchFiles;
    start->Delay = FDelay;
    start->GlobalStop = FStopEvent;
    start->OwnStop = own;
    start->Callback = FOnChange;
    start->Ready = std::make_shared<TEvent>(true, false);
    auto record = std::make_unique<TSTOPWATCH>();
    record->Path = path;
    record->StopEvent = own;
    record->Ready = start->Ready;
    try {
        // If the thread cannot be created, no entry is added and the pause state is left as it
        // was.
        record->Thread = std::thread(WatchThreadProc, std::move(start));
    } catch (const std::system_error&) {
        return; // no thread: nothing is watched
    }
    FWatches.push_back({path, std::move(record)});
    FPaused = false;
}

// Asks the thread to end and waits for it: its callback may be running and
// must not outlive this call. The owner never holds a lock the callback takes.
void TWatcher::Stop(TEntry& entry) {
    PELMORA_CHECK(entry.Record, return );
    entry.Record->StopEvent->Set();
    if (entry.Record->Thread.joinable()) entry.Record->Thread.join();
    entry.Record.reset();
}

void TWatcher::StopWatch(const std::string& raw) {
    if (raw.empty()) {
        StopAll();
        return;
    }
    const std::string path = WithoutTrailingSlashes(raw);
    auto it = std::find_if(FWatches.begin(), FWatches.end(),
                           [&](const TEntry& e) { return e.Path == path; });
    if (it == FWatches.end()) return;
    Stop(*it);
    FWatches.erase(it);
}

void TWatcher::StopAll() {
    // All threads are asked first, then joined: their ends overlap.
    for (TEntry& e : FWatches)
        if (e.Record) e.Record->StopEvent->Set();
    for (TEntry& e : FWatches)
        Stop(e);
    FWatches.clear();
    // StopAll leaves the watcher paused, so WatchDrives does nothing until StartWatch or
    // Pause(false) clears the flag.
    FPaused = true;
}

void TWatcher::WatchDrives() {
    if (FPaused) return;
    StopAll();
    for (const TMountPoint& d : DriveSource ? DriveSource() : std::vector<TMountPoint>{})
        if (d.Kind == TDriveKind::Fixed || d.Kind == TDriveKind::Network ||
            d.Kind == TDriveKind::Ram)
            StartWatch(d.Path);
    // Needed because StopAll set FPaused and there may be no drive whose StartWatch cleared it.
    FPaused = false;
}

void TWatcher::SetWatchDelay(unsigned ms) {
    // For example, 200 with MinDelay 1000 gives 1000. Running threads keep the Delay they copied,
    // so only later watches use the new value.
    FDelay = std::max(ms, MinDelay);
}

void TWatcher::Pause(bool on) {
    if (on == FPaused) return;
    FPaused = on;
    // The entries stay with null records, so WatchedPaths still lists them and RunningCount gives
    // 0.
    if (on) {
        for (TEntry& e : FWatches)
            if (e.Record) e.Record->StopEvent->Set();
        for (TEntry& e : FWatches)
            Stop(e);
        return;
    }
    // Resuming restarts every path with the current FDelay and FWatchFiles. A path whose thread
    // cannot start drops out of the list.
    std::vector<std::string> paths;
    for (const TEntry& e : FWatches)
        paths.push_back(e.Path);
    FWatches.clear();
    for (const auto& p : paths)
        StartWatch(p);
}

std::vector<std::string> TWatcher::WatchedPaths() const {
    std::vector<std::string> out;
    for (const TEntry& e : FWatches)
        out.push_back(e.Path);
    return out;
}

std::size_t TWatcher::RunningCount() const {
    return static_cast<std::size_t>(std::count_if(
        FWatches.begin(), FWatches.end(), [](const TEntry& e) { return e.Record != nullptr; }));
}

bool TWatcher::WaitStarted(int ms) const {
    // One deadline covers all entries: with 500 ms and a first entry that takes 300, the rest
    // share 200.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (const TEntry& e : FWatches) {
        if (!e.Record) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (!e.Record->Ready->WaitFor(static_cast<int>(std::max<long long>(0, left.count()))))
            return false;
    }
    return true;
}

// ---- a watch thread ---------------------------------------------------------------

void TWatcher::WatchThreadProc(std::unique_ptr<TSTARTWATCH> start) {
    // A directory that cannot be watched gives a thread that ends at once.
    auto notification = TShellChangeNotification::Create(start->Path, start->Files);
    // Ready is set before the failure check, so WaitStarted does not wait out its time on a
    // directory that cannot be watched.
    start->Ready->Set();
    PELMORA_CHECK(notification, return );
    // Only entry 2, the notification, is tested for results; the two stop descriptors just wake
    // the poll.
    pollfd fds[3] = {{start->GlobalStop->Handle(), POLLIN, 0},
                     {start->OwnStop->Handle(), POLLIN, 0},
                     {notification->Handle(), POLLIN, 0}};
    auto stopping = [&] { return start->GlobalStop->IsSet() || start->OwnStop->IsSet(); };
    // Waits up to ms (negative: forever): 1 a change arrived, 0 the time ran
    // out, -1 stop or failure.
    auto wait = [&](int ms) {
        for (;;) {
            const int n = poll(fds, 3, ms);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || stopping()) return -1;
            if (n == 0) return 0;
            // An error on the notification ends the thread as a stop does.
            if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
            return (fds[2].revents & POLLIN) ? 1 : 0;
        }
    };
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const int got = wait(-1);
        if (got < 0) break;
        // With an endless wait a result of 0 means the poll woke with no input on the
        // notification.
        if (got == 0 || !notification->Next()) continue; // nothing of the kind asked for
        // The period counts from the first change; later ones do not extend it.
        const auto opened = Clock::now();
        bool stop = false;
        for (;;) {
            const auto left =
                std::chrono::milliseconds(start->Delay) -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened);
            // For example, with Delay 1000 and 400 ms gone since the first change, the next wait
            // is 600 ms.
            if (left.count() <= 0) break;
            const int more = wait(static_cast<int>(left.count()));
            if (more < 0) {
                stop = true;
                break;
            }
            if (more > 0) notification->Next(); // gathered into this report
        }
        // A stop during the period drops the changes gathered so far, and no report is made.
        if (stop || stopping()) break;
        if (start->Callback) start->Callback(nullptr, start->Path);
    }
}

} // namespace pelmora
