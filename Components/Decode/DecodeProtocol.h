#pragma once
// What the decode process (pelmora-decode) and its parent say to each other
// over the control socket, a SOCK_SEQPACKET pair: one message per packet.
// A message is a kind byte and then tagged fields (tag, length, bytes), so a
// field one side does not know is skipped and a field it misses keeps its
// default; the request carries the protocol's version as well. Each message
// struct lists its fields once, in its Fields function, for both directions.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace pelmora {

inline constexpr uint32_t kDecodeProtocolVersion = 1;
// The descriptors of the decode process: the input file (read only), where
// the rows go (the output file, or the shared pixel buffer), and the socket.
// The process starts with the socket only; the other two come with the
// request, so that a process can be started before its file is known.
inline constexpr int kDecodeInputFd = 3;
inline constexpr int kDecodeOutputFd = 4;
inline constexpr int kDecodeControlFd = 5;
// The largest message either side sends or takes.
inline constexpr size_t kDecodeMessageMax = 64 * 1024;

enum class TDecodeMessage : uint8_t {
    Request = 1,     // parent → child, once
    Lockdown = 2,    // the protections in force, before the input is read
    Header = 3,      // the picture's header
    Band = 4,        // rows done
    Note = 5,        // one of the decode's messages, in order
    Result = 6,      // the last message
    Start = 7,       // parent → child: the scale, after the header (Load)
    Buffer = 8,      // a pixel buffer in the shared memory (Load)
    Region = 9,      // parent → child: a rectangle to decode (Regions)
    RegionDone = 10, // child → parent: that rectangle's outcome, its rows in the shared memory
};

enum class TDecodeJob : uint8_t {
    Probe = 0,   // lock down, say how, and end (pelmora --version)
    Convert = 1, // a JPEG 2000 file into the BMP output file
    Load = 2,    // the panel's loader into the shared pixel buffer
    Regions = 3, // rectangles of a JPEG 2000 picture, as the preview asks, into the shared memory
};

struct TDecodeRequest {
    uint32_t Version = kDecodeProtocolVersion;
    TDecodeJob Job = TDecodeJob::Convert;
    int32_t Reduce = 0; // resolution levels left out
    // Region of the picture at full resolution; a width of 0 is the whole picture.
    int64_t RegionX = 0, RegionY = 0, RegionWidth = 0, RegionHeight = 0;
    uint64_t Memory = 0; // bytes the decode may hold
    bool Strict = false;
    int32_t Threads = 1;     // codec threads
    uint32_t CpuSeconds = 0; // CPU time the process may use; 0: no limit
    // The panel's loader (Load): its settings, as TImgCtrl takes them.
    uint32_t BoxWidth = 0, BoxHeight = 0;
    double DisplayCoeff = 0; // 0: the loader computes it from the box
    uint32_t ScaleType = 0, FilterType = 12, DisplayScanlines = 0;
    uint64_t BufferBytes = 0; // the shared pixel buffer's size
    std::string Name;         // the output's name, for messages
    bool TestMode = false;    // the test mode may act (PELMORA_DECODER_TEST=1 in the parent)
    bool Alpha = false;       // a picture with alpha is written with it (32-bit BMP)

    template <class F> void Fields(F&& f) {
        f(1, Version), f(2, Job), f(3, Reduce), f(4, RegionX), f(5, RegionY), f(6, RegionWidth);
        f(7, RegionHeight), f(8, Memory), f(9, Strict), f(10, Threads), f(11, CpuSeconds);
        f(12, BoxWidth), f(13, BoxHeight), f(14, DisplayCoeff), f(15, ScaleType);
        f(16, FilterType), f(17, DisplayScanlines), f(18, BufferBytes), f(19, Name),
            f(20, TestMode), f(21, Alpha);
    }
};

// The protections of a decode process (bits), as it set them up.
enum : uint32_t {
    kLockNoNewPrivileges = 1,
    kLockLandlock = 2,
    kLockSeccomp = 4,
    kLockMemoryLimit = 8,
    kLockLimits = 16, // no core files, few descriptors, CPU time
};

struct TDecodeLockdown {
    uint32_t Protections = 0;
    int32_t LandlockAbi = 0;
    template <class F> void Fields(F&& f) { f(1, Protections), f(2, LandlockAbi); }
};

struct TDecodeHeader {
    int64_t Width = 0, Height = 0; // the picture as decoded
    int32_t Components = 0, ColourModel = 0;
    // The panel's buffer: the loader's sizes and the pixel buffer's layout.
    int32_t BitCount = 0, DispWidth = 0, DispHeight = 0;
    uint64_t BufferBytes = 0; // bytes of the buffer in use, header included
    // Regions: the picture's size at each resolution level it can be decoded
    // at (level 0 first), as little-endian 32-bit width and height.
    std::string LevelSizes;
    template <class F> void Fields(F&& f) {
        f(1, Width), f(2, Height), f(3, Components), f(4, ColourModel), f(5, BitCount);
        f(6, DispWidth), f(7, DispHeight), f(8, BufferBytes), f(9, LevelSizes);
    }
};

