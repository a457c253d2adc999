#include "Components/JPEG2000/BmpBandWriter.h"
#include "Components/JPEG2000/PictureProbe.h"

#include "Components/JPEG2000/Jp2File.h"

#include "platform/AtomicFile.h"
#include "platform/Bitmap.h"
#include "platform/Exception.h"
#include "platform/LittleEndian.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pelmora {

namespace {

// Bytes of converted rows written at once.
constexpr int64_t kBlockBytes = int64_t(8) << 20;

// The 124-byte BITMAPV5HEADER of a bottom-up 32-bit picture whose bytes are
// blue, green, red and straight alpha, in sRGB.
void PutBmpV5Header32(uint8_t* info, int width, int height, int32_t xPelsPerMeter,
                      int32_t yPelsPerMeter) {
    std::memset(info, 0, 124);
    PutLE32(info, 124);
    PutLE32(info + 4, uint32_t(width));
    PutLE32(info + 8, uint32_t(height));
    PutLE16(info + 12, 1);
    PutLE16(info + 14, 32);
    PutLE32(info + 16, 3); // BI_BITFIELDS
    PutLE32(info + 20, uint32_t(uint64_t(width) * 4 * uint64_t(height)));
    PutLE32(info + 24, uint32_t(xPelsPerMeter));
    PutLE32(info + 28, uint32_t(yPelsPerMeter));
    PutLE32(info + 40, 0x00FF0000u); // red
    PutLE32(info + 44, 0x0000FF00u); // green
    PutLE32(info + 48, 0x000000FFu); // blue
    PutLE32(info + 52, 0xFF000000u); // alpha
    PutLE32(info + 56, 0x73524742u); // LCS_sRGB
    PutLE32(info + 108, 4);          // LCS_GM_IMAGES
}

} // namespace

uint64_t BmpFileBytes(uint64_t width, uint64_t height, bool alpha) {
    // Without overflow for any claimed size: past 64 bits is as good as too large.
    const unsigned __int128 row = alpha ? static_cast<unsigned __int128>(width) * 4
                                        : (static_cast<unsigned __int128>(width) * 3 + 3) / 4 * 4;
    const unsigned __int128 bytes = (alpha ? 14 + 124 : 54) + row * height;
    return bytes > UINT64_MAX ? UINT64_MAX : uint64_t(bytes);
}

std::string FileSizeText(uint64_t bytes) {
    char text[32];
    if (bytes >= 1000000000u)
        std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    else if (bytes >= 1000000u)
        std::snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f kB", double(bytes) / 1e3);
    return text;
}

std::string BmpTooLargeMessage(uint64_t width, uint64_t height, uint64_t bytes, int reduce,
                               uint64_t reducedBytes) {
    std::string text = "The picture of " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels would be " + FileSizeText(bytes) +
                       " as a BMP, over the format's 4 GiB";
    if (reduce > 0)
        text += "; --reduce " + std::to_string(reduce) + " gives " + FileSizeText(reducedBytes);
    return text;
}

std::string BmpTooLargeMessage(uint64_t width, uint64_t height) {
    const unsigned __int128 row = (static_cast<unsigned __int128>(width) * 3 + 3) / 4 * 4;
    const unsigned __int128 bytes = 54 + row * height;
    if (bytes <= UINT64_MAX) return BmpTooLargeMessage(width, height, uint64_t(bytes));
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    return "The picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels would be " + text + " as a BMP, over the format's 4 GiB";
}

TBmpBandWriter::TBmpBandWriter(TAtomicOutput& Output, const Jp2Header* Header, int Threads,
                               std::function<void(int64_t, int64_t)> Progress, bool Alpha)
    : FOutput(Output), FHeader(Header), FThreads(std::max(Threads, 1)),
      FProgress(std::move(Progress)), FAlpha(Alpha) {}

TBmpBandWriter::~TBmpBandWriter() = default;

