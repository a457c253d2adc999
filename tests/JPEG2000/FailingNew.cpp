#include "tests/JPEG2000/FailingNew.h"

#include <cstdlib>
#include <new>

namespace {
thread_local int tFailing = 0;

void* Allocate(std::size_t size) {
    if (tFailing > 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
} // namespace

namespace testalloc {
TFailNew::TFailNew() {
    ++tFailing;
}
TFailNew::~TFailNew() {
    --tFailing;
}
} // namespace testalloc

// Plain malloc and free behind new and delete, so that the sanitizers see
// matching pairs.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

// A test here asks the allocator for more than any machine has: the answer
// is a null pointer, as without the sanitizer, not a report.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
