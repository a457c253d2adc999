// The Filters resampler and the box reduction.
#include "Components/ImgPanel/Filters.h"
#include "Components/ImgPanel/Imgctrl.h"
#include "tests/ImgPanel/LoaderFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace pelmora;

namespace {

TEST(Filters, KernelSupportAndWeightTable) {
    EXPECT_EQ(filter_support(4), 1.5f);
    EXPECT_EQ(filter_support(5), 2.0f);
    EXPECT_EQ(filter_support(7), 2.0f);
    EXPECT_EQ(filter_support(6), 3.0f);
    EXPECT_EQ(filter_support(8), 3.0f);
    for (int f : {0, 1, 2, 3, 9, 10, 11, 12, 13})
        EXPECT_EQ(filter_support(f), 1.0f) << f;

    struct Case {
        int filter;
        float d;
        float want;
    };
    const Case cases[] = {
        {0, 0.0f, 1.0f},
        {0, 50.0f, 1.0f},
        {2, 1.0f, 1.0f},
        {2, 1.01f, 0.0f},
        {12, 0.0f, 1.0f},
        {12, 1.0f, 0.5f},
        {12, 2.0f, 0.0f},
        {12, 0.25f, 1 / 1.5f},
        {1, 0.25f, 0.5f},
        {1, 1.0f, 0.0f},
        {3, 0.25f, 0.5f},
        {9, 0.81f, 0.1f},
        {4, 0.0f, 0.75f},
        {4, 1.0f, 0.125f},
        {4, 2.25f, 0.0f},
        {4, 2.3f, 0.0f},
        {5, 0.0f, 2.0f / 3},
        {5, 1.0f, 1.0f / 6},
        {5, 2.0f, 0.0f},
        {5, 3.9f, 0.0f},
        {6, 0.0f, 1.0f},
        {6, 1.0f, 0.0f},
        {6, 9.0f, 0.0f},
        {7, 0.0f, 8.0f / 9},
        {7, 1.0f, (7 - 12 + 16.0f / 3) / 6},
        {7, 4.0f, 0.0f},
        {7, 4.5f, 0.0f},
        {8, 0.0f, 0.3989423f},
        {8, 9.0f, 0.0044318f},
        {10, 0.0f, 1.0f},
        {11, 0.0f, 1.0f},
        {11, 1.0f, 0.0f},
        {3, 1.5f, 0.0f},
        // The table is indexed by trunc(100 d): d = 0.259 reads entry 25 (r = 0.5).
        {3, 0.259f, 0.5f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(filter_weight(c.d, c.filter), c.want, 2e-6) << c.filter << " d=" << c.d;
    // Filter 6 has a negative lobe between r = 1 and 2.
    EXPECT_LT(filter_weight(2.25f, 6), 0.0f);
}

TEST(Filters, ReadPixelAtEveryDepth) {
    uint8_t table[256 * 4] = {};
    for (int i = 0; i < 256; ++i)
        table[4 * i] = uint8_t(i), table[4 * i + 1] = 100, table[4 * i + 2] = 200;
    filter_block b;
    b.palette = table;
    b.palette_count = 16;
    uint8_t px[4];
    const uint8_t nibbles[] = {0x12};
    b.src_bits = 4;
    filter_read_pixel(&b, nibbles, 0, px);
    EXPECT_EQ(px[0], 1);
    filter_read_pixel(&b, nibbles, 1, px);
    EXPECT_EQ(px[0], 2);
    b.src_bits = 1;
    const uint8_t bitsRow[] = {0x80};
    filter_read_pixel(&b, bitsRow, 0, px);
    EXPECT_EQ(px[0], 1);
    for (int x = 1; x < 8; ++x) {
        filter_read_pixel(&b, bitsRow, x, px);
        EXPECT_EQ(px[0], 0) << x;
    }
    b.src_bits = 8;
    const uint8_t bytes[] = {15, 16};
    filter_read_pixel(&b, bytes, 0, px);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{15, 100, 200}));
    filter_read_pixel(&b, bytes, 1, px); // beyond the palette's 16 entries: black
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{0, 0, 0}));
    b.src_bits = 24;
    const uint8_t bgr[] = {1, 2, 3, 4, 5, 6};
    filter_read_pixel(&b, bgr, 1, px);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{4, 5, 6}));

    // 16 and 32 bits go through filter_init, which sets up the channels.
    b = filter_block{};
    b.src_width = b.src_height = 2;
    b.src_bits = 16;
    ASSERT_TRUE(filter_init(&b));
    const uint8_t w16[] = {0x00, 0x7C, 0xFF, 0x7F}; // 5-5-5 red, white
    filter_read_pixel(&b, w16, 0, px);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{0, 0, 255}));
    filter_read_pixel(&b, w16, 1, px);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{255, 255, 255}));
    filter_free(&b);
    b.src_masks[0] = 0xF800, b.src_masks[1] = 0x07E0, b.src_masks[2] = 0x001F; // 5-6-5
    ASSERT_TRUE(filter_init(&b));
    const uint8_t g565[] = {0xE0, 0x07};
    filter_read_pixel(&b, g565, 0, px);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{0, 255, 0}));
    filter_free(&b);
    b.src_bits = 32;
    b.src_masks[0] = 0x000000FF, b.src_masks[1] = 0x0000FF00, b.src_masks[2] = 0x00FF0000; // RGBX
    ASSERT_TRUE(filter_init(&b));
    const uint8_t rgbx[] = {10, 20, 30, 40};
    filter_read_pixel(&b, rgbx, 0, px);
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{30, 20, 10}));
    filter_free(&b);
    filter_free(&b); // twice is harmless
}