// A rectangle of the picture at a resolution level, in that level's pixels.
// The child writes its rows, 3 x Width bytes each (blue, green, red), from the
// start of the shared memory, and answers RegionDone (a TDecodeResult).
struct TDecodeRegion {
    int32_t X = 0, Y = 0, Width = 0, Height = 0, Level = 0;
    template <class F> void Fields(F&& f) {
        f(1, X), f(2, Y), f(3, Width), f(4, Height), f(5, Level);
    }
};

struct TDecodeBand {
    int64_t From = 0, To = 0; // rows done (from the top, To excluded)
    int64_t Rows = 0;         // rows in all
    uint32_t Event = 1;       // the loader's event (TImgEvent): progress or complete
    template <class F> void Fields(F&& f) { f(1, From), f(2, To), f(3, Rows), f(4, Event); }
};

struct TDecodeStart {
    double DisplayCoeff = 0; // 0: the loader's own
    template <class F> void Fields(F&& f) { f(1, DisplayCoeff); }
};

// A pixel buffer the loader made: its header and colour table, and where its
// rows start in the shared memory (a multiple of the page size).
struct TDecodeBuffer {
    uint64_t RowsOffset = 0;
    std::string Header;
    template <class F> void Fields(F&& f) { f(1, RowsOffset), f(2, Header); }
};

enum class TDecodeOutcome : uint8_t { Done = 0, Partial = 1, Failed = 2, Stopped = 3 };

struct TDecodeResult {
    TDecodeOutcome Outcome = TDecodeOutcome::Failed;
    bool Empty = false;       // not one tile was decoded
    bool OutOfMemory = false; // the failure was an allocation
    uint32_t Code = 0;        // the loader's error code
    std::string Error;
    template <class F> void Fields(F&& f) {
        f(1, Outcome), f(2, Empty), f(3, OutOfMemory), f(4, Code), f(5, Error);
    }
};

// A message: its kind and its fields, still encoded.
struct TDecodePacket {
    TDecodeMessage Kind{};
    std::vector<uint8_t> Bytes; // the whole packet, kind byte included

    // The fields into a struct with a Fields function; false when they are malformed.
    template <class T> bool Read(T& out) const;
    std::string Text() const; // a Note's text
};

// One message of a kind with a struct's fields, or a text (Note).
std::vector<uint8_t> EncodeMessage(TDecodeMessage kind, const std::string& text);
template <class T> std::vector<uint8_t> EncodeMessage(TDecodeMessage kind, T fields);

// Sends one message; false when the other side is gone. The descriptors,
// when given, go with it (the request carries the input and the output).
bool SendMessage(int socket, const std::vector<uint8_t>& message,
                 const std::vector<int>& descriptors = {});
// Receives one message (blocking); nullopt when the other side is gone or
// sent something that is not a message.
// Descriptors sent with it are closed, or, when descriptors is given, handed
// over there (closed at exec).
std::optional<TDecodePacket> ReceiveMessage(int socket, std::vector<int>* descriptors = nullptr);

// ---- field encoding ----------------------------------------------------------

namespace wire {

void PutField(std::vector<uint8_t>& out, uint16_t tag, const void* data, uint32_t size);
// The field with this tag in bytes (after the kind byte), or false; malformed
// packets give false too.
bool FindField(const std::vector<uint8_t>& bytes, uint16_t tag, const uint8_t*& data,
               uint32_t& size, bool& malformed);

template <class V> void Put(std::vector<uint8_t>& out, uint16_t tag, const V& value) {
    if constexpr (std::is_same_v<V, std::string>) {
        PutField(out, tag, value.data(), uint32_t(value.size()));
    } else if constexpr (std::is_same_v<V, double>) {
        PutField(out, tag, &value, sizeof value);
    } else {
        // Integers, flags and enumerations go as 64 bits, little-endian.
        const uint64_t v = uint64_t(value);
        uint8_t b[8];
        for (int i = 0; i < 8; ++i)
            b[i] = uint8_t(v >> (8 * i));
        PutField(out, tag, b, 8);
    }
}

template <class V> bool Get(const std::vector<uint8_t>& bytes, uint16_t tag, V& value) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    bool malformed = false;
    if (!FindField(bytes, tag, data, size, malformed)) return !malformed;
    if constexpr (std::is_same_v<V, std::string>) {
        value.assign(reinterpret_cast<const char*>(data), size);
    } else if constexpr (std::is_same_v<V, double>) {
        if (size != sizeof value) return false;
        std::memcpy(&value, data, sizeof value);
    } else {
        if (size != 8) return false;
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(data[i]) << (8 * i);
        value = V(v);
    }
    return true;
}

} // namespace wire

template <class T> std::vector<uint8_t> EncodeMessage(TDecodeMessage kind, T fields) {
    std::vector<uint8_t> out{uint8_t(kind)};
    fields.Fields([&](uint16_t tag, const auto& value) { wire::Put(out, tag, value); });
    return out;
}

template <class T> bool TDecodePacket::Read(T& out) const {
    bool ok = true;
    out.Fields([&](uint16_t tag, auto& value) { ok = wire::Get(Bytes, tag, value) && ok; });
    return ok;
}

} // namespace pelmora
