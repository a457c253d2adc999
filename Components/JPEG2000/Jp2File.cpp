/*
 * Finds where the JPEG 2000 code-stream lies in a JP2 file and reads the header boxes that say how
 * its components make a picture. BoxFile walks boxes by absolute seeks from the file's origin and
 * hands each box's content to a Reader, which throws through Damaged on any short read.
 * ReadJp2Header walks the top level, with ReadHeaderBoxes and ReadRes below it for super boxes.
 * The walk ends at the first code-stream box, whose span goes into the header. TStreamWindow then
 * shows that span as a stream of its own, optionally sharing the host under a mutex.
 */
#include "Components/JPEG2000/Jp2File.h"

#include "platform/Exception.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace pelmora {

namespace {

// IsJp2Signature compares these twelve bytes, byte for byte, against a file's first bytes.
const uint8_t kSignature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

// Boxes inside the header are small; a larger one is damage, not data.
constexpr int64_t kMaxHeaderBox = int64_t(64) << 20;

// Every structural failure ends here, so each message starts with the same prefix and callers need
// to catch only Exception.
[[noreturn]] void Damaged(const std::string& what) {
    throw Exception("JP2 file is damaged: " + what);
}

// Packs four characters big-endian so that a literal compares directly with the type word read
// from a box header; "jp2h" gives 'j' << 24 | 'p' << 16 | '2' << 8 | 'h'.
uint32_t Type(const char (&name)[5]) {
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
           uint32_t(uint8_t(name[2])) << 8 | uint8_t(name[3]);
}

// Turns a type word back into four characters for messages, with '?' for any byte outside
// printable ASCII.
std::string TypeName(uint32_t type) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char(type >> shift);
        s += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return s;
}

// All positions are relative to the BoxFile's origin, not to the stream.
struct Box {
    uint32_t type = 0;
    int64_t start = 0;   // first byte of the box
    int64_t content = 0; // first byte after its header
    int64_t end = 0;     // one past its last byte
    // When set, end has been clamped to the parent's limit, so walking on from end stops the loop
    // over that parent.
    bool cut = false;    // it claims more than its parent holds
};

// A cursor over bytes already read into memory.
class Reader {
public:
    // Keeps a reference to bytes, so the vector must outlive the Reader; box is used only in
    // messages.
    Reader(const std::vector<uint8_t>& bytes, const char* box) : FBytes(bytes), FBox(box) {}
    // The comma operator runs Need first, so an exhausted buffer throws before the index is read.
    uint32_t U8() { return Need(1), FBytes[FAt++]; }
    uint32_t U16() {
        Need(2);
        const uint32_t v = uint32_t(FBytes[FAt]) << 8 | FBytes[FAt + 1];
        FAt += 2;
        return v;
    }
    // The high half is read in its own statement because two U16 calls in one expression would run
    // in an unspecified order.
    uint32_t U32() {
        const uint32_t hi = U16();
        return hi << 16 | U16();
    }
    // A four-byte value with its top bit set comes back negative; ReadPclr relies on this for
    // 32-bit palette columns.
    int32_t Value(unsigned bytes) { // big-endian, up to 4 bytes
        Need(bytes);
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes; ++i)
            v = v << 8 | FBytes[FAt++];
        return int32_t(v);
    }
    size_t Left() const { return FBytes.size() - FAt; }

private:
    // FAt never passes the size, because every read checks Need before advancing, so this
    // subtraction cannot wrap.
    void Need(size_t n) const {
        if (FBytes.size() - FAt < n) Damaged(std::string("the ") + FBox + " box is too short");
    }
    const std::vector<uint8_t>& FBytes;
    const char* FBox;
    size_t FAt = 0;
};

class BoxFile {
public:
    // Size is what lies after origin, clamped to 0 when origin is already past the end.
    BoxFile(TStream& s, int64_t origin) : FStream(s), FOrigin(origin) {
        FSize = s.Size() - origin;
        if (FSize < 0) FSize = 0;
    }
    int64_t Size() const { return FSize; }

