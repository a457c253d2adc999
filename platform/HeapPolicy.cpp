#include "platform/HeapPolicy.h"

#include <cstdlib> // defines __GLIBC__ with the C library's headers
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace pelmora {

void HandBackFreedMemory() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
}

void ReturnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace pelmora