TEST(Filters, NearestPaletteIndexAndPaletteOutput) {
    // Entries 0 and 1 are equally near to (10, 0, 0): the lower index wins.
    const uint8_t table[] = {0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0};
    filter_block b;
    b.palette = table;
    b.palette_count = 4;
    EXPECT_EQ(get_nearest_palette_index(&b, 10, 0, 0), 0);
    EXPECT_EQ(get_nearest_palette_index(&b, 11, 0, 0), 1);
    EXPECT_EQ(get_nearest_palette_index(&b, 0, 0, 35), 3);
    // The first byte weighs 59, the third 11: (0, 0, 20) at 11 x 400 is nearer
    // to black than (10, 0, 0) at 59 x 100.
    const uint8_t weighted[] = {10, 0, 0, 0, 0, 0, 20, 0};
    filter_block w;
    w.palette = weighted;
    w.palette_count = 2;
    EXPECT_EQ(get_nearest_palette_index(&w, 0, 0, 0), 1);
    b.palette_count = 0;
    EXPECT_EQ(get_nearest_palette_index(&b, 200, 200, 200), 0);

    b.palette_count = 4;
    uint8_t row[2] = {0xFF, 0xFF};
    const uint8_t black[4] = {0, 0, 0, 0}, far[4] = {0, 0, 40, 0};
    b.out_bits = 4;
    filter_write_pixel(&b, row, 0, far); // high nibble, low one cleared
    EXPECT_EQ(row[0], 0x30);
    filter_write_pixel(&b, row, 1, far); // low nibble, high one kept
    EXPECT_EQ(row[0], 0x33);
    b.out_bits = 1;
    row[0] = 0x00;
    filter_write_pixel(&b, row, 1, far);
    EXPECT_EQ(row[0], 0x40);
    filter_write_pixel(&b, row, 1, black);
    EXPECT_EQ(row[0], 0x00);
    b.out_bits = 8;
    filter_write_pixel(&b, row, 1, far);
    EXPECT_EQ(row[1], 3);
}

