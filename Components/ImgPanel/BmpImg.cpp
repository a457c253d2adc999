#include "BmpImg.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

uint32_t Get16(const uint8_t* p) {
    return p[0] | (uint32_t(p[1]) << 8);
}
uint32_t Get32(const uint8_t* p) {
    return Get16(p) | (Get16(p + 2) << 16);
}

enum : uint32_t { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6 };

struct VmBlock {
    void* p;
    ~VmBlock() { vm_free(p); }
};

// Buffered byte reader for the run-length data.
class ByteReader {
public:
    explicit ByteReader(TLoaderFile& file) : FFile(file) {}
    uint8_t Next() {
        if (FAt == FEnd) {
            FEnd = size_t(FFile.Read(FBuf, sizeof FBuf));
            FAt = 0;
            if (FEnd == 0) throw static_cast<unsigned long>(IMG_ERR_READ);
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

    void NextRow(uint8_t* row) {
        std::memset(row, 0, FRowBytes);
        if (FDone) return;
        if (FSkipRows > 0) {
            --FSkipRows;
            return;
        }
        int x = FStartX;
        FStartX = 0;
        for (;;) {
            const uint8_t count = FIn.Next();
            const uint8_t value = FIn.Next();
            if (count > 0) {
                for (int i = 0; i < count; ++i, ++x) {
                    const uint8_t v = FBits == 8 ? value : (i & 1) ? (value & 0x0F) : (value >> 4);
                    Put(row, x, v);
                }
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

long TBmpImg::BytesPerScanline(long Width, long Bits, long Alignment) {
    if (Alignment <= 0) Alignment = 8;
    return ((Width * Bits + Alignment - 1) / Alignment * Alignment) / 8;
}

void TBmpImg::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    filter_block block;
    block.scale_x = block.scale_y = 1.0f;
    block.filter = 1;
    RunLoad([&] {
        FilterGuard guard{&block};
        TLoaderFile file(FileName);
        uint8_t fileHeader[14];
        file.ReadExact(fileHeader, 14);
        uint8_t sizeField[4];
        file.ReadExact(sizeField, 4);
        const uint32_t S = Get32(sizeField);
        if (S != 12 && (S < 16 || S > 124)) Fail(IMG_ERR_BADBITMAP);
        const bool core = S == 12;
        const uint32_t headerBytes = core ? 44 : S;
        // The header, then room for 256 four-byte colour entries and the masks.
        VmBlock scratch{vm_alloc(headerBytes + 1036)};
        auto* buf = static_cast<uint8_t*>(scratch.p);
        if (!buf) Fail(IMG_ERR_NOMEMORY);

        int32_t width, height;
        uint32_t planes, bits, compression = BI_RGB, colorsUsed = 0;
        if (core) {
            uint8_t h[8];
            file.ReadExact(h, 8);
            width = int32_t(Get16(h));
            height = int32_t(Get16(h + 2));
            planes = Get16(h + 4);
            bits = Get16(h + 6);
        } else {
            file.ReadExact(buf + 4, S - 4);
            width = int32_t(Get32(buf + 4));
            height = int32_t(Get32(buf + 8));
            planes = Get16(buf + 12);
            bits = Get16(buf + 14);
            compression = Get32(buf + 16);
            colorsUsed = Get32(buf + 32);
        }
        const bool topDown = height < 0;
        FWidth = width;
        FHeight = topDown ? (height == INT32_MIN ? 0 : -height) : height;
        FBitCount = bits;

        if (planes != 1) Fail(IMG_ERR_BADBITMAP);
        if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            Fail(IMG_ERR_BADBITMAP);
        if (width <= 0 || FHeight <= 0) Fail(IMG_ERR_BADBITMAP);
        const bool rle = compression == BI_RLE8 || compression == BI_RLE4;
        const bool fields = compression == BI_BITFIELDS || compression == BI_ALPHABITFIELDS;
        if (!(compression == BI_RGB || (compression == BI_RLE8 && bits == 8 && !topDown) ||
              (compression == BI_RLE4 && bits == 4 && !topDown) ||
              (fields && (bits == 16 || bits == 32))))
            Fail(IMG_ERR_BADBITMAP);

        // Colour masks: inside the longer headers, after a 40-byte one.
        uint32_t masks[3] = {0, 0, 0};
        if (fields) {
            if (S >= 52) {
                for (int i = 0; i < 3; ++i)
                    masks[i] = Get32(buf + 40 + 4 * i);
            } else if (S == 40) {
                uint8_t m[16] = {};
                file.Read(m, compression == BI_ALPHABITFIELDS ? 16 : 12);
                for (int i = 0; i < 3; ++i)
                    masks[i] = Get32(m + 4 * i);
            }
        }

        // Colour table: at most 256 entries are kept; the pixel offset of the file
        // header, when it is plausible, says where the rows start.
        const int64_t entrySize = core ? 3 : 4;
        const int64_t tablePos = file.Position();
        uint64_t count = colorsUsed ? colorsUsed : uint64_t(GetDInColors(uint16_t(bits)));
        const int64_t offBits = int64_t(Get32(fileHeader + 10));
        const bool offValid = offBits >= tablePos && offBits <= file.Size();
        if (offValid) count = std::min<uint64_t>(count, uint64_t(offBits - tablePos) / entrySize);
        const int entries = bits <= 8 ? int(std::min<uint64_t>(count, 256)) : 0;
        uint8_t* table = buf + headerBytes;
        file.Read(table, entries * entrySize);
        if (core) {
            for (int i = entries - 1; i >= 0; --i) {
                const uint8_t b = table[3 * i], g = table[3 * i + 1], r = table[3 * i + 2];
                table[4 * i] = b, table[4 * i + 1] = g, table[4 * i + 2] = r, table[4 * i + 3] = 0;
            }
        }
        for (int i = 0; i < entries; ++i)
            table[4 * i + 3] = 0;
        const int64_t dataPos = offValid ? offBits : tablePos + int64_t(count) * entrySize;
        if (dataPos > file.Size()) Fail(IMG_ERR_READ);
        file.Seek(dataPos, soBeginning);

        // Uncompressed rows must all be in the file.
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
            block.src_masks[i] = masks[i];
        if (entries > 0) {
            block.palette = table;
            block.palette_count = entries;
        }
        if (!filter_init(&block)) Fail(IMG_ERR_NOMEMORY);
        FDispHeight = block.out_height;
        FDispWidth = block.out_width;
        FDib = dib_create(FDispWidth, FDispHeight, 24);
        if (!FDib.load()) Fail(IMG_ERR_NOMEMORY);

        std::unique_ptr<RleDecoder> decoder;
        if (rle) decoder = std::make_unique<RleDecoder>(file, width, int(bits), size_t(rowBytes));
        const int band = BandRows();
        for (int u = 0; u < FDispHeight; ++u) {
            CheckAbort();
            while (uint8_t* slot = filter_get_line(&block)) {
                if (decoder) {
                    decoder->NextRow(slot);
                } else {
                    file.ReadExact(slot, int64_t(rowBytes));
                }
            }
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
    if (!dib) return;
    const int h = Bitmap->Height();
    const size_t bytes = size_t(std::min<int64_t>(Bitmap->RowBytes(), dib_row_bytes(dib)));
    for (int r = 0; r < h; ++r)
        std::memcpy(dib_row(dib, h - 1 - r), Bitmap->ScanLine(r), bytes);
    FDib = dib;
    FWidth = FDispWidth = Bitmap->Width();
    FHeight = FDispHeight = h;
    FBitCount = 24;
}
