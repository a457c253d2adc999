#include "platform/AtomicFile.h"

#include "platform/Exception.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelmora {

namespace {

[[noreturn]] void Fail(const char* what, const std::string& path, int error) {
    throw EStreamError(std::string(what) + " \"" + path + "\". " + std::strerror(error));
}

constexpr const char* kCreate = "Cannot create file";
constexpr const char* kWrite = "Cannot write file";

// Temporary names that exist at this moment, for the signal handler. A slot is
// busy while its owner creates, renames or removes the file with the signals
// held back; the handler waits for a busy slot and sweeps every slot it has seen,
// so that no slot is filled again while the handler reads it.
enum : int { kFree, kBusy, kNamed, kSwept };
struct TSlot {
    std::atomic<int> state{kFree};
    char name[PATH_MAX];
};
constexpr int kSlots = 64;
TSlot slots[kSlots];
std::atomic<bool> ending{false};

// -1 when every slot is taken (the file then goes unremembered) or the process
// is ending.
int Claim(const std::string& name) {
    if (name.size() >= sizeof(TSlot::name)) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (slots[i].state.compare_exchange_strong(expected, kBusy)) {
            std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
            return i;
        }
    }
    return -1;
}

void Mark(int slot, int state) {
    if (slot >= 0) slots[slot].state = state;
}

// When the handler is sweeping, the process ends as soon as it is done: a thread
// that would make or rename a temporary file now waits for that instead.
[[noreturn]] void AwaitTheEnd() {
    for (;;)
        ::pause();
}

// Takes back a named slot before its file is renamed or removed; false when the
// handler has it.
bool Acquire(int slot) {
    int expected = kNamed;
    return slot < 0 || slots[slot].state.compare_exchange_strong(expected, kBusy);
}

extern "C" void RemoveTemporaryFilesAndDie(int sig) {
    ending = true;
    for (TSlot& slot : slots) {
        for (;;) {
            int state = slot.state.load();
            // The owner holds the signals back while busy and ends soon.
            if (state == kBusy) {
                ::sched_yield();
                continue;
            }
            if (slot.state.compare_exchange_strong(state, kSwept)) {
                if (state == kNamed) ::unlink(slot.name);
                break;
            }
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Holds SIGINT, SIGTERM and SIGHUP back from this thread while it lives.
class TSignalsHeld {
public:
    TSignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kCleanedSignals)
            sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &FOld);
    }
    ~TSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &FOld, nullptr); }
    TSignalsHeld(const TSignalsHeld&) = delete;
    TSignalsHeld& operator=(const TSignalsHeld&) = delete;

private:
    sigset_t FOld;
};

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

std::atomic<bool> unnamedFiles{true};
std::atomic<const char*> descriptorFolder{"/proc/self/fd/"};
std::atomic<void (*)()> namingHook{nullptr};
std::atomic<void (*)(TCommitStep)> commitHook{nullptr};

void CallNamingHook() {
    if (auto* hook = namingHook.load()) hook();
}

void CallCommitHook(TCommitStep step) {
    if (auto* hook = commitHook.load()) hook(step);
}

std::string DescriptorPath(int fd) {
    return descriptorFolder.load() + std::to_string(fd);
}

} // namespace

void UseUnnamedTemporaryFiles(bool use) {
    unnamedFiles = use;
}

void UseDescriptorFolder(const char* folder) {
    descriptorFolder = folder;
}

void SetNamingHook(void (*hook)()) {
    namingHook = hook;
}

void SetCommitHook(void (*hook)(TCommitStep)) {
    commitHook = hook;
}

void RemoveTemporaryFilesOnSignals() {
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryFilesAndDie;
    sigemptyset(&action.sa_mask);
    for (const int sig : kCleanedSignals)
        sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESETHAND;
    for (const int sig : kCleanedSignals)
        ::sigaction(sig, &action, nullptr);
}

