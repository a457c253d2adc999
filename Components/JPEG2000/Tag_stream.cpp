#include "Components/JPEG2000/Tag_stream.h"
#include "platform/Check.h"

#include <openjpeg.h>

#include <algorithm>

namespace pelmora {

namespace {

// The end-of-code-stream marker. The library reads the marker after a tile's
// data once it has taken the tile in and treats a missing one as a failure of
// that tile; a stand-in keeps every finished tile of a code-stream that lacks
// its end marker, while truncated tile data still fails.
constexpr uint8_t kEoc[2] = {0xFF, 0xD9};

// The library reads a tile's whole data in one request and repeats a request
// that came back short; serving it in pieces lets a stop end a long read.
constexpr OPJ_SIZE_T kReadPiece = OPJ_SIZE_T(1) << 20;

// Exceptions must not cross the library's C frames: every callback catches.
bool StopAsked(tag_stream* s) {
    if (!s->stop.stop_requested()) return false;
    s->stopped = true;
    return true;
}

OPJ_SIZE_T OpjRead(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* s = static_cast<tag_stream*>(user);
    if (count == 0) return 0;
    if (StopAsked(s)) return OPJ_SIZE_T(-1);
    if (s->tailGiven == 0) {
        OPJ_SIZE_T want = std::min(count, kReadPiece);
        if (s->bounded) {
            // The code-stream ends before the host does.
            int64_t left = 0;
            try {
                left = s->start + s->length - s->host->Position();
            } catch (...) {
                return OPJ_SIZE_T(-1);
            }
            want = OPJ_SIZE_T(std::clamp<int64_t>(left, 0, int64_t(want)));
        }
        const int64_t n = want > 0 ? tag_stream_read(s, buffer, want) : 0;
        const bool crossing = s->cameShort;
        s->cameShort = n < int64_t(count);
        if (n >= 0 && n < int64_t(want)) s->ranOut = true;
        if (n > 0) return OPJ_SIZE_T(n);
        // The stand-in answers only a read of a whole marker that begins at
        // the host's true end. The rest of a read that ran into the end is
        // tile data cut short and must stay short, and so must a host that
        // failed or came up short of the length it gave.
        if (crossing || count != 2) s->ranOut = true;
        if (crossing || count < 2) return OPJ_SIZE_T(-1);
        try {
            if (s->length >= 0 && s->host->Position() != s->start + s->length)
                return OPJ_SIZE_T(-1);
        } catch (...) {
            return OPJ_SIZE_T(-1);
        }
    }
    const int left = s->tail - s->tailGiven;
    if (left <= 0) return OPJ_SIZE_T(-1);
    const int n = int(std::min<OPJ_SIZE_T>(count, OPJ_SIZE_T(left)));
    std::copy_n(kEoc + s->tailGiven, n, static_cast<uint8_t*>(buffer));
    s->tailGiven += n;
    return OPJ_SIZE_T(n);
}

OPJ_SIZE_T OpjWrite(void* buffer, OPJ_SIZE_T count, void* user) {
    const int64_t n = tag_stream_write(static_cast<tag_stream*>(user), buffer, count);
    return n < 0 ? OPJ_SIZE_T(-1) : OPJ_SIZE_T(n);
}

// Moves to pos (relative to start) in the codec's view: inside the host, or
// into the stand-in, whose bytes lie past the host's last one.
bool SeekTo(tag_stream* s, int64_t pos) {
    if (pos < 0) return false;
    if (s->length >= 0 && pos > s->length) {
        if (pos > s->length + s->tail) return false;
        if (tag_stream_seek(s, s->start + s->length, soBeginning) < 0) return false;
        s->tailGiven = int(pos - s->length);
        s->cameShort = false;
        return true;
    }
    s->tailGiven = 0;
    s->cameShort = false;
    return tag_stream_seek(s, s->start + pos, soBeginning) >= 0;
}

OPJ_OFF_T OpjSkip(OPJ_OFF_T count, void* user) {
    auto* s = static_cast<tag_stream*>(user);
    try {
        const int64_t here = s->host->Position() - s->start + s->tailGiven;
        return SeekTo(s, here + count) ? count : OPJ_OFF_T(-1);
    } catch (...) {
        return OPJ_OFF_T(-1);
    }
}

OPJ_BOOL OpjSeek(OPJ_OFF_T pos, void* user) {
    return SeekTo(static_cast<tag_stream*>(user), pos) ? OPJ_TRUE : OPJ_FALSE;
}

// Host bytes from the adapter's start, and whether the last two are an end
// marker; the host is left at the start. False when the host cannot say.
bool Measure(tag_stream* s, int64_t limit, bool& endsWithEoc) {
    try {
        int64_t left = s->host->Size() - s->start;
        s->bounded = limit >= 0 && limit < left;
        if (s->bounded) left = limit;
        s->length = std::max<int64_t>(left, 0);
        endsWithEoc = false;
        if (s->length >= 2) {
            uint8_t last[2] = {0, 0};
            s->host->Seek(s->start + s->length - 2, soBeginning);
            endsWithEoc = s->host->Read(last, 2) == 2 && last[0] == kEoc[0] && last[1] == kEoc[1];
        }
        s->host->Seek(s->start, soBeginning);
        return true;
    } catch (...) {
        s->length = -1;
        try {
            s->host->Seek(s->start, soBeginning);
        } catch (...) {
        }
        return false;
    }
}

} // namespace

tag_stream* tag_stream_open(TStream* Host, int Mode, int64_t Length) {
    PELMORA_CHECK(Host, return nullptr);
    auto* s = new (std::nothrow) tag_stream;
    PELMORA_CHECK(s, return nullptr);
    s->host = Host;
    s->mode = Mode;
    try {
        s->start = Host->Position();
    } catch (...) {
        delete s;
        return nullptr;
    }
    const bool input = (Mode & TAG_STREAM_READ) != 0;
    // A one-byte buffer makes every codec read a direct read of exactly the size
    // asked for, so nothing is read ahead. Writes are buffered and flushed by the codec.
    s->opj = opj_stream_create(input ? 1 : (1 << 20), input ? OPJ_TRUE : OPJ_FALSE);
    if (!s->opj) {
        delete s;
        return nullptr;
    }
    opj_stream_set_user_data(s->opj, s, nullptr);
    if (input) {
        opj_stream_set_read_function(s->opj, OpjRead);
        bool endsWithEoc = false;
        if (Measure(s, Length, endsWithEoc)) {
            s->tail = endsWithEoc ? 0 : 2;
            opj_stream_set_user_data_length(s->opj, OPJ_UINT64(s->length + s->tail));
        }
        // Otherwise the codec has no length to count against and must not run
        // (the driver refuses it): the library takes an unset length as 0.
    } else {
        opj_stream_set_write_function(s->opj, OpjWrite);
    }
    opj_stream_set_skip_function(s->opj, OpjSkip);
    opj_stream_set_seek_function(s->opj, OpjSeek);
    return s;
}

void tag_stream_free(tag_stream* Stream) {
    if (!Stream) return;
    if (Stream->opj) opj_stream_destroy(Stream->opj);
    delete Stream;
}

int64_t tag_stream_read(tag_stream* s, void* buffer, size_t count) {
    try {
        const int64_t n = s->host->Read(buffer, int64_t(count));
        return n > 0 ? n : -1;
    } catch (...) {
        return -1;
    }
}

int64_t tag_stream_write(tag_stream* s, const void* buffer, size_t count) {
    try {
        s->host->WriteBuffer(buffer, int64_t(count));
        return int64_t(count);
    } catch (...) {
        return -1;
    }
}

int64_t tag_stream_seek(tag_stream* s, int64_t offset, int origin) {
    try {
        return s->host->Seek(offset, origin);
    } catch (...) {
        return -1;
    }
}

} // namespace pelmora
