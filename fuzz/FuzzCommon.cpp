/*
 * Copies each fuzz input into one in-memory file, made once per process, and returns the /proc
 * path that names it.
 */
#include "fuzz/FuzzCommon.h"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

const std::string& WriteInputFile(const uint8_t* data, size_t size) {
    static const int fd = ::memfd_create("pelmora-fuzz", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // The file is emptied first, so a shorter input leaves no tail of the previous one.
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    return path;
}
