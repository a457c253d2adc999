#pragma once
// The 24-bit bitmap every JPEG 2000 decode fills and every BMP file is written
// from. Row 0 is the top row; pixels are blue, green, red; rows are padded to 4 bytes.
#include "platform/Streams.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace pelmora {

enum class TPixelFormat { pf24bit };

// The 14-byte file header of a BMP file: "BM", the file's size and where its
// pixel data starts, little-endian.
void PutBmpFileHeader(uint8_t* header, uint32_t fileSize, uint32_t bitsOffset);
// The 40-byte info header of an uncompressed 24-bit bottom-up BMP file with
// its resolution in pixels per metre (0 when unknown).
void PutBmpInfoHeader24(uint8_t* info, int width, int height, int32_t xPelsPerMeter,
                        int32_t yPelsPerMeter);

class TBitmap {
public:
    TBitmap() = default;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    TPixelFormat PixelFormat() const { return TPixelFormat::pf24bit; }
    void SetPixelFormat(TPixelFormat) {}
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    // Resizing keeps the overlapping part of the picture; new pixels are black.
    void SetWidth(int width) { SetSize(width, FHeight); }
    void SetHeight(int height) { SetSize(FWidth, height); }
    void SetSize(int width, int height);
    bool Empty() const { return FWidth == 0 || FHeight == 0; }

    // Resolution in pixels per metre, written to and read from the BMP
    // header; 0 when unknown. Resizing keeps it.
    int32_t XPelsPerMeter() const { return FXPelsPerMeter; }
    int32_t YPelsPerMeter() const { return FYPelsPerMeter; }
    void SetPelsPerMeter(int32_t x, int32_t y) { FXPelsPerMeter = x, FYPelsPerMeter = y; }

    static int64_t RowBytesFor(int64_t width) { return (width * 3 + 3) & ~int64_t(3); }
    int64_t RowBytes() const { return RowBytesFor(FWidth); }
    uint8_t* ScanLine(int row) { return FBits.get() + row * RowBytes(); }
    const uint8_t* ScanLine(int row) const { return FBits.get() + row * RowBytes(); }

    // Takes a copy of source's picture and resolution.
    void Assign(const TBitmap& source);

    // An uncompressed 24-bit BMP: 14-byte file header, 40-byte info header, rows
    // bottom-up. SaveToFile replaces the file only after a complete write.
    void SaveToStream(TStream& stream) const;
    void SaveToFile(const std::string& fileName) const;
    // Reads Windows bitmaps of 1, 4, 8, 16, 24 and 32 bits (RLE and bit fields
    // included) into 24 bits. Raises Exception on bad or unsupported data.
    void LoadFromStream(TStream& stream);
    void LoadFromFile(const std::string& fileName);

    // Bytes of a BMP file of that picture: the two headers and the padded rows.
    static uint64_t FileBytesFor(int64_t width, int64_t height) {
        return 54 + uint64_t(RowBytesFor(width)) * uint64_t(height);
    }
    // Largest picture accepted, in bytes of pixel data: what a BMP file's
    // 32-bit size field can count besides the headers.
    static constexpr int64_t MaxBytes = int64_t(0xFFFFFFFF) - 54;

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    int FWidth = 0;
    int FHeight = 0;
    int32_t FXPelsPerMeter = 0;
    int32_t FYPelsPerMeter = 0;
    std::unique_ptr<uint8_t, Free> FBits;
};

} // namespace pelmora
