#include "Tag_stream.h"

#include <openjpeg.h>

namespace {

OPJ_SIZE_T OpjRead(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* s = static_cast<tag_stream*>(user);
    const int64_t n = tag_stream_read(s, buffer, count);
    if (n > 0) return OPJ_SIZE_T(n);
    // The library reads the marker after a tile's data once it has decoded the
    // tile and treats a missing one as a failure of that tile. Standing in an
    // end marker for the missing one keeps every finished tile of a code-stream
    // that lacks its end marker; truncated tile data still fails.
    if (!s->eocSent && count >= 2) {
        s->eocSent = true;
        auto* out = static_cast<uint8_t*>(buffer);
        out[0] = 0xFF;
        out[1] = 0xD9;
        return 2;
    }
    return OPJ_SIZE_T(-1);
}

OPJ_SIZE_T OpjWrite(void* buffer, OPJ_SIZE_T count, void* user) {
    const int64_t n = tag_stream_write(static_cast<tag_stream*>(user), buffer, count);
    return n < 0 ? OPJ_SIZE_T(-1) : OPJ_SIZE_T(n);
}

OPJ_OFF_T OpjSkip(OPJ_OFF_T count, void* user) {
    auto* s = static_cast<tag_stream*>(user);
    s->eocSent = false;
    return tag_stream_seek(s, count, soCurrent) < 0 ? OPJ_OFF_T(-1) : count;
}

OPJ_BOOL OpjSeek(OPJ_OFF_T pos, void* user) {
    auto* s = static_cast<tag_stream*>(user);
    s->eocSent = false; // a look-ahead that went back may read the marker again
    return tag_stream_seek(s, s->start + pos, soBeginning) >= 0 ? OPJ_TRUE : OPJ_FALSE;
}

} // namespace

tag_stream* tag_stream_open(TStream* Host, int Mode) {
    if (!Host) return nullptr;
    auto* s = new tag_stream;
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
        try {
            const int64_t left = Host->Size() - s->start;
            opj_stream_set_user_data_length(s->opj, OPJ_UINT64(left > 0 ? left : 0));
        } catch (...) {
        }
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
