#pragma once
// Decoding helpers shared by the WIC tests and tools: the core's steps in the loader's
// order, from bytes in memory or from a file.
#include "Components/ImgPanel/WicFormat.h"
#include "tests/ImgPanel/WicEncoder.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace pelmora;

namespace pelmora {
class TEvent;
}

struct WicDecoded {
    WicHeader Header;
    std::vector<uint32_t> Ints[3]; // sign-magnitude words as decoded
    std::vector<float> Planes[3];  // after the inverse transform
    int BytesRead = 0;
};

// Raises what the core raises (Exception, or a LoadError of IMG_ERR_ABORTED);
// std::runtime_error for a header the loader would reject.
WicDecoded DecodeWic(const std::vector<uint8_t>& file, TEvent* abortEvent = nullptr);
// The picture (top row first) that the colour pass makes at full size.
TestPicture ToPicture(const WicDecoded& decoded);
// Signed value of a sign-magnitude word.
int64_t SignedOf(uint32_t word);
// Writes bytes to a file, replacing it.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
