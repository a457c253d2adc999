#include "Components/JPEG2000/BmpBandWriter.h"

#include "Components/JPEG2000/Jp2File.h"

#include "platform/AtomicFile.h"
#include "platform/Bitmap.h"
#include "platform/Exception.h"
#include "platform/LittleEndian.h"

#include <algorithm>
#include <array>

namespace pelmora {

namespace {

// Bytes of converted rows written at once.
constexpr int64_t kBlockBytes = int64_t(8) << 20;

// Bytes of a 24-bit BMP file of that picture, without overflow for any
// claimed size (rows of 4-byte multiples, the two headers).
unsigned __int128 BmpFileBytes(uint64_t width, uint64_t height) {
    const unsigned __int128 row = (static_cast<unsigned __int128>(width) * 3 + 3) / 4 * 4;
    return 54 + row * height;
}

std::string Decimal(unsigned __int128 v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

} // namespace

std::string BmpTooLargeMessage(uint64_t width, uint64_t height) {
    return "The picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels would make a BMP file of " + Decimal(BmpFileBytes(width, height)) +
           " bytes; a BMP file holds at most 4294967295 bytes";
}

TBmpBandWriter::TBmpBandWriter(TAtomicOutput& Output, const Jp2Header* Header, int Threads,
                               std::function<void(int64_t, int64_t)> Progress)
    : FOutput(Output), FHeader(Header), FThreads(std::max(Threads, 1)),
      FProgress(std::move(Progress)) {}

TBmpBandWriter::~TBmpBandWriter() = default;

bool TBmpBandWriter::Admits(const hb_image& picture) {
    // From the header alone: nothing is made for a picture whose BMP file
    // could not be written.
    const TPictureRows::TSize size = TPictureRows::SizeOf(picture);
    if (BmpFileBytes(size.width, size.height) <= 0xFFFFFFFFu) return true;
    try {
        throw Exception(BmpTooLargeMessage(size.width, size.height));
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
        FWidth = FRowsOf->Width(), FRows = FRowsOf->Height();
        if (uint64_t(FWidth) != size.width || uint64_t(FRows) != size.height)
            throw EInternalError("the converter's size is not the picture's");
        FRowBytes = TBitmap::RowBytesFor(FWidth);
        std::array<uint8_t, 54> header{};
        const int64_t imageSize = FRowBytes * FRows;
        PutBmpFileHeader(header.data(), uint32_t(54 + imageSize), 54);
        // The resolution of the JP2 file's res box (capture, else display).
        const int32_t xppm = FHeader ? int32_t(FHeader->pixelsPerMetreX) : 0;
        const int32_t yppm = FHeader ? int32_t(FHeader->pixelsPerMetreY) : 0;
        PutBmpInfoHeader24(&header[14], int(FWidth), int(FRows), xppm, yppm);
        FOutput.SetSize(uint64_t(54 + imageSize));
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
            FOutput.WriteAt(uint64_t(54 + (FRows - top - n) * FRowBytes), FBlock.data(),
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
