#pragma once
// Helpers shared by the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <string>

// A file of this process holding the current input, for code that reads by
// name; rewritten for every input.
const std::string& WriteInputFile(const uint8_t* data, size_t size);
