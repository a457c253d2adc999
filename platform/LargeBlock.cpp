#include "platform/LargeBlock.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace pelmora {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kPage = 4096;

} // namespace

void* CallocLarge(size_t bytes) {
    void* p = std::calloc(bytes, 1);
#ifdef MADV_HUGEPAGE
    if (p && bytes >= 4 * kHugePage) {
        // The whole pages inside the block; the advice is a hint and its
        // failure changes nothing.
        const uintptr_t begin = (uintptr_t(p) + kPage - 1) & ~uintptr_t(kPage - 1);
        const uintptr_t end = (uintptr_t(p) + bytes) & ~uintptr_t(kPage - 1);
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    return p;
}

} // namespace pelmora
