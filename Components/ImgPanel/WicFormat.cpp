/*
 * Turns the 24-byte WIC header to and from its fields at fixed little-endian offsets, checks it,
 * decodes one coded plane into floats and converts one pixel from Y, Cr, Cb to BGR bytes.
 * Validation has to pass before a plane is decoded, because the decoder works on matrices sized
 * from the header's fields.
 */
#include "Components/ImgPanel/WicFormat.h"

#include "Components/ImgPanel/2dheap.h"
#include "platform/LittleEndian.h"

namespace pelmora {

WicHeader wic_parse_header(const uint8_t (&bytes)[WicHeaderSize]) {
    WicHeader h;
    h.Signature = GetLE32(bytes);
    h.Width = GetLE16(bytes + 8);
    h.Height = GetLE16(bytes + 10);
    h.MatrixWidth = GetLE16(bytes + 12);
    h.MatrixHeight = GetLE16(bytes + 14);
    h.Scale = GetLE32(bytes + 16);
    h.Levels = bytes[20];
    for (int i = 0; i < 3; ++i)
        h.BitPlanes[i] = bytes[21 + i];
    return h;
}

void wic_write_header(const WicHeader& h, uint8_t (&bytes)[WicHeaderSize]) {
    // Bytes 4 to 7 are never set by a field, so clearing first leaves them zero.
    for (auto& b : bytes)
        b = 0;
    PutLE32(bytes, h.Signature);
    PutLE16(bytes + 8, h.Width);
    PutLE16(bytes + 10, h.Height);
    PutLE16(bytes + 12, h.MatrixWidth);
    PutLE16(bytes + 14, h.MatrixHeight);
    PutLE32(bytes + 16, h.Scale);
    bytes[20] = h.Levels;
    for (int i = 0; i < 3; ++i)
        bytes[21 + i] = h.BitPlanes[i];
}

bool wic_header_valid(const WicHeader& h) {
    if (h.Signature != WicSignature) return false;
    if (h.Levels < 1 || h.Levels > WicMaxLevels) return false;
    if (h.Width == 0 || h.Height == 0) return false;
    if (h.MatrixWidth < h.Width || h.MatrixHeight < h.Height) return false;
    // With L = 3 the mask is 7, so both sides must be multiples of 8: 512 passes and 513 fails.
    const unsigned mask = (1u << h.Levels) - 1;
    if ((h.MatrixWidth & mask) != 0 || (h.MatrixHeight & mask) != 0) return false;
    for (uint8_t planes : h.BitPlanes)
        if (planes > 31) return false;
    return h.Coefficients() <= WicMaxCoefficients;
}

void wic_decode_plane(EntropyCodecData* ecd, const WicHeader& h, int plane, uint32_t* ints,
                      float* out, TEvent* abortEvent) {
    // The integer matrix is reused for each plane; the inverse transform then works in place on
    // out.
    HB_zerotree_decode(h.MatrixWidth, h.MatrixHeight, h.Levels, h.BitPlanes[plane], ecd, ints);
    HB_convert_matrix_from_int(out, ints, h.Coefficients());
    BRD5x3_IWT(out, h.MatrixWidth, h.MatrixHeight, h.Levels, h.q(), abortEvent);
}

void wic_ycc_to_bgr(float y, float cr, float cb, uint8_t* bgr) {
    // With cr = cb = 0 all three channels equal y.
    const double r = y + 1.402 * cr;
    const double g = y - 0.34414 * cb - 0.71414 * cr;
    const double b = y + 1.772 * cb;
    bgr[0] = ColorFromFloatToInt(static_cast<float>(b));
    bgr[1] = ColorFromFloatToInt(static_cast<float>(g));
    bgr[2] = ColorFromFloatToInt(static_cast<float>(r));
}

} // namespace pelmora
