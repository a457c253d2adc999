/*
 * Reads an already open descriptor through the TStream interface and owns it: the destructor
 * closes it, so nothing else may. Read loops over read() until the count is filled, Seek maps the
 * stream origins onto lseek, and Size uses fstat. Writing is not supported.
 */
#pragma once
// A read-only stream over a descriptor the process was given (the decode
// process's input), closed with the stream.
#include "platform/Exception.h"
#include "platform/Streams.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

class TDescriptorStream : public TStream {
public:
    explicit TDescriptorStream(int fd) : FHandle(fd) {}
    ~TDescriptorStream() override { ::close(FHandle); }
    TDescriptorStream(const TDescriptorStream&) = delete;
    TDescriptorStream& operator=(const TDescriptorStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        int64_t done = 0;
        while (done < count) {
            const ssize_t n = ::read(FHandle, out + done, size_t(count - done));
            if (n < 0 && errno == EINTR) continue;
            // End of file and errors end the loop alike, and the caller sees a short count: 10
            // bytes asked with 4 left gives 4.
            if (n <= 0) break;
            done += n;
        }
        return done;
    }
    // Writes report zero bytes written.
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, int origin) override {
        const int whence = origin == soCurrent ? SEEK_CUR : origin == soEnd ? SEEK_END : SEEK_SET;
        const off_t pos = ::lseek(FHandle, offset, whence);
        if (pos < 0) throw EStreamError("Stream seek error");
        return pos;
    }
    int64_t Size() override {
        struct stat st {};
        // Only a regular file's stat size is used; pipes and the like go to the base class.
        if (::fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
        return TStream::Size();
    }

private:
    int FHandle;
};

} // namespace pelmora
