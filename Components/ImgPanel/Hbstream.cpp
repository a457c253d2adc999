/*
 * Wraps one TStream for byte-level reading or writing, and turns every stream failure into an
 * Exception with a fixed text. hbs_open creates a file stream and passes it to hbs_open_stream.
 * That function proves access by reading or writing HbsProbeSize bytes, then seeks back to offset
 * 0. Reads go through Buffer and BufferPos, which are refilled ReadBlock bytes at a time. Writes
 * go straight to File without buffering. hbs_close deletes the Hbstream, and with it the owned
 * File.
 */
#include "Components/ImgPanel/Hbstream.h"

#include "platform/Exception.h"
#include "platform/Streams.h"

#include <algorithm>
#include <cstring>

namespace pelmora {

namespace {

// Reads are served from blocks of this size; the decoder asks for one byte at a time.
constexpr std::size_t ReadBlock = 64 * 1024;

} // namespace

// The returned pointer is owned by the caller and must go to hbs_close, or into an HbstreamPtr.
Hbstream* hbs_open_stream(std::unique_ptr<TStream> stream, const std::string& name,
                          HbsAccess access) {
    // The stream (and its handle) is released by this owner if the probe throws.
    auto result = std::make_unique<Hbstream>();
    result->File = std::move(stream);
    result->FileName = name;
    uint8_t probe[HbsProbeSize] = {};
    bool probed = false;
    try {
        // In read mode, a file shorter than HbsProbeSize bytes fails here. In write mode,
        // HbsProbeSize zero bytes are written, and writes made after the rewind overwrite them
        // from offset 0.
        probed = access == hbsRead ? result->File->Read(probe, sizeof probe) == sizeof probe
                                   : result->File->Write(probe, sizeof probe) == sizeof probe;
    } catch (const std::exception&) {
        probed = false;
    }
    if (!probed) throw Exception("Access tofile denied :" + name);
    try {
        // Seek returns the new position, so any value other than 0 counts as a failed rewind.
        if (result->File->Seek(0, soBeginning) != 0) probed = false;
    } catch (const std::exception&) {
        probed = false;
    }
    if (!probed) throw Exception("File rewinding faild, check file access :" + name);
    // Ownership is released only after both checks pass; on any throw above, the unique_ptr
    // deletes the Hbstream and its File.
    return result.release();
}

Hbstream* hbs_open(const std::string& fileName, HbsAccess access) {
    std::unique_ptr<TStream> file;
    try {
        // Read mode opens an existing file and denies writers; write mode uses fmCreate, which
        // creates or truncates the file.
        file = std::make_unique<TFileStream>(
            fileName, access == hbsRead ? (fmOpenRead | fmShareDenyWrite) : fmCreate);
    } catch (const std::exception&) {
        throw Exception("Cant create file :" + fileName);
    }
    return hbs_open_stream(std::move(file), fileName, access);
}

void hbs_read(Hbstream* stream, void* buffer, std::size_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        // A refill happens only once every buffered byte has been handed out. Buffer is resized to
        // ReadBlock and then shrunk to the bytes actually read, so its size is always the count of
        // valid bytes. For example, a 70000-byte file gives refills of 65536, then 4464, then 0,
        // and the third one throws.
        if (stream->BufferPos == stream->Buffer.size()) {
            stream->Buffer.resize(ReadBlock);
            int64_t got = 0;
            try {
                got = stream->File->Read(stream->Buffer.data(), ReadBlock);
            } catch (const std::exception&) {
                got = 0;
            }
            // A negative read result is treated as 0.
            stream->Buffer.resize(static_cast<std::size_t>(std::max<int64_t>(got, 0)));
            stream->BufferPos = 0;
            // At end of file or on a read error this throws, and bytes already copied into buffer
            // stay there.
            if (stream->Buffer.empty()) throw Exception("Cant read file ");
        }
        // If 10 bytes are wanted and 3 remain in Buffer, 3 are copied now and the loop refills the
        // buffer for the other 7.
        const std::size_t n = std::min(count, stream->Buffer.size() - stream->BufferPos);
        std::memcpy(out, stream->Buffer.data() + stream->BufferPos, n);
        stream->BufferPos += n;
        out += n;
        count -= n;
    }
}

uint8_t hbs_read_byte(Hbstream* stream) {
    // Fast path: a buffered byte is returned without going through hbs_read.
    if (stream->BufferPos < stream->Buffer.size()) return stream->Buffer[stream->BufferPos++];
    uint8_t value = 0;
    hbs_read(stream, &value, 1);
    return value;
}

uint32_t hbs_size(Hbstream* stream) {
    // Sizes of 4 GiB or more lose their high bits in this cast.
    return static_cast<uint32_t>(stream->File->Size());
}

void hbs_write(Hbstream* stream, const void* buffer, std::size_t count) {
    int64_t done = 0;
    try {
        done = stream->File->Write(buffer, static_cast<int64_t>(count));
    } catch (const std::exception&) {
        done = -1;
    }
    // A thrown write becomes -1, so it fails even when count is 0.
    if (done != static_cast<int64_t>(count)) throw Exception("Cant write file ");
}

void hbs_write_byte(Hbstream* stream, uint8_t value) {
    hbs_write(stream, &value, 1);
}

void hbs_close(Hbstream* stream) {
    // Deleting the Hbstream destroys its File; deleting null does nothing.
    delete stream;
}

} // namespace pelmora
