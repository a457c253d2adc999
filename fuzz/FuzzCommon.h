#pragma once
// Helpers shared by the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <string>

// A file of this process holding the current input, for code that reads by
// name; rewritten for every input.
const std::string& WriteInputFile(const uint8_t* data, size_t size);

// False when the input declares a JPEG 2000 picture (bare or inside a JP2
// box) so large that decoding it would only measure the machine's memory.
bool PictureSizeIsSane(const uint8_t* data, size_t size);