TAtomicOutput::TAtomicOutput(const std::string& path) : FPath(path) {
    const auto slash = path.rfind('/');
    FFolder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    try {
        // Unnamed where the file system allows it and /proc can link it later:
        // nothing is left behind if we die.
        if (unnamedFiles) {
            const std::string folder = FFolder.empty() ? std::string(".") : FFolder;
            FFile = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
            if (FFile < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                Fail(kCreate, path, errno);
            struct stat st {};
            if (FFile >= 0 && ::stat(DescriptorPath(FFile).c_str(), &st) != 0 && errno == ENOENT) {
                ::close(FFile);
                FFile = -1;
            }
        }
        if (FFile < 0) CreateNamed(kCreate);
        // The kernel applied the umask (or the folder's default ACL): that is the
        // mode of a new file here, read without touching the process's umask.
        struct stat st {};
        if (::fstat(FFile, &st) != 0) Fail(kCreate, path, errno);
        FNewMode = st.st_mode & 07777;
        // Replacing: the content stays private until it takes the target's mode.
        if (::stat(path.c_str(), &st) == 0 && ::fchmod(FFile, 0600) != 0)
            Fail(kCreate, path, errno);
    } catch (...) {
        Discard();
        throw;
    }
}

TAtomicOutput::TAtomicOutput(int descriptor, const std::string& path)
    : FPath(path), FFile(descriptor), FAdopted(true) {}

TAtomicOutput::~TAtomicOutput() {
    Discard();
}

void TAtomicOutput::CreateNamed(const char* failure) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = TemporaryName(FFolder);
        TSignalsHeld held;
        const int slot = Claim(temp);
        if (slot < 0 && ending) AwaitTheEnd();
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int error = errno;
        if (fd >= 0) {
            CallNamingHook();
            FFile = fd;
            FTemp = temp;
            FSlot = slot;
            Mark(slot, kNamed);
            return;
        }
        Mark(slot, kFree);
        if (error != EEXIST) Fail(failure, FPath, error);
    }
    Fail(failure, FPath, EEXIST);
}

bool TAtomicOutput::Linkable() const {
    struct stat st {};
    return ::stat(DescriptorPath(FFile).c_str(), &st) == 0;
}

void TAtomicOutput::NameUnnamedFile() {
    const std::string self = DescriptorPath(FFile);
    // A new file takes its name in one step: no other name ever exists.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, FPath.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        CallNamingHook();
        return;
    }
    if (errno != EEXIST) Fail(kWrite, FPath, errno);
    // Replacing: a temporary name, renamed over the target at once. The slot
    // stays busy and the signals held back throughout, so that the name is
    // gone again (renamed or removed) before anything else can happen here.
    for (int attempt = 0;; ++attempt) {
        const std::string temp = TemporaryName(FFolder);
        TSignalsHeld held;
        const int slot = Claim(temp);
        if (slot < 0 && ending) AwaitTheEnd();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int error = errno;
            Mark(slot, kFree);
            if (error != EEXIST || attempt == 100) Fail(kWrite, FPath, error);
            continue;
        }
        CallNamingHook();
        const int renamed = ::rename(temp.c_str(), FPath.c_str());
        const int error = errno;
        if (renamed != 0) ::unlink(temp.c_str());
        Mark(slot, kFree);
        if (renamed != 0) Fail(kWrite, FPath, error);
        return;
    }
}

void TAtomicOutput::RenameNamedFile() {
    TSignalsHeld held;
    if (!Acquire(FSlot)) AwaitTheEnd(); // the handler is removing it
    CallNamingHook();
    if (::rename(FTemp.c_str(), FPath.c_str()) != 0) {
        const int error = errno;
        Mark(FSlot, kNamed);
        Fail(kWrite, FPath, error);
    }
    Mark(FSlot, kFree);
    FSlot = -1;
    FTemp.clear();
}

void TAtomicOutput::CopyToNamedFile() {
    const int unnamed = FFile;
    FFile = -1;
    try {
        CreateNamed(kWrite);
    } catch (...) {
        FFile = unnamed;
        throw;
    }
    // Private until Commit gives it its mode.
    if (::fchmod(FFile, 0600) != 0) {
        const int error = errno;
        ::close(unnamed);
        Fail(kWrite, FPath, error);
    }
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(unnamed, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(unnamed);
            Fail(kWrite, FPath, error);
        }
        if (n == 0) break;
        try {
            WriteAt(uint64_t(at), buffer.data(), size_t(n));
        } catch (...) {
            ::close(unnamed);
            throw;
        }
        at += n;
    }
    ::close(unnamed);
}

void TAtomicOutput::SetSize(uint64_t bytes) {
    if (FFile < 0 || FCommitted) Fail(kWrite, FPath, EBADF);
    if (bytes > uint64_t(std::numeric_limits<off_t>::max())) Fail(kWrite, FPath, EFBIG);
    FFlushed = false;
    while (::ftruncate(FFile, off_t(bytes)) != 0)
        if (errno != EINTR) Fail(kWrite, FPath, errno);
    Reserve(bytes);
}

// fallocate, not posix_fallocate: where the file system cannot reserve, the C
// library's fallback writes every block, which costs what the decode is about
// to do anyway.
void TAtomicOutput::Reserve(uint64_t bytes) {
    if (FFile < 0 || FCommitted) Fail(kWrite, FPath, EBADF);
    if (bytes == 0) return;
    if (bytes > uint64_t(std::numeric_limits<off_t>::max())) Fail(kWrite, FPath, EFBIG);
    while (::fallocate(FFile, 0, 0, off_t(bytes)) != 0) {
        if (errno == EINTR) continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return;
        Fail(kWrite, FPath, errno);
    }
}

