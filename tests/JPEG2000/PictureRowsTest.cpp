/*
 * Checks that TPictureRows turns decoded hb_image components into 8-bit blue-green-red rows.
 * Filling rows in bands on several threads must give the same bytes as filling them one at a time.
 * Deep and signed samples must round to the nearest of 256 levels, both directly and through a
 * palette. CMYK, CIELAB and ICC-described pictures must come out as sRGB within a tolerance.
 * Pictures are built in memory by MakeImage and OnePixel and read back through Row, and a colour
 * space or component count with no conversion must make the constructor throw EUnsupportedFormat.
 */
#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/hb_image.h"
#include "platform/Exception.h"
#include "tests/JPEG2000/ColourProfiles.h"

#include <gtest/gtest.h>

#include <array>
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
        // Only components after the first are subsampled, so with halfChroma a width of 38 gives
        // chroma components (38 + 1) / 2 = 19 wide.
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
                // A linear congruential step. Bits 8 and up are masked to prec bits, so every
                // sample fits its precision, and the fixed seed makes each call give the same
                // picture.
                seed = seed * 1664525u + 1013904223u;
                c.SetSample(x, y, int32_t((seed >> 8) & ((1u << prec) - 1)));
            }
    return image;
}

// Rows on several threads give the bytes Row gives one row at a time.
void ExpectRowsMatchRow(const hb_image& image, const Jp2Header* header, int threads) {
    TPictureRows serial(image, header), parallel(image, header);
    const int w = serial.Width(), h = serial.Height();
    // Five spare bytes per row, prefilled with 0xAB in both buffers, so a write past a row's
    // pixels by either path shows up as a difference.
    const ptrdiff_t stride = ptrdiff_t(w) * 3 + 5;
    std::vector<uint8_t> one(size_t(stride) * size_t(h), 0xAB), many(one);
    for (int y = 0; y < h; ++y)
        serial.Row(y, one.data() + ptrdiff_t(y) * stride);
    // In three bands, as the bitmap is filled.
    const int cut1 = h / 3, cut2 = 2 * h / 3;
    // For h = 1 both cuts are 0 and the first two bands are empty. For h = 5 the bands are row 0,
    // rows 1..2 and rows 3..4, so band edges and empty ranges are both covered.
    parallel.Rows(0, cut1, many.data(), stride, threads);
    parallel.Rows(cut1, cut2, many.data() + cut1 * stride, stride, threads);
    parallel.Rows(cut2, h, many.data() + cut2 * stride, stride, threads);
    EXPECT_EQ(one, many) << w << " x " << h << " on " << threads << " threads";
}

} // namespace

TEST(PictureRows, RowsOnThreadsMatchRowByRow) {
    // Heights 1, 2 and 5 give fewer rows than threads, and 701 splits unevenly into the three
    // bands.
    for (int threads : {1, 2, 3, 7})
        for (uint32_t height : {1u, 2u, 5u, 200u, 701u}) {
            ExpectRowsMatchRow(*MakeImage(37, height, 3, 8, false), nullptr, threads);
            ExpectRowsMatchRow(*MakeImage(37, height, 1, 12, false), nullptr, threads);
            ExpectRowsMatchRow(*MakeImage(37, height, 4, 8, false), nullptr, threads);
            ExpectRowsMatchRow(*MakeImage(37, height, 2, 16, false), nullptr, threads);
            // The only even width, 38, with half-sampled chroma. The other calls use width 37 with
            // full-sized components of 8, 12 and 16 bits and one to four components.
            ExpectRowsMatchRow(*MakeImage(38, height, 3, 8, true), nullptr, threads);
        }
}

TEST(PictureRows, RowsOnThreadsMatchRowByRowWithColourSpaces) {
    // Colour method 1 takes the enumerated space. sYCC and e-sYCC are checked on three full-sized
    // 8-bit components.
    for (uint32_t space : {JP2_CS_SYCC, JP2_CS_ESYCC}) {
        Jp2Header header;
        header.colourMethod = 1;
        header.colourSpace = space;
        for (int threads : {2, 3})
            ExpectRowsMatchRow(*MakeImage(51, 333, 3, 8, false), &header, threads);
    }
}

namespace {

// One pixel's components: value and, per component, precision and sign.
struct Comp {
    // The defaults give an 8-bit unsigned component, which the colour-space cases rely on for
    // three(3), four(4) and five(5).
    int prec = 8;
    bool sgnd = false;
};

// A 1 x 1 picture with the given components and samples.
std::unique_ptr<hb_image> OnePixel(const std::vector<Comp>& comps,
                                   const std::vector<int32_t>& samples) {
    auto image = std::make_unique<hb_image>();
    image->x1 = image->y1 = 1;
    for (const Comp& c : comps) {
        hb_component h;
        h.width = h.height = 1;
        h.prec = c.prec;
        h.sgnd = c.sgnd;
        image->comps.push_back(h);
    }
    EXPECT_TRUE(image->Allocate());
    for (size_t k = 0; k < comps.size(); ++k)
        image->comps[k].SetSample(0, 0, samples[k]);
    return image;
}

// Red, green, blue of the one pixel.
std::array<int, 3> Rgb(const hb_image& image, const Jp2Header* header) {
    TPictureRows rows(image, header);
    uint8_t bgr[3];
    // Row writes three bytes per pixel in blue, green, red order, so they are read back reversed.
    rows.Row(0, bgr);
    return {bgr[2], bgr[1], bgr[0]};
}

} // namespace

