#pragma once
// The worker threads of one owner (a window, a panel): each runs one job with a
// stop token. Threads that have ended are joined when the next one starts; the
// owner's destruction asks every running job to stop and waits for it, so no
// worker outlives what it reports to. Header only; one thread (the owner's)
// calls Start and the destructor.
#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

namespace pelmora {

class TWorkerThreads {
public:
    TWorkerThreads() = default;
    TWorkerThreads(const TWorkerThreads&) = delete;
    TWorkerThreads& operator=(const TWorkerThreads&) = delete;
    ~TWorkerThreads() { StopAndJoin(); }

    // Runs Job(token) on a new thread.
    void Start(std::function<void(std::stop_token)> Job) {
        Reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        FThreads.push_back({std::jthread([job = std::move(Job), done](std::stop_token stop) {
                                job(stop);
                                done->store(true);
                            }),
                            done});
    }
    // Asks every running job to stop and waits for all of them.
    void StopAndJoin() {
        for (TWorker& w : FThreads)
            w.Thread.request_stop();
        FThreads.clear(); // joins
    }
    // Threads not joined yet, ended or not.
    size_t Count() const { return FThreads.size(); }

private:
    struct TWorker {
        std::jthread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    void Reap() {
        FThreads.remove_if([](const TWorker& w) { return w.Done->load(); });
    }
    std::list<TWorker> FThreads;
};

} // namespace pelmora
