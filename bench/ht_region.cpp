// Decodes one rectangle of a picture through the region source the preview
// uses (OpenRegionSource) and writes it as a binary PPM file: for comparing
// the time and memory of a region with a whole decode by ojph_expand.
// Usage: pelmora-bench-ht-region IN OUT.ppm X Y WIDTH HEIGHT [LEVEL]
#include "Components/JPEG2000/HtRegion.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace pelmora;

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s IN OUT.ppm X Y WIDTH HEIGHT [LEVEL]\n", argv[0]);
        return 2;
    }
    try {
        std::unique_ptr<TRegionSource> source = OpenRegionSource(
            std::make_unique<TFileStream>(argv[1], fmOpenRead | fmShareDenyWrite), argv[1]);
        const int level = argc > 7 ? std::atoi(argv[7]) : 0;
        const TRegionRect r =
            TRegionRect{std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                        std::atoi(argv[6])}
                .Intersected({0, 0, source->LevelWidth(level), source->LevelHeight(level)});
        if (r.Empty()) {
            std::fprintf(stderr, "the rectangle lies outside the picture\n");
            return 1;
        }
        std::vector<uint8_t> bgr(size_t(r.Width) * r.Height * 3);
        const TRegionStatus status = source->Decode(r, bgr.data(), r.Width * 3, {}, level);
        if (status != TRegionStatus::Done) {
            std::fprintf(stderr, "%s: %s\n", argv[1], source->Error().c_str());
            if (status != TRegionStatus::Incomplete) return 1;
        }
        std::FILE* out = std::fopen(argv[2], "wb");
        if (!out) return 1;
        std::fprintf(out, "P6\n%d %d\n255\n", r.Width, r.Height);
        for (size_t i = 0; i < bgr.size(); i += 3) {
            const uint8_t rgb[3] = {bgr[i + 2], bgr[i + 1], bgr[i]};
            std::fwrite(rgb, 1, 3, out);
        }
        return std::fclose(out) == 0 ? 0 : 1;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.Message.c_str());
        return 1;
    }
}
