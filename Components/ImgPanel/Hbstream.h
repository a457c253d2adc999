#pragma once
// The byte stream under the WIC decoder: one open file, read (or written) a block
// or a byte at a time. Every failure raises an Exception with a fixed text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelmora {

class TStream;

enum HbsAccess { hbsRead, hbsWrite };

// Size of the block read (or written) when a stream is opened, to prove access.
constexpr std::size_t HbsProbeSize = 100;

struct Hbstream {
    std::unique_ptr<TStream> File;
    std::string FileName;
    // Read side: bytes fetched from File but not yet handed out.
    std::vector<uint8_t> Buffer;
    std::size_t BufferPos = 0;
};

// Read access opens an existing file; write access creates or truncates it. Both then
// probe 100 bytes and move back to the start. Raises "Cant create file :<name>",
// "Access tofile denied :<name>" or "File rewinding faild, check file access :<name>".
Hbstream* hbs_open(const std::string& fileName, HbsAccess access);
// The same over a stream that is already open (memory streams in tools and tests).
Hbstream* hbs_open_stream(std::unique_ptr<TStream> stream, const std::string& name,
                          HbsAccess access);

// Reads exactly count bytes; a short read raises "Cant read file ".
void hbs_read(Hbstream* stream, void* buffer, std::size_t count);
uint8_t hbs_read_byte(Hbstream* stream);
// The file's size, low 32 bits.
uint32_t hbs_size(Hbstream* stream);

// Writes exactly count bytes; a short write raises "Cant write file ".
void hbs_write(Hbstream* stream, const void* buffer, std::size_t count);
void hbs_write_byte(Hbstream* stream, uint8_t value);

// Closes the file and deletes the stream; null is accepted.
void hbs_close(Hbstream* stream);

// Owning handle for the functions above.
struct HbsCloser {
    void operator()(Hbstream* stream) const { hbs_close(stream); }
};
using HbstreamPtr = std::unique_ptr<Hbstream, HbsCloser>;

} // namespace pelmora
