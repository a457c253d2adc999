/*
 * Judges and measures BMP headers for the readers of the format. ParseBmpHeader fills a TBmpHeader
 * from the core or info header and refuses layouts it does not accept. TableEntries, DataAt and
 * DataCanFill then derive the colour table's length, where the rows start and whether the
 * remaining bytes suffice. They combine the header with the file size through two helpers, which
 * trust the file header's pixel offset only when it lies between the table's start and the file's
 * end.
 */
#include "platform/BmpHeader.h"
#include "platform/Check.h"
#include "platform/LittleEndian.h"

#include <algorithm>
#include <climits>

namespace pelmora {

namespace {

// The pixel offset, when it lies between the table's start and the file's end.
bool OffsetUsable(const TBmpHeader& h, int64_t fileSize) {
    return int64_t(h.PixelOffset) >= h.TableAt() && int64_t(h.PixelOffset) <= fileSize;
}

// Entries stored before the rows: ColorsUsed, or 2^Bits for 8 bits or fewer,
// limited by the pixel offset.
int64_t StoredEntries(const TBmpHeader& h, int64_t fileSize) {
    // With Bits 8, ColorsUsed 0, a 40-byte header and pixel offset 1078, the table start is 54 and
    // the result is min(256, (1078 - 54) / 4) = 256; an offset of 118 cuts it to 16.
    int64_t n = h.ColorsUsed ? int64_t(h.ColorsUsed) : h.Bits <= 8 ? int64_t(1) << h.Bits : 0;
    if (OffsetUsable(h, fileSize))
        n = std::min<int64_t>(n, (int64_t(h.PixelOffset) - h.TableAt()) / h.EntrySize());
    return n;
}

} // namespace

bool BmpInfoSizeValid(uint32_t size) {
    // 12 is the OS/2 core header; any size from 16 up to the longest info header is taken as an
    // info header.
    return size == 12 || (size >= 16 && size <= BmpInfoMax);
}

uint32_t TBmpHeader::TableEntries(int64_t fileSize) const {
    if (Bits > 8) return 0;
    // ColorsUsed above 2^Bits is capped there, so at most 256 entries are read.
    return uint32_t(std::min<int64_t>(StoredEntries(*this, fileSize), int64_t(1) << Bits));
}

int64_t TBmpHeader::DataAt(int64_t fileSize) const {
    if (OffsetUsable(*this, fileSize)) return PixelOffset;
    // An unusable offset places the rows right after the stored table, whose length comes from
    // ColorsUsed or 2^Bits.
    return TableAt() + StoredEntries(*this, fileSize) * EntrySize();
}

bool TBmpHeader::DataCanFill(int64_t dataBytes) const {
    if (Width <= 0 || Height <= 0 || dataBytes <= 0) return false;
    // Each pair paints at most 255 pixels: a 100x100 picture needs 40 pairs (10200 >= 10000), so
    // at least 80 bytes.
    if (Rle()) return uint64_t(Width) * uint64_t(Height) <= uint64_t(dataBytes / 2) * 255;
    const int64_t lastRow = (int64_t(Bits) * Width + 7) / 8;
    if (lastRow > dataBytes) return false;
    // All rows but the last need a full stride: 24 bits, width 10 and height 5 need 4 * 32 + 30 =
    // 158 bytes; 157 fails.
    return int64_t(Height) - 1 <= (dataBytes - lastRow) / RowBytes();
}

const char* ParseBmpHeader(const uint8_t* fileHeader, const uint8_t* info, TBmpHeader& h) {
    h = TBmpHeader{};
    h.InfoSize = BmpInfoSize(info);
    PELMORA_CHECK(BmpInfoSizeValid(h.InfoSize), return "unknown header");
    h.PixelOffset = GetLE32(fileHeader + 10);
    // A 64-bit height lets the most negative 32-bit height be negated into 2^31, which the size
    // test then rejects.
    int64_t height;
    if (h.Core()) {
        // The core header's sizes are unsigned 16-bit values.
        h.Width = int32_t(GetLE16(info + 4));
        height = GetLE16(info + 6);
        h.Planes = GetLE16(info + 8);
        h.Bits = GetLE16(info + 10);
    } else {
        h.Width = int32_t(GetLE32(info + 4));
        height = int32_t(GetLE32(info + 8));
        h.Planes = GetLE16(info + 12);
        h.Bits = GetLE16(info + 14);
        h.Compression = GetLE32(info + 16);
        h.XPelsPerMeter = int32_t(GetLE32(info + 24));
        h.YPelsPerMeter = int32_t(GetLE32(info + 28));
        h.ColorsUsed = GetLE32(info + 32);
    }
    // Core-header heights are unsigned, so only the info header can mark a top-down picture.
    h.TopDown = height < 0;
    if (h.TopDown) height = -height;
    if (h.Width <= 0 || height <= 0 || height > INT32_MAX) return "bad size";
    h.Height = int32_t(height);
    if (h.Planes != 1) return "planes other than 1";
    const uint32_t b = h.Bits;
    if (b != 1 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) return "unsupported bit depth";
    switch (h.Compression) {
    case BMP_RGB:
        break;
    case BMP_RLE8:
    case BMP_RLE4:
        if (b != (h.Compression == BMP_RLE8 ? 8u : 4u)) return "run-length data at another depth";
        // Runs and deltas go upward from the bottom row; the format has no
        // top-down form of them.
        if (h.TopDown) return "top-down run-length data";
        break;
    case BMP_BITFIELDS:
    case BMP_ALPHABITFIELDS:
        if (b != 16 && b != 32) return "bit fields need 16 or 32 bits";
        if (!h.MasksFollow())
            for (int i = 0; i < 3; ++i)
                h.Masks[i] = GetLE32(info + 40 + 4 * i);
        break;
    default:
        return "unsupported compression";
    }
    return nullptr;
}

void SetBmpMasks(TBmpHeader& h, const uint8_t* masks) {
    for (int i = 0; i < 3; ++i)
        h.Masks[i] = GetLE32(masks + 4 * i);
}

} // namespace pelmora
