#pragma once
// The panel's loads in a decode process. TChildImgCtrl is a loader like the
// others to its owner: it opens the file, starts a decode process with it and
// a shared-memory arena (memfd), and replays the real loader's events, which
// runs in that process (RunChildLoad) and puts its pixel buffer into the arena.
// The buffer is mapped here as the load's pixel buffer itself, without a copy;
// its header is kept in this process, so the decode process can only change
// pixels. A stop kills the process. A process that dies after its buffer came
// leaves the rows that arrived, shown as a damaged file's are.
#include "Components/Decode/DecodeProtocol.h"
#include "Components/ImgPanel/Imgctrl.h"

#include <memory>

namespace pelmora {

// The arena's size: room for a buffer of the largest size and one more that
// replaces it. It is sparse: only the pages written take memory.
inline constexpr uint64_t kChildArenaBytes = 2 * DIB_MAX_BYTES + (uint64_t(4) << 20);

class TChildImgCtrl : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;
    // Why the last load's decode process ended without its result, or empty.
    const std::string& EndReason() const { return FEndReason; }

private:
    std::string FEndReason;
};

// A TChildImgCtrl for every format the panel reads; null for ifUnknown.
std::unique_ptr<TImgCtrl> CreateChildImgCtrl(TImageFormat Format);

// The decode process's side of a Load request: the loader for the input's
// format, run on the input descriptor, its buffers in the arena, its events
// sent over the control socket. Returns the process's exit code.
int RunChildLoad(const TDecodeRequest& request, int input, int arena, int control);

} // namespace pelmora
