#pragma once
// Lets the codec library read from and write to one of our streams. Reads are
// passed through unbuffered and never ahead of what the codec asks for, so after
// a decode the host stream stands right behind the last byte the codec consumed.
#include "Streams.h"

#include <cstddef>
#include <cstdint>

typedef void* opj_stream_t;

enum : int { TAG_STREAM_READ = 1, TAG_STREAM_WRITE = 2, TAG_STREAM_BINARY = 4 };

struct tag_stream {
    TStream* host = nullptr; // never owned
    int mode = 0;
    int64_t start = 0;           // host position when the adapter was made
    opj_stream_t* opj = nullptr; // the codec library's stream over this adapter
    bool eocSent = false;        // the end marker stood in for a missing one
};

// Null when Host is null or the codec stream cannot be made.
tag_stream* tag_stream_open(TStream* Host, int Mode);
// Frees the adapter; the host stays open where it is. Null does nothing.
void tag_stream_free(tag_stream* Stream);

// The table's operations. read: up to count bytes, -1 at the end of the host or
// when the host raised (the codec's own reads see one end-of-code-stream marker
// after the host's last byte, so a code-stream that lacks it still ends cleanly); write: count, or
// -1; seek: the new position (relative to the adapter's start for the codec, absolute here), -1 on
// failure.
int64_t tag_stream_read(tag_stream* s, void* buffer, size_t count);
int64_t tag_stream_write(tag_stream* s, const void* buffer, size_t count);
int64_t tag_stream_seek(tag_stream* s, int64_t offset, int origin);
