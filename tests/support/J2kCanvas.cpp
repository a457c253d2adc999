/*
 * Makes a large-canvas code-stream from one small OpenJPEG encode. It keeps that encode's main
 * header, rewrites the image size in SIZ, and repeats its single tile-part under new tile indices.
 * The tile size stays that of the small picture.
 */
#include "tests/support/J2kCanvas.h"

#include <stdexcept>

namespace {

// Reads through at(), so a truncated encode throws std::out_of_range instead of reading past the
// end.
uint32_t Be16(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b.at(at)) << 8 | b.at(at + 1);
}
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return Be16(b, at) << 16 | Be16(b, at + 2);
}
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b.at(at) = uint8_t(v >> 8), b.at(at + 1) = uint8_t(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    Put16(b, at, v >> 16), Put16(b, at + 2, v & 0xFFFF);
}

} // namespace

std::vector<uint8_t> J2kCanvas(const J2kParams& tile, uint32_t Width, uint32_t Height, bool Fill) {
    if (tile.tileWidth != 0 || tile.x0 != 0 || tile.y0 != 0)
        throw std::invalid_argument("J2kCanvas: the tile is one untiled picture");
    const std::vector<uint8_t> one = EncodeJ2k(tile);
    // SOC, SIZ (Xsiz at 8, Ysiz at 12, XTsiz at 24, YTsiz at 28), then marker
    // segments up to the first SOT.
    if (Be16(one, 0) != 0xFF4F || Be16(one, 2) != 0xFF51)
        throw std::runtime_error("J2kCanvas: no SIZ");
    // Each segment's length at +2 counts itself but not the marker, so the walk advances 2 +
    // length until it reaches SOT.
    size_t at = 2;
    while (Be16(one, at) != 0xFF90)
        at += 2 + Be16(one, at + 2);
    std::vector<uint8_t> out(one.begin(), one.begin() + long(at));
    Put32(out, 8, Width);
    Put32(out, 12, Height);
    // An untiled encode's tile equals its image, so these must match the tile's width and height.
    const uint32_t tw = Be32(out, 24), th = Be32(out, 28);
    if (tw != uint32_t(tile.width) || th != uint32_t(tile.height))
        throw std::runtime_error("J2kCanvas: unexpected tile size");
    // The tile-part: SOT (Isot at +4, Psot at +6) and its data.
    const uint32_t psot = Be32(one, at + 6);
    const std::vector<uint8_t> part(one.begin() + long(at), one.begin() + long(at + psot));
    // Rounds up so edge tiles count. For example, Width 1000 and tile 64 give 16 across.
    const uint32_t across = (Width + tw - 1) / tw, down = (Height + th - 1) / th;
    // Isot is a 16-bit field, so the tile count must fit in it.
    if (uint64_t(across) * down > 65535) throw std::invalid_argument("J2kCanvas: too many tiles");
    for (uint32_t ty = 0; ty < down; ++ty)
        for (uint32_t tx = 0; tx < across; ++tx) {
            // With Width 1000 and tile 64, tx 15 ends at 1024 > 1000 and is left without data.
            const bool whole = (tx + 1) * tw <= Width && (ty + 1) * th <= Height;
            if (!(tx == 0 && ty == 0) && !(Fill && whole)) continue;
            const size_t start = out.size();
            out.insert(out.end(), part.begin(), part.end());
            // The copied tile-part's Isot is rewritten to the row-major tile index.
            Put16(out, start + 4, ty * across + tx);
        }
    // EOC ends the code-stream.
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}
