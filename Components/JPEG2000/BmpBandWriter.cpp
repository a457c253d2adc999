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

} // namespace

std::string BmpTooLargeMessage(uint64_t width, uint64_t height) {
    return "The picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels would make a BMP file of " +
           std::to_string(TBitmap::FileBytesFor(int64_t(width), int64_t(height))) +
           " bytes; a BMP file holds at most 4294967295 bytes";
}

TBmpBandWriter::TBmpBandWriter(TAtomicOutput& Output, const Jp2Header* Header, int Threads,
                               std::function<void(int64_t, int64_t)> Progress)
    : FOutput(Output), FHeader(Header), FThreads(std::max(Threads, 1)),
      FProgress(std::move(Progress)) {}

TBmpBandWriter::~TBmpBandWriter() = default;

bool TBmpBandWriter::Begin(const hb_image& picture) {
    try {
        // The converter judges the colours and gives the bitmap's size from
        // the header alone, before any sample is decoded.
        FRowsOf = std::make_unique<TPictureRows>(picture, FHeader);
        FWidth = FRowsOf->Width(), FRows = FRowsOf->Height();
        if (TBitmap::FileBytesFor(FWidth, FRows) > 0xFFFFFFFFu)
            throw Exception(BmpTooLargeMessage(uint64_t(FWidth), uint64_t(FRows)));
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
            throw Exception("Error Of Stream decoding , internal of Image Power");
        // Blocks of rows: row k of the picture lies at 54 + (FRows - 1 - k)
        // rows, so a block of consecutive rows is one write, last row first.
        const int64_t perBlock = std::clamp<int64_t>(kBlockBytes / FRowBytes, 1, rows);
        FBlock.resize(size_t(perBlock * FRowBytes)); // padding bytes stay 0
        for (int64_t first = 0; first < rows; first += perBlock) {
            const int64_t n = std::min(perBlock, rows - first);
            uint8_t* last = FBlock.data() + (n - 1) * FRowBytes;
            // Row first + j goes to last - j rows.
            FRowsOf->Rows(int(first), int(first + n), last + first * FRowBytes,
                          -ptrdiff_t(FRowBytes), FThreads);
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
