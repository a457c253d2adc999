// Writes a photo-like test picture as binary PPM: smooth shading, sharp edges,
// fine texture and noise, so that wavelet coders have real detail to code.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT.ppm\n", argv[0]);
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    if (w <= 0 || h <= 0) return 2;
    FILE* out = std::fopen(argv[3], "wb");
    if (!out) return 1;
    std::fprintf(out, "P6\n%d %d\n255\n", w, h);
    std::vector<uint8_t> row(size_t(w) * 3);
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = double(seed >> 24) / 255.0 - 0.5;
            const double fx = double(x) / w, fy = double(y) / h;
            const bool disc = std::hypot(fx - 0.6, fy - 0.4) < 0.2;
            const double texture = std::sin(x * 0.35) * std::cos(y * 0.27) * 30;
            double r = 255 * fx + texture + 12 * noise;
            double g = 255 * fy + (disc ? 80 : 0) + 12 * noise;
            double b = 128 + 100 * std::sin(fx * 9 + fy * 5) + (((x / 64) + (y / 64)) % 2 ? 25 : -25);
            const double v[3] = {r, g, b};
            for (int c = 0; c < 3; ++c)
                row[size_t(x) * 3 + size_t(c)] = uint8_t(std::lround(std::fmin(255, std::fmax(0, v[c]))));
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