    // The box at `at` inside a parent that ends at `limit`; false when no
    // header fits before the limit.
    bool Next(int64_t at, int64_t limit, Box& box) {
        // Fewer than eight bytes left means no further box. Only at the very end of the file are
        // leftover bytes damage; inside a parent they are skipped.
        if (limit - at < 8) {
            if (limit - at > 0 && limit == FSize) Damaged("the file ends inside a box header");
            return false;
        }
        // Sixteen bytes leave room for the 64-bit length that may follow the type.
        uint8_t head[16];
        ReadAt(at, head, 8);
        uint64_t length =
            uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
        box.type =
            uint32_t(head[4]) << 24 | uint32_t(head[5]) << 16 | uint32_t(head[6]) << 8 | head[7];
        box.start = at;
        box.content = at + 8;
        box.cut = false;
        if (length == 1) { // a 64-bit length follows the type
            if (limit - at < 16) Damaged("the " + TypeName(box.type) + " box header is cut short");
            ReadAt(at + 8, head + 8, 8);
            length = 0;
            for (int i = 8; i < 16; ++i)
                length = length << 8 | head[i];
            box.content = at + 16;
            // A length under 16 cannot even cover the extended header.
            if (length < 16) Damaged("the " + TypeName(box.type) + " box has a bad length");
        } else if (length == 0) { // to the end of the parent
            // For example, at = 100 and limit = 500 give length 400 and end 500.
            length = uint64_t(limit - at);
        } else if (length < 8) {
            Damaged("the " + TypeName(box.type) + " box has a bad length");
        }
        // An overlong box is marked rather than refused; each caller decides, since a cut
        // code-stream box is still accepted.
        if (length > uint64_t(limit - at)) {
            box.cut = true;
            box.end = limit;
        } else {
            box.end = at + int64_t(length);
        }
        return true;
    }

    // Reads a box's whole content into memory, refusing a cut box and anything past kMaxHeaderBox.
    std::vector<uint8_t> Content(const Box& box, const char* name) {
        if (box.cut) Damaged(std::string("the ") + name + " box runs past the end of the file");
        const int64_t n = box.end - box.content;
        if (n > kMaxHeaderBox) Damaged(std::string("the ") + name + " box is too large");
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        if (n > 0) ReadAt(box.content, bytes.data(), n);
        return bytes;
    }

private:
    // Every read seeks to an absolute position first, so earlier reads of the stream don't matter;
    // a short read counts as damage.
    void ReadAt(int64_t at, void* buffer, int64_t count) {
        FStream.Seek(FOrigin + at, soBeginning);
        if (FStream.Read(buffer, count) != count) Damaged("the file cannot be read");
    }
    TStream& FStream;
    int64_t FOrigin, FSize;
};

// The box gives height before width. Bytes beyond the fourteen read are ignored.
void ReadIhdr(const std::vector<uint8_t>& bytes, Jp2Header& h) {
    Reader r(bytes, "ihdr");
    h.height = r.U32();
    h.width = r.U32();
    h.components = uint16_t(r.U16());
    r.U8(), r.U8(), r.U8(), r.U8(); // depth, compression, colour space unknown, IPR
    if (h.components == 0) Damaged("the ihdr box declares no components");
    h.hasIhdr = true;
}

void ReadColr(const std::vector<uint8_t>& bytes, Jp2Header& h) {
    if (h.colourMethod != 0) return; // only the first colour specification counts
    Reader r(bytes, "colr");
    const int method = int(r.U8());
    r.U8(), r.U8(); // precedence, approximation
    if (method == 1) {
        h.colourSpace = r.U32();
        // The check asks for 28 bytes, four more than the six values read, so the illuminant word
        // after them must be present as well.
        if (h.colourSpace == JP2_CS_CIELAB && r.Left() >= 28) {
            // The illuminant that follows matters only to absolute rendering.
            for (int k = 0; k < 3; ++k)
                h.labRange[k] = r.U32(), h.labOffset[k] = r.U32();
            h.labParams = true;
        }
    } else if (method == 2 || method == 3) {
        // The profile is everything after the three bytes already read.
        h.icc.assign(bytes.begin() + 3, bytes.end());
    } else {
        return; // a method we do not know: as if the box were absent
    }
    h.colourMethod = method;
}

// Accepts 1 to 1024 entries and at least one column; each depth's low seven bits plus one give 1
// to 32 bits.
void ReadPclr(const std::vector<uint8_t>& bytes, Jp2Header& h) {
    Reader r(bytes, "pclr");
    Jp2Palette& p = h.palette;
    p.entries = uint16_t(r.U16());
    const uint32_t columns = r.U8();
    if (p.entries == 0 || p.entries > 1024 || columns == 0)
        Damaged("the pclr box declares no usable palette");
    for (uint32_t c = 0; c < columns; ++c) {
        p.depth.push_back(uint8_t(r.U8()));
        if ((p.depth.back() & 0x7F) > 31) Damaged("the pclr box has a bad depth");
    }
    p.values.resize(size_t(p.entries) * columns);
    for (size_t e = 0; e < p.entries; ++e)
        for (size_t c = 0; c < columns; ++c) {
            const int bits = (p.depth[c] & 0x7F) + 1;
            // Each value takes its bits rounded up to whole bytes; 12 bits read 2 bytes, and the
            // mask then drops the four bits above.
            int32_t v = r.Value(unsigned(bits + 7) / 8);
            if (bits < 32) {
                // Worked case: depth 0x87 is signed with 8 bits, so a stored 0xFF has bit 7 set
                // and becomes 255 - 256 = -1.
                v &= int32_t((uint32_t(1) << bits) - 1);
                // In 64 bits: a 31-bit value less 2^31 fits, the subtraction in 32 does not.
                if ((p.depth[c] & 0x80) && (v >> (bits - 1)))
                    v = int32_t(int64_t(v) - (int64_t(1) << bits));
            }
            p.values[e * columns + c] = v;
        }
    h.hasPalette = true;
}

