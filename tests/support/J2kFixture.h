#pragma once
// Test fixtures: JPEG 2000 code-streams made with OpenJPEG's encoder from
// samples the test chooses.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct J2kComponentParams {
    int prec = 8;
    bool sgnd = false;
    int dx = 1, dy = 1;
};

struct J2kParams {
    int width = 64, height = 48;
    int x0 = 0, y0 = 0; // image offset on the reference grid
    std::vector<J2kComponentParams> comps = {{}, {}, {}};
    int tileWidth = 0, tileHeight = 0; // 0: one tile
    int tileX0 = -1, tileY0 = -1;      // tile grid origin; -1: the image offset
    bool lossless = true;
    int resolutions = 3;
    int precinct = 0;     // precinct width and height at the top level; 0: none
    int layers = 1;       // quality layers
    bool sopEph = false;  // SOP and EPH markers around packets
    char tilePartsBy = 0; // tile-parts per resolution ('R'), layer ('L') or component ('C')
    bool plt = false;     // packet lengths in the tile-part headers
    // Sample value of component c at component position (x, y).
    std::function<int32_t(int c, int x, int y)> sample = [](int c, int x, int y) {
        return (x * 3 + y * 5 + c * 70) & 255;
    };
};

std::vector<uint8_t> EncodeJ2k(const J2kParams& layout);

// OpenJPEG's own full decode of a code-stream: component samples row by row;
// reduce leaves out that many resolution levels (opj_decompress -r).
struct J2kReference {
    bool ok = false;
    int width = 0, height = 0; // image area
    struct Comp {
        int w, h, dx, dy, x0, y0, prec;
        bool sgnd;
        std::vector<int32_t> data;
    };
    std::vector<Comp> comps;
};
J2kReference DecodeJ2kReference(const std::vector<uint8_t>& codestream, int reduce = 0);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data);
// Folder of the third-party test corpus, or empty when it is not there.
std::string TestDataDir();
