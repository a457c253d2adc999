#include "Components/Decode/SandboxLockdown.h"
#include "platform/Sanitizer.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pelmora {

namespace {

// Landlock's rights by the ABI that brought them; the system headers may be
// older than the kernel.
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute … make symbolic link
constexpr uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
constexpr uint64_t kNetBindConnect = 1 | 2;     // ABI 4: TCP bind and connect
constexpr uint64_t kScopeUnixAndSignal = 1 | 2; // ABI 6: abstract sockets, signals

struct TRulesetAttr {
    uint64_t fs = 0, net = 0, scoped = 0;
};

// A rule set that handles every right the kernel knows and grants none of
// them: no path can be opened, no port used, no process outside signalled.
// Files opened before (the input and the output) keep their rights.
int ApplyLandlock() {
#if defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_restrict_self)
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi <= 0) return 0;
    TRulesetAttr attr;
    attr.fs = kFsAbi1 | (abi >= 2 ? kFsRefer : 0) | (abi >= 3 ? kFsTruncate : 0) |
              (abi >= 5 ? kFsIoctlDev : 0);
    attr.net = abi >= 4 ? kNetBindConnect : 0;
    attr.scoped = abi >= 6 ? kScopeUnixAndSignal : 0;
    const size_t size = abi >= 6 ? 24 : abi >= 4 ? 16 : 8;
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) return 0;
    const long done = ::syscall(SYS_landlock_restrict_self, int(fd), 0);
    ::close(int(fd));
    return done == 0 ? int(abi) : 0;
#else
    return 0;
#endif
}

bool SetLimit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    return ::setrlimit(resource, &limit) == 0;
}

// The system calls decoding needs: reading and writing the descriptors it
// was given, memory, threads (clone with CLONE_THREAD only), time, signals to
// itself, the socket it has. Opening answers EACCES, so that a library's probe
// of /proc or /sys falls back as it does in a container; anything else not
// listed (sockets, connect, exec, ptrace, fork …) kills the process.
bool ApplySeccomp() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx) return false;
    bool ok = true;
    const auto rule = [&](uint32_t action, int call, unsigned count = 0, scmp_arg_cmp a = {},
                          scmp_arg_cmp b = {}) {
        if (call < 0) return; // not on this architecture
        int rc;
        if (count == 0)
            rc = seccomp_rule_add(ctx, action, call, 0);
        else if (count == 1)
            rc = seccomp_rule_add(ctx, action, call, 1, a);
        else
            rc = seccomp_rule_add(ctx, action, call, 2, a, b);
        ok = ok && rc == 0;
    };
    for (const int call : {
             SCMP_SYS(read),
             SCMP_SYS(write),
             SCMP_SYS(readv),
             SCMP_SYS(writev),
             SCMP_SYS(pread64),
             SCMP_SYS(pwrite64),
             SCMP_SYS(preadv),
             SCMP_SYS(pwritev),
             SCMP_SYS(lseek),
             SCMP_SYS(close),
             SCMP_SYS(fstat),
             SCMP_SYS(ftruncate),
             SCMP_SYS(fallocate),
             SCMP_SYS(fcntl),
             SCMP_SYS(mmap),
             SCMP_SYS(munmap),
             SCMP_SYS(mremap),
             SCMP_SYS(mprotect),
             SCMP_SYS(madvise),
             SCMP_SYS(brk),
             SCMP_SYS(futex),
             SCMP_SYS(set_robust_list),
             SCMP_SYS(get_robust_list),
             SCMP_SYS(rseq),
             SCMP_SYS(set_tid_address),
             SCMP_SYS(sched_yield),
             SCMP_SYS(sched_getaffinity),
             SCMP_SYS(getpid),
             SCMP_SYS(gettid),
             SCMP_SYS(rt_sigaction),
             SCMP_SYS(rt_sigprocmask),
             SCMP_SYS(rt_sigreturn),
             SCMP_SYS(sigaltstack),
             SCMP_SYS(clock_gettime),
             SCMP_SYS(clock_getres),
             SCMP_SYS(clock_nanosleep),
             SCMP_SYS(nanosleep),
             SCMP_SYS(gettimeofday),
             SCMP_SYS(getrandom),
             SCMP_SYS(sysinfo),
             SCMP_SYS(getrlimit),
             SCMP_SYS(uname),
             SCMP_SYS(exit),
             SCMP_SYS(exit_group),
             SCMP_SYS(sendto),
             SCMP_SYS(recvfrom),
             SCMP_SYS(sendmsg),
             SCMP_SYS(recvmsg),
             SCMP_SYS(restart_syscall),
             SCMP_SYS(membarrier),
             SCMP_SYS(getuid),
             SCMP_SYS(geteuid),
             SCMP_SYS(getgid),
             SCMP_SYS(getegid),
             SCMP_SYS(mincore),
             SCMP_SYS(getrusage),
         })
        rule(SCMP_ACT_ALLOW, call);
