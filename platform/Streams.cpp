/*
 * Byte streams over a file descriptor or a growable in-memory vector. A shared base builds
 * exact-length reads and writes, and a fallback size, on top of each class's Read, Write and Seek.
 * Read and Write return how many bytes moved, which may be fewer than asked; ReadBuffer and
 * WriteBuffer turn any shortfall into EStreamError. Positions are 64-bit offsets from the start.
 */
#include "platform/Streams.h"

#include "platform/Exception.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

int64_t TStream::Size() {
    // Remembers the position, seeks to the end to learn the size, then returns: at 4 in a 10-byte
    // stream it returns 10 and leaves the position at 4.
    const int64_t pos = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    // A zero count never calls Read, so a null buffer is accepted when no bytes are asked for.
    if (count != 0 && Read(buffer, count) != count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EStreamError("Stream write error");
}

TFileStream::TFileStream(const std::string& fileName, unsigned mode) : FFileName(fileName) {
    int flags = O_CLOEXEC;
    // The file is created when the whole mode equals fmCreate or its high byte does; it is then
    // opened read/write, created if missing and truncated.
    if (mode == fmCreate || (mode & 0xFF00) == fmCreate) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        // The low two bits pick the access; any other value opens read-only.
        switch (mode & 3) {
        case fmOpenWrite:
            flags |= O_WRONLY;
            break;
        case fmOpenReadWrite:
            flags |= O_RDWR;
            break;
        default:
            flags |= O_RDONLY;
        }
    }
    // When a file is created, 0666 is reduced by the process umask.
    FHandle = ::open(fileName.c_str(), flags, 0666);
    if (FHandle < 0) {
        const bool creating = (flags & O_CREAT) != 0;
        throw EStreamError(std::string(creating ? "Cannot create file \"" : "Cannot open file \"") +
                           fileName + "\". " + std::strerror(errno));
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(FHandle, out + done, static_cast<size_t>(count - done));
        // An interrupted call is retried; zero (end of file) or an error stops with the bytes read
        // so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(FHandle, in + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TFileStream::Seek(int64_t offset, int origin) {
    const int whence = origin == soCurrent ? SEEK_CUR : origin == soEnd ? SEEK_END : SEEK_SET;
    const off_t pos = ::lseek(FHandle, offset, whence);
    if (pos < 0) throw EStreamError("Stream seek error");
    return pos;
}

int64_t TFileStream::Size() {
    struct stat st {};
    // For regular files fstat gives the size without moving the position; pipes and devices fall
    // back to seeking.
    if (::fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
    return TStream::Size();
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    const int64_t size = Size();
    // A seek may leave the position past the end; reading there returns 0.
    if (count <= 0 || FPosition >= size) return 0;
    const int64_t n = std::min(count, size - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const int64_t end = FPosition + count;
    // Writing past the end grows the vector, and any gap left by a seek is zero-filled.
    if (end > Size()) FData.resize(static_cast<size_t>(end));
    std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
    FPosition = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, int origin) {
    const int64_t base = origin == soCurrent ? FPosition : origin == soEnd ? Size() : 0;
    const int64_t pos = base + offset;
    if (pos < 0) throw EStreamError("Stream seek error");
    // Seeking beyond the end is allowed; only negative positions fail.
    FPosition = pos;
    return pos;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    const int64_t size = file.Size();
    // Reads into a fresh vector first, so after a short read the stream keeps its old contents.
    std::vector<uint8_t> data(static_cast<size_t>(size));
    file.ReadBuffer(data.data(), size);
    FData = std::move(data);
    FPosition = 0;
}

void TMemoryStream::SetSize(int64_t size) {
    FData.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    // Shrinking below the position moves it to the new end; a negative size counts as zero.
    FPosition = std::min(FPosition, Size());
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts as a file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace pelmora
