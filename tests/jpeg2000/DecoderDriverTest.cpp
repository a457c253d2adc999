/*
 * Encodes small JPEG 2000 codestreams, decodes them through a tag_stream opened over an in-memory
 * host with a "reduce=" option, and checks the decoded picture against the reduced level that was
 * actually used. Image and component bounds must equal the full-size bounds divided by the
 * component sub-sampling and then ceil-shifted by that level. Samples must match OpenJPEG's decode
 * of the same bytes at the same level.
 */
#include "J2kFixture.h"
#include "Tag_stream.h"
#include "hb_jpdec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::unique_ptr<hb_image> Decode(const std::vector<uint8_t>& bytes, const std::string& options) {
    // The host stream must outlive the tag_stream, so the stream is freed before the host goes out
    // of scope; the image returned by the decoder is kept.
    TMemoryStream host(bytes);
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ | TAG_STREAM_BINARY);
    auto image = hb_jpc_decode(s, options.c_str(), nullptr);
    tag_stream_free(s);
    return image;
}

// Rounds a / 2^n up, in 64 bits so that a value near 2^32 cannot wrap; e.g. a = 77, n = 2 gives
// (77 + 3) >> 2 = 20.
uint32_t CeilShift(uint32_t a, int n) {
    return uint32_t((uint64_t(a) + (uint64_t(1) << n) - 1) >> n);
}

// Every component of the picture matches OpenJPEG's own decode at the same level.
void ExpectSameAsReference(const hb_image& image, const J2kReference& ref) {
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(image.comps.size(), ref.comps.size());
    for (size_t i = 0; i < ref.comps.size(); ++i) {
        const hb_component& c = image.comps[i];
        const J2kReference::Comp& r = ref.comps[i];
        ASSERT_EQ(int(c.width), r.w) << "component " << i;
        ASSERT_EQ(int(c.height), r.h) << "component " << i;
        // Counts every differing sample rather than stopping at the first, so the message shows
        // how much of a component is wrong.
        size_t differ = 0;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                differ += c.Sample(x, y) != r.data[size_t(y) * r.w + x];
        EXPECT_EQ(differ, 0u) << "component " << i;
    }
}

struct ReduceCase {
    const char* name;
    J2kSpec spec;
};

std::vector<ReduceCase> ReduceCases() {
    std::vector<ReduceCase> cases;
    J2kSpec one;
    one.width = 61, one.height = 45;
    cases.push_back({"one tile", one});
    J2kSpec tiled = one;
    tiled.width = 100, tiled.height = 75, tiled.tileWidth = 32, tiled.tileHeight = 24;
    cases.push_back({"tiles", tiled});
    // An offset picture with sub-sampled chroma in offset tiles.
    J2kSpec odd;
    odd.width = 77, odd.height = 53, odd.x0 = 5, odd.y0 = 3;
    odd.comps = {{}, {8, false, 2, 2}, {8, false, 2, 1}};
    odd.tileWidth = 40, odd.tileHeight = 20;
    cases.push_back({"offset, sub-sampled, tiles", odd});
    J2kSpec lossy = tiled;
    lossy.lossless = false;
    cases.push_back({"lossy tiles", lossy});
    return cases;
}

TEST(DecoderDriver, ReducedResolutionMatchesTheLibrary) {
    for (const ReduceCase& rc : ReduceCases()) {
        const auto bytes =
            EncodeJ2k(rc.spec); // three resolution levels: 0, 1 and 2 can be left out
        // Asking for 3 or 9 levels with only three resolutions must be clamped to 2, not refused.
        for (int asked : {0, 1, 2, 3, 9}) {
            SCOPED_TRACE(std::string(rc.name) + ", reduce=" + std::to_string(asked));
            const int used = std::min(asked, rc.spec.resolutions - 1);
            auto image = Decode(bytes, "reduce=" + std::to_string(asked));
            ASSERT_TRUE(image);
            EXPECT_TRUE(image->complete);
            EXPECT_EQ(image->reduced, used);
            const uint32_t x0 = uint32_t(rc.spec.x0), y0 = uint32_t(rc.spec.y0);
            const uint32_t x1 = x0 + uint32_t(rc.spec.width), y1 = y0 + uint32_t(rc.spec.height);
            EXPECT_EQ(image->x0, CeilShift(x0, used));
            EXPECT_EQ(image->x1, CeilShift(x1, used));
            EXPECT_EQ(image->y0, CeilShift(y0, used));
            EXPECT_EQ(image->y1, CeilShift(y1, used));
            for (size_t i = 0; i < image->comps.size(); ++i) {
                const hb_component& c = image->comps[i];
                const uint32_t dx = uint32_t(rc.spec.comps[i].dx);
                const uint32_t dy = uint32_t(rc.spec.comps[i].dy);
                // In the offset case with dx = 2 and used = 1: x0 = 5 gives ceil(5 / 2) = 3, then
                // CeilShift(3, 1) = 2; x1 = 82 gives 41, then 21, so the width is 21 - 2 = 19.
                EXPECT_EQ(c.x0, CeilShift((x0 + dx - 1) / dx, used));
                EXPECT_EQ(c.y0, CeilShift((y0 + dy - 1) / dy, used));
                EXPECT_EQ(c.width, CeilShift((x1 + dx - 1) / dx, used) - c.x0);
                EXPECT_EQ(c.height, CeilShift((y1 + dy - 1) / dy, used) - c.y0);
                EXPECT_EQ(c.dx, dx);
            }
            ExpectSameAsReference(*image, DecodeJ2kReference(bytes, used));
        }
    }
}

} // namespace