TEST(Filters, OutputSizeTable) {
    struct Case {
        int w, h;
        float scale;
        int ow, oh;
    };
    const Case cases[] = {
        {640, 480, 0.5f, 320, 240}, {3, 3, 1.0f, 3, 3},  {3, 7, 0.1f, 1, 1},
        {10, 10, 2.5f, 25, 25},     {1, 1, 1e-9f, 1, 1}, {4000, 3000, 0.045f, 180, 135},
    };
    for (const Case& c : cases) {
        filter_block b;
        b.src_width = c.w, b.src_height = c.h, b.scale_x = b.scale_y = c.scale;
        ASSERT_TRUE(filter_init(&b));
        EXPECT_EQ(b.out_width, c.ow) << c.w << " " << c.scale;
        EXPECT_EQ(b.out_height, c.oh) << c.h << " " << c.scale;
        filter_free(&b);
    }
    filter_block bad;
    bad.src_width = bad.src_height = 4;
    for (float s : {0.0f, -1.0f, std::nanf(""), 1e30f}) {
        bad.scale_x = bad.scale_y = s;
        EXPECT_FALSE(filter_init(&bad)) << s;
        EXPECT_EQ(bad.state, nullptr);
    }
    bad.scale_x = bad.scale_y = 1;
    bad.src_bits = 2;
    EXPECT_FALSE(filter_init(&bad));
    EXPECT_FALSE(filter_init(nullptr));
    // A kernel number without a table is taken as 12.
    filter_block b13;
    b13.src_width = b13.src_height = 2;
    b13.filter = 13;
    ASSERT_TRUE(filter_init(&b13));
    EXPECT_EQ(b13.filter, 12);
    filter_free(&b13);
}

// Runs the resampler over a whole picture the way a loader does.
Picture Resample(const Picture& src, float scale, int filter, int* maxRows = nullptr) {
    filter_block b;
    b.src_width = src.width, b.src_height = src.height;
    b.scale_x = b.scale_y = scale;
    b.filter = uint8_t(filter);
    EXPECT_TRUE(filter_init(&b));
    Picture out{b.out_width, b.out_height,
                std::vector<uint8_t>(size_t(b.out_width) * b.out_height * 3)};
    std::vector<uint8_t> row(size_t((b.out_width * 3 + 3) & ~3));
    int next = 0;
    for (int y = 0; y < b.out_height; ++y) {
        while (uint8_t* slot = filter_get_line(&b)) {
            EXPECT_LT(next, src.height);
            if (next < src.height) std::memcpy(slot, src.At(0, next), size_t(src.width) * 3);
            ++next;
        }
        filter_process_block(&b, row.data());
        std::memcpy(out.At(0, y), row.data(), size_t(out.width) * 3);
    }
    if (maxRows) *maxRows = next;
    filter_free(&b);
    return out;
}

TEST(Filters, ScaleOneExactNumbers) {
    // A single bright pixel in the middle of a 3 x 3 picture.
    Picture p{3, 3, std::vector<uint8_t>(27, 0)};
    p.At(1, 1)[0] = p.At(1, 1)[1] = p.At(1, 1)[2] = 255;
    const Picture f12 = Resample(p, 1.0f, 12);
    // Centre: 255 / (1 + 4 x 0.5) = 85; an edge centre: 0.5 x 255 / 2.5 = 51;
    // a corner sees the centre at d = 2, weight 0.
    EXPECT_EQ(f12.At(1, 1)[0], 85);
    EXPECT_EQ(f12.At(1, 0)[1], 51);
    EXPECT_EQ(f12.At(0, 1)[2], 51);
    EXPECT_EQ(f12.At(0, 0)[0], 0);
    EXPECT_EQ(f12.At(2, 2)[0], 0);
    // Filter 0 is the plain average of the clipped 3 x 3 neighbourhood.
    const Picture f0 = Resample(p, 1.0f, 0);
    EXPECT_EQ(f0.At(1, 1)[0], 255 / 9);
    EXPECT_EQ(f0.At(0, 0)[0], 255 / 4);
    EXPECT_EQ(f0.At(1, 0)[0], 255 / 6);
}

TEST(Filters, MatchesWholePictureArithmetic) {
    const Picture src = RandomPicture(37, 29, 7);
    for (int filter = 0; filter <= 12; ++filter)
        for (float scale : {1.0f, 0.37f, 0.5f, 0.05f, 2.5f}) {
            SCOPED_TRACE(::testing::Message() << "filter " << filter << " scale " << scale);
            int rows = 0;
            const Picture got = Resample(src, scale, filter, &rows);
            const Picture want = Reference(src, scale, filter);
            ASSERT_EQ(got.width, want.width);
            ASSERT_EQ(got.height, want.height);
            EXPECT_EQ(got.bgr, want.bgr);
            EXPECT_EQ(rows, src.height); // every source row read once, in order
        }
}

