/*
 * Loads and saves the 24-bit TBitmap as a BMP file. SaveToStream writes the two headers built by
 * PutBmpFileHeader and PutBmpInfoHeader24, then the rows bottom-up. SaveToFile hands that to
 * WriteFileAtomically. LoadFromStream reads the headers and has TBmpHeader judge them and place
 * the colour table and the rows. It then expands palette, run-length, bit-field, 24-bit and 32-bit
 * data into a separate bitmap. That bitmap replaces this one's pixels only after every check has
 * passed.
 */
#include "platform/Bitmap.h"

#include "platform/AtomicFile.h"
#include "platform/BitField.h"
#include "platform/BmpHeader.h"
#include "platform/Exception.h"
#include "platform/LargeBlock.h"
#include "platform/LittleEndian.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace pelmora {

namespace {

// Every load failure goes through here, so each message starts with "Invalid bitmap: ".
[[noreturn]] void BadBitmap(const std::string& why) {
    throw Exception("Invalid bitmap: " + why);
}

} // namespace

void PutBmpFileHeader(uint8_t* header, uint32_t fileSize, uint32_t bitsOffset) {
    header[0] = 'B';
    header[1] = 'M';
    PutLE32(header + 2, fileSize);
    PutLE32(header + 6, 0); // reserved
    PutLE32(header + 10, bitsOffset);
}

void PutBmpInfoHeader24(uint8_t* info, int width, int height, int32_t xPelsPerMeter,
                        int32_t yPelsPerMeter) {
    std::memset(info, 0, 40);
    PutLE32(info, 40);
    PutLE32(info + 4, static_cast<uint32_t>(width));
    PutLE32(info + 8, static_cast<uint32_t>(height));
    PutLE16(info + 12, 1);
    PutLE16(info + 14, 24);
    PutLE32(info + 16, 0); // BI_RGB
    // SaveToStream has already bounded this by MaxBytes, so it fits 32 bits; width 10 and height 5
    // give 32 * 5 = 160.
    PutLE32(info + 20, static_cast<uint32_t>(TBitmap::RowBytesFor(width) * height));
    PutLE32(info + 24, static_cast<uint32_t>(xPelsPerMeter));
    PutLE32(info + 28, static_cast<uint32_t>(yPelsPerMeter));
}

void TBitmap::SetSize(int width, int height) {
    // Negative sizes act as 0. An unchanged size returns early, keeping the pixels without a new
    // allocation.
    width = std::max(width, 0);
    height = std::max(height, 0);
    if (width == FWidth && height == FHeight) return;
    const int64_t rowBytes = RowBytesFor(width);
    const int64_t bytes = rowBytes * height;
    // The bound keeps any picture writable, since a BMP's 32-bit size field must count it plus 54
    // header bytes.
    if (bytes > MaxBytes)
        throw Exception("Not enough storage is available to process this command");
    std::unique_ptr<uint8_t, Free> bits;
    if (bytes > 0) {
        bits.reset(static_cast<uint8_t*>(CallocLarge(static_cast<size_t>(bytes))));
        if (!bits) throw Exception("Not enough storage is available to process this command");
        // Only the overlap is copied: growing a 4x4 picture to 10x2 copies 2 rows of 12 bytes each
        // into 32-byte rows.
        const int rows = std::min(height, FHeight);
        const int64_t copy = std::min(rowBytes, RowBytes());
        for (int r = 0; r < rows; ++r)
            std::memcpy(bits.get() + r * rowBytes, ScanLine(r), static_cast<size_t>(copy));
    }
    // A zero width or height leaves FBits null, so ScanLine must not be used on an empty picture.
    FBits = std::move(bits);
    FWidth = width;
    FHeight = height;
}

void TBitmap::Assign(const TBitmap& source) {
    if (&source == this) return;
    // Dropping to 0x0 first frees the old block, so the next call allocates without copying old
    // rows that the memcpy would overwrite anyway.
    SetSize(0, 0);
    SetSize(source.FWidth, source.FHeight);
    SetPelsPerMeter(source.FXPelsPerMeter, source.FYPelsPerMeter);
    // FBits is null when the source is empty, and then nothing is copied.
    if (FBits)
        std::memcpy(FBits.get(), source.FBits.get(), static_cast<size_t>(RowBytes() * FHeight));
}

