#pragma once
// One colour channel of a packed pixel, given by its bit mask, brought to 8 bits:
// fields of 8 bits or more keep their top 8 bits, narrower ones are scaled up.
#include <cstdint>

namespace pelmora {

struct TBitField {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    void Set(uint32_t m) {
        mask = m;
        shift = bits = 0;
        if (!m) return;
        while (!((m >> shift) & 1))
            ++shift;
        while (shift + bits < 32 && ((m >> (shift + bits)) & 1))
            ++bits;
    }
    uint8_t Get(uint32_t px) const {
        if (!bits) return 0;
        const uint32_t v = (px & mask) >> shift;
        if (bits >= 8) return uint8_t(v >> (bits - 8));
        const uint32_t max = (1u << bits) - 1;
        return uint8_t((v * 255 + max / 2) / max);
    }
};

} // namespace pelmora