TEST(Filters, NegativeLobesClampInsteadOfWrapping) {
    // Bright columns four apart: at a bright column the negative lobes over the
    // dark ones push the average above 255.
    Picture p{9, 9, std::vector<uint8_t>(243, 0)};
    for (int x = 0; x < 9; ++x)
        for (int y = 0; y < 9; ++y)
            if (x % 4 == 0) p.At(x, y)[0] = p.At(x, y)[1] = p.At(x, y)[2] = 255;
    for (int filter : {6, 7}) {
        SCOPED_TRACE(filter);
        // The unclamped average at (4, 4); weights beyond the support are 0.
        float sum = 0, sw = 0;
        for (int i = 0; i < 9; ++i)
            for (int k = 0; k < 9; ++k) {
                const float w = filter_weight(float((4 - i) * (4 - i) + (4 - k) * (4 - k)), filter);
                sum += w * p.At(i, k)[0];
                sw += w;
            }
        ASSERT_GT(sum / sw, 255.0f);
        const Picture got = Resample(p, 1.0f, filter);
        EXPECT_EQ(got.bgr, Reference(p, 1.0f, filter).bgr);
        EXPECT_EQ(got.At(4, 4)[0], 255);
    }
}

TEST(Filters, OneRowOrColumnSourcesAndRowBufferLimit) {
    for (auto [w, h] : {std::pair{1, 9}, std::pair{9, 1}, std::pair{1, 1}}) {
        const Picture src = RandomPicture(w, h, 3);
        for (float scale : {1.0f, 0.3f, 3.0f}) {
            int rows = 0;
            EXPECT_EQ(Resample(src, scale, 12, &rows).bgr, Reference(src, scale, 12).bgr);
            EXPECT_EQ(rows, h);
        }
    }
}

// ---------------------------------------------------------------------------

TEST(Shrink, WeightTables) {
    struct Case {
        SCALETYPE kind;
        uint32_t centre, direct, corner;
    };
    const Case cases[] = {{sctSquare, 21845, 16383, 13107},
                          {sctInverselyProport, 32767, 16383, 8191},
                          {sctProport, 1, 1, 1}};
    for (const Case& c : cases) {
        shrink_state s;
        s.n = 3;
        s.kind = c.kind;
        EXPECT_EQ(shrink_weight(&s, 1, 1), c.centre) << int(c.kind);
        for (auto [k, j] : {std::pair{0u, 1u}, {1u, 0u}, {2u, 1u}, {1u, 2u}})
            EXPECT_EQ(shrink_weight(&s, k, j), c.direct) << int(c.kind);
        for (auto [k, j] : {std::pair{0u, 0u}, {0u, 2u}, {2u, 0u}, {2u, 2u}})
            EXPECT_EQ(shrink_weight(&s, k, j), c.corner) << int(c.kind);
    }
}

// Feeds a picture through the box reduction; returns the batches it asked for.
std::vector<int> ShrinkRun(shrink_state& s, const std::vector<std::vector<uint8_t>>& rows,
                           std::vector<std::vector<uint8_t>>* out) {
    std::vector<int> batches;
    size_t next = 0;
    for (int y = 0; y < s.out_height; ++y) {
        batches.push_back(s.batch);
        EXPECT_GE(s.batch, 1);
        EXPECT_LE(s.batch, s.buf_rows);
        for (int r = 0; r < s.batch; ++r) {
            EXPECT_LT(next, rows.size());
            if (next < rows.size())
                std::memcpy(s.fill + size_t(r) * s.src_stride, rows[next].data(),
                            rows[next].size());
            ++next;
        }
        shrink_line(&s);
        if (out) out->emplace_back(s.out_row, s.out_row + s.out_stride);
    }
    return batches;
}

