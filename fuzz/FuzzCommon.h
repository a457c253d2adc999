#pragma once
// Helpers shared by the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <string>

// A name under which the current input is read, for code that reads by name;
// rewritten for every input. The file lives in memory and has no name in any
// folder, so that nothing is left behind however the process ends.
const std::string& WriteInputFile(const uint8_t* data, size_t size);
