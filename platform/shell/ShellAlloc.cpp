// The task allocator: malloc blocks with a header that keeps their size.
#include "platform/Check.h"
#include "platform/shell/Shell.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace pelmora {

namespace {

struct alignas(std::max_align_t) THeader {
    std::size_t Size;
};

std::atomic<std::size_t> liveBlocks{0};

class TTaskAllocator final : public IMalloc {
public:
    ULONG AddRef() override { return ++FCount; }
    // The allocator is process-wide and outlives every reference; the count
    // still tells a holder when it let go of the last one.
    ULONG Release() override { return --FCount; }

    void* Alloc(std::size_t size) override {
        if (size > SIZE_MAX - sizeof(THeader)) return nullptr;
        auto* h = static_cast<THeader*>(std::malloc(sizeof(THeader) + size));
        PELMORA_CHECK(h, return nullptr);
        h->Size = size;
        ++liveBlocks;
        return h + 1;
    }
    void* Realloc(void* p, std::size_t size) override {
        if (!p) return Alloc(size);
        if (size > SIZE_MAX - sizeof(THeader)) return nullptr;
        auto* h = static_cast<THeader*>(p) - 1;
        auto* n = static_cast<THeader*>(std::realloc(h, sizeof(THeader) + size));
        PELMORA_CHECK(n, return nullptr);
        n->Size = size;
        return n + 1;
    }
    void Free(void* p) override {
        if (!p) return;
        --liveBlocks;
        std::free(static_cast<THeader*>(p) - 1);
    }
    std::size_t GetSize(const void* p) override {
        return p ? (static_cast<const THeader*>(p) - 1)->Size : 0;
    }

private:
    std::atomic<ULONG> FCount{0};
};

TTaskAllocator taskAllocator;

} // namespace

HRESULT SHGetMalloc(IMalloc** ppMalloc) {
    PELMORA_CHECK(ppMalloc, return E_INVALIDARG);
    taskAllocator.AddRef();
    *ppMalloc = &taskAllocator;
    return S_OK;
}

std::size_t ShellAllocatorLiveBlocks() {
    return liveBlocks.load();
}

} // namespace pelmora
