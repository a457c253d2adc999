#pragma once
// The BMP file of a band decode: the file is made at its full size when the
// picture's header is known, and each band of rows is converted to 24 bits and
// written at its place (rows go bottom-up in a BMP file) as soon as it comes.
// No whole picture is ever held.
#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/hb_bands.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace pelmora {

class TAtomicOutput;
struct Jp2Header;

// Bytes of the BMP file of a picture: 24 bits a pixel after the 40-byte
// header, or with alpha 32 bits a pixel after the BITMAPV5 header.
uint64_t BmpFileBytes(uint64_t width, uint64_t height, bool alpha = false);
// The most a BMP file's 32-bit size fields can tell.
constexpr uint64_t kBmpMaxFileBytes = 0xFFFFFFFFu;
// Raised before any decoding for a picture whose BMP file (of `bytes`) would
// not fit the format's 32-bit size fields. reduce >= 0: the smallest --reduce
// that fits, whose file would be reducedBytes.
std::string BmpTooLargeMessage(uint64_t width, uint64_t height, uint64_t bytes, int reduce = -1,
                               uint64_t reducedBytes = 0);
// "6.1 GB", "310 MB": a file size for people.
std::string FileSizeText(uint64_t bytes);

class TBmpBandWriter : public hb_band_sink {
public:
    // Header: the JP2 file's boxes, or null for a bare code-stream; it must
    // outlive the writer. Progress, when set, gets the rows written so far and
    // the picture's rows after every band.
    // Alpha: a picture with an alpha channel is written with it, 32 bits a
    // pixel under a BITMAPV5 header with an alpha mask; without it, or for a
    // picture without alpha, 24 bits under the 40-byte header.
    TBmpBandWriter(TAtomicOutput& Output, const Jp2Header* Header, int Threads,
                   std::function<void(int64_t, int64_t)> Progress = {}, bool Alpha = false);
    ~TBmpBandWriter() override;

    // Both keep the first failure (the colour model, the size, a write) for
    // Rethrow and answer false, which ends the decode.
    bool Begin(const hb_image& picture) override;
    bool Band(const hb_image& band) override;

    // Raises the failure kept by Begin or Band, if any.
    void Rethrow() const;
    // Every row of the picture has been written.
    bool Full() const { return FRows > 0 && FWritten == FRows; }
    int64_t Width() const { return FWidth; }
    int64_t Height() const { return FRows; }

private:
    TAtomicOutput& FOutput;
    const Jp2Header* FHeader;
    int FThreads;
    std::function<void(int64_t, int64_t)> FProgress;
    std::unique_ptr<TPictureRows> FRowsOf; // the converter, kept across bands
    bool FAlpha;
    int64_t FWidth = 0, FRows = 0, FWritten = 0, FRowBytes = 0;
    int64_t FBitsOffset = 54; // the headers' bytes
    std::vector<uint8_t> FBlock;
    std::exception_ptr FError;
};

} // namespace pelmora
