#pragma once
// Helpers of the loader tests: scratch files, event recording, a plain
// reference of the Filters arithmetic, and JPEG 2000 fixtures made with
// OpenJPEG's encoder.
#include "Components/ImgPanel/Imgctrl.h"
#include "tests/support/J2kFixture.h" // TestDataDir, EncodeJ2k
#include "tests/support/TempDir.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace pelmora;

// A 24-bit picture, top row first, pixels blue, green, red, rows unpadded.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> bgr;
    uint8_t* At(int x, int y) { return &bgr[(size_t(y) * width + x) * 3]; }
    const uint8_t* At(int x, int y) const { return &bgr[(size_t(y) * width + x) * 3]; }
};
Picture RandomPicture(int width, int height, unsigned seed);
// Largest difference of two pictures of the same size (-1 when the sizes differ).
int MaxDiff(const Picture& a, const Picture& b);
// The buffer's picture, top row first (24-bit buffers only).
Picture FromDib(PDIB dib);
// The whole-picture form of the Filters arithmetic: every output pixel sums
// its window straight from the source, with channel averages clamped to 0..255.
Picture Reference(const Picture& src, float scale, int filter);

struct Event {
    TImgEvent kind;
    int from, to;
    bool operator==(const Event&) const = default;
};
// Records the events of one load.
struct Recorder {
    std::vector<Event> events;
    std::vector<std::string> errors;
    void Attach(TImgCtrl& loader);
};

// A bare JPEG 2000 code-stream of the given components (all the same size
// unless dx/dy say otherwise), lossless.
struct J2kComponent {
    std::vector<int32_t> samples; // row by row
    int width = 0, height = 0;
    int prec = 8;
    bool sgnd = false;
    int dx = 1, dy = 1;
};
std::vector<uint8_t> EncodeJ2k(const std::vector<J2kComponent>& comps, int width, int height,
                               int tile = 0);
// Three 8-bit components (red, green, blue) of a picture.
std::vector<uint8_t> EncodeJ2k(const Picture& picture, int tile = 0);

// Little-endian writers for hand-made files.
void Put16(std::vector<uint8_t>& v, uint32_t x);
void Put32(std::vector<uint8_t>& v, uint32_t x);