TEST(PictureRows, DeepAndSignedSamplesRoundToEightBits) {
    // value * 255 / (2^prec - 1), rounded to nearest, after the offset of
    // 2^(prec - 1) for signed samples. Values just below and above a half
    // tell rounding from cutting off the low bits.
    const struct {
        // Worked cases: 4 bits signed, -1 plus offset 8 is 7, and 7 * 255 / 15 = 119. For 12 bits
        // unsigned, 8 * 255 / 4095 is 0.498 and rounds to 0, while 9 gives 0.56 and rounds to 1.
        int prec;
        bool sgnd;
        int32_t value;
        int want;
    } cases[] = {
        {1, false, 0, 0},       {1, false, 1, 255},      {1, true, -1, 0},
        {1, true, 0, 255},      {4, false, 5, 85},       {4, false, 8, 136},
        {4, true, -8, 0},       {4, true, -1, 119},      {4, true, 7, 255},
        {12, false, 8, 0},      {12, false, 9, 1},       {12, false, 4000, 249},
        {12, false, 4095, 255}, {12, true, -2048, 0},    {12, true, -2039, 1},
        {12, true, 1952, 249},  {12, true, 2047, 255},   {15, false, 64, 0},
        {15, false, 65, 1},     {15, false, 30000, 233}, {15, true, -16319, 1},
        {15, true, 13616, 233}, {15, true, 16383, 255},  {16, false, 128, 0},
        {16, false, 129, 1},    {16, false, 60000, 233}, {16, false, 65535, 255},
        {16, true, -32768, 0},  {16, true, -32640, 0},   {16, true, -32639, 1},
        {16, true, 27232, 233}, {16, true, 32767, 255},  {8, true, -128, 0},
        {8, false, 200, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.prec << (c.sgnd ? " signed " : " unsigned ") << c.value);
        const auto image = OnePixel({{c.prec, c.sgnd}}, {c.value});
        // The mapper is checked directly, then through Row, where a one-component picture gives
        // the same value in all three channels.
        EXPECT_EQ(hb_sample_mapper(*image, 0).Convert(c.value), c.want);
        EXPECT_EQ(Rgb(*image, nullptr), (std::array<int, 3>{c.want, c.want, c.want}));
        // The same value as a palette entry of that depth.
        Jp2Header palette;
        palette.hasPalette = true;
        palette.palette.entries = 1;
        // The palette depth byte holds the precision minus one, with 0x80 set for signed entries.
        palette.palette.depth = {uint8_t((c.prec - 1) | (c.sgnd ? 0x80 : 0))};
        palette.palette.values = {c.value};
        // Component 0 is mapped through palette column 0. The index picture's sample 0 picks the
        // single entry, so its red must match the direct conversion.
        palette.mapping = {{0, 1, 0}};
        const auto index = OnePixel({{8, false}}, {0});
        EXPECT_EQ(Rgb(*index, &palette)[0], c.want);
    }
}

