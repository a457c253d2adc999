#pragma once
// The headers of a Windows or OS/2 bitmap file, read once for every reader of
// the format: which layouts are valid, where the colour table and the rows
// lie. The readers do their own reading and decoding; this unit only judges
// and measures the bytes they hand it.
//
//     uint8_t file[14], info[BmpInfoMax] = {};   // zeroed: short headers read as 0
//     read file, then 4 bytes into info; size = BmpInfoSize(info)
//     if (!BmpInfoSizeValid(size)) ...           // refused
//     read size - 4 more bytes into info + 4
//     TBmpHeader h;
//     if (const char* why = ParseBmpHeader(file, info, h)) ...   // refused: why
//     if (h.MasksFollow()) { read h.MaskBytes() bytes; SetBmpMasks(h, bytes); }
//     colour table: h.TableEntries(fileSize) entries of h.EntrySize() bytes at
//     h.TableAt(); rows at h.DataAt(fileSize), h.RowBytes() each (uncompressed)
#include <cstdint>

namespace pelmora {

inline constexpr uint32_t BMP_RGB = 0;
inline constexpr uint32_t BMP_RLE8 = 1;
inline constexpr uint32_t BMP_RLE4 = 2;
inline constexpr uint32_t BMP_BITFIELDS = 3;
inline constexpr uint32_t BMP_ALPHABITFIELDS = 6;

// Bytes of the longest info header (BITMAPV5HEADER).
inline constexpr uint32_t BmpInfoMax = 124;
inline constexpr uint32_t BmpFileHeaderSize = 14;

struct TBmpHeader {
    uint32_t InfoSize = 0; // 12: OS/2 core header; 16 to 124: BITMAPINFOHEADER and its kin
    int32_t Width = 0;
    int32_t Height = 0;   // rows, above 0
    bool TopDown = false; // the first stored row is the top one
    uint32_t Planes = 0;
    uint32_t Bits = 0;
    uint32_t Compression = BMP_RGB;
    uint32_t ColorsUsed = 0;
    uint32_t PixelOffset = 0; // the file header's: where the rows start
    // Resolution in pixels per metre; 0 when unknown (and always for the core header).
    int32_t XPelsPerMeter = 0;
    int32_t YPelsPerMeter = 0;
    // Red, green and blue masks of bit-field layouts; all 0 for the usual ones.
    uint32_t Masks[3] = {0, 0, 0};

    bool Core() const { return InfoSize == 12; }
    bool Rle() const { return Compression == BMP_RLE8 || Compression == BMP_RLE4; }
    bool BitFields() const {
        return Compression == BMP_BITFIELDS || Compression == BMP_ALPHABITFIELDS;
    }
    // Bit-field masks that follow the header (headers shorter than 52 bytes).
    bool MasksFollow() const { return BitFields() && InfoSize < 52; }
    uint32_t MaskBytes() const { return Compression == BMP_ALPHABITFIELDS ? 16 : 12; }
    // Colour table entries: blue, green, red (and a reserved byte after the core header).
    uint32_t EntrySize() const { return Core() ? 3 : 4; }
    int64_t TableAt() const {
        return int64_t(BmpFileHeaderSize) + InfoSize + (MasksFollow() ? MaskBytes() : 0);
    }
    // Entries the table holds: ColorsUsed (or 2^Bits when 0 or larger) for 8
    // bits or fewer, no more than fit before the pixel offset; 0 above 8 bits.
    uint32_t TableEntries(int64_t fileSize) const;
    // Where the rows start: the pixel offset when it lies between the table's
    // start and the end of the file, otherwise right after the table.
    int64_t DataAt(int64_t fileSize) const;
    // Bytes of one uncompressed row, padded to 4.
    int64_t RowBytes() const { return ((int64_t(Bits) * Width + 31) / 32) * 4; }
    // Whether dataBytes of pixel data can fill the picture: every uncompressed
    // row stored (the last one's padding may be missing); for run-length data,
    // no more than 255 pixels for each byte pair, the most one pair paints.
    bool DataCanFill(int64_t dataBytes) const;
};

inline uint32_t BmpInfoSize(const uint8_t* info) {
    return info[0] | (uint32_t(info[1]) << 8) | (uint32_t(info[2]) << 16) |
           (uint32_t(info[3]) << 24);
}
bool BmpInfoSizeValid(uint32_t size);
// Reads the 14-byte file header and the info header (InfoSize bytes from its
// size field on; a zeroed buffer of BmpInfoMax bytes). Null for a layout the
// format allows, otherwise why not. The signature is not looked at.
const char* ParseBmpHeader(const uint8_t* fileHeader, const uint8_t* info, TBmpHeader& header);
// The masks that follow a short header (MaskBytes() bytes).
void SetBmpMasks(TBmpHeader& header, const uint8_t* masks);

} // namespace pelmora
