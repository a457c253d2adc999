// pelmora-decode: the decode process. It starts with the control socket on
// descriptor 5, takes the request with its input (3) and where the rows go (4)
// (DecodeProtocol.h), locks itself down before it reads a byte of the input,
// decodes (one file, or the rectangles a preview asks for), answers, and
// ends. Its parent treats it as hostile: whatever it
// does, the worst outcome is a failed file.
//
// A test mode makes it misbehave on purpose: with PELMORA_DECODER_TEST=1 in
// its parent's environment (the request says so), an input whose first 64 bytes hold
// "PELMORA-DECODER-TEST " and a word (crash, abort, hang, allocate, open, socket, run) does that
// instead of decoding. Only the tests set the variable; without it the marker is an input like any
// other, and with it the misbehaviour still runs locked down.
#include "Components/Decode/DecodeProtocol.h"
#include "Components/Decode/DescriptorStream.h"
#include "Components/Decode/RegionChild.h"
#include "Components/Decode/SandboxLockdown.h"
#include "Components/ImgPanel/ChildImg.h"
#include "app/Conversion.h"
#include "platform/AtomicFile.h"
#include "platform/Sanitizer.h"
#include "platform/SysError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Under the sanitizers a crash is to end the process by its signal, as it
// does without them, and the leak check at the end (which needs ptrace) is off.
extern "C" [[gnu::used]] const char* __asan_default_options() {
    return "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0";
}

using namespace pelmora;

namespace {

void Send(const std::vector<uint8_t>& message) {
    SendMessage(kDecodeControlFd, message);
}

int Finish(TDecodeOutcome outcome, const std::string& error = {}, bool empty = false,
           bool outOfMemory = false, uint32_t code = 0) {
    TDecodeResult result;
    result.Outcome = outcome;
    result.Error = error;
    result.Empty = empty;
    result.OutOfMemory = outOfMemory;
    result.Code = code;
    Send(EncodeMessage(TDecodeMessage::Result, result));
    return 0;
}

// The test mode's misbehaviours. Each makes the system call itself, so that
// what stops it is the sandbox, never this code.
int Misbehave(const std::string& what) {
    if (what == "crash") {
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1; // SIGSEGV
    } else if (what == "abort") {
        std::abort();
    } else if (what == "hang") {
        for (;;)
            ::sleep(1);
    } else if (what == "allocate") {
        // Under AddressSanitizer there is no limit on address space to stop it.
        if (kAddressSanitizer) return Finish(TDecodeOutcome::Failed, "not under AddressSanitizer");
        std::vector<void*> blocks;
        for (;;) {
            void* p = std::malloc(size_t(16) << 20);
            if (!p) return Finish(TDecodeOutcome::Failed, SysErrorMessage(8), false, true);
            blocks.push_back(p);
        }
    } else if (what == "open") {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return Finish(TDecodeOutcome::Done); // the sandbox let it through
        return Finish(TDecodeOutcome::Failed,
                      std::string("opening a file was refused: ") + std::strerror(errno));
    } else if (what == "socket") {
        const long fd = ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return Finish(TDecodeOutcome::Failed, "no socket");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::syscall(SYS_connect, fd, &to, sizeof to);
        return Finish(TDecodeOutcome::Done);
    } else if (what == "run") {
        const char* argv[] = {"/bin/true", nullptr};
        const char* envp[] = {nullptr};
        ::syscall(SYS_execve, "/bin/true", argv, envp);
        return Finish(TDecodeOutcome::Failed, "could not run a program");
    }
    return Finish(TDecodeOutcome::Failed, "unknown test mode " + what);
}

int Convert(const TDecodeRequest& request) {
    TDescriptorStream file(kDecodeInputFd);
    auto output = std::make_unique<TAtomicOutput>(kDecodeOutputFd, request.Name);
    int64_t last = 0;
    const auto progress = [&](int64_t done, int64_t rows) {
        TDecodeBand band;
        band.From = last;
        band.To = done;
        band.Rows = rows;
        last = done;
        Send(EncodeMessage(TDecodeMessage::Band, band));
    };
    TPictureOptions picture;
    picture.Reduce = request.Reduce;
    picture.RegionX = request.RegionX, picture.RegionY = request.RegionY;
    picture.RegionWidth = request.RegionWidth, picture.RegionHeight = request.RegionHeight;
    picture.Alpha = request.Alpha;
    const TConvertedFile r = ConvertJ2kStream(file, std::move(output), {}, request.Threads,
                                              request.Memory, progress, picture);
    for (const std::string& note : r.Notes)
        Send(EncodeMessage(TDecodeMessage::Note, note));
    if (r.Ok()) return Finish(r.Complete ? TDecodeOutcome::Done : TDecodeOutcome::Partial);
    if (r.Stopped) return Finish(TDecodeOutcome::Stopped);
    return Finish(TDecodeOutcome::Failed, r.Error, r.Empty, r.OutOfMemory);
}

} // namespace

