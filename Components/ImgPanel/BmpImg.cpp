/*
 * Reads a bitmap file's headers, colour table and pixel rows, and feeds the rows in file order to
 * the Filters resampler, which writes scaled 24-bit rows into the load's buffer. Uncompressed rows
 * are read straight into the resampler's input slots. RLE8 and RLE4 data go through RleDecoder,
 * which expands one row per call over a buffered ByteReader. The header and the pixel data's size
 * are checked before any buffer is made. AssignBitmap fills the buffer from a bitmap in memory
 * instead, without the resampler.
 */
#include "Components/ImgPanel/BmpImg.h"
#include "platform/Check.h"

#include "platform/BmpHeader.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace pelmora {

namespace {

// Buffered byte reader for the run-length data.
class ByteReader {
public:
    explicit ByteReader(TLoaderFile& file) : FFile(file) {}
    // Refills the buffer only when it is used up; a read that yields no bytes raises IMG_ERR_READ
    // through Fail instead of returning a byte.
    uint8_t Next() {
        if (FAt == FEnd) {
            FEnd = size_t(FFile.Read(FBuf, sizeof FBuf));
            FAt = 0;
            if (FEnd == 0) Fail(IMG_ERR_READ);
        }
        return FBuf[FAt++];
    }

private:
    TLoaderFile& FFile;
    uint8_t FBuf[65536];
    size_t FAt = 0, FEnd = 0;
};

// Decodes RLE8 / RLE4 data one row at a time, bottom row first, into rows of
// palette indices (the rows the resampler reads at 8 or 4 bits).
class RleDecoder {
public:
    RleDecoder(TLoaderFile& file, int width, int bits, size_t rowBytes)
        : FIn(file), FWidth(width), FBits(bits), FRowBytes(rowBytes) {}

    // Clearing the row first gives palette index 0 to every pixel the codes do not paint; after
    // end of bitmap, and for rows skipped by a delta, that cleared row is all that is returned.
    void NextRow(uint8_t* row) {
        std::memset(row, 0, FRowBytes);
        if (FDone) return;
        // A delta of dy rows ends the current row and leaves dy - 1 cleared rows: dy = 3 returns
        // the current row, then two cleared rows, and the next call starts painting at FStartX.
        if (FSkipRows > 0) {
            --FSkipRows;
            return;
        }
        int x = FStartX;
        FStartX = 0;
        for (;;) {
            const uint8_t count = FIn.Next();
            const uint8_t value = FIn.Next();
            // Encoded run of count pixels of one value; at 4 bits the nibbles alternate, high
            // first, so count 3 with value 0xAB gives A, B, A.
            if (count > 0) {
                for (int i = 0; i < count; ++i, ++x) {
                    const uint8_t v = FBits == 8 ? value : (i & 1) ? (value & 0x0F) : (value >> 4);
                    Put(row, x, v);
                }
                // Clamping after each run keeps x bounded on rows whose runs go far past the edge.
                x = std::min(x, FWidth); // pixels past the edge are dropped
                continue;
            }
            switch (value) {
            case 0: // end of line
                return;
            case 1: // end of bitmap: the rows left stay empty
                FDone = true;
                return;
            case 2: { // delta: move right and up; the rows passed stay empty
                const uint8_t dx = FIn.Next();
                const uint8_t dy = FIn.Next();
                if (dy == 0) {
                    x = std::min(x + dx, FWidth);
                    continue;
                }
                FSkipRows = dy - 1;
                FStartX = std::min(x + dx, FWidth);
                return;
            }
            default: { // absolute run of `value` pixels, padded to 16 bits
                const int n = value;
                // At 4 bits n = 5 takes 3 bytes, the last giving only its high nibble; an odd byte
                // count is followed by one padding byte, read and dropped.
                const int bytes = FBits == 8 ? n : (n + 1) / 2;
                for (int i = 0; i < bytes; ++i) {
                    const uint8_t b = FIn.Next();
                    if (FBits == 8) {
                        Put(row, x++, b);
                    } else {
                        Put(row, x++, b >> 4);
                        if (2 * i + 1 < n) Put(row, x++, b & 0x0F);
                    }
                }
                if (bytes & 1) FIn.Next();
                x = std::min(x, FWidth);
                break;
            }
            }
        }
    }

private:
    // At 4 bits an even x goes to the high nibble and an odd x to the low one; the byte's other
    // nibble is kept.
    void Put(uint8_t* row, int x, uint8_t v) const {
        if (x < 0 || x >= FWidth) return;
        if (FBits == 8) {
            row[x] = v;
        } else if (x & 1) {
            row[x / 2] = uint8_t((row[x / 2] & 0xF0) | (v & 0x0F));
        } else {
            row[x / 2] = uint8_t((row[x / 2] & 0x0F) | (v << 4));
        }
    }

    ByteReader FIn;
    int FWidth, FBits;
    size_t FRowBytes;
    bool FDone = false;
    int FSkipRows = 0;
    int FStartX = 0;
};

} // namespace

int TBmpImg::GetDInColors(unsigned short BitCount) {
    switch (BitCount) {
    case 1:
    case 4:
    case 8:
        return 1 << BitCount;
    default:
        return 0;
    }
}

// Rounds Width * Bits up to a multiple of Alignment bits, then gives bytes: Width 10 at 4 bits
// with Alignment 32 is 40 bits, rounded to 64, so 8 bytes.
long TBmpImg::BytesPerScanline(long Width, long Bits, long Alignment) {
    if (Alignment <= 0) Alignment = 8;
    return ((Width * Bits + Alignment - 1) / Alignment * Alignment) / 8;
}

