#pragma once
// A kernel-style event: manual or auto reset, readable from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelmora {

class TEvent {
public:
    explicit TEvent(bool manualReset = true, bool initialState = false)
        : FManual(manualReset), FState(initialState) {}

    void Set() {
        {
            std::lock_guard lock(FLock);
            FState = true;
        }
        FCond.notify_all();
    }
    void Reset() {
        std::lock_guard lock(FLock);
        FState = false;
    }
    // Waits up to ms milliseconds (negative: forever); true when the event was set.
    bool WaitFor(int ms) {
        std::unique_lock lock(FLock);
        auto ready = [this] { return FState; };
        bool got;
        if (ms < 0) {
            FCond.wait(lock, ready);
            got = true;
        } else {
            got = FCond.wait_for(lock, std::chrono::milliseconds(ms), ready);
        }
        if (got && !FManual) FState = false;
        return got;
    }
    // Looks without consuming an auto-reset signal.
    bool IsSet() {
        std::lock_guard lock(FLock);
        return FState;
    }

private:
    std::mutex FLock;
    std::condition_variable FCond;
    bool FManual;
    bool FState;
};

} // namespace pelmora