void TBitmap::SaveToStream(TStream& stream) const {
    const int64_t rowBytes = RowBytes();
    const int64_t imageSize = rowBytes * FHeight;
    if (imageSize > MaxBytes)
        throw Exception("Not enough storage is available to process this command");
    std::array<uint8_t, 54> header{};
    // The pixel data starts right after the 14-byte file header and the 40-byte info header.
    PutBmpFileHeader(header.data(), static_cast<uint32_t>(54 + imageSize), 54);
    PutBmpInfoHeader24(&header[14], FWidth, FHeight, FXPelsPerMeter, FYPelsPerMeter);
    stream.WriteBuffer(header.data(), header.size());
    // Rows go bottom-up; write them in blocks to keep system calls few.
    std::vector<uint8_t> block;
    // Each block holds about 1 MiB of rows and at least one: rows of 3000 bytes give 1048576 /
    // 3000 = 349 rows per block.
    const int rowsPerBlock =
        static_cast<int>(std::max<int64_t>(1, (1 << 20) / std::max<int64_t>(rowBytes, 1)));
    // r counts down from the bottom row, because the file stores rows bottom-up and row 0 here is
    // the top.
    for (int r = FHeight - 1; r >= 0;) {
        const int n = std::min(rowsPerBlock, r + 1);
        block.resize(static_cast<size_t>(n * rowBytes));
        for (int i = 0; i < n; ++i)
            std::memcpy(block.data() + i * rowBytes, ScanLine(r - i),
                        static_cast<size_t>(rowBytes));
        stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
        r -= n;
    }
}

void TBitmap::SaveToFile(const std::string& fileName) const {
    WriteFileAtomically(fileName, [this](TStream& s) { SaveToStream(s); });
}

void TBitmap::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