void TBmpImg::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    RunFilteredLoad(FileName, [&](TLoaderFile& file, filter_block& block) {
        uint8_t fileHeader[BmpFileHeaderSize];
        file.ReadExact(fileHeader, BmpFileHeaderSize);
        uint8_t info[BmpInfoMax] = {};
        file.ReadExact(info, 4);
        if (!BmpInfoSizeValid(BmpInfoSize(info))) Fail(IMG_ERR_BADBITMAP);
        file.ReadExact(info + 4, BmpInfoSize(info) - 4);
        TBmpHeader header;
        const bool valid = ParseBmpHeader(fileHeader, info, header) == nullptr;
        // What the header says is kept even when it is refused.
        FWidth = header.Width;
        FHeight = header.Height;
        FBitCount = header.Bits;
        if (!valid) Fail(IMG_ERR_BADBITMAP);
        const bool rle = header.Rle();
        const int32_t width = header.Width;
        const uint32_t bits = header.Bits;
        const bool topDown = header.TopDown;
        // Masks are read with Read, not ReadExact; bytes it does not deliver stay zero.
        if (header.MasksFollow()) {
            uint8_t m[16] = {};
            file.Read(m, header.MaskBytes());
            SetBmpMasks(header, m);
        }

        // Colour table: up to 256 entries, read as 4-byte entries (blue, green,
        // red, 0); entries the file lacks stay black.
        const int64_t size = file.Size();
        const int entries = int(header.TableEntries(size));
        const int64_t entrySize = header.EntrySize();
        uint8_t table[4 * 256] = {};
        if (header.TableAt() <= size) {
            file.Seek(header.TableAt(), soBeginning);
            file.Read(table, entries * entrySize);
        }
        // Core headers have 3-byte entries; widening runs from the last entry down, so writing
        // entry i at 4i overwrites only entries already moved.
        if (header.Core()) {
            for (int i = entries - 1; i >= 0; --i) {
                const uint8_t b = table[3 * i], g = table[3 * i + 1], r = table[3 * i + 2];
                table[4 * i] = b, table[4 * i + 1] = g, table[4 * i + 2] = r, table[4 * i + 3] = 0;
            }
        }
        for (int i = 0; i < entries; ++i)
            table[4 * i + 3] = 0;
        const int64_t dataPos = header.DataAt(size);
        if (dataPos > size) Fail(IMG_ERR_READ);
        file.Seek(dataPos, soBeginning);

        // Uncompressed rows must all be in the file; run-length data must be
        // able to paint the picture before its buffer is made.
        if (!header.DataCanFill(size - dataPos)) Fail(IMG_ERR_READ);
        // Stored rows are padded to 32 bits: 3 pixels at 24 bits are 72 bits, rounded to 96, so 12
        // bytes; RleDecoder's rows have this size too.
        const uint64_t rowBytes = ((uint64_t(bits) * uint64_t(width) + 31) / 32) * 4;
        if (!rle && rowBytes * uint64_t(FHeight) > uint64_t(file.Size() - dataPos))
            Fail(IMG_ERR_READ);

        DoProgress(0, 0, ieStart);

        block.src_width = FWidth;
        block.src_height = FHeight;
        block.scale_x = block.scale_y = float(CheckedDisplayCoeff());
        block.filter = uint8_t(FFilterType > 12 ? 12 : FFilterType);
        block.src_bits = uint8_t(bits);
        block.out_bits = 24;
        for (int i = 0; i < 3; ++i)
            block.src_masks[i] = header.Masks[i];
        if (entries > 0) {
            block.palette = table;
            block.palette_count = entries;
        }
        MakeFilteredDib(block);

        std::unique_ptr<RleDecoder> decoder;
        if (rle) decoder = std::make_unique<RleDecoder>(file, width, int(bits), size_t(rowBytes));
        const int band = BandRows();
        // For each output row the resampler hands out input slots until it returns null; each slot
        // gets the next stored row in file order.
        for (int u = 0; u < FDispHeight; ++u) {
            CheckAbort();
            while (uint8_t* slot = filter_get_line(&block)) {
                if (decoder) {
                    decoder->NextRow(slot);
                } else {
                    file.ReadExact(slot, int64_t(rowBytes));
                }
            }
            // A bottom-up file's output row u goes to buffer row u and a top-down file's to
            // FDispHeight - 1 - u, so the buffer holds the bottom row first either way.
            if (topDown) {
                filter_process_block(&block, dib_row(FDib, FDispHeight - 1 - u));
                if (u % band == 0) DoProgress(u - band, u, ieProgress);
            } else {
                filter_process_block(&block, dib_row(FDib, u));
                if (u % band == 0) DoProgress(FDispHeight - u + band, FDispHeight - u, ieProgress);
            }
        }
        DoProgress(0, 0, ieComplete);
        FFileName = FileName;
    });
}

void TBmpImg::AssignBitmap(const TBitmap* Bitmap) {
    if (!Bitmap || Bitmap->Empty()) return;
    PDIB dib = dib_create(Bitmap->Width(), Bitmap->Height(), 24);
    PELMORA_CHECK(dib, return );
    const int h = Bitmap->Height();
    const size_t bytes = size_t(std::min<int64_t>(Bitmap->RowBytes(), dib_row_bytes(dib)));
    // ScanLine(r) is stored at buffer row h - 1 - r, so the buffer is bottom row first; each copy
    // takes the smaller of the two row sizes.
    for (int r = 0; r < h; ++r)
        std::memcpy(dib_row(dib, h - 1 - r), Bitmap->ScanLine(r), bytes);
    FDib = dib;
    FWidth = FDispWidth = Bitmap->Width();
    FHeight = FDispHeight = h;
    FBitCount = 24;
}

} // namespace pelmora
