#pragma once
// High-throughput (Part 15) code-streams made with OpenJPH's encoder, and a JP2
// file around any code-stream, for tests outside the decoder's own.
#include <cstdint>
#include <functional>
#include <vector>

// A reversible (lossless) HT code-stream of three 8-bit components in one tile;
// sample(c, x, y) gives component c at (x, y).
std::vector<uint8_t> EncodeHtRgb(int width, int height,
                                 const std::function<int(int c, int x, int y)>& sample);

// The layout of a reversible HT code-stream made by EncodeHtLayout.
struct THtLayout {
    int width = 64, height = 64; // the image area, from (x0, y0) on the grid
    int x0 = 0, y0 = 0;
    int components = 3;
    int precision = 8;
    int tile = 0; // square tiles from the grid's origin; 0: one tile
    int levels = 3;
    int firstStep = 1; // sub-sampling of the first component, both ways
    int step = 1;      // and of the others
};

// sample(c, x, y) gives component c at its own sample (x, y), counted from its
// first. Three components sampled alike get the colour transform.
std::vector<uint8_t> EncodeHtLayout(const THtLayout& layout,
                                    const std::function<int(int c, int x, int y)>& sample);

// A JP2 file (a .jph file when the code-stream is HT) holding codestream, with
// an sRGB colour box: signature, file type, header and code-stream boxes.
std::vector<uint8_t> WrapInJp2(const std::vector<uint8_t>& codestream, int width, int height,
                               bool highThroughput);