int main() {
    // Nothing but the socket it was given (and the standard descriptors);
    // the input and the output come with the request.
    ::close_range(kDecodeInputFd, kDecodeOutputFd, 0);
    ::close_range(kDecodeControlFd + 1, ~0U, 0);
    // Locked down while it waits for its request (a process started ahead
    // waits here), before it has any file.
    TDecodeLockdown lockdown = TSandboxLockdown::Restrict();
    std::vector<int> given;
    const std::optional<TDecodePacket> packet = ReceiveMessage(kDecodeControlFd, &given);
    TDecodeRequest request;
    if (!packet || packet->Kind != TDecodeMessage::Request || !packet->Read(request) ||
        request.Version != kDecodeProtocolVersion || given.size() != 2)
        return 2;
    // To their places, through copies above them so that none overwrites
    // another; each place is free then, so the copy to it lands there.
    const int input = ::fcntl(given[0], F_DUPFD, kDecodeControlFd + 1);
    const int output = ::fcntl(given[1], F_DUPFD, kDecodeControlFd + 1);
    for (const int fd : given)
        ::close(fd);
    const auto place = [](int fd, int at) {
        ::close(at);
        const bool there = fd >= 0 && ::fcntl(fd, F_DUPFD, at) == at;
        ::close(fd);
        return there;
    };
    if (!place(input, kDecodeInputFd) || !place(output, kDecodeOutputFd)) return 2;
    const bool testMode = request.TestMode;

    struct stat inputStat {};
    const uint64_t inputBytes =
        ::fstat(kDecodeInputFd, &inputStat) == 0 && S_ISREG(inputStat.st_mode)
            ? uint64_t(inputStat.st_size)
            : 0;
    TSandboxLimits limits;
    limits.CpuSeconds = request.CpuSeconds;
    // The budget, the code-stream (a single tile's data is held whole), and
    // room for the program, its libraries, thread stacks and arenas.
    const uint64_t threads = uint64_t(std::max(1, request.Threads));
    limits.AddressSpace =
        request.Memory + inputBytes + (uint64_t(512) << 20) + (threads + 1) * (uint64_t(80) << 20);
    // A BMP file is at most 4 GiB.
    if (request.Job == TDecodeJob::Convert) limits.FileSize = uint64_t(1) << 32;
    TSandboxLockdown::Limit(limits, lockdown);
    Send(EncodeMessage(TDecodeMessage::Lockdown, lockdown));
    if (!(lockdown.Protections & kLockNoNewPrivileges) || !(lockdown.Protections & kLockSeccomp))
        return Finish(TDecodeOutcome::Failed, "the decoder could not lock itself down");
    if (request.Job == TDecodeJob::Probe) return Finish(TDecodeOutcome::Done);

    if (testMode) {
        static const char kMarker[] = "PELMORA-DECODER-TEST ";
        char head[64] = {};
        const ssize_t n = ::pread(kDecodeInputFd, head, sizeof head - 1, 0);
        const std::string text(head, size_t(std::max<ssize_t>(n, 0)));
        if (const size_t at = text.find(kMarker); at != std::string::npos) {
            std::string what = text.substr(at + sizeof kMarker - 1);
            what = what.substr(0, what.find_first_of(" \n"));
            return Misbehave(what);
        }
    }
    try {
        switch (request.Job) {
        case TDecodeJob::Convert:
            return Convert(request);
        case TDecodeJob::Load:
            return RunChildLoad(request, kDecodeInputFd, kDecodeOutputFd, kDecodeControlFd);
        case TDecodeJob::Regions:
            return RunChildRegions(request, kDecodeInputFd, kDecodeOutputFd, kDecodeControlFd);
        default:
            return Finish(TDecodeOutcome::Failed, "unknown request");
        }
    } catch (const std::bad_alloc&) {
        return Finish(TDecodeOutcome::Failed, SysErrorMessage(8), false, true);
    } catch (const std::exception& e) {
        return Finish(TDecodeOutcome::Failed, e.what());
    } catch (...) {
        return Finish(TDecodeOutcome::Failed, "the decoder failed");
    }
}
