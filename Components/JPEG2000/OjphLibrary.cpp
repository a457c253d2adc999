#include "Components/JPEG2000/OjphLibrary.h"

#include "platform/Check.h"
#include "platform/CodecScope.h"

#include <openjph/ojph_codestream.h>
#include <openjph/ojph_message.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace pelmora {

const char* const kOjphError = "ojph error";

namespace {

// The library writes its reports to process-wide streams (its hooks for
// report objects do nothing in the version we build on), then raises
// std::runtime_error for an error. The streams are unbuffered and carry what
// a thread writes to that thread's decode notes, a line at a time. Its infos
// (in resilient mode: the data ended early) become warning notes.
enum Kind : int { kError, kWarning, kInfo };

thread_local int tWarnings = 0;

std::FILE* ReportStream(Kind kind) {
    cookie_io_functions_t io = {};
    io.write = WriteOjphReport;
    std::FILE* f = fopencookie(reinterpret_cast<void*>(intptr_t(kind)), "w", io);
    if (f) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

} // namespace

ssize_t WriteOjphReport(void* Cookie, const char* Buffer, size_t Size) noexcept {
    const int kind = std::clamp(int(reinterpret_cast<intptr_t>(Cookie)), 0, 2);
    thread_local std::string pending[3];
    std::string& line = pending[kind];
    try {
        line.append(Buffer, Size);
        for (size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
            std::string text = line.substr(0, end + 1);
            // "ojph <kind> 0x<code> at <file>:<line>: <text>"
            const size_t at = text.find(" at ");
            const size_t colon = at == std::string::npos ? at : text.find(": ", at);
            if (colon != std::string::npos) text.erase(0, colon + 2);
            if (kind == kWarning) ++tWarnings;
            TCodecScope::Note(kind == kError ? "error" : "warning", text.c_str());
        }
    } catch (...) {
        if (kind == kWarning) ++tWarnings;
        line.clear(); // what could not be stored is dropped
    }
    return ssize_t(Size);
}

int OjphWarnings() {
    return tWarnings;
}

void ResetOjphWarnings() {
    tWarnings = 0;
}

void PrepareOjph() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::FILE* f = ReportStream(kError)) ojph::set_error_stream(f);
        if (std::FILE* f = ReportStream(kWarning)) ojph::set_warning_stream(f);
        if (std::FILE* f = ReportStream(kInfo)) ojph::set_info_stream(f);
        // The first codestream made runs the library's one-time set-up
        // (tables and the choice of code paths), guarded only by a plain flag:
        // made here, once, before any two decodes can race over it.
        try {
            ojph::codestream first;
        } catch (...) {
        }
    });
}

TStreamInfile::TStreamInfile(TStream& Stream, std::stop_token Stop)
    : FStream(Stream), FStart(Stream.Position()), FStop(std::move(Stop)), FBuffer(kBuffer) {
    try {
        FSize = Stream.Size() - FStart;
    } catch (...) {
        FSize = -1;
    }
}

// The library reads a few bytes at a time (marker segments, packet headers,
// code-block data), so the host is read in large pieces.
size_t TStreamInfile::read(void* ptr, size_t size) {
    if (FStop.stop_requested()) {
        FStopped = true;
        return 0;
    }
    uint8_t* to = static_cast<uint8_t*>(ptr);
    size_t done = 0;
    while (done < size) {
        if (FBufferAt == FBufferEnd) {
            const size_t want = size - done;
            if (want >= kBuffer) { // large reads go straight through
                const int64_t got = ReadHost(to + done, want);
                if (got <= 0) break;
                done += size_t(got);
                // The buffer no longer holds the bytes just before the
                // position: it is empty from here.
                FBufferAt = FBufferEnd = 0;
                continue;
            }
            FBufferAt = FBufferEnd = 0;
            const int64_t got = ReadHost(FBuffer.data(), kBuffer);
            if (got <= 0) break;
            FBufferEnd = size_t(got);
        }
        const size_t n = std::min(size - done, FBufferEnd - FBufferAt);
        std::memcpy(to + done, FBuffer.data() + FBufferAt, n);
        FBufferAt += n, done += n;
    }
    FAt += int64_t(done);
    return done;
}

int TStreamInfile::seek(ojph::si64 offset, enum infile_base::seek origin) {
    const int64_t base = origin == OJPH_SEEK_SET ? 0 : origin == OJPH_SEEK_CUR ? FAt : FSize;
    const int64_t to = base + offset;
    PELMORA_CHECK(to >= 0 && base >= 0, return -1);
    // Within what the buffer holds, only the buffer moves.
    const int64_t bufferStart = FAt - int64_t(FBufferAt);
    if (to >= bufferStart && to <= bufferStart + int64_t(FBufferEnd)) {
        FBufferAt = size_t(to - bufferStart);
        FAt = to;
        return 0;
    }
    try {
        FStream.Seek(FStart + to, soBeginning);
    } catch (...) {
        return -1;
    }
    FBufferAt = FBufferEnd = 0;
    FAt = to;
    return 0;
}

void TStreamInfile::RestoreHost() {
    FStream.Seek(FStart + FAt + int64_t(FBufferEnd - FBufferAt), soBeginning);
}

int64_t TStreamInfile::ReadHost(void* to, size_t count) {
    try {
        return FStream.Read(to, int64_t(count));
    } catch (...) {
        return -1;
    }
}

} // namespace pelmora
