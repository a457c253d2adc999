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

// A JP2 file (a .jph file when the code-stream is HT) holding codestream, with
// an sRGB colour box: signature, file type, header and code-stream boxes.
std::vector<uint8_t> WrapInJp2(const std::vector<uint8_t>& codestream, int width, int height,
                               bool highThroughput);
