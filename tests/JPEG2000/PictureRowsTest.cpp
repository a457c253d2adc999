#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/hb_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace pelmora;

namespace {

// A picture of `comps` components with samples from a fixed sequence; the
// chroma components may be sampled every second column and row.
std::unique_ptr<hb_image> MakeImage(uint32_t width, uint32_t height, size_t comps, int prec,
                                    bool halfChroma) {
    auto image = std::make_unique<hb_image>();
    image->x1 = width;
    image->y1 = height;
    image->color_model = HB_CLR_UNKNOWN;
    for (size_t k = 0; k < comps; ++k) {
        hb_component c;
        const uint32_t d = halfChroma && k > 0 ? 2 : 1;
        c.dx = c.dy = d;
        c.width = (width + d - 1) / d;
        c.height = (height + d - 1) / d;
        c.prec = prec;
        image->comps.push_back(c);
    }
    EXPECT_TRUE(image->Allocate());
    uint32_t seed = 12345;
    for (auto& c : image->comps)
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                seed = seed * 1664525u + 1013904223u;
                c.SetSample(x, y, int32_t((seed >> 8) & ((1u << prec) - 1)));
            }
    return image;
}

// Rows on several threads give the bytes Row gives one row at a time.
void ExpectRowsMatchRow(const hb_image& image, const Jp2Header* header, int threads) {
    TPictureRows serial(image, header), parallel(image, header);
    const int w = serial.Width(), h = serial.Height();
    const ptrdiff_t stride = ptrdiff_t(w) * 3 + 5;
    std::vector<uint8_t> one(size_t(stride) * size_t(h), 0xAB), many(one);
    for (int y = 0; y < h; ++y)
        serial.Row(y, one.data() + ptrdiff_t(y) * stride);
    // In three bands, as the bitmap is filled.
    const int cut1 = h / 3, cut2 = 2 * h / 3;
    parallel.Rows(0, cut1, many.data(), stride, threads);
    parallel.Rows(cut1, cut2, many.data(), stride, threads);
    parallel.Rows(cut2, h, many.data(), stride, threads);
    EXPECT_EQ(one, many) << w << " x " << h << " on " << threads << " threads";
}

} // namespace

TEST(PictureRows, RowsOnThreadsMatchRowByRow) {
    for (int threads : {1, 2, 3, 7})
        for (uint32_t height : {1u, 2u, 5u, 200u, 701u}) {
            ExpectRowsMatchRow(*MakeImage(37, height, 3, 8, false), nullptr, threads);
            ExpectRowsMatchRow(*MakeImage(37, height, 1, 12, false), nullptr, threads);
            ExpectRowsMatchRow(*MakeImage(37, height, 4, 8, false), nullptr, threads);
            ExpectRowsMatchRow(*MakeImage(37, height, 2, 16, false), nullptr, threads);
            ExpectRowsMatchRow(*MakeImage(38, height, 3, 8, true), nullptr, threads);
        }
}

TEST(PictureRows, RowsOnThreadsMatchRowByRowWithColourSpaces) {
    for (uint32_t space : {JP2_CS_SYCC, JP2_CS_ESYCC}) {
        Jp2Header header;
        header.colourMethod = 1;
        header.colourSpace = space;
        for (int threads : {2, 3})
            ExpectRowsMatchRow(*MakeImage(51, 333, 3, 8, false), &header, threads);
    }
}
