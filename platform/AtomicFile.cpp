#include "platform/AtomicFile.h"

#include "platform/Exception.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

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
                FError = n < 0 ? errno : ENOSPC;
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

// Temporary names that exist at this moment, for the signal handler. Slots are
// claimed with a compare-and-swap; the handler reads only complete ones.
constexpr int kSlots = 16;
struct TSlot {
    std::atomic<int> state{0}; // 0 free, 1 being filled, 2 holds a name
    char name[PATH_MAX];
};
TSlot slots[kSlots];

int Remember(const std::string& name) {
    if (name.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (slots[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
            slots[i].state = 2;
            return i;
        }
    }
    return -1;
}

void Forget(int slot) {
    if (slot >= 0) slots[slot].state = 0;
}

extern "C" void RemoveTemporaryFilesAndDie(int sig) {
    for (TSlot& slot : slots)
        if (slot.state.load() == 2) ::unlink(slot.name);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A name for a temporary file in the folder: short, so that a long target name
// still leaves room for it.
std::string TemporaryName(const std::string& folder) {
    static thread_local std::mt19937_64 random(std::random_device{}() ^ uint64_t(::getpid()));
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = folder + ".pelmora-";
    for (int i = 0; i < 8; ++i)
        name += digits[random() % 36];
    return name;
}

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
    throw EStreamError(std::string(what) + " \"" + path + "\". " + std::strerror(error));
}

// Owns a descriptor and closes it once.
struct TDescriptor {
    int fd = -1;
    ~TDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports close's result; never closes twice.
    int Close() {
        const int result = ::close(fd);
        fd = -1;
        return result;
    }
};

std::atomic<bool> unnamedFiles{true};

} // namespace

void UseUnnamedTemporaryFiles(bool use) {
    unnamedFiles = use;
}

void RemoveTemporaryFilesOnSignals() {
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryFilesAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

void WriteFileAtomically(const std::string& path, const std::function<void(TStream&)>& writer) {
    const auto slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string folderOrDot = folder.empty() ? std::string(".") : folder;

    // Unnamed where the file system allows it: nothing is left behind if we die.
    TDescriptor file;
    if (unnamedFiles) file.fd = ::open(folderOrDot.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    std::string temp;
    int slot = -1;
    if (file.fd < 0) {
        if (unnamedFiles && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            Fail("Cannot create file", path, errno);
        for (int attempt = 0; file.fd < 0 && attempt < 100; ++attempt) {
            temp = TemporaryName(folder);
            file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (file.fd < 0 && errno != EEXIST) Fail("Cannot create file", path, errno);
        }
        if (file.fd < 0) Fail("Cannot create file", path, EEXIST);
        slot = Remember(temp);
    }

    try {
        TDescriptorStream stream(file.fd);
        try {
            writer(stream);
        } catch (const EStreamError&) {
            if (stream.FError != 0) Fail("Cannot write file", path, stream.FError);
            throw;
        }
        // On the disk before it takes the target's name, so that a power cut
        // cannot leave an empty file under that name.
        if (::fchmod(file.fd, NewFileMode(path)) != 0 || ::fsync(file.fd) != 0)
            Fail("Cannot write file", path, errno);
        if (temp.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
            for (int attempt = 0; temp.empty(); ++attempt) {
                temp = TemporaryName(folder);
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) ==
                    0) {
                    slot = Remember(temp);
                    break;
                }
                const int error = errno;
                temp.clear();
                if (error != EEXIST || attempt == 100) Fail("Cannot write file", path, error);
            }
        }
        if (file.Close() != 0) Fail("Cannot write file", path, errno);
        if (::rename(temp.c_str(), path.c_str()) != 0) Fail("Cannot write file", path, errno);
        Forget(slot);
        slot = -1;
    } catch (...) {
        if (!temp.empty()) ::unlink(temp.c_str());
        Forget(slot);
        throw;
    }
    // The new name on the disk too.
    TDescriptor dir;
    dir.fd = ::open(folderOrDot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0 && ::fsync(dir.fd) != 0 && errno != EINVAL)
        Fail("Cannot write file", path, errno);
}

} // namespace pelmora
