#pragma once
// Lets the codec library read from and write to one of our streams. Reads are
// passed through unbuffered and never ahead of what the codec asks for, so after
// a decode the host stream stands right behind the last byte the codec consumed.
#include "platform/Streams.h"

#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace pelmora {

typedef void* opj_stream_t;

enum : int { TAG_STREAM_READ = 1, TAG_STREAM_WRITE = 2, TAG_STREAM_BINARY = 4 };

struct tag_stream {
    TStream* host = nullptr; // never owned
    int mode = 0;
    int64_t start = 0;           // host position when the adapter was made
    opj_stream_t* opj = nullptr; // the codec library's stream over this adapter
    // Reading: the codec sees the host's bytes from start to its end, then,
    // when they do not end with an end-of-code-stream marker, a stand-in one
    // (tail bytes). The length declared to the codec counts the stand-in, so
    // the codec's position never passes the length it was told.
    // length: host bytes from start on; -1 when the host cannot say, and then
    // the codec cannot read safely (the library takes an unset length as 0).
    int64_t length = -1;
    int tail = 0;           // stand-in bytes after the host's end: 0 or 2
    int tailGiven = 0;      // stand-in bytes the codec has read since the host's end
    bool cameShort = false; // the last host read gave less than asked
    bool ranOut = false;    // the codec asked for data past the host's end
    bool bounded = false;   // length ends before the host does
    // The codec's reads fail once a stop is requested on this token, which
    // ends a decode that is still reading its data; stopped records it.
    std::stop_token stop;
    bool stopped = false;
};

// Null when Host is null or the codec stream cannot be made.
// Length, when not negative, ends the code-stream that many bytes after the
// host's position (a code-stream inside a larger file); the codec never reads
// beyond it.
tag_stream* tag_stream_open(TStream* Host, int Mode, int64_t Length = -1);
// Frees the adapter; the host stays open where it is. Null does nothing.
void tag_stream_free(tag_stream* Stream);

// Direct operations on the host, apart from the codec's view. read: up to count
// bytes, -1 at the end of the host or when the host raised; write: count, or -1;
// seek: the new absolute position, -1 on failure. None of them throws.
int64_t tag_stream_read(tag_stream* s, void* buffer, size_t count);
int64_t tag_stream_write(tag_stream* s, const void* buffer, size_t count);
int64_t tag_stream_seek(tag_stream* s, int64_t offset, int origin);

} // namespace pelmora
