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

// Raised before any decoding for a picture whose BMP file would not fit the
// format's 32-bit size fields; the message gives the size.
std::string BmpTooLargeMessage(uint64_t width, uint64_t height);

class TBmpBandWriter : public hb_band_sink {
public:
    // Header: the JP2 file's boxes, or null for a bare code-stream; it must
    // outlive the writer. Progress, when set, gets the rows written so far and
    // the picture's rows after every band.
    TBmpBandWriter(TAtomicOutput& Output, const Jp2Header* Header, int Threads,
                   std::function<void(int64_t, int64_t)> Progress = {});
    ~TBmpBandWriter() override;

    // All three keep the first failure (the size, the colour model, a write)
    // for Rethrow and answer false, which ends the decode. The size is judged
    // before anything is made for the picture.
    bool Admits(const hb_image& picture) override;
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
    int64_t FWidth = 0, FRows = 0, FWritten = 0, FRowBytes = 0;
    std::vector<uint8_t> FBlock;
    std::exception_ptr FError;
};

} // namespace pelmora
