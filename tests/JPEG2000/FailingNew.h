#pragma once
// The test program's operator new can be made to fail on the calling thread,
// for code that must survive running out of memory.
namespace testalloc {

// While one lives on a thread, every operator new on that thread throws
// std::bad_alloc.
class TFailNew {
public:
    TFailNew();
    ~TFailNew();
    TFailNew(const TFailNew&) = delete;
    TFailNew& operator=(const TFailNew&) = delete;
};

} // namespace testalloc
