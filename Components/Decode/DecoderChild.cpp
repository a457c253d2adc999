/*
 * Runs and supervises the pelmora-decode program from the parent. Spawn starts it with the child
 * end of a socket pair at kDecodeControlFd, a reduced environment and default signals. Start takes
 * the one waiting spare process, or spawns one, and sends the request with the input and output
 * descriptors. Next reads answers under a quiet-time limit and keeps the Lockdown report to
 * itself. Reap closes the socket, waits for the process and records why it ended. The timeouts and
 * the spare are process-wide, each behind its own mutex, and Kill goes through a pidfd so that
 * another thread or a stop callback can call it.
 */
#include "Components/Decode/DecoderChild.h"
#include "Components/Decode/SandboxLockdown.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace pelmora {

namespace {

// Guards timeouts: SetDecodeTimeouts may run on any thread, and each Start and Next reads a copy.
std::mutex timeoutsLock;
TDecodeTimeouts timeouts;

// The environment of a decode process: nothing of the user's but what the
// tests, the benchmarks and the sanitizers read.
std::vector<std::string> ChildEnvironment() {
    // A fresh process pays a page fault for every page its decode touches;
    // huge pages (where the kernel gives them on request) make that a few
    // hundred faults a picture rather than tens of thousands.
    std::vector<std::string> env{"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
    // Only these variables pass through from the parent; the rest of the user's environment is
    // dropped.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PELMORA_FULL_RESOLUTION"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

bool Executable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

// Resetting to -1 makes a second call harmless, which the destructor relies on after Reap has
// already closed the socket.
void CloseIf(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

std::string DecodeProgramPath() {
    // An empty value counts as unset.
    if (const char* path = std::getenv("PELMORA_DECODE_PROGRAM"); path && *path) return path;
    // readlink does not add a terminating zero, so the string is cut to the n bytes it wrote.
    std::string self(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) return "pelmora-decode";
    self.resize(size_t(n));
    // On a path without a slash, rfind gives npos, and npos + 1 wraps to 0, which leaves the
    // folder empty.
    const std::string folder = self.substr(0, self.rfind('/') + 1);
    if (Executable(folder + "pelmora-decode")) return folder + "pelmora-decode";
    return folder + "../libexec/pelmora/pelmora-decode";
}

void SetDecodeTimeouts(const TDecodeTimeouts& t) {
    std::lock_guard lock(timeoutsLock);
    timeouts = t;
}

TDecodeTimeouts DecodeTimeouts() {
    std::lock_guard lock(timeoutsLock);
    return timeouts;
}

std::string DescribeDecodeSandbox() {
    // The probe reads nothing, so /dev/null stands as its input, and with output -1 Start sends
    // that descriptor twice.
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    TDecoderChild child;
    TDecodeRequest request;
    request.Job = TDecodeJob::Probe;
    request.Memory = uint64_t(64) << 20;
    bool done = false;
    if (none >= 0 && child.Start(request, none, -1)) {
        // Every answer is drained until Next ends, so the process is reaped and its Lockdown
        // report, if one came, is stored.
        while (const std::optional<TDecodePacket> packet = child.Next()) {
            TDecodeResult result;
            done = done || (packet->Kind == TDecodeMessage::Result && packet->Read(result) &&
                            result.Outcome == TDecodeOutcome::Done);
        }
    }
    if (none >= 0) ::close(none);
    if (!done)
        return "sandbox: NOT IN FORCE, the decode process did not start: " +
               (child.EndReason().empty() ? std::string("no answer") : child.EndReason());
    return "sandbox: " + TSandboxLockdown::Describe(child.Lockdown());
}

std::string DecoderDiedMessage(const std::string& reason) {
    return "the decoder stopped on damaged data (" + (reason.empty() ? "no result" : reason) + ")";
}

TDecoderChild::~TDecoderChild() {
    // The kill comes first, so Reap's wait for the end returns at once instead of after its 5 s
    // limit.
    if (FPid > 0) {
        Kill();
        Reap(false);
    }
    // The pidfd outlives the reap, so a late Kill still names only this process; it is closed here
    // only.
    CloseIf(FPidFd);
}

namespace {

// One decode process started ahead of its request (never freed: at exit its
// socket closes and it ends).
std::mutex spareLock;
TDecoderChild* spare = nullptr;

} // namespace

void PrepareSpareDecoder() {
    {
        std::lock_guard lock(spareLock);
        // The lock is not held while spawning, so two threads can both spawn; the one that finds a
        // spare already set lets its unique_ptr destroy, and so kill and reap, its own child.
        if (spare) return;
    }
    auto child = std::make_unique<TDecoderChild>();
    if (!child->Spawn()) return;
    std::lock_guard lock(spareLock);
    if (!spare) spare = child.release();
}

bool TDecoderChild::Spawn() {
    const std::string program = DecodeProgramPath();
    if (!Executable(program)) {
        FEndReason = "the decoder program " + program + " is missing";
        return false;
    }
    int pair[2];
    // Seqpacket keeps message boundaries, and close-on-exec keeps both ends out of any other
    // program the parent starts.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        FEndReason = std::string("no socket for the decoder: ") + std::strerror(errno);
        return false;
    }
    FSocket = pair[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto itself clears close-on-exec.
    if (pair[1] != kDecodeControlFd) {
        posix_spawn_file_actions_adddup2(&actions, pair[1], kDecodeControlFd);
    } else {
        // The descriptor already has the number the program expects, so only its close-on-exec
        // flag is cleared.
        const int flags = ::fcntl(pair[1], F_GETFD);
        ::fcntl(pair[1], F_SETFD, flags & ~FD_CLOEXEC);
    }
    // Every signal at its default and none blocked, whatever the parent does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags, posix_spawn ignores the mask and default set above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> env = ChildEnvironment();
    std::vector<char*> envp;
    // envp points into env's strings, which must stay alive until posix_spawn returns.
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    // Whatever the outcome, the parent then closes its copy of the child's end, so its own end
    // reports end-of-file once the child exits.
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pair[1]);
    if (err != 0) {
        CloseIf(FSocket);
        FEndReason = "cannot start " + program + ": " + std::strerror(err);
        return false;
    }
    FPid = pid;
    // This can fail and leave -1; Kill then sends nothing, and Reap signals by pid instead.
    FPidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    return true;
}

bool TDecoderChild::Start(TDecodeRequest request, int input, int output) {
    // A process already spawned on this object is reused as it is.
    if (FPid < 0) {
        std::unique_ptr<TDecoderChild> ready;
        {
            std::lock_guard lock(spareLock);
            ready.reset(std::exchange(spare, nullptr));
        }
        if (ready) {
            // The spare gets this object's -1 values, so its destructor has nothing to kill or
            // close.
            std::swap(FPid, ready->FPid);
            std::swap(FPidFd, ready->FPidFd);
            std::swap(FSocket, ready->FSocket);
        } else if (!Spawn()) {
            return false;
        }
    }
    // 0 takes the process-wide limit, 900 s unless SetDecodeTimeouts changed it.
    if (request.CpuSeconds == 0) request.CpuSeconds = DecodeTimeouts().CpuSeconds;
    const char* test = std::getenv("PELMORA_DECODER_TEST");
    // Only the exact value "1" enables test mode. Below, an output of -1 is replaced by the input,
    // so two descriptors are always sent.
    request.TestMode = test && std::strcmp(test, "1") == 0;
    // A process that is gone already says why when its end is read.
    SendMessage(FSocket, EncodeMessage(TDecodeMessage::Request, request),
                {input, output >= 0 ? output : input});
    return true;
}

bool TDecoderChild::Send(const std::vector<uint8_t>& message) {
    return FSocket >= 0 && SendMessage(FSocket, message);
}

void TDecoderChild::Kill() {
    // With no pidfd, no signal is sent.
    if (FPidFd >= 0) ::syscall(SYS_pidfd_send_signal, FPidFd, SIGKILL, nullptr, 0);
}

std::optional<TDecodePacket> TDecoderChild::Next(std::stop_token stop) {
    if (FSocket < 0) return std::nullopt;
    // The callback runs on the thread that requests the stop; killing the process closes its
    // socket end, which wakes the poll below.
    std::stop_callback onStop(stop, [this] {
        FStopped = true;
        Kill();
    });
    const auto quiet = DecodeTimeouts().Quiet;
    for (;;) {
        pollfd p{FSocket, POLLIN, 0};
        int ready;
        do {
            // The limit restarts with each answer, so it bounds the gap between two answers, not
            // the whole decode.
            ready = ::poll(&p, 1, int(quiet.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            Kill();
            Reap(false);
            // With the default 120000 ms, this reads "no answer within 120 s".
            FEndReason = "no answer within " + std::to_string(quiet.count() / 1000) + " s";
            return std::nullopt;
        }
        std::optional<TDecodePacket> packet = ReceiveMessage(FSocket);
        // The other side closed, or the packet was malformed; Reap records the reason.
        if (!packet) {
            Reap(false);
            return std::nullopt;
        }
        if (packet->Kind == TDecodeMessage::Lockdown) {
            // Lockdown is consumed here, so callers never see it.
            packet->Read(FLockdown);
            continue;
        }
        // Result is the last message, so the process is reaped at once, but the packet still goes
        // to the caller.
        if (packet->Kind == TDecodeMessage::Result) Reap(true);
        return packet;
    }
}

void TDecoderChild::Reap(bool resultCame) {
    // Closing the socket first lets a child blocked on it see end-of-file and exit.
    CloseIf(FSocket);
    if (FPid <= 0) return;
    // A process that said its last word or closed its socket is ending; one
    // that lingers is killed.
    pollfd p{FPidFd, POLLIN, 0};
    // Waits up to 5 s for the pidfd to become readable, that is, for the process to end; a process
    // that lingers is killed.
    if (FPidFd < 0 || ::poll(&p, 1, 5000) <= 0) Kill();
    // Not yet waited for, so the pid still names this child.
    if (FPidFd < 0) ::kill(FPid, SIGKILL);
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(FPid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    FPid = -1;
    FResult = resultCame;
    // A reason is left only when the process ended on its own without a result.
    if (resultCame || FStopped) return;
    if (reaped < 0) // reaped for us (SIGCHLD ignored): its status is gone
        FEndReason = "ended without a result";
    else if (WIFSIGNALED(status))
        FEndReason = "killed by signal " + std::to_string(WTERMSIG(status));
    else if (WIFEXITED(status))
        FEndReason =
            "ended with status " + std::to_string(WEXITSTATUS(status)) + " without a result";
    else
        FEndReason = "ended without a result";
}

} // namespace pelmora