void TAtomicOutput::Flush() {
    if (FFile < 0 || FCommitted) Fail(kWrite, FPath, EBADF);
    // Without /proc the unnamed file cannot be linked: its content goes to a
    // named temporary file, which is flushed in its place.
    if (FTemp.empty() && !Linkable()) CopyToNamedFile();
    if (::fsync(FFile) != 0) Fail(kWrite, FPath, errno);
    FFlushed = true;
}

void TAtomicOutput::WriteAt(uint64_t offset, const void* data, size_t bytes) {
    if (FFile < 0 || FCommitted) Fail(kWrite, FPath, EBADF);
    if (offset > uint64_t(std::numeric_limits<off_t>::max()) - bytes) Fail(kWrite, FPath, EFBIG);
    FFlushed = false;
    const auto* in = static_cast<const char*>(data);
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pwrite(FFile, in + done, bytes - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Fail(kWrite, FPath, errno);
        if (n == 0) Fail(kWrite, FPath, ENOSPC);
        done += size_t(n);
    }
}

void TAtomicOutput::Commit() {
    if (FFile < 0 || FCommitted || FAdopted) Fail(kWrite, FPath, EBADF);
    try {
        CommitSteps();
    } catch (...) {
        // A failed commit leaves nothing behind, a temporary name least of all.
        Discard();
        throw;
    }
}

void TAtomicOutput::CommitSteps() {
    // Without /proc the unnamed file cannot be linked: its content goes to a
    // named temporary file, which is flushed in its place.
    if (FTemp.empty() && !Linkable()) CopyToNamedFile();

    // An existing target keeps its mode; a new file keeps the one it was made with.
    struct stat target {};
    struct stat own {};
    const mode_t mode = ::stat(FPath.c_str(), &target) == 0 ? target.st_mode & 07777 : FNewMode;
    if (::fstat(FFile, &own) != 0) Fail(kWrite, FPath, errno);
    if ((own.st_mode & 07777) != mode && ::fchmod(FFile, mode) != 0) Fail(kWrite, FPath, errno);
    // On the disk before it takes the target's name, so that a power cut cannot
    // leave an empty file under that name; an unnamed file has no name yet
    // while this takes its time.
    if (!FFlushed) Flush();
    CallCommitHook(TCommitStep::Flushed);

    if (FTemp.empty())
        NameUnnamedFile();
    else
        RenameNamedFile();
    FCommitted = true;
    const int file = FFile;
    FFile = -1;
    ::close(file); // flushed and named: a late error here has nothing left to lose
    CallCommitHook(TCommitStep::Named);
    // The new name on the disk too.
    const int dir =
        ::open(FFolder.empty() ? "." : FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        const int result = ::fsync(dir);
        const int error = errno;
        ::close(dir);
        if (result != 0 && error != EINVAL) Fail(kWrite, FPath, error);
    }
}

void TAtomicOutput::Discard() noexcept {
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
    if (FTemp.empty()) return;
    TSignalsHeld held;
    // When the handler has the slot, it removes the file itself.
    if (Acquire(FSlot)) {
        CallNamingHook();
        ::unlink(FTemp.c_str());
        Mark(FSlot, kFree);
    }
    FSlot = -1;
    FTemp.clear();
}

namespace {

// A stream over an atomic output: sequential writes at a position that Seek moves.
class TAtomicOutputStream : public TStream {
public:
    explicit TAtomicOutputStream(TAtomicOutput& output) : FOutput(output) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override {
        if (count <= 0) return 0;
        FOutput.WriteAt(uint64_t(FPosition), buffer, size_t(count));
        FPosition += count;
        FSize = std::max(FSize, FPosition);
        return count;
    }
    int64_t Seek(int64_t offset, int origin) override {
        const int64_t base = origin == soCurrent ? FPosition : origin == soEnd ? FSize : 0;
        if (base + offset < 0) throw EStreamError("Stream seek error");
        FPosition = base + offset;
        return FPosition;
    }
    int64_t Size() override { return FSize; }

private:
    TAtomicOutput& FOutput;
    int64_t FPosition = 0;
    int64_t FSize = 0;
};

} // namespace

void WriteFileAtomically(const std::string& path, const std::function<void(TStream&)>& writer) {
    TAtomicOutput output(path);
    TAtomicOutputStream stream(output);
    writer(stream);
    output.Commit();
}

} // namespace pelmora