// The content must be a non-empty multiple of four; each entry is a component number, a type and a
// palette column.
void ReadCmap(const std::vector<uint8_t>& bytes, Jp2Header& h) {
    Reader r(bytes, "cmap");
    if (bytes.size() % 4 != 0 || bytes.empty()) Damaged("the cmap box has a bad length");
    while (r.Left() >= 4) {
        Jp2Mapping m;
        m.component = uint16_t(r.U16());
        m.type = uint8_t(r.U8());
        m.column = uint8_t(r.U8());
        h.mapping.push_back(m);
    }
}

// A 16-bit count followed by exactly count entries of six bytes each, with nothing left over.
void ReadCdef(const std::vector<uint8_t>& bytes, Jp2Header& h) {
    Reader r(bytes, "cdef");
    const uint32_t n = r.U16();
    if (n == 0 || r.Left() != size_t(n) * 6) Damaged("the cdef box has a bad length");
    for (uint32_t i = 0; i < n; ++i) {
        Jp2Channel c;
        c.channel = uint16_t(r.U16());
        c.type = uint16_t(r.U16());
        c.assoc = uint16_t(r.U16());
        h.channels.push_back(c);
    }
}

// A capture or display resolution box: vertical and horizontal grid points
// per metre as numerator, denominator and a power of ten. False when it
// gives no usable value (a zero denominator, a result beyond 32 bits).
bool ReadResolution(const std::vector<uint8_t>& bytes, const char* name, uint32_t& x, uint32_t& y) {
    Reader r(bytes, name);
    // Vertical values come before horizontal ones, and each exponent is a signed byte, so negative
    // powers of ten work.
    const uint32_t vn = r.U16(), vd = r.U16(), hn = r.U16(), hd = r.U16();
    const int ve = int8_t(r.U8()), he = int8_t(r.U8());
    // For example, n = 378, d = 1 and e = 1 give 3780 per metre.
    auto perMetre = [](uint32_t n, uint32_t d, int e, uint32_t& out) {
        if (d == 0) return false;
        const double v = std::round(double(n) / double(d) * std::pow(10.0, e));
        if (!(v >= 0 && v <= double(INT32_MAX))) return false;
        out = uint32_t(v);
        return true;
    };
    uint32_t vx = 0, vy = 0;
    // Neither output is written unless both directions are usable.
    if (!perMetre(vn, vd, ve, vy) || !perMetre(hn, hd, he, vx)) return false;
    x = vx, y = vy;
    return true;
}

// The resolution super box: capture resolution first, display resolution
// when there is no usable capture resolution.
void ReadRes(BoxFile& file, const Box& res, Jp2Header& h) {
    if (res.cut) Damaged("the res  box runs past the end of the file");
    bool capture = false, display = false;
    uint32_t cx = 0, cy = 0, dx = 0, dy = 0;
    Box box;
    // A resc or resd that is unusable doesn't stop the search; a later one of the same kind is
    // still tried.
    for (int64_t at = res.content; file.Next(at, res.end, box); at = box.end) {
        if (box.type == Type("resc") && !capture)
            capture = ReadResolution(file.Content(box, "resc"), "resc", cx, cy);
        else if (box.type == Type("resd") && !display)
            display = ReadResolution(file.Content(box, "resd"), "resd", dx, dy);
    }
    if (capture)
        h.pixelsPerMetreX = cx, h.pixelsPerMetreY = cy;
    else if (display)
        h.pixelsPerMetreX = dx, h.pixelsPerMetreY = dy;
}

