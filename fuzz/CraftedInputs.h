#pragma once
// Small files made byte by byte whose headers claim far more than they hold:
// JPEG 2000 files of huge pictures, 65535 tiles, thousands of components, with
// no or empty tile-parts, and a BMP file of a huge picture without pixels. A
// decoder must refuse or fail them cheaply. The tests
// make them in memory; pelmora-craft writes them for the fuzz regression
// folders and the benchmarks.
#include <cstdint>
#include <string>
#include <vector>

namespace pelmora {

struct TCraftedCodestream {
    uint32_t width = 64, height = 64;       // Xsiz, Ysiz (the offsets are 0)
    uint32_t tileWidth = 0, tileHeight = 0; // 0: one tile
    uint16_t components = 3;
    uint8_t precision = 8;
    uint8_t levels = 5;          // decomposition levels
    bool ht = false;             // high-throughput (CAP, Rsiz bit 14, HT blocks)
    uint32_t emptyTileParts = 0; // tiles 0 .. n - 1 get a tile-part without data
    bool end = false;            // an end marker (EOC) after the tile-parts
};

// The code-stream: SOC, SIZ, [CAP,] COD, QCD, the tile-parts, [EOC].
std::vector<uint8_t> CraftCodestream(const TCraftedCodestream& layout);

// The code-stream in a JP2 file: signature, file type, a header box with the
// image header and an enumerated colour space (sRGB, or grey for one
// component), and the code-stream box.
std::vector<uint8_t> WrapInJp2(const std::vector<uint8_t>& codestream,
                               const TCraftedCodestream& layout);

struct TCraftedInput {
    std::string name; // a file name, its extension telling the layout
    std::vector<uint8_t> bytes;
};

// The set kept in the fuzz regression folders and used by the benchmarks.
std::vector<TCraftedInput> CraftedInputs();

} // namespace pelmora
