// Writes a photo-like 24-bit BMP (smooth shading, hard edges, fine texture and
// a little noise) of the given size, for the benchmarks.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_picture WIDTH HEIGHT OUT.bmp\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    if (w <= 0 || h <= 0 || w > 30000 || h > 30000) return 2;
    const uint32_t row = (uint32_t(w) * 3 + 3) & ~3u;
    const uint32_t data = row * uint32_t(h);
    uint8_t hdr[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            hdr[at + i] = uint8_t(v >> (8 * i));
    };
    put32(2, 54 + data);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(w));
    put32(22, uint32_t(h));
    hdr[26] = 1;
    hdr[28] = 24;
    put32(34, data);
    FILE* f = std::fopen(argv[3], "wb");
    if (!f) return 1;
    std::fwrite(hdr, 1, 54, f);
    std::vector<uint8_t> line(row, 0);
    uint32_t s = 12345;
    auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int y = h - 1; y >= 0; --y) { // bottom-up
        for (int x = 0; x < w; ++x) {
            s = s * 1664525u + 1013904223u;
            const double n = double(int(s >> 28) - 8);
            const double shade = 80 * std::sin(x / 211.0 + y / 347.0);
            const double texture = 25 * std::sin(x * 0.31) * std::sin(y * 0.19);
            const bool inside = ((x / 500) + (y / 400)) % 3 == 0;
            line[3 * size_t(x) + 2] = clamp(127 + shade + texture + n);
            line[3 * size_t(x) + 1] =
                clamp(127 + 90 * std::cos(x / 131.0) * std::sin(y / 177.0) + n);
            line[3 * size_t(x)] = clamp(inside ? 40 + n : 170 + 0.5 * shade + n);
        }
        std::fwrite(line.data(), 1, row, f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
