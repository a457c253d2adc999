/*
 * Explains, before any decoding, why a file cannot be read as JPEG 2000, and merges reasons into
 * user messages. Jpeg2000FileProblem opens the file without blocking and refuses anything that is
 * not a regular file. It then reads the first twelve bytes and accepts a JP2 signature or a
 * code-stream start; otherwise it names a known format when the bytes match one. AddReason and
 * DecoderReason join reasons line by line and drop any that are already present.
 */
#include "Components/JPEG2000/Jpeg2000Check.h"

#include "Components/JPEG2000/Jp2File.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

namespace {

// What a file's first bytes say it holds, for the formats people mistake for
// JPEG 2000 by their name.
const char* KnownKind(const uint8_t* b, size_t n) {
    // Tests len bytes at offset at, and fails when the file is shorter than that.
    const auto starts = [&](const char* magic, size_t len, size_t at = 0) {
        return n >= at + len && std::memcmp(b + at, magic, len) == 0;
    };
    if (starts("\x89PNG", 4)) return "a PNG picture";
    if (starts("\xFF\xD8\xFF", 3)) return "a JPEG picture";
    if (starts("GIF8", 4)) return "a GIF picture";
    if (starts("BM", 2)) return "a BMP picture";
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return "a TIFF picture";
    // WebP needs both its RIFF tag and the form type eight bytes in.
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "a WebP picture";
    if (starts("%PDF", 4)) return "a PDF document";
    if (starts("PK\3\4", 4)) return "a ZIP archive";
    return nullptr;
}

} // namespace

// O_NONBLOCK keeps the open from waiting on a FIFO; the descriptor is closed at once, as only the
// open's failure matters.
std::string FileOpenProblem(const std::string& FileName) {
    const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return {};
}

std::string Jpeg2000FileProblem(const std::string& FileName) {
    // Not blocking on a FIFO; whatever is not a regular file is said so.
    const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return std::strerror(error);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::strerror(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return "not a regular file";
    }
    // Twelve bytes cover the JP2 signature; a bare code-stream needs only two.
    uint8_t b[12] = {};
    ssize_t got;
    do
        got = ::pread(fd, b, sizeof b, 0);
    while (got < 0 && errno == EINTR);
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd);
    if (got < 0) return std::strerror(error);
    if (got == 0) return "the file is empty";
    const size_t n = size_t(got);
    if (IsJp2Signature(b, n)) return {};
    // A bare code-stream starts with the bytes 0xFF 0x4F.
    if (n >= 2 && b[0] == 0xFF && b[1] == 0x4F) return {};
    if (const char* kind = KnownKind(b, n)) return std::string("not a JPEG 2000 file but ") + kind;
    return "not a JPEG 2000 file";
}

void AddReason(std::string& Message, const std::string& Reason) {
    // A reason already contained anywhere in Message, even inside a longer line, is not added
    // again.
    if (Reason.empty() || Message.find(Reason) != std::string::npos) return;
    if (!Message.empty() && Message.back() != '\n') Message += '\n';
    Message += Reason;
}

std::string DecoderReason(const std::vector<std::string>& Notes) {
    std::string reason;
    for (const std::string& note : Notes) {
        // rfind at position 0 is a prefix test: only notes beginning with "error: " count.
        if (note.rfind("error: ", 0) != 0) continue;
        std::string line = note.substr(7);
        while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
            line.pop_back();
        // Lines emptied by trimming, or already contained in the result, are dropped.
        if (!line.empty() && reason.find(line) == std::string::npos)
            reason += (reason.empty() ? "" : "\n") + line;
    }
    return reason;
}

} // namespace pelmora