TEST(Shrink, FactorTwoAndAHalfBatchesAndSize) {
    shrink_state s;
    s.factor = 2.5;
    s.bits = 24;
    s.src_width = s.src_height = 10;
    ASSERT_TRUE(shrink_init(&s));
    EXPECT_EQ(s.n, 3u);
    EXPECT_EQ(s.out_width, 4);
    EXPECT_EQ(s.out_height, 4);
    std::vector<std::vector<uint8_t>> rows(10, std::vector<uint8_t>(32, 9));
    // Batches alternate between n and n - 1 rows; the last one takes the rows left.
    EXPECT_EQ(ShrinkRun(s, rows, nullptr), (std::vector<int>{3, 2, 3, 2}));
    EXPECT_EQ(s.consumed, 10);
    shrink_free(&s);
    shrink_free(&s);
}

TEST(Shrink, EverySourceRowIsUsedOnce) {
    // A 6 x 5 picture fitted into a 5 x 100 box: factor 6 / 5, n = 2, 5 x 4 output.
    // Rows are 0, 60, 120, 180 and 240 (grey). The batches are 2, 1, 1, 1 rows.
    // First output row, sctSquare with n = 2 (c = 1): batch row 0 weighs
    // W[0][0] + W[0][1] = 16383 + 21845 = 38228, batch row 1 weighs
    // W[1][0] + W[1][1] = 21845 + 32767 = 54612, so (0 x 38228 + 60 x 54612) / 92840
    // = 35. A one-row batch gives that row's own value.
    shrink_state s;
    s.factor = 1.0 / (5.0 / 6.0);
    s.bits = 24;
    s.src_width = 6;
    s.src_height = 5;
    s.kind = sctSquare;
    ASSERT_TRUE(shrink_init(&s));
    ASSERT_EQ(s.out_width, 5);
    ASSERT_EQ(s.out_height, 4);
    std::vector<std::vector<uint8_t>> rows;
    for (int v : {0, 60, 120, 180, 240})
        rows.emplace_back(s.src_stride, uint8_t(v));
    std::vector<std::vector<uint8_t>> out;
    EXPECT_EQ(ShrinkRun(s, rows, &out), (std::vector<int>{2, 1, 1, 1}));
    EXPECT_EQ(s.consumed, 5);
    const uint8_t expected[4] = {35, 120, 180, 240};
    ASSERT_EQ(out.size(), 4u);
    for (size_t y = 0; y < 4; ++y)
        for (size_t b = 0; b < 15; ++b)
            EXPECT_EQ(out[y][b], expected[y]) << "row " << y << " byte " << b;
    shrink_free(&s);
}

TEST(Shrink, BatchesCoverTheSourceAtAnyFactor) {
    // Every row is read once, every batch fits the buffer and holds at most
    // n rows except the last, the one that takes what is left.
    for (double f : {1.0, 1.01, 1.2, 1.5, 1.99, 2.0, 2.5, 3.7, 4.0, 7.3, 50.0}) {
        for (int h = 1; h <= 60; ++h) {
            SCOPED_TRACE(::testing::Message() << "f " << f << " h " << h);
            shrink_state s;
            s.factor = f;
            s.bits = 8;
            s.src_width = 2;
            s.src_height = h;
            ASSERT_TRUE(shrink_init(&s));
            std::vector<std::vector<uint8_t>> rows(size_t(h),
                                                   std::vector<uint8_t>(s.src_stride, 1));
            const std::vector<int> batches = ShrinkRun(s, rows, nullptr);
            EXPECT_EQ(s.consumed, h);
            for (size_t y = 0; y + 1 < batches.size(); ++y)
                EXPECT_LE(batches[y], int(s.n));
            shrink_free(&s);
        }
    }
}

