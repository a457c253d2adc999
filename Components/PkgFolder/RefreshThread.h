#pragma once
// TRefreshThread: re-lists the folders the tree has listed below changed roots,
// away from the user-interface thread. It reads the file system only; the tree
// applies each result on its own thread to the items that still exist, found
// again by path. No item crosses between the threads.
#include "Components/PkgFolder/FolderListing.h"
#include "Components/PkgFolder/ShellWrappers.h"
#include "platform/Event.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace pelmora {

// A listed folder to list again.
struct TRefreshFolder {
    CShellPidl FullPidl;
    std::string Path;
    int Flags = 0; // listing flags of its children
};

struct TRefreshJob {
    unsigned Generation = 0; // the tree's; results of an older tree are dropped
    TListOptions Options;
    std::vector<TRefreshFolder> Folders;
};

struct TFreshChild {
    CShellPidl ItemPidl;
    TItemFill Fill;
    std::string Key; // the record's bytes: equal records name the same item
};

struct TRefreshResult {
    std::string Path;
    CShellPidl FullPidl;
    int Flags = 0;
    bool Listed = false;     // the folder could be bound and enumerated
    bool KeepButton = false; // not on a fixed drive: an empty folder keeps its button
    SShellFolderPtr Folder;
    std::vector<TFreshChild> Children; // in listing order, through the filters
    // Keys of every entry the folder holds, filters aside: a listed child is
    // gone only when its key is not here.
    std::unordered_set<std::string> OnDisk;
};

struct TRefreshBatch {
    unsigned Generation = 0;
    std::vector<TRefreshResult> Results;
};

class TRefreshThread {
public:
    // Called on the refresh thread with each finished batch.
    using TDeliver = std::function<void(std::shared_ptr<TRefreshBatch>)>;

    explicit TRefreshThread(TDeliver deliver);
    ~TRefreshThread(); // Stop
    TRefreshThread(const TRefreshThread&) = delete;
    TRefreshThread& operator=(const TRefreshThread&) = delete;

    // Queues a job and wakes the thread.
    void Post(TRefreshJob job);
    // Asks the thread to end, wakes it and waits for it; a job under way stops
    // between two folders and delivers nothing.
    void Stop();

    // Lists the job's folders afresh (any thread). Stops early when *stop is set.
    static std::shared_ptr<TRefreshBatch> DoRefresh(const TRefreshJob& job,
                                                    const std::atomic<bool>* stop = nullptr);
    // Bytes of a one-record list, the key children are matched by.
    static std::string KeyOf(LPCITEMIDLIST itemPidl);

private:
    void Execute();

    TDeliver FDeliver;
    std::mutex FLock; // guards FJobs
    std::deque<TRefreshJob> FJobs;
    TEvent FEvent{false, false}; // auto-reset
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

} // namespace pelmora