void TBitmap::LoadFromStream(TStream& stream) {
    // Offsets in the file are taken from the stream's current position, so a BMP inside a larger
    // stream loads too; available is what lies past that point.
    const int64_t start = stream.Position();
    const int64_t available = stream.Size() - start;
    uint8_t fh[14];
    if (stream.Read(fh, 14) != 14 || fh[0] != 'B' || fh[1] != 'M') BadBitmap("not a BMP file");

    // Zeroed so that fields beyond a short header's size read as 0.
    uint8_t ih[BmpInfoMax] = {};
    if (stream.Read(ih, 4) != 4) BadBitmap("truncated header");
    const uint32_t headerSize = BmpInfoSize(ih);
    if (!BmpInfoSizeValid(headerSize)) BadBitmap("unknown header");
    if (stream.Read(ih + 4, headerSize - 4) != int64_t(headerSize - 4))
        BadBitmap("truncated header");
    TBmpHeader h;
    if (const char* why = ParseBmpHeader(fh, ih, h)) BadBitmap(why);
    const int64_t width = h.Width, height = h.Height;
    const bool topDown = h.TopDown;
    const uint32_t bpp = h.Bits, compression = h.Compression;
    // The limit keeps width * 3 and the row arithmetic inside int and int64 before the MaxBytes
    // test.
    if (width > 0x7FFFFFF || height > 0x7FFFFFF) BadBitmap("bad size");
    if (RowBytesFor(int(width)) * height > MaxBytes) BadBitmap("picture too large");

    // Colour masks for 16 and 32 bits.
    if (h.MasksFollow()) {
        uint8_t masks[16];
        if (stream.Read(masks, h.MaskBytes()) != int64_t(h.MaskBytes()))
            BadBitmap("truncated masks");
        SetBmpMasks(h, masks);
    }
    TBitField red, green, blue;
    if (h.BitFields()) {
        red.Set(h.Masks[0]), green.Set(h.Masks[1]), blue.Set(h.Masks[2]);
    } else if (bpp == 16) {
        red.Set(0x7C00), green.Set(0x03E0), blue.Set(0x001F);
    } else {
        red.Set(0xFF0000), green.Set(0xFF00), blue.Set(0xFF);
    }

    std::array<uint8_t, 3 * 256> palette{}; // blue, green, red
    // Entries that the stream cannot supply stay 0, i.e. black; only the first 3 bytes (blue,
    // green, red) of each entry are used.
    const uint32_t entries = h.TableEntries(available);
    if (entries > 0) {
        const uint32_t entry = h.EntrySize();
        std::vector<uint8_t> raw(size_t(entries) * entry);
        stream.SetPosition(start + h.TableAt());
        const int64_t got = stream.Read(raw.data(), int64_t(raw.size()));
        for (int64_t i = 0; i < got / entry; ++i)
            std::memcpy(&palette[i * 3], &raw[i * entry], 3);
    }

    const int64_t bitsOffset = h.DataAt(available);
    if (bitsOffset >= available) BadBitmap("no pixel data");
    // The picture is made before a row is read: its size must be one the
    // data can fill.
    if (!h.DataCanFill(available - bitsOffset)) BadBitmap("less pixel data than the size needs");
    // ReadBuffer is used because DataCanFill has already proved the bytes are there and enough.
    stream.SetPosition(start + bitsOffset);
    std::vector<uint8_t> data(static_cast<size_t>(available - bitsOffset));
    stream.ReadBuffer(data.data(), int64_t(data.size()));

    // Decoding into a separate bitmap leaves this one unchanged if SetSize throws.
    TBitmap result;
    result.SetSize(int(width), int(height));
    // In a bottom-up file, file row 0 is the picture's last row (height - 1).
    auto row = [&](int64_t fileRow) {
        return result.ScanLine(int(topDown ? fileRow : height - 1 - fileRow));
    };
    auto putIndex = [&](uint8_t* out, int64_t x, unsigned index) {
        // Masking to 255 keeps any index inside the 256-entry palette.
        std::memcpy(out + x * 3, &palette[(index & 255) * 3], 3);
    };

    if (h.Rle()) {
        // Run-length encoded rows; pixels that the runs never reach stay black.
        size_t p = 0;
        int64_t x = 0, y = 0;
        const bool rle4 = compression == BMP_RLE4;
        // The data is read as byte pairs (count, value) until the bottom row is passed or an
        // end-of-bitmap escape is met.
        while (p + 1 < data.size() && y < height) {
            const uint8_t count = data[p], value = data[p + 1];
            p += 2;
            if (count > 0) {
                uint8_t* out = row(y);
                for (int i = 0; i < count && x < width; ++i, ++x)
                    putIndex(out, x, rle4 ? (i & 1 ? value & 15 : value >> 4) : value);
            } else if (value == 0) {
                // Escape 0 ends the line: the next pixel goes to the start of the next row.
                x = 0, ++y;
            } else if (value == 1) {
                break;
            } else if (value == 2) {
                // Escape 2 is a delta that moves right by one byte and down by the next; the
                // pixels skipped stay black.
                if (p + 1 >= data.size()) break;
                x += data[p], y += data[p + 1];
                p += 2;
            } else {
                // Absolute mode: value indexes follow literally, padded to an even byte count. In
                // RLE4, value 5 takes 3 bytes and advances p by 4.
                const size_t bytes = rle4 ? (value + 1) / 2 : value;
                if (p + bytes > data.size()) break;
                uint8_t* out = y < height ? row(y) : nullptr;
                for (int i = 0; i < value && x < width; ++i, ++x)
                    putIndex(out, x,
                             rle4 ? (i & 1 ? data[p + i / 2] & 15 : data[p + i / 2] >> 4)
                                  : data[p + i]);
                p += (bytes + 1) & ~size_t(1);
            }
        }
    } else {
        // Rows are padded to 4 bytes: width 10 at 4 bits needs 40 bits, stored as 8 bytes.
        const int64_t stride = ((width * bpp + 31) / 32) * 4;
        // Only rows whose whole stride is present are decoded.
        const int64_t rows = std::min<int64_t>(height, int64_t(data.size()) / stride);
        for (int64_t y = 0; y < rows; ++y) {
            const uint8_t* in = data.data() + y * stride;
            uint8_t* out = row(y);
            switch (bpp) {
            case 1:
            case 4:
            case 8: {
                const unsigned perByte = 8 / bpp, mask = (1u << bpp) - 1;
                for (int64_t x = 0; x < width; ++x) {
                    // The leftmost pixel sits in the high bits: at 4 bits, x = 2 takes the high
                    // nibble of byte 1 and x = 3 the low one.
                    const unsigned shift = (perByte - 1 - x % perByte) * bpp;
                    putIndex(out, x, (in[x / perByte] >> shift) & mask);
                }
                break;
            }
            case 16:
            case 32: // bit fields
                for (int64_t x = 0; x < width; ++x) {
                    // Without bit fields, 16-bit pixels are 5-5-5 and 32-bit ones 8-8-8 with the
                    // top byte ignored. TBitField scales fields narrower than 8 bits up to 0..255.
                    const uint32_t px = bpp == 16 ? GetLE16(in + x * 2) : GetLE32(in + x * 4);
                    out[x * 3] = blue.Get(px), out[x * 3 + 1] = green.Get(px),
                            out[x * 3 + 2] = red.Get(px);
                }
                break;
            case 24:
                // The file's blue, green, red order matches the bitmap's, so a row is copied as it
                // stands.
                std::memcpy(out, in, size_t(width * 3));
                break;
            }
        }
    }
    FBits = std::move(result.FBits);
    FWidth = result.FWidth;
    FHeight = result.FHeight;
    SetPelsPerMeter(h.XPelsPerMeter, h.YPelsPerMeter);
}

} // namespace pelmora
