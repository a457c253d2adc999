#pragma once
// A buffer of its own anonymous pages: the memory goes back to the system the
// moment the buffer is freed, whatever the C library's allocator would keep.
// For large pixel buffers of the windows, which come and go as the user looks
// at pictures.
#include <cstddef>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <utility>

namespace pelmora {

class TPageBuffer {
public:
    TPageBuffer() = default;
    // Zero-filled bytes; raises std::bad_alloc when the pages cannot be had.
    explicit TPageBuffer(size_t bytes) { resize(bytes); }
    ~TPageBuffer() { Free(); }
    TPageBuffer(TPageBuffer&& other) noexcept
        : FData(std::exchange(other.FData, nullptr)), FSize(std::exchange(other.FSize, 0)) {}
    TPageBuffer& operator=(TPageBuffer&& other) noexcept {
        if (this != &other) {
            Free();
            FData = std::exchange(other.FData, nullptr);
            FSize = std::exchange(other.FSize, 0);
        }
        return *this;
    }
    TPageBuffer(const TPageBuffer&) = delete;
    TPageBuffer& operator=(const TPageBuffer&) = delete;

    // A new buffer of bytes, zero-filled; what was held is let go.
    void resize(size_t bytes) {
        Free();
        if (bytes == 0) return;
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        FData = static_cast<uint8_t*>(p);
        FSize = bytes;
    }
    uint8_t* data() { return FData; }
    const uint8_t* data() const { return FData; }
    size_t size() const { return FSize; }

private:
    void Free() {
        if (FData) ::munmap(FData, FSize);
        FData = nullptr;
        FSize = 0;
    }
    uint8_t* FData = nullptr;
    size_t FSize = 0;
};

} // namespace pelmora
