#pragma once
// The parent's side of one decode process: starts pelmora-decode with the
// input, the output and a control socket, sends the request, hands over the
// answers as they come, and ends with the process reaped. A stop, the time
// limit and the destructor kill the process; nothing the process does can
// harm the parent beyond a failed decode.
#include "Components/Decode/DecodeProtocol.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

namespace pelmora {

// The program that decodes: PELMORA_DECODE_PROGRAM when set, else
// pelmora-decode beside the running program (the build tree), else
// ../libexec/pelmora/pelmora-decode from its folder (an installed bin/).
std::string DecodeProgramPath();

struct TDecodeTimeouts {
    // The longest wait for the next answer before the process is killed.
    std::chrono::milliseconds Quiet{120'000};
    // CPU time the process may use.
    uint32_t CpuSeconds = 900;
};
// For every decode process started afterwards (tests shorten them).
void SetDecodeTimeouts(const TDecodeTimeouts& timeouts);
TDecodeTimeouts DecodeTimeouts();

// One line on the protections a decode process has on this machine, from a
// decode process started to say so ("sandbox: …").
std::string DescribeDecodeSandbox();

// The reason of a decode whose process ended without its result, from
// TDecoderChild::EndReason(): "the decoder stopped on damaged data (killed by
// signal 11)".
std::string DecoderDiedMessage(const std::string& reason);

// Starts a decode process ahead of its request, if none is waiting: the next
// TDecoderChild::Start takes it, so that the spawn is off its path. Any thread.
void PrepareSpareDecoder();

class TDecoderChild {
public:
    TDecoderChild() = default;
    // Kills the process if it still runs, and reaps it.
    ~TDecoderChild();
    TDecoderChild(const TDecoderChild&) = delete;
    TDecoderChild& operator=(const TDecoderChild&) = delete;

    // Starts the process (or takes the spare one) and sends the request with
    // the input and output descriptors (they stay the caller's; output may be
    // -1). False, with the reason in EndReason(), when it cannot be started.
    bool Start(TDecodeRequest request, int input, int output);
    // Starts the process, which then waits for its request.
    bool Spawn();
    // The next answer. Nullopt once the process has ended, been killed by the
    // stop or the time limit, or said something malformed: it is reaped then,
    // and EndReason() says why when it ended without its result.
    std::optional<TDecodePacket> Next(std::stop_token stop = {});
    // Sends a message to the process (an answer it waits for); false when it is gone.
    bool Send(const std::vector<uint8_t>& message);
    // Kills the process (any thread, any time; the process is reaped by Next
    // or the destructor).
    void Kill();
    // Why the process ended without a result: "killed by signal 11", "no
    // answer within 120 s", …; empty while it runs or when it gave its result.
    const std::string& EndReason() const { return FEndReason; }
    // The protections the process reported (once its Lockdown came).
    const TDecodeLockdown& Lockdown() const { return FLockdown; }
    bool Stopped() const { return FStopped; }

private:
    void Reap(bool resultCame);

    int FPid = -1;
    int FPidFd = -1; // kills are race-free through it, even after the reap
    int FSocket = -1;
    bool FResult = false;
    std::atomic<bool> FStopped{false};
    std::string FEndReason;
    TDecodeLockdown FLockdown;
};

} // namespace pelmora
