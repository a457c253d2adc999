#include "Components/ImgPanel/WicFormat.h"

#include "Components/ImgPanel/2dheap.h"

namespace pelmora {

namespace {

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

WicHeader wic_parse_header(const uint8_t (&bytes)[WicHeaderSize]) {
    WicHeader h;
    h.Signature = get32(bytes);
    h.Width = get16(bytes + 8);
    h.Height = get16(bytes + 10);
    h.MatrixWidth = get16(bytes + 12);
    h.MatrixHeight = get16(bytes + 14);
    h.Scale = get32(bytes + 16);
    h.Levels = bytes[20];
    for (int i = 0; i < 3; ++i)
        h.BitPlanes[i] = bytes[21 + i];
    return h;
}

void wic_write_header(const WicHeader& h, uint8_t (&bytes)[WicHeaderSize]) {
    for (auto& b : bytes)
        b = 0;
    put32(bytes, h.Signature);
    put16(bytes + 8, h.Width);
    put16(bytes + 10, h.Height);
    put16(bytes + 12, h.MatrixWidth);
    put16(bytes + 14, h.MatrixHeight);
    put32(bytes + 16, h.Scale);
    bytes[20] = h.Levels;
    for (int i = 0; i < 3; ++i)
        bytes[21 + i] = h.BitPlanes[i];
}

bool wic_header_valid(const WicHeader& h) {
    if (h.Signature != WicSignature) return false;
    if (h.Levels < 1 || h.Levels > WicMaxLevels) return false;
    if (h.Width == 0 || h.Height == 0) return false;
    if (h.MatrixWidth < h.Width || h.MatrixHeight < h.Height) return false;
    const unsigned mask = (1u << h.Levels) - 1;
    if ((h.MatrixWidth & mask) != 0 || (h.MatrixHeight & mask) != 0) return false;
    for (uint8_t planes : h.BitPlanes)
        if (planes > 31) return false;
    return h.Coefficients() <= WicMaxCoefficients;
}

void wic_decode_plane(EntropyCodecData* ecd, const WicHeader& h, int plane, uint32_t* ints,
                      float* out, TEvent* abortEvent) {
    HB_zerotree_decode(h.MatrixWidth, h.MatrixHeight, h.Levels, h.BitPlanes[plane], ecd, ints);
    HB_convert_matrix_from_int(out, ints, h.Coefficients());
    BRD5x3_IWT(out, h.MatrixWidth, h.MatrixHeight, h.Levels, h.q(), abortEvent);
}

void wic_ycc_to_bgr(float y, float cr, float cb, uint8_t* bgr) {
    const double r = y + 1.402 * cr;
    const double g = y - 0.34414 * cb - 0.71414 * cr;
    const double b = y + 1.772 * cb;
    bgr[0] = ColorFromFloatToInt(static_cast<float>(b));
    bgr[1] = ColorFromFloatToInt(static_cast<float>(g));
    bgr[2] = ColorFromFloatToInt(static_cast<float>(r));
}

} // namespace pelmora