#ifdef PELMORA_ASAN
    // AddressSanitizer tests whether memory is readable by writing it into a pipe.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(pipe2));
#endif
    // Threads, never a new process.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    // clone3 passes its flags in memory, out of the filter's sight: the C
    // library falls back to clone on ENOSYS.
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
    // Status of the descriptors held, not of paths.
    rule(SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
         SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    rule(SCMP_ACT_ALLOW, SCMP_SYS(statx), 1,
         SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    // Signals to itself only (abort, and the sanitizers' reports).
    const pid_t self = ::getpid();
    rule(SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(self)));
    rule(SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_EQ, 0));
    for (const int call :
         {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(access),
          SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat),
          SCMP_SYS(stat), SCMP_SYS(lstat)})
        rule(SCMP_ACT_ERRNO(EACCES), call);
    rule(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(newfstatat), 1,
         SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
    rule(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(statx), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0));
    rule(SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl));
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

} // namespace

TDecodeLockdown TSandboxLockdown::Restrict() {
    TDecodeLockdown done;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) done.Protections |= kLockNoNewPrivileges;
    // Not dumpable: no other process of the user may attach to it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    done.LandlockAbi = ApplyLandlock();
    if (done.LandlockAbi > 0) done.Protections |= kLockLandlock;
    if (SetLimit(RLIMIT_CORE, 0, 0) && SetLimit(RLIMIT_NOFILE, 16, 16))
        done.Protections |= kLockLimits;
    // Last: the calls above are not on the list (setting limits is, for
    // its own process: a limit can be lowered, never raised past its hard one).
    if ((done.Protections & kLockNoNewPrivileges) && ApplySeccomp())
        done.Protections |= kLockSeccomp;
    return done;
}

void TSandboxLockdown::Limit(const TSandboxLimits& limits, TDecodeLockdown& done) {
    bool limited = (done.Protections & kLockLimits) != 0;
    if (limits.CpuSeconds > 0)
        limited = SetLimit(RLIMIT_CPU, limits.CpuSeconds, limits.CpuSeconds + 5) && limited;
    if (limits.FileSize > 0)
        limited = SetLimit(RLIMIT_FSIZE, limits.FileSize, limits.FileSize) && limited;
    if (!limited) done.Protections &= ~uint32_t(kLockLimits);
#ifndef PELMORA_ASAN
    if (limits.AddressSpace > 0 && SetLimit(RLIMIT_AS, limits.AddressSpace, limits.AddressSpace))
        done.Protections |= kLockMemoryLimit;
#endif
}

std::string TSandboxLockdown::Describe(const TDecodeLockdown& lockdown) {
    const uint32_t p = lockdown.Protections;
    std::string line = "decoding in a separate process";
    const auto has = [&](uint32_t bit) { return (p & bit) != 0; };
    line += has(kLockNoNewPrivileges) ? ", no new privileges" : ", NO no-new-privileges";
    if (has(kLockLandlock)) {
        line += ", Landlock ABI " + std::to_string(lockdown.LandlockAbi) + " (no file system";
        if (lockdown.LandlockAbi >= 4) line += ", no network";
        if (lockdown.LandlockAbi >= 6) line += ", no signals out";
        line += ")";
    } else {
        line += ", no Landlock on this kernel";
    }
    line += has(kLockSeccomp) ? ", seccomp system-call filter" : ", NO seccomp filter";
    line += has(kLockMemoryLimit) ? ", memory limit" : ", no memory limit";
    line += has(kLockLimits) ? ", no core files, few descriptors, CPU time limit"
                             : ", NO resource limits";
    return line;
}

} // namespace pelmora
