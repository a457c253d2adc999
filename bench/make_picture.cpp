// Writes a photo-like test picture (smooth shading, sharp edges, fine texture
// and noise, so that wavelet coders have real detail to code) as a binary PPM,
// or as a 24-bit BMP when the output name ends in ".bmp".
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT.ppm|OUT.bmp\n", argv[0]);
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    // The 30000 limit keeps the BMP pixel size in 32 bits: 30000 * 3 * 30000 is 2.7e9.
    if (w <= 0 || h <= 0 || w > 30000 || h > 30000) return 2;
    const std::string name = argv[3];
    const bool bmp = name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0;

    // Rows top-down, red-green-blue.
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    // A fixed seed makes each run of the same size write the same picture.
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top 8 bits of the seed map to [-0.5, 0.5], so the noise term 12 * noise adds at
            // most ±6 levels.
            const double noise = double(seed >> 24) / 255.0 - 0.5;
            const double fx = double(x) / w, fy = double(y) / h;
            // A disc centred at (0.6, 0.4) of the picture size with radius 0.2 adds 80 to green,
            // which gives a sharp edge.
            const bool disc = std::hypot(fx - 0.6, fy - 0.4) < 0.2;
            const double texture = std::sin(x * 0.35) * std::cos(y * 0.27) * 30;
            const double v[3] = {
                255 * fx + texture + 12 * noise, 255 * fy + (disc ? 80 : 0) + 12 * noise,
                128 + 100 * std::sin(fx * 9 + fy * 5) + (((x / 64) + (y / 64)) % 2 ? 25 : -25)};
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * w + x) * 3 + size_t(c)] =
                    uint8_t(std::lround(std::fmin(255, std::fmax(0, v[c]))));
        }
    }

    FILE* out = std::fopen(argv[3], "wb");
    if (!out) return 1;
    if (!bmp) {
        std::fprintf(out, "P6\n%d %d\n255\n", w, h);
        std::fwrite(rgb.data(), 1, rgb.size(), out);
    } else {
        const uint32_t rowBytes = (uint32_t(w) * 3 + 3) & ~3u, data = rowBytes * uint32_t(h);
        uint8_t hdr[54] = {'B', 'M'};
        auto put32 = [&](int at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                hdr[at + i] = uint8_t(v >> (8 * i));
        };
        put32(2, 54 + data), put32(10, 54), put32(14, 40), put32(18, uint32_t(w)),
            put32(22, uint32_t(h));
        // One plane and 24 bits; compression and the other fields stay zero from the initializer.
        hdr[26] = 1, hdr[28] = 24;
        put32(34, data);
        std::fwrite(hdr, 1, sizeof hdr, out);
        std::vector<uint8_t> row(rowBytes, 0);
        for (int y = h - 1; y >= 0; --y) { // bottom-up, blue-green-red
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    row[size_t(x) * 3 + size_t(c)] = rgb[(size_t(y) * w + x) * 3 + 2 - size_t(c)];
            std::fwrite(row.data(), 1, row.size(), out);
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
