#pragma once
// What every decode through OpenJPH shares: the library's one-time set-up,
// where its reports go, and its view of our streams.
#include "platform/Streams.h"

// OpenJPH's headers need its architecture header first.
#include <openjph/ojph_arch.h>

#include <openjph/ojph_file.h>

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <sys/types.h>
#include <vector>

namespace pelmora {

// Once per process, before any decode: the library's reports are routed to
// the decode notes of the thread that writes them, and its own one-time
// set-up (which is not thread-safe) is done. Safe from any thread.
void PrepareOjph();

// The library's error text when it raises for a report already noted.
extern const char* const kOjphError;

// Warnings the library reported on this thread since the last reset: a real
// warning means damaged data.
int OjphWarnings();
void ResetOjphWarnings();

// The writer behind the library's report streams: cookie is the kind (0
// error, 1 warning, 2 info). Complete lines become notes ("error: …",
// "warning: …"); a line that cannot be stored is dropped. Never throws.
ssize_t WriteOjphReport(void* Cookie, const char* Buffer, size_t Size) noexcept;

// The library's view of our stream: positions count from where the
// code-stream starts (the stream's position when made). Small reads are
// served from a buffer of large reads of the host; once a stop is asked
// reads give nothing, which ends the library's reading of the coded data.
class TStreamInfile : public ojph::infile_base {
public:
    TStreamInfile(TStream& Stream, std::stop_token Stop);

    size_t read(void* ptr, size_t size) override;
    int seek(ojph::si64 offset, enum infile_base::seek origin) override;
    ojph::si64 tell() override { return FAt; }
    bool eof() override { return FSize >= 0 && FAt >= FSize; }

    int64_t Start() const { return FStart; }
    bool Stopped() const { return FStopped; }
    // Puts the host back where this reader left it, after others moved it.
    void RestoreHost();

    static constexpr size_t kBuffer = size_t(1) << 16;

private:
    int64_t ReadHost(void* to, size_t count);

    TStream& FStream;
    int64_t FStart;
    int64_t FSize = -1;
    int64_t FAt = 0; // the library's position, from the code-stream's start
    std::stop_token FStop;
    bool FStopped = false;
    // Host bytes from FAt - FBufferAt on; FBufferAt .. FBufferEnd not yet read.
    std::vector<uint8_t> FBuffer;
    size_t FBufferAt = 0, FBufferEnd = 0;
};

} // namespace pelmora
