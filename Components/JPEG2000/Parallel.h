#pragma once
#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace pelmora {

// Splits [0, count) into at most `parts` consecutive ranges of nearly equal
// size and calls work(part, begin, end) for each, on its own thread for all
// but the first, which runs on the calling thread. Returns when every range
// is done. A range whose thread cannot be started runs on the calling
// thread. Work must not throw.
template <class Work> void ParallelRanges(size_t count, size_t parts, Work&& work) {
    parts = std::clamp<size_t>(parts, 1, std::max<size_t>(count, 1));
    if (parts == 1) {
        work(size_t(0), size_t(0), count);
        return;
    }
    auto bound = [&](size_t k) { return count / parts * k + std::min(k, count % parts); };
    std::vector<std::thread> pool;
    pool.reserve(parts - 1);
    for (size_t k = 1; k < parts; ++k) {
        try {
            pool.emplace_back([&work, k, b = bound(k), e = bound(k + 1)] { work(k, b, e); });
        } catch (const std::system_error&) {
            work(k, bound(k), bound(k + 1));
        }
    }
    work(size_t(0), size_t(0), bound(1));
    for (auto& t : pool)
        t.join();
}

} // namespace pelmora
