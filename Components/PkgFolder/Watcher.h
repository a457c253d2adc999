#pragma once
// TWatcher: watches directory trees and reports changes through one callback.
// Each watched directory has a thread of its own that waits for change
// notifications on the directory and the folders below it that the name space
// has listed, gathers the changes of one period (FDelay) into one report and
// calls FOnChange with the watched directory's path. Plain object, no GUI.
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/shell/Shell.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelmora {

// The class library's invalid-pointer error.
class EInvalidPointer : public Exception {
public:
    using Exception::Exception;
};

class TWatcher {
public:
    // Called on a watch thread; Sender is always null, path the watched directory.
    using TChangeEvent = std::function<void(void* Sender, const std::string& path)>;

    // A stop signal a watch thread can wait for together with the change
    // notification: a TEvent for its state and an eventfd that wakes the wait.
    class TStopSignal {
    public:
        TStopSignal();
        ~TStopSignal();
        TStopSignal(const TStopSignal&) = delete;
        TStopSignal& operator=(const TStopSignal&) = delete;
        bool Valid() const { return FFd >= 0; }
        void Set();
        bool IsSet() { return FEvent.IsSet(); }
        int Handle() const { return FFd; }

    private:
        TEvent FEvent{true, false};
        int FFd;
    };

    // What a new watch thread receives and owns.
    struct TSTARTWATCH {
        std::string Path;
        bool Files = false;
        unsigned Delay = 1000;
        std::shared_ptr<TStopSignal> GlobalStop;
        std::shared_ptr<TStopSignal> OwnStop;
        TChangeEvent Callback;
        std::shared_ptr<TEvent> Ready; // set once the notification is in place (or failed)
    };
    // What the watcher keeps per thread.
    struct TSTOPWATCH {
        std::string Path;
        std::shared_ptr<TStopSignal> StopEvent;
        std::thread Thread;
        std::shared_ptr<TEvent> Ready;
    };

    // Raises Exception "Can't create stop event" when the stop signal cannot be made.
    TWatcher();
    ~TWatcher();
    TWatcher(const TWatcher&) = delete;
    TWatcher& operator=(const TWatcher&) = delete;

    void StartWatch(const std::string& path);
    // An empty path stops everything. Returns once the thread has ended: no
    // callback of that watch runs afterwards.
    void StopWatch(const std::string& path);
    void StopAll();
    // Watches every fixed, network and RAM drive (mount point).
    void WatchDrives();
    void SetWatchDelay(unsigned ms); // raised to MinDelay when smaller
    void Pause(bool on);

    TChangeEvent FOnChange;
    bool FWatchFiles = false;
    // Shortest gathering period SetWatchDelay accepts (tests lower it).
    unsigned MinDelay = 1000;
    // Where WatchDrives finds the drives.
    std::function<std::vector<TMountPoint>()> DriveSource = ShellDrives;

    // Inspection.
    unsigned GetDelay() const { return FDelay; }
    bool GetPaused() const { return FPaused; }
    // The watched paths in order; running tells whether each has a thread.
    std::vector<std::string> WatchedPaths() const;
    std::size_t RunningCount() const;
    // Waits up to ms for every running watch to have its notification in place
    // (or to have failed); changes made before that may go unreported.
    bool WaitStarted(int ms) const;

    // The watch thread (public for the record types; called by StartWatch).
    static void WatchThreadProc(std::unique_ptr<TSTARTWATCH> start);

private:
    struct TEntry {
        std::string Path;
        std::unique_ptr<TSTOPWATCH> Record; // null while paused
    };
    static void Stop(TEntry& entry);

    std::vector<TEntry> FWatches;
    std::shared_ptr<TStopSignal> FStopEvent;
    unsigned FDelay = 1000;
    bool FPaused = false;
};

} // namespace pelmora