// The boxes of a header super box; super boxes inside it are entered too.
void ReadHeaderBoxes(BoxFile& file, int64_t at, int64_t end, Jp2Header& h, int depth) {
    // Depths 0 to 8 are allowed, which caps the recursion on crafted nesting.
    if (depth > 8) Damaged("the header boxes are nested too deeply");
    Box box;
    while (file.Next(at, end, box)) {
        if (box.type == Type("ihdr")) {
            // Only the first of each box kind counts; later duplicates are skipped without being
            // read.
            if (!h.hasIhdr) ReadIhdr(file.Content(box, "ihdr"), h);
        } else if (box.type == Type("colr")) {
            ReadColr(file.Content(box, "colr"), h);
        } else if (box.type == Type("pclr")) {
            if (!h.hasPalette) ReadPclr(file.Content(box, "pclr"), h);
        } else if (box.type == Type("cmap")) {
            if (h.mapping.empty()) ReadCmap(file.Content(box, "cmap"), h);
        } else if (box.type == Type("cdef")) {
            if (h.channels.empty()) ReadCdef(file.Content(box, "cdef"), h);
        } else if (box.type == Type("res ")) {
            ReadRes(file, box, h);
        } else if (box.type == Type("jp2h")) {
            if (box.cut) Damaged("the jp2h box runs past the end of the file");
            ReadHeaderBoxes(file, box.content, box.end, h, depth + 1);
        } else if (box.cut) {
            Damaged("the " + TypeName(box.type) + " box runs past the end of the file");
        }
        // Any box is left as soon as it has been read: a cut box's end is the parent's limit,
        // which ends the loop.
        at = box.end;
    }
}

} // namespace

// Fewer than twelve bytes can never match.
bool IsJp2Signature(const uint8_t* bytes, size_t count) {
    return count >= sizeof kSignature && std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

// All positions, including codestreamStart, are relative to the position the stream had on entry.
Jp2Header ReadJp2Header(TStream& Stream) {
    const int64_t origin = Stream.Position();
    BoxFile file(Stream, origin);
    Jp2Header h;
    Box box;
    int64_t at = 0;
    bool first = true;
    while (file.Next(at, file.Size(), box)) {
        // The first box at the top level must be the signature box.
        if (first && box.type != Type("jP  ")) Damaged("the signature box is missing");
        first = false;
        // Boxes after the first code-stream box are never looked at, so a jp2h placed after it is
        // not read.
        if (box.type == Type("jp2c")) {
            // A code-stream box cut short still holds the tiles before the cut:
            // the decoder makes what it can of them.
            h.codestreamStart = box.content;
            h.codestreamLength = box.end - box.content;
            h.codestreamCut = box.cut;
            Stream.Seek(origin, soBeginning);
            return h;
        }
        // A cut box before the code-stream is damage.
        if (box.cut) Damaged("the " + TypeName(box.type) + " box runs past the end of the file");
        if (box.type == Type("jp2h")) ReadHeaderBoxes(file, box.content, box.end, h, 0);
        at = box.end;
    }
    // Reached when no box fits: first still true means the file held no box at all.
    Damaged(first ? "the signature box is missing" : "it holds no code-stream box");
}

// A negative length gives an empty window.
TStreamWindow::TStreamWindow(TStream& Host, int64_t Start, int64_t Length, std::mutex* Shared)
    : FHost(Host), FShared(Shared), FStart(Start), FLength(std::max<int64_t>(Length, 0)) {}

int64_t TStreamWindow::Read(void* buffer, int64_t count) {
    // Seek allows positions past the end; there n is not positive and the read returns 0.
    const int64_t n = std::min(count, FLength - FPosition);
    if (n <= 0) return 0;
    std::unique_lock<std::mutex> hold;
    if (FShared) {
        // The lock is held through both the seek and the read, so no other window can move the
        // host in between.
        hold = std::unique_lock(*FShared);
        FHostAt = -1; // others may have moved it
    }
    // The host is moved only when it is not already where the window reads.
    if (FHostAt != FStart + FPosition) FHost.Seek(FStart + FPosition, soBeginning);
    // Cleared before reading, so a failed or throwing read forces a fresh seek next time.
    FHostAt = -1;
    const int64_t got = FHost.Read(buffer, n);
    if (got > 0) {
        FPosition += got;
        FHostAt = FStart + FPosition;
    }
    return got;
}

// The window is read-only: writes store nothing.
int64_t TStreamWindow::Write(const void*, int64_t) {
    return 0;
}

// The end origin counts from FLength; a resulting position past the end is accepted.
int64_t TStreamWindow::Seek(int64_t offset, int origin) {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FLength;
    const int64_t pos = base + offset;
    if (pos < 0) throw EStreamError("Stream seek error");
    FPosition = pos;
    return pos;
}

} // namespace pelmora