TEST(PictureRows, ColourSpacesBecomeSrgb) {
    const std::vector<uint8_t> cmykProfile = PlainCmykProfile();
    const std::vector<uint8_t> labProfile = LabProfile();
    ASSERT_FALSE(cmykProfile.empty());
    ASSERT_FALSE(labProfile.empty());
    auto enumerated = [](uint32_t space) {
        Jp2Header h;
        h.colourMethod = 1;
        h.colourSpace = space;
        return h;
    };
    auto icc = [](int method, const std::vector<uint8_t>& profile) {
        Jp2Header h;
        h.colourMethod = method;
        h.icc = profile;
        return h;
    };
    Jp2Header labGiven = enumerated(JP2_CS_CIELAB); // 8 bits, the ICC encoding's range
    labGiven.labParams = true;
    // The comma operator sets range and offset together: L takes range 100 and offset 0, while a
    // and b take range 255 and offset 128.
    for (int k = 0; k < 3; ++k)
        labGiven.labRange[k] = k == 0 ? 100 : 255, labGiven.labOffset[k] = k == 0 ? 0 : 128;
    Jp2Header cmykReordered = enumerated(JP2_CS_CMYK); // black stored first, then alpha
    // Traced: black 51, cyan 0, magenta 255, yellow 0 and alpha 255 give red and blue of 255 (1 -
    // 51 / 255) = 204 and green 0. Alpha 255 is fully opaque here, while the alpha 0 case turns
    // full ink into white.
    cmykReordered.channels = {{0, 0, 4}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 1, 0}};
    const std::vector<Comp> three(3), four(4), five(5);
    const std::vector<Comp> deep(3, Comp{16, false});

    const struct {
        const char* name;
        Jp2Header header;
        std::vector<Comp> comps;
        std::vector<int32_t> samples;
        std::array<int, 3> want; // red, green, blue
        // Zero for the plain CMYK formula. Cases through a profile or Lab get a few levels of
        // slack.
        int tolerance;
    } cases[] = {
        // (1 - ink) (1 - black), rounded.
        {"cmyk white", enumerated(JP2_CS_CMYK), four, {0, 0, 0, 0}, {255, 255, 255}, 0},
        {"cmyk inks", enumerated(JP2_CS_CMYK), four, {255, 0, 100, 0}, {0, 255, 155}, 0},
        {"cmyk black", enumerated(JP2_CS_CMYK), four, {0, 51, 0, 128}, {127, 102, 127}, 0},
        {"cmyk with alpha 0",
         enumerated(JP2_CS_CMYK),
         five,
         {255, 255, 255, 255, 0},
         {255, 255, 255},
         0},
        {"cmyk channels", cmykReordered, five, {51, 0, 255, 0, 255}, {204, 0, 204}, 0},
        {"cmyk 16 bits",
         enumerated(JP2_CS_CMYK),
         std::vector<Comp>(4, Comp{16, false}),
         {65535, 0, 0, 0},
         {0, 255, 255},
         0},
        // The profile reads the inks the plain way.
        {"cmyk profile", icc(2, cmykProfile), four, {0, 0, 0, 0}, {255, 255, 255}, 2},
        {"cmyk profile inks", icc(3, cmykProfile), four, {255, 0, 100, 0}, {0, 255, 155}, 4},
        {"cmyk profile black", icc(2, cmykProfile), four, {0, 51, 0, 128}, {127, 102, 127}, 4},
        // Default range and offset: L over 0..100, a = (v - 128) 170 / 255,
        // b = (v - 96) 200 / 255 for 8 bits.
        {"lab white", enumerated(JP2_CS_CIELAB), three, {255, 128, 96}, {255, 255, 255}, 1},
        {"lab black", enumerated(JP2_CS_CIELAB), three, {0, 128, 96}, {0, 0, 0}, 1},
        // sRGB red is L 54.29, a 80.80, b 69.89 under D50.
        {"lab red", enumerated(JP2_CS_CIELAB), three, {138, 249, 185}, {255, 0, 0}, 6},
        {"lab red, 16 bits",
         enumerated(JP2_CS_CIELAB),
         deep,
         {35579, 63917, 47477},
         {255, 0, 0},
         6},
        {"lab red, given range", labGiven, three, {138, 209, 198}, {255, 0, 0}, 6},
        {"lab profile red", icc(3, labProfile), three, {138, 209, 198}, {255, 0, 0}, 6},
        {"lab profile grey", icc(2, labProfile), three, {128, 128, 128}, {119, 119, 119}, 3},
        {"srgb profile", icc(2, SrgbProfile()), three, {10, 100, 200}, {10, 100, 200}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = OnePixel(c.comps, c.samples);
        std::array<int, 3> got{};
        // ASSERT stops the whole test at the first case whose constructor or Row throws.
        ASSERT_NO_THROW(got = Rgb(*image, &c.header));
        for (size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(got[k], c.want[k], c.tolerance) << "channel " << k;
    }

    // A colour space signature that is none of the known ones (any four bytes
    // may stand there): the header's bytes 16 .. 19.
    std::vector<uint8_t> unusual = SrgbProfile();
    // Guards the fill below, which writes up to byte 19.
    ASSERT_GT(unusual.size(), 20u);
    std::fill(unusual.begin() + 16, unusual.begin() + 20, uint8_t(0xFF));

    // What still has no conversion is refused as an unsupported format.
    const struct {
        const char* name;
        Jp2Header header;
        std::vector<Comp> comps;
    } refused[] = {
        {"cmyk of three components", enumerated(JP2_CS_CMYK), three},
        {"cmyk of six components", enumerated(JP2_CS_CMYK), std::vector<Comp>(6)},
        {"lab of one component", enumerated(JP2_CS_CIELAB), {{}}},
        {"unknown space", enumerated(20), three},
        {"cmyk profile on three components", icc(2, cmykProfile), three},
        {"lab profile on one component", icc(3, labProfile), {{}}},
        {"a profile of an unusual colour space", icc(2, unusual), three},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Sample values play no part in these cases, so all are zero, one per component.
        const auto image = OnePixel(c.comps, std::vector<int32_t>(c.comps.size(), 0));
        try {
            // Construction alone must throw; reaching the next line means the picture was
            // accepted.
            TPictureRows rows(*image, &c.header);
            ADD_FAILURE() << "accepted";
        } catch (const EUnsupportedFormat& e) {
            // The exact message, trailing space included. Any other exception type escapes the
            // catch and fails the test.
            EXPECT_EQ(e.Message, "Color Model is not supporting ");
        }
    }
}
