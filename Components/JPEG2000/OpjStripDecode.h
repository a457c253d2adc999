#pragma once
// A picture decoded by areas of rows (strips) that fit the memory budget, one
// codec reading each area's code-blocks; a tiled picture takes whole rows of
// tiles where they fit, so that no tile is decoded twice.
#include <cstdint>

namespace pelmora {

class TOpjDecoder;

class TOpjStripDecode {
public:
    explicit TOpjStripDecode(TOpjDecoder& decoder) : FDecoder(decoder) {}
    // Decodes the picture rows from `from` on.
    void Run(uint32_t from);

private:
    // Rows a strip holds within the budget: a multiple of 64.
    uint32_t StripRows() const;

    TOpjDecoder& FDecoder;
};

} // namespace pelmora
