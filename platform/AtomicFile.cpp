#include "AtomicFile.h"

#include "Exception.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file stream over an already open descriptor.
class TDescriptorStream : public TStream {
public:
    explicit TDescriptorStream(int fd) : FHandle(fd) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override {
        const auto* in = static_cast<const uint8_t*>(buffer);
        int64_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(FHandle, in + done, static_cast<size_t>(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                FError = errno;
                break;
            }
            done += n;
        }
        return done;
    }
    int64_t Seek(int64_t offset, int origin) override {
        const int whence = origin == soCurrent ? SEEK_CUR : origin == soEnd ? SEEK_END : SEEK_SET;
        const off_t pos = ::lseek(FHandle, offset, whence);
        if (pos < 0) throw EStreamError("Stream seek error");
        return pos;
    }
    int FError = 0;

private:
    int FHandle;
};

mode_t NewFileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

void WriteFileAtomically(const std::string& path, const std::function<void(TStream&)>& writer) {
    const auto slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp =
        (slash == std::string::npos ? std::string() : folder) + "." + name + ".XXXXXX";

    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw EStreamError("Cannot create file \"" + path + "\". " + std::strerror(errno));

    bool committed = false;
    try {
        TDescriptorStream stream(fd);
        try {
            writer(stream);
        } catch (const EStreamError&) {
            if (stream.FError != 0)
                throw EStreamError("Cannot write file \"" + path + "\". " +
                                   std::strerror(stream.FError));
            throw;
        }
        if (::fchmod(fd, NewFileMode(path)) != 0 || ::close(fd) != 0)
            throw EStreamError("Cannot write file \"" + path + "\". " + std::strerror(errno));
        committed = true;
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw EStreamError("Cannot write file \"" + path + "\". " + std::strerror(errno));
    } catch (...) {
        if (!committed) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
}