TEST(Shrink, AveragesWithTheWeights) {
    // Factor 2, 4 x 2 pixels of 24 bits: each output pixel is its 2 x 2 block's
    // weighted mean. With sctSquare and n = 2 (c = 1) the weights are
    // W[0][0] = 65535/4, W[0][1] = W[1][0] = 65535/3, W[1][1] = 65535/2.
    shrink_state s;
    s.factor = 2;
    s.bits = 24;
    s.src_width = 4;
    s.src_height = 2;
    s.kind = sctSquare;
    ASSERT_TRUE(shrink_init(&s));
    std::vector<std::vector<uint8_t>> rows = {{0, 0, 0, 30, 30, 30, 100, 0, 0, 0, 0, 0},
                                              {60, 60, 60, 90, 90, 90, 0, 0, 0, 0, 0, 0}};
    std::vector<std::vector<uint8_t>> out;
    ShrinkRun(s, rows, &out);
    ASSERT_EQ(out.size(), 1u);
    const uint64_t w00 = 16383, w01 = 21845, w11 = 32767;
    const uint64_t sum = w00 * 0 + w01 * 30 + w01 * 60 + w11 * 90;
    EXPECT_EQ(out[0][0], sum / (w00 + 2 * w01 + w11));
    EXPECT_EQ(out[0][3], (w00 * 100) / (w00 + 2 * w01 + w11));
    shrink_free(&s);
}

TEST(Shrink, OneBitThresholdAndPaletteOutput) {
    shrink_state s;
    s.factor = 2;
    s.bits = 1;
    s.src_width = 4;
    s.src_height = 2;
    s.kind = sctProport;
    ASSERT_TRUE(shrink_init(&s));
    // Left block: three set bits (191 >= 170) -> set; right block: two (127) -> clear.
    std::vector<std::vector<uint8_t>> rows = {{0b11100000, 0, 0, 0}, {0b10100000, 0, 0, 0}};
    std::vector<std::vector<uint8_t>> out;
    ShrinkRun(s, rows, &out);
    EXPECT_EQ(out[0][0] & 0xC0, 0x80);
    shrink_free(&s);

    uint8_t colors[1024] = {};
    colors[4] = colors[5] = colors[6] = 200; // entry 1: light grey
    colors[8] = colors[9] = colors[10] = 90; // entry 2: dark grey
    shrink_state p;
    p.factor = 2;
    p.bits = 8;
    p.src_width = 2;
    p.src_height = 2;
    p.kind = sctProport;
    p.colors = colors;
    ASSERT_TRUE(shrink_init(&p));
    ASSERT_TRUE(shrink_make_palette(&p));
    EXPECT_EQ(std::memcmp(p.palette, colors, 1024), 0);
    // Mean of two entries 1 and two entries 0: 100 -> nearest is entry 2 (90).
    rows = {{1, 0, 0, 0}, {0, 1, 0, 0}};
    out.clear();
    ShrinkRun(p, rows, &out);
    EXPECT_EQ(out[0][0], 2);
    shrink_free(&p);
}

TEST(Shrink, PicturesSmallerThanTheKernel) {
    // 7 x 100 at factor 10: one column wide, batches never negative and never
    // beyond the rows the picture has.
    for (int bits : {1, 4, 8, 16, 24, 32}) {
        for (auto [w, h, f] : {std::tuple{7, 100, 10.0}, std::tuple{100, 3, 10.0},
                               std::tuple{3, 3, 1000.0}, std::tuple{5, 5, 1.0}}) {
            SCOPED_TRACE(::testing::Message() << bits << " " << w << "x" << h << " f " << f);
            shrink_state s;
            s.factor = f;
            s.bits = uint8_t(bits);
            s.src_width = w;
            s.src_height = h;
            s.kind = sctInverselyProport;
            uint8_t colors[1024] = {};
            s.colors = colors;
            ASSERT_TRUE(shrink_init(&s));
            EXPECT_GE(s.out_width, 1);
            EXPECT_GE(s.out_height, 1);
            std::vector<std::vector<uint8_t>> rows(size_t(h),
                                                   std::vector<uint8_t>(s.src_stride, 0x55));
            ShrinkRun(s, rows, nullptr);
            EXPECT_EQ(s.consumed, h);
            shrink_free(&s);
        }
    }
    shrink_state bad;
    bad.factor = std::nan("");
    bad.src_width = bad.src_height = 4;
    bad.bits = 24;
    EXPECT_FALSE(shrink_init(&bad));
}

} // namespace
