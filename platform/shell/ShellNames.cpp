// Name order and work under a time limit.
#include "platform/shell/Shell.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace pelmora {

namespace {
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

// Returns -1, 0 or 1 in natural order: ASCII letters compare without case and digit runs compare
// by value. For example, "file9" against "file10" meets the runs "9" and "10"; the lengths 1 and 2
// decide, so the result is -1.
int ShellCompareNames(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            // Compare digit runs by value: skip leading zeros, then length, then digits.
            std::size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0')
                ++si;
            while (sj < b.size() && b[sj] == '0')
                ++sj;
            std::size_t ei = si, ej = sj;
            while (ei < a.size() && IsDigit(a[ei]))
                ++ei;
            while (ej < b.size() && IsDigit(b[ej]))
                ++ej;
            // The length of a run without its leading zeros decides before any digit does, so runs
            // of any length compare without converting them to a number.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            for (std::size_t k = 0; k < ei - si; ++k)
                if (a[si + k] != b[sj + k]) return a[si + k] < b[sj + k] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const unsigned char ca = static_cast<unsigned char>(Lower(a[i]));
        const unsigned char cb = static_cast<unsigned char>(Lower(b[j]));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // All compared characters matched, so a name that still has characters left sorts after the
    // other.
    if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
    // Equal in this order ("a1" and "a01", "A" and "a"): the bytes decide.
    if (a == b) return 0;
    // Plain byte order breaks the tie: "a01" against "a1" gives -1 because '0' is below '1'.
    return a < b ? -1 : 1;
}

// Runs work on a detached thread and waits up to ms milliseconds, returning true only if it
// finished in time. After a timeout the work keeps running, so anything it captures must outlive
// this call. The shared state keeps the flag and the condition variable alive for whichever side
// ends last.
bool ShellRunWithTimeLimit(std::function<void()> work, int ms) {
    struct TState {
        std::mutex Lock;
        std::condition_variable Done;
        bool Finished = false;
    };
    auto state = std::make_shared<TState>();
    try {
        std::thread([state, work = std::move(work)] {
            work();
            {
                std::lock_guard lock(state->Lock);
                state->Finished = true;
            }
            state->Done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // The thread could not be started, so the work never ran.
        return false;
    }
    std::unique_lock lock(state->Lock);
    // The predicate covers spurious wakeups and a thread that set Finished before this wait began.
    return state->Done.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return state->Finished; });
}

} // namespace pelmora
