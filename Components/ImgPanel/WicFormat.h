#pragma once
// The WIC file header and the steps that turn one coded plane into floats.
//
// Layout (little-endian): signature CE 02 00 00; 4 unused bytes; picture width and
// height (16 bits each); coefficient matrix width and height (16 bits each); low-band
// scale q in 16.16 fixed point (32 bits); levels L; bit planes of Y, Cr and Cb (one
// byte each); then one arithmetic-coded stream holding the three planes, ending FF 02.
#include <cstddef>
#include <cstdint>

namespace pelmora {

class TEvent;
struct EntropyCodecData;

constexpr std::size_t WicHeaderSize = 24;
constexpr uint32_t WicSignature = 0x000002CE;
// Largest coefficient matrix accepted (W * H); a load holds one integer and three float
// matrices of this many entries.
constexpr uint64_t WicMaxCoefficients = uint64_t{1} << 25;

struct WicHeader {
    uint32_t Signature = 0;
    uint16_t Width = 0;
    uint16_t Height = 0;
    uint16_t MatrixWidth = 0;
    uint16_t MatrixHeight = 0;
    uint32_t Scale = 0; // q * 65536
    uint8_t Levels = 0;
    uint8_t BitPlanes[3] = {};

    float q() const { return static_cast<float>(Scale / 65536.0); }
    std::size_t Coefficients() const { return std::size_t{MatrixWidth} * MatrixHeight; }
};

WicHeader wic_parse_header(const uint8_t (&bytes)[WicHeaderSize]);
void wic_write_header(const WicHeader& header, uint8_t (&bytes)[WicHeaderSize]);
// True when the decoder can work on the header without leaving its matrices: the
// signature, 1 <= L <= 15, a non-empty picture inside a matrix whose sides are
// multiples of 2^L, at most 31 bit planes per plane and at most WicMaxCoefficients.
bool wic_header_valid(const WicHeader& header);

// Decodes plane 0 (Y), 1 (Cr) or 2 (Cb) with the open decoder: zerotree decoding into
// ints, conversion to floats in out, inverse transform (which fails with IMG_ERR_ABORTED
// when abortEvent is set).
void wic_decode_plane(EntropyCodecData* ecd, const WicHeader& header, int plane, uint32_t* ints,
                      float* out, TEvent* abortEvent);

// One pixel from luminance and colour differences, stored blue, green, red.
void wic_ycc_to_bgr(float y, float cr, float cb, uint8_t* bgr);

} // namespace pelmora
