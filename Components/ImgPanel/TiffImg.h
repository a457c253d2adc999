#pragma once
// Loader of TIFF files (format ifTiff) through libtiff: the first directory,
// one row at a time into the Filters resampler, which writes a 24-bit buffer
// at DisplayCoeff.
//
// Strip images of 1, 4 or 8 bits per pixel (grey, palette) or of 8-bit RGB
// samples, stored contiguously, are read a scan line at a time with a colour
// table (FPalette) for the small depths. Every other layout of unsigned
// samples (tiles, planar RGB, 2 to 16 bits per sample, grey with alpha) is
// read a strip or a row of tiles at a time and brought to 8-bit channels;
// what is left (CMYK, uncompressed YCbCr, CIE Lab, ...) goes through
// libtiff's own RGBA reading. Grey 0 is white for photometric 0 (MinIsWhite)
// at every depth. JPEG-compressed YCbCr is asked for as RGB.
//
// Codes: 110 (open), 3001 (not a TIFF file, or no first directory), 30 (a
// row that cannot be read), 8 (buffers), 995 (abort), 3000 (a layout nothing
// can read, and every other failure). Events: ieStart (0, 0), ieProgress
// (i - n, i) for every output row i that is a multiple of n =
// DisplayScanlines, ieComplete (DispHeight, DispHeight). The library writes
// nothing to the terminal; its messages go to Trace.
#include "Components/ImgPanel/Imgctrl.h"

#include <cstdint>
#include <vector>

namespace pelmora {

class TTiffImg : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;

    // Tags of the first directory; 0 when absent.
    uint16_t Compression() const { return FCompression; }
    uint16_t BitsPerSample() const { return FBitsPerSample; }
    uint16_t SamplesPerPixel() const { return FSamplesPerPixel; }
    uint16_t Photometric() const { return FPhotometric; }

private:
    uint16_t FCompression = 0;
    uint16_t FBitsPerSample = 0;
    uint16_t FSamplesPerPixel = 0;
    uint16_t FPhotometric = 0;
    // The colour table of the small depths, 4 bytes an entry; the resampler
    // reads it while the load runs.
    std::vector<uint8_t> FPalette;
};

} // namespace pelmora