bool TBmpBandWriter::Admits(const hb_image& picture) {
    // From the header alone: nothing is made for a picture whose BMP file
    // could not be written, or whose colours cannot be converted.
    try {
        const TPictureRows::TSize size = TPictureRows::SizeOf(picture);
        if (BmpFileBytes(size.width, size.height) > kBmpMaxFileBytes)
            throw Exception(BmpTooLargeMessage(size.width, size.height));
        ProbePictureLayout(picture, FHeader);
        return true;
    } catch (...) {
        if (!FError) FError = std::current_exception();
    }
    return false;
}

bool TBmpBandWriter::Begin(const hb_image& picture) {
    try {
        if (!Admits(picture)) return false;
        // The converter judges the colours, before any sample is decoded.
        const TPictureRows::TSize size = TPictureRows::SizeOf(picture);
        FRowsOf = std::make_unique<TPictureRows>(picture, FHeader);
        FRowsOf->KeepAlpha(FAlpha);
        const bool alpha = FRowsOf->PixelBytes() == 4;
        FWidth = FRowsOf->Width(), FRows = FRowsOf->Height();
        if (uint64_t(FWidth) != size.width || uint64_t(FRows) != size.height)
            throw EInternalError("the converter's size is not the picture's");
        const uint64_t fileBytes = BmpFileBytes(uint64_t(FWidth), uint64_t(FRows), alpha);
        if (fileBytes > kBmpMaxFileBytes)
            throw Exception(BmpTooLargeMessage(uint64_t(FWidth), uint64_t(FRows), fileBytes));
        FRowBytes = alpha ? FWidth * 4 : TBitmap::RowBytesFor(FWidth);
        FBitsOffset = alpha ? 14 + 124 : 54;
        std::vector<uint8_t> header(static_cast<size_t>(FBitsOffset));
        PutBmpFileHeader(header.data(), uint32_t(fileBytes), uint32_t(FBitsOffset));
        // The resolution of the JP2 file's res box (capture, else display).
        const int32_t xppm = FHeader ? int32_t(FHeader->pixelsPerMetreX) : 0;
        const int32_t yppm = FHeader ? int32_t(FHeader->pixelsPerMetreY) : 0;
        if (alpha)
            PutBmpV5Header32(&header[14], int(FWidth), int(FRows), xppm, yppm);
        else
            PutBmpInfoHeader24(&header[14], int(FWidth), int(FRows), xppm, yppm);
        FOutput.SetSize(fileBytes);
        FOutput.WriteAt(0, header.data(), header.size());
        return true;
    } catch (...) {
        FError = std::current_exception();
        return false;
    }
}

bool TBmpBandWriter::Band(const hb_image& band) {
    try {
        if (!FRowsOf) return false;
        FRowsOf->Rebind(band, FHeader);
        const int64_t rows = FRowsOf->Height();
        if (FRowsOf->Width() != FWidth || FWritten + rows > FRows)
            throw EInternalError("a band that does not fit the picture");
        // Blocks of rows: row k of the picture lies at 54 + (FRows - 1 - k)
        // rows, so a block of consecutive rows is one write, last row first.
        const int64_t perBlock = std::clamp<int64_t>(kBlockBytes / FRowBytes, 1, rows);
        FBlock.resize(size_t(perBlock * FRowBytes)); // padding bytes stay 0
        for (int64_t first = 0; first < rows; first += perBlock) {
            const int64_t n = std::min(perBlock, rows - first);
            // Row first + j goes to the block's last row less j rows; Rows
            // is given where row `first` goes.
            uint8_t* firstRow = FBlock.data() + (n - 1) * FRowBytes;
            FRowsOf->Rows(int(first), int(first + n), firstRow, -ptrdiff_t(FRowBytes), FThreads);
            const int64_t top = FWritten + first; // picture row of the block's first row
            FOutput.WriteAt(uint64_t(FBitsOffset + (FRows - top - n) * FRowBytes), FBlock.data(),
                            size_t(n * FRowBytes));
        }
        FWritten += rows;
        if (FProgress) FProgress(FWritten, FRows);
        return true;
    } catch (...) {
        FError = std::current_exception();
        return false;
    }
}

void TBmpBandWriter::Rethrow() const {
    if (FError) std::rethrow_exception(FError);
}

} // namespace pelmora
