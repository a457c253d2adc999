#pragma once
// Loader of Windows and OS/2 bitmap files (format ifBmp): 1, 4, 8, 16, 24 and
// 32 bits per pixel, uncompressed, RLE4, RLE8 and bit fields, bottom-up and
// top-down. Builds a 24-bit buffer at DisplayCoeff through the Filters
// resampler, bottom row first.
//
// Codes: 110 (open), 30 (short header or pixel data, offsets outside the
// file), 3002 (header size, planes, bit count, compression or size unusable),
// 8 (buffers), 995 (abort), 3000 (anything else). Events: ieStart (0, 0),
// ieProgress (DispHeight - u + n, DispHeight - u) for every stored row u that
// is a multiple of n = DisplayScanlines (rows from the top; a top-down file
// gives (u - n, u)), ieComplete (0, 0).
#include "Components/ImgPanel/Imgctrl.h"
#include "platform/Bitmap.h"

namespace pelmora {

class TBmpImg : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;
    // Makes the buffer from a bitmap in memory at its own size (24 bits); a
    // null or empty bitmap, or one too large, leaves no buffer. No events.
    void AssignBitmap(const TBitmap* Bitmap);

    // 2^bits for 1, 4 and 8 bits; 0 otherwise.
    static int GetDInColors(unsigned short BitCount);
    // Bytes of a row of Width pixels at Bits, padded to Alignment bits.
    static long BytesPerScanline(long Width, long Bits, long Alignment);
};

} // namespace pelmora
