#pragma once
// How the decode process locks itself down before it reads a byte of its
// input: no new privileges, a Landlock rule set with no file-system access
// (where the kernel has Landlock), resource limits, and a system-call
// allow-list. Once applied, nothing of it can be undone.
#include "Components/Decode/DecodeProtocol.h"

#include <cstdint>
#include <string>

namespace pelmora {

struct TSandboxLimits {
    uint64_t AddressSpace = 0; // bytes; 0: no limit
    uint32_t CpuSeconds = 0;   // 0: no limit
    uint64_t FileSize = 0;     // largest file the process may write; 0: no limit
};

class TSandboxLockdown {
public:
    // Locks the calling process down in two steps and says what is in force,
    // so that a process started ahead of its request is locked down before
    // the request comes: Restrict (no new privileges, Landlock, no core files,
    // few descriptors, the system-call filter) while it waits, then Limit
    // with the request's limits (memory, CPU time, file size), which can only
    // lower them; Limit adds to what Restrict said. Landlock is left out where
    // the kernel lacks it; the limit on address space is left out under
    // AddressSanitizer, which reserves terabytes. The caller must not decode
    // when kLockNoNewPrivileges or kLockSeccomp is missing.
    static TDecodeLockdown Restrict();
    static void Limit(const TSandboxLimits& limits, TDecodeLockdown& done);
    // One line for people: which protections a decode has.
    static std::string Describe(const TDecodeLockdown& lockdown);
};

} // namespace pelmora
