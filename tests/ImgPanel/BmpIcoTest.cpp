// The BMP and icon loaders.
#include "Components/ImgPanel/BmpImg.h"
#include "Components/ImgPanel/IcoImg.h"
#include "platform/Bitmap.h"
#include "platform/Exception.h"
#include "tests/ImgPanel/LoaderFixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pelmora;

namespace {

// A hand-made bitmap file.
struct BmpLayout {
    // The header size sets what MakeBmp writes. 12 gives the core header with 16-bit sizes and
    // three-byte table entries. Any other value writes the 40-byte fields, then cuts them to this
    // size or zero-pads them to it when the size is at most 124.
    uint32_t headerSize = 40;
    // A negative height means the rows are stored top-down. For the core header only the low 16
    // bits of each size are written.
    int32_t width = 2, height = 2;
    uint16_t planes = 1, bits = 24;
    // colorsUsed is written as given, so it can claim fewer or more entries than the table holds.
    uint32_t compression = 0, colorsUsed = 0;
    std::vector<uint32_t> masks;               // written after a 40-byte header
    std::vector<std::array<uint8_t, 3>> table; // blue, green, red
    std::vector<uint8_t> pixels;               // as stored
    uint32_t gap = 0;                          // bytes between table and pixels
    bool offsetZero = false;                   // a file header without the pixel offset
};

// The info header, masks, table and gap are built in h. The 14-byte file header goes in front,
// with the file size and, unless offsetZero is set, a pixel offset of 14 plus the length of h. The
// default 2 x 2 with 16 pixel bytes gives offset 54 and size 70.
std::vector<uint8_t> MakeBmp(const BmpLayout& s) {
    std::vector<uint8_t> h;
    Put32(h, s.headerSize);
    if (s.headerSize == 12) {
        Put16(h, uint32_t(s.width));
        Put16(h, uint32_t(s.height));
        Put16(h, s.planes);
        Put16(h, s.bits);
    } else {
        Put32(h, uint32_t(s.width));
        Put32(h, uint32_t(s.height));
        Put16(h, s.planes);
        Put16(h, s.bits);
        Put32(h, s.compression);
        // The image-size field follows the pixel bytes given, not the declared dimensions.
        Put32(h, uint32_t(s.pixels.size()));
        Put32(h, 0);
        Put32(h, 0);
        Put32(h, s.colorsUsed);
        Put32(h, 0);
        // Values above 124 keep all 40 bytes, so a header claiming 125 or 0xFFFFFFFF still has its
        // fields in place.
        if (s.headerSize <= 124) h.resize(s.headerSize);
    }
    for (uint32_t m : s.masks)
        Put32(h, m);
    for (const auto& e : s.table) {
        h.insert(h.end(), e.begin(), e.end());
        // Core headers use three-byte entries. The others use four, with a zero reserved byte.
        if (s.headerSize != 12) h.push_back(0);
    }
    // The gap is filled with 0xEE, so rows read from right after the table would not match the
    // expected pixels.
    h.insert(h.end(), s.gap, 0xEE);
    std::vector<uint8_t> f = {'B', 'M'};
    Put32(f, uint32_t(14 + h.size() + s.pixels.size()));
    Put32(f, 0);
    Put32(f, s.offsetZero ? 0 : uint32_t(14 + h.size()));
    f.insert(f.end(), h.begin(), h.end());
    f.insert(f.end(), s.pixels.begin(), s.pixels.end());
    return f;
}

// Holds what one load leaves behind. picture stays empty unless the loader's DIB has 24 bits.
struct Loaded {
    unsigned long code = 0;
    std::vector<std::string> errors;
    std::vector<Event> events;
    Picture picture;
    int width = 0, height = 0;
};

template <typename Loader>
Loaded Load(const std::string& file, double coeff = 1.0, int filter = 0) {
    Loader loader;
    loader.SetDisplayCoeff(coeff);
    loader.SetFilterType(unsigned(filter));
    loader.SetDisplayScanlines(20);
    Recorder rec;
    rec.Attach(loader);
    loader.LoadFromFile(file);
    Loaded r;
    r.code = loader.ErrorCode();
    r.errors = rec.errors;
    r.events = rec.events;
    r.width = loader.Width();
    r.height = loader.Height();
    if (loader.Dib() && loader.Dib()->biBitCount == 24) r.picture = FromDib(loader.Dib());
    return r;
}

// One-pixel-high pictures under filter 0 average each pixel with its left and
// right neighbours, so single-pixel fixtures read their colour directly.
Picture Pixels(std::initializer_list<std::array<uint8_t, 3>> px, int width, int height) {
    // Triples are taken in order, top row first, each in blue, green, red order.
    Picture p{width, height, {}};
    for (const auto& c : px)
        p.bgr.insert(p.bgr.end(), c.begin(), c.end());
    return p;
}

TEST(BmpImg, TwoByTwo24BitAtScaleOne) {
    TempDir dir;
    BmpLayout s;
    // Bottom row first: (blue) (green) / top: (red) (white); rows padded to 8 bytes.
    s.pixels = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0};
    // Filter 12 at scale 1, so the expected bytes come from Reference over the same four pixels,
    // listed top row first.
    const Loaded r = Load<TBmpImg>(dir.Write("a.bmp", MakeBmp(s)), 1.0, 12);
    ASSERT_EQ(r.code, 0u);
    ASSERT_EQ(r.picture.width, 2);
    ASSERT_EQ(r.picture.height, 2);
    const Picture src = Pixels({{0, 0, 255}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}}, 2, 2);
    EXPECT_EQ(r.picture.bgr, Reference(src, 1.0f, 12).bgr);
    const std::vector<Event> want = {{ieStart, 0, 0}, {ieProgress, 22, 2}, {ieComplete, 0, 0}};
    EXPECT_EQ(r.events, want);
}

TEST(BmpImg, PaletteDepthsAndCoreHeader) {
    TempDir dir;
    // 1 bit, black and white table: set bits are white.
    BmpLayout one;
    one.width = 1, one.height = 1, one.bits = 1;
    one.table = {{0, 0, 0}, {255, 255, 255}};
    // 0x80 sets the leftmost bit, so the single pixel takes table index 1.
    one.pixels = {0x80, 0, 0, 0};
    EXPECT_EQ(Load<TBmpImg>(dir.Write("1.bmp", MakeBmp(one))).picture.bgr,
              (std::vector<uint8_t>{255, 255, 255}));
    // OS/2 core header with 256 three-byte entries; pixel index 200.
    BmpLayout core;
    core.headerSize = 12;
    core.width = 1, core.height = 1, core.bits = 8;
    for (int i = 0; i < 256; ++i)
        core.table.push_back({uint8_t(i), uint8_t(255 - i), 7});
    core.pixels = {200, 0, 0, 0};
    EXPECT_EQ(Load<TBmpImg>(dir.Write("core.bmp", MakeBmp(core))).picture.bgr,
              (std::vector<uint8_t>{200, 55, 7}));
    // 4 bits, a short table (2 entries claimed): index 5 reads black.
    BmpLayout four;
    four.width = 2, four.height = 1, four.bits = 4, four.colorsUsed = 2;
    four.table = {{1, 2, 3}, {40, 50, 60}};
    // 0x15 holds index 1 in its high nibble for the left pixel and index 5 in its low nibble for
    // the right pixel.
    four.pixels = {0x15, 0, 0, 0};
    Loaded r = Load<TBmpImg>(dir.Write("4.bmp", MakeBmp(four)), 1.0, 2);
    ASSERT_EQ(r.code, 0u);
    // Filter 2 at scale 1 on one row: each pixel with its neighbour, weight 1.
    EXPECT_EQ(r.picture.bgr, Reference(Pixels({{40, 50, 60}, {0, 0, 0}}, 2, 1), 1.0f, 2).bgr);
    // A colour count above 256 reads 256 entries and skips the rest.
    BmpLayout many = core;
    many.headerSize = 40;
    // The table now holds 300 four-byte entries, the last 44 filler, and the pixel offset points
    // past all of them.
    many.colorsUsed = 300;
    for (int i = 256; i < 300; ++i)
        many.table.push_back({9, 9, 9});
    EXPECT_EQ(Load<TBmpImg>(dir.Write("many.bmp", MakeBmp(many))).picture.bgr,
              (std::vector<uint8_t>{200, 55, 7}));
}

TEST(BmpImg, TopDownBitFieldsAndPixelOffset) {
    TempDir dir;
    // Top-down 1 x 2: red on top.
    BmpLayout td;
    td.width = 1, td.height = -2;
    // Each one-pixel row is padded to four bytes. With a negative height the first stored row,
    // red, is the top.
    td.pixels = {0, 0, 255, 0, 0, 255, 0, 0};
    Loaded r = Load<TBmpImg>(dir.Write("td.bmp", MakeBmp(td)), 1.0, 2);
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.height, 2);
    EXPECT_EQ(r.picture.bgr, Reference(Pixels({{0, 0, 255}, {0, 255, 0}}, 1, 2), 1.0f, 2).bgr);
    EXPECT_EQ(r.events[1], (Event{ieProgress, -20, 0}));
    // 16-bit 5-6-5 bit fields.
    BmpLayout f16;
    f16.width = 1, f16.height = 1, f16.bits = 16, f16.compression = 3;
    f16.masks = {0xF800, 0x07E0, 0x001F};
    // Little-endian 0xF81F fills the red and blue masks and leaves green zero.
    f16.pixels = {0x1F, 0xF8, 0, 0}; // red and blue full
    EXPECT_EQ(Load<TBmpImg>(dir.Write("565.bmp", MakeBmp(f16))).picture.bgr,
              (std::vector<uint8_t>{255, 0, 255}));
    // 16-bit without fields: 5-5-5.
    BmpLayout f555 = f16;
    f555.compression = 0;
    f555.masks.clear();
    // 0x03E0 fills the middle five bits, which 5-5-5 gives to green.
    f555.pixels = {0xE0, 0x03, 0, 0}; // green full
    EXPECT_EQ(Load<TBmpImg>(dir.Write("555.bmp", MakeBmp(f555))).picture.bgr,
              (std::vector<uint8_t>{0, 255, 0}));
    // 32-bit fields in a V4 header (masks inside the header), red-green-blue-x bytes.
    BmpLayout v4;
    v4.headerSize = 108;
    v4.width = 1, v4.height = 1, v4.bits = 32, v4.compression = 3;
    v4.pixels = {10, 20, 30, 40};
    std::vector<uint8_t> file = MakeBmp(v4);
    const uint32_t masks[3] = {0x000000FF, 0x0000FF00, 0x00FF0000};
    // The header is zero-padded to 108 bytes, so the masks are patched in at 14 + 40, right after
    // the 40-byte part. Red takes the low byte, so the bytes 10, 20, 30 read as red 10, green 20,
    // blue 30, stored blue first.
    std::memcpy(file.data() + 14 + 40, masks, 12);
    EXPECT_EQ(Load<TBmpImg>(dir.Write("v4.bmp", file)).picture.bgr,
              (std::vector<uint8_t>{30, 20, 10}));
    // Pixel offset past a gap after the table.
    BmpLayout gap;
    gap.width = 1, gap.height = 1;
    // Ten filler bytes sit between the header and the pixels, and only the file header's offset
    // points past them.
    gap.gap = 10;
    gap.pixels = {1, 2, 3, 0};
    EXPECT_EQ(Load<TBmpImg>(dir.Write("gap.bmp", MakeBmp(gap))).picture.bgr,
              (std::vector<uint8_t>{1, 2, 3}));
    // No pixel offset: the rows follow the table.
    gap.gap = 0;
    // With the offset field zero, the loader has to place the rows right after the header.
    gap.offsetZero = true;
    EXPECT_EQ(Load<TBmpImg>(dir.Write("nooff.bmp", MakeBmp(gap))).picture.bgr,
              (std::vector<uint8_t>{1, 2, 3}));
}

TEST(BmpImg, RunLengthEncoded) {
    TempDir dir;
    // RLE8, 4 x 3, bottom row first: a run of two 1s and an absolute run (2, 1,
    // 0) clipped to the width give [1 1 2 1]; a delta of (2, 1) leaves row 1
    // empty and starts row 2 at x = 2 with a run of two 2s; then end of bitmap.
    BmpLayout r8;
    r8.width = 4, r8.height = 3, r8.bits = 8, r8.compression = 1, r8.colorsUsed = 3;
    r8.table = {{0, 0, 0}, {100, 100, 100}, {0, 0, 250}};
    // The byte pairs are: (2, 1) a run; (0, 3) the absolute bytes 2, 1, 0 plus a pad byte that
    // keeps the stream even; (0, 0) end of line; (0, 2) a delta of 2, 1; (2, 2) a run; (0, 1) end
    // of bitmap.
    r8.pixels = {2, 1, 0, 3, 2, 1, 0, 0, 0, 0, 0, 2, 2, 1, 2, 2, 0, 1};
    Loaded r = Load<TBmpImg>(dir.Write("rle8.bmp", MakeBmp(r8)), 1.0, 0);
    ASSERT_EQ(r.code, 0u) << (r.errors.empty() ? "" : r.errors[0]);
    const std::array<uint8_t, 3> k{0, 0, 0}, g{100, 100, 100}, red{0, 0, 250};
    // Top row first.
    const Picture want = Pixels({k, k, red, red, k, k, k, k, g, g, red, g}, 4, 3);
    EXPECT_EQ(r.picture.bgr, Reference(want, 1.0f, 0).bgr);

    // RLE4, 5 x 1: a run of two alternating 1, 2, then an absolute run of three
    // nibbles (1, 3, 1).
    BmpLayout r4;
    r4.width = 5, r4.height = 1, r4.bits = 4, r4.compression = 2, r4.colorsUsed = 4;
    r4.table = {{0, 0, 0}, {10, 10, 10}, {20, 20, 20}, {30, 30, 30}};
    // (2, 0x12) is a run of two alternating nibbles. (0, 3) is an absolute run in 0x13 0x10 whose
    // last nibble goes unused; it has two data bytes, so no pad. (0, 1) ends the bitmap.
    r4.pixels = {2, 0x12, 0, 3, 0x13, 0x10, 0, 1};
    r = Load<TBmpImg>(dir.Write("rle4.bmp", MakeBmp(r4)), 1.0, 0);
    ASSERT_EQ(r.code, 0u);
    const std::array<uint8_t, 3> a{10, 10, 10}, b{20, 20, 20}, c{30, 30, 30};
    EXPECT_EQ(r.picture.bgr, Reference(Pixels({a, b, a, c, a}, 5, 1), 1.0f, 0).bgr);

    // Run-length data that stops early: short read.
    r8.pixels = {2, 1, 0};
    EXPECT_EQ(Load<TBmpImg>(dir.Write("cut.bmp", MakeBmp(r8))).code, 30u);
}

TEST(BmpImg, BadHeadersTable) {
    TempDir dir;
    struct Case {
        const char* name;
        BmpLayout layout;
        unsigned long code;
    };
    BmpLayout base;
    // Two rows of 6 pixel bytes, each padded to 8, make the base layout a valid 2 x 2 file at 24
    // bits.
    base.pixels = std::vector<uint8_t>(16, 0);
    auto with = [&](auto change) {
        BmpLayout s = base;
        change(s);
        return s;
    };
    // Each case changes one field of the valid base. Rejected header values give 3002. Sizes the
    // 16 pixel bytes cannot fill give 30, the same code as a header cut short.
    const Case cases[] = {
        {"planes0", with([](BmpLayout& s) { s.planes = 0; }), 3002},
        {"bits2", with([](BmpLayout& s) { s.bits = 2; }), 3002},
        {"bits0", with([](BmpLayout& s) { s.bits = 0; }), 3002},
        {"width0", with([](BmpLayout& s) { s.width = 0; }), 3002},
        {"widthneg", with([](BmpLayout& s) { s.width = -3; }), 3002},
        {"height0", with([](BmpLayout& s) { s.height = 0; }), 3002},
        {"size8", with([](BmpLayout& s) { s.headerSize = 8; }), 3002},
        {"size125", with([](BmpLayout& s) { s.headerSize = 125; }), 3002},
        {"sizehuge", with([](BmpLayout& s) { s.headerSize = 0xFFFFFFFF; }), 3002},
        {"jpegcomp", with([](BmpLayout& s) { s.compression = 4; }), 3002},
        {"rle8at24", with([](BmpLayout& s) { s.compression = 1; }), 3002},
        {"hugewidth", with([](BmpLayout& s) { s.width = 0x7FFFFFFF; }), 30},
        {"hugeheight", with([](BmpLayout& s) { s.height = 0x7FFFFFFF; }), 30},
        {"short", with([](BmpLayout& s) { s.pixels.resize(10); }), 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded r = Load<TBmpImg>(dir.Write(std::string(c.name) + ".bmp", MakeBmp(c.layout)));
        EXPECT_EQ(r.code, c.code);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], TImgCtrl::FormatErrorMessage(c.code));
        EXPECT_TRUE(r.events.empty()); // refused before ieStart
    }
    // Header cut short.
    std::vector<uint8_t> cut = MakeBmp(base);
    // 30 bytes end inside the 40-byte info header, 16 bytes after the file header.
    cut.resize(30);
    EXPECT_EQ(Load<TBmpImg>(dir.Write("cut.bmp", cut)).code, 30u);
    // This path is never written.
    EXPECT_EQ(Load<TBmpImg>(dir / "none.bmp").code, 110u);
    EXPECT_EQ(
        Load<TBmpImg>(dir.Write("planes.bmp", MakeBmp(with([](BmpLayout& s) { s.planes = 0; }))))
            .errors,
        std::vector<std::string>{"Invalid bitmap file."});
}

// Both readers make their picture before reading a row, so the declared size
// must be one the file's data can fill: uncompressed rows are stored whole
// (the preview's reader lets the last row's padding go), and a run-length
// pair paints at most 255 pixels.
TEST(BmpImg, DeclaredSizeBeyondThePixelData) {
    TempDir dir;
    BmpLayout fields; // the fuzz find's shape: 16-bit bit fields, 33619968 x 32
    // At 16 bits one row takes 2 x 33619968 bytes, so 2048 bytes cannot fill even a single row.
    fields.width = 33619968, fields.height = 32, fields.bits = 16, fields.compression = 3;
    fields.masks = {0x7C00, 0x03E0, 0x001F};
    fields.pixels.assign(2048, 0x55);
    BmpLayout plain; // 3 x 2 at 24 bits: rows of 9 bytes and 3 of padding
    plain.width = 3, plain.height = 2;
    // 24 bytes are exactly two rows of 9 pixel bytes and 3 of padding.
    plain.pixels.assign(24, 7);
    BmpLayout rle; // RLE8 rows of 255 pixels: two runs, end of line, end of bitmap
    rle.width = 255, rle.height = 2, rle.bits = 8, rle.compression = 1, rle.colorsUsed = 2;
    rle.table = {{0, 0, 0}, {9, 9, 9}};
    // (255, 1) fills a row, (0, 0) ends it, (255, 1) fills the next row, and (0, 1) ends the
    // bitmap.
    rle.pixels = {255, 1, 0, 0, 255, 1, 0, 1};
    auto with = [](BmpLayout s, auto change) {
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        BmpLayout layout;
        unsigned long code; // the panel's loader
        bool preview;       // the preview's reader takes it
    };
    // Four pairs paint at most 4 x 255 = 1020 pixels, fewer than the 5 x 255 = 1275 that five rows
    // need, so the taller case is refused.
    const Case cases[] = {
        {"bit fields, 33619968 x 32 in 2 KB", fields, 30, false},
        {"3 x 2 whole", plain, 0, true},
        {"3 x 2 without the last padding", with(plain, [](BmpLayout& s) { s.pixels.resize(21); }),
         30, true},
        {"3 x 2 cut in the last row", with(plain, [](BmpLayout& s) { s.pixels.resize(20); }), 30,
         false},
        {"rle8 255 x 2 in 4 pairs", rle, 0, true},
        {"rle8 255 x 5 in 4 pairs", with(rle, [](BmpLayout& s) { s.height = 5; }), 30, false},
        {"rle8 8000 x 8000 ending at once",
         with(rle,
              [](BmpLayout& s) {
                  // A lone end-of-bitmap pair paints nothing, while 8000 x 8000 pixels are
                  // declared.
                  s.width = s.height = 8000, s.pixels = {0, 1};
              }),
         30, false},
        {"rle4 8000 x 8000 ending at once",
         with(rle,
              [](BmpLayout& s) {
                  s.width = s.height = 8000, s.bits = 4, s.compression = 2, s.pixels = {0, 1};
              }),
         30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("declared.bmp", MakeBmp(c.layout));
        const Loaded r = Load<TBmpImg>(path);
        EXPECT_EQ(r.code, c.code);
        // Only refused loads must stay silent; a load with code 0 emits its own events.
        if (c.code) {
            EXPECT_TRUE(r.events.empty()); // refused before ieStart
        }
        TBitmap preview;
        std::string refused;
        try {
            preview.LoadFromFile(path);
        } catch (const Exception& e) {
            refused = e.Message;
        }
        // The preview's reader refuses by throwing an Exception whose Message starts with "Invalid
        // bitmap: ".
        EXPECT_EQ(refused.empty(), c.preview) << refused;
        if (!c.preview) {
            EXPECT_EQ(refused.rfind("Invalid bitmap: ", 0), 0u) << refused;
        }
    }
}

// The panel's loader and the preview's reader take the same headers and show
// them alike: top-down run-length data, unknown compression values and planes
// other than 1 are refused by both.
TEST(BmpImg, LoaderAndPreviewReaderAgree) {
    TempDir dir;
    BmpLayout base;
    base.width = 3, base.height = 2;
    // Rows of 9 pixel bytes and 3 of padding, bottom row first.
    base.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0};
    auto with = [&](auto change) {
        BmpLayout s = base;
        change(s);
        return s;
    };
    // RLE8, 3 x 2: a run of three 1s, end of line, an absolute run 2, 1, 2.
    BmpLayout rle8;
    rle8.width = 3, rle8.height = 2, rle8.bits = 8, rle8.compression = 1, rle8.colorsUsed = 3;
    rle8.table = {{0, 0, 0}, {100, 110, 120}, {0, 0, 250}};
    // (3, 1) is a run, (0, 0) ends the line, (0, 3) is the absolute run 2, 1, 2 with a pad byte,
    // and (0, 1) ends the bitmap.
    rle8.pixels = {3, 1, 0, 0, 0, 3, 2, 1, 2, 0, 0, 1};
    BmpLayout rle4 = rle8;
    rle4.bits = 4, rle4.compression = 2;
    // The same picture at 4 bits. 0x11 alternates index 1 with itself. 0x21 0x20 hold the nibbles
    // 2, 1, 2 and a spare, two bytes, so no pad.
    rle4.pixels = {3, 0x11, 0, 0, 0, 3, 0x21, 0x20, 0, 1};
    // A core header's height is unsigned: 33000 rows, bottom-up.
    BmpLayout tall;
    tall.headerSize = 12;
    // 33000 goes into the 16-bit field with its top bit set; read as signed, it would turn
    // negative.
    tall.width = 1, tall.height = 33000;
    for (int y = 0; y < 33000; ++y)
        tall.pixels.insert(tall.pixels.end(), {uint8_t(y), uint8_t(y >> 8), 0, 0});
    struct Case {
        const char* name;
        BmpLayout layout;
        bool valid;
    };
    const Case cases[] = {
        {"plain", base, true},
        {"top-down", with([](BmpLayout& s) { s.height = -2; }), true},
        {"rle8", rle8, true},
        {"rle4", rle4, true},
        {"top-down rle8", with([&](BmpLayout& s) { s = rle8, s.height = -2; }), false},
        {"top-down rle4", with([&](BmpLayout& s) { s = rle4, s.height = -2; }), false},
        {"rle8 at 4 bits", with([&](BmpLayout& s) { s = rle8, s.bits = 4; }), false},
        {"rle4 at 8 bits", with([&](BmpLayout& s) { s = rle4, s.bits = 8; }), false},
        {"bit fields at 24 bits", with([](BmpLayout& s) { s.compression = 3; }), false},
        {"jpeg", with([](BmpLayout& s) { s.compression = 4; }), false},
        {"png", with([](BmpLayout& s) { s.compression = 5; }), false},
        {"compression 7", with([](BmpLayout& s) { s.compression = 7; }), false},
        {"cmyk", with([](BmpLayout& s) { s.compression = 11; }), false},
        {"compression huge", with([](BmpLayout& s) { s.compression = 0x80000001; }), false},
        {"planes 0", with([](BmpLayout& s) { s.planes = 0; }), false},
        {"planes 2", with([](BmpLayout& s) { s.planes = 2; }), false},
        {"bits 2", with([](BmpLayout& s) { s.bits = 2; }), false},
        {"16-byte header", with([](BmpLayout& s) { s.headerSize = 16; }), true},
        {"64-byte header", with([](BmpLayout& s) { s.headerSize = 64; }), true},
        {"tall core header", tall, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write("agree.bmp", MakeBmp(c.layout));
        const Loaded r = Load<TBmpImg>(path, 1.0, 1); // filter 1: a copy at scale 1
        TBitmap preview;
        std::string refused;
        try {
            preview.LoadFromFile(path);
        } catch (const Exception& e) {
            refused = e.Message;
        }
        // Both readers must take or refuse the same files, and every refusal by the loader is
        // 3002.
        EXPECT_EQ(r.code, c.valid ? 0u : 3002u);
        EXPECT_EQ(refused.empty(), c.valid) << refused;
        if (!c.valid) {
            EXPECT_EQ(refused.rfind("Invalid bitmap: ", 0), 0u) << refused;
            continue;
        }
        // The sizes are checked first, so the row comparison never reads past either picture.
        if (r.picture.width != preview.Width() || r.picture.height != preview.Height()) {
            ADD_FAILURE() << r.picture.width << " x " << r.picture.height << " against "
                          << preview.Width() << " x " << preview.Height();
            continue;
        }
        int differ = 0;
        for (int y = 0; y < preview.Height(); ++y)
            differ += std::memcmp(r.picture.At(0, y), preview.ScanLine(y),
                                  3 * size_t(preview.Width())) != 0;
        EXPECT_EQ(differ, 0) << "rows that differ";
    }
}

TEST(BmpImg, ReductionMatchesReference) {
    TempDir dir;
    const Picture src = RandomPicture(41, 23, 11);
    BmpLayout s;
    s.width = src.width, s.height = src.height;
    // Row bytes are rounded up to a multiple of 4: 41 x 3 = 123 becomes 124.
    const int stride = (src.width * 3 + 3) & ~3;
    s.pixels.assign(size_t(stride) * src.height, 0);
    for (int y = 0; y < src.height; ++y)
        std::memcpy(&s.pixels[size_t(src.height - 1 - y) * stride], src.At(0, y),
                    size_t(src.width) * 3);
    const std::string file = dir.Write("r.bmp", MakeBmp(s));
    for (auto [coeff, filter] : {std::pair{1.0, 0}, std::pair{0.3, 12}, std::pair{0.5, 7}}) {
        SCOPED_TRACE(coeff);
        // The loader reads bottom-up, so it resamples the picture upside down.
        Picture flipped = src;
        for (int y = 0; y < src.height; ++y)
            std::memcpy(flipped.At(0, y), src.At(0, src.height - 1 - y), size_t(src.width) * 3);
        Picture want = Reference(flipped, float(coeff), filter);
        // The reference is resampled on the flipped picture and then flipped back, to match the
        // loader's resampling order within the top-down result.
        Picture unflipped = want;
        for (int y = 0; y < want.height; ++y)
            std::memcpy(unflipped.At(0, y), want.At(0, want.height - 1 - y),
                        size_t(want.width) * 3);
        EXPECT_EQ(Load<TBmpImg>(file, coeff, filter).picture.bgr, unflipped.bgr);
    }
}

TEST(BmpImg, AssignBitmapCopiesRowsBottomUp) {
    TBitmap bmp;
    bmp.SetSize(3, 2);
    // Byte 0 of the top row is the left pixel's blue. Byte 8 of the bottom row is the third
    // pixel's red (6 + 2).
    bmp.ScanLine(0)[0] = 11; // top-left blue
    bmp.ScanLine(1)[8] = 22; // bottom-right red
    TBmpImg loader;
    loader.AssignBitmap(&bmp);
    ASSERT_NE(loader.Dib(), nullptr);
    EXPECT_EQ(loader.DispWidth(), 3);
    EXPECT_EQ(loader.DispHeight(), 2);
    EXPECT_EQ(loader.BitCount(), 24u);
    // The DIB stores rows bottom-up, so the top row becomes DIB row 1 and the bottom row DIB row
    // 0.
    EXPECT_EQ(dib_row(loader.Dib(), 1)[0], 11);
    EXPECT_EQ(dib_row(loader.Dib(), 0)[8], 22);
    loader.AssignBitmap(nullptr); // ignored
    EXPECT_NE(loader.Dib(), nullptr);
    TBitmap empty;
    TBmpImg none;
    // A bitmap with no size gives no DIB.
    none.AssignBitmap(&empty);
    EXPECT_EQ(none.Dib(), nullptr);
    // 3 pixels at 24 bits are 72 bits, rounded to 32-bit units: 96 bits, or 12 bytes. 9 pixels at
    // 1 bit round up to 32 bits, or 4 bytes.
    EXPECT_EQ(TBmpImg::BytesPerScanline(3, 24, 32), 12);
    EXPECT_EQ(TBmpImg::BytesPerScanline(9, 1, 32), 4);
    // 24 bits has no colour table, while 4 bits has 2^4 = 16 entries.
    EXPECT_EQ(TBmpImg::GetDInColors(24), 0);
    EXPECT_EQ(TBmpImg::GetDInColors(4), 16);
}

// ---------------------------------------------------------------------------

// An icon file with one image of the given size byte values and bits.
std::vector<uint8_t> MakeIco(uint8_t wByte, uint8_t hByte, int bits, int w, int h,
                             uint16_t count = 1) {
    std::vector<uint8_t> v;
    Put16(v, 0);
    Put16(v, 1);
    Put16(v, count);
    // A count of 0 still writes one directory entry. Every entry points at the same image, at 6
    // plus 16 bytes per entry.
    for (int i = 0; i < std::max<int>(count, 1); ++i) {
        v.push_back(wByte);
        v.push_back(hByte);
        v.push_back(0);
        v.push_back(0);
        Put16(v, 1);
        Put16(v, uint32_t(bits));
        Put32(v, 0);
        Put32(v, 6 + 16 * uint32_t(std::max<int>(count, 1)));
    }
    Put32(v, 40);
    Put32(v, uint32_t(w));
    // The declared height is twice the image height, covering the XOR image and the AND mask.
    Put32(v, uint32_t(2 * h));
    Put16(v, 1);
    Put16(v, uint32_t(bits));
    // Compression, image size, both resolutions, colours used and colours important, all zero.
    for (int i = 0; i < 6; ++i)
        Put32(v, 0);
    if (bits <= 8)
        for (int i = 0; i < (1 << bits); ++i)
            Put32(v, uint32_t(i * 0x010101));
    const int stride = ((bits * w + 7) / 8 + 3) & ~3;
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < stride; ++i)
            v.push_back(uint8_t(y * 16 + i));
    // Each mask row is one bit per pixel, rounded to 4 bytes: 16 pixels give 4 bytes.
    v.insert(v.end(), size_t(((w + 31) / 32) * 4 * h), 0xFF); // AND mask
    return v;
}

TEST(IcoImg, OneBitIconKeepsRowsAlignedAndXorImage) {
    TempDir dir;
    TIcoImg loader;
    Recorder rec;
    rec.Attach(loader);
    // 16 x 16 at 1 bit gives rows of 2 bytes padded to 4.
    loader.LoadFromFile(dir.Write("a.ico", MakeIco(16, 16, 1, 16, 16)));
    ASSERT_EQ(loader.ErrorCode(), 0u);
    PDIB dib = loader.Dib();
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(loader.ImageCount(), 1u);
    EXPECT_EQ(dib->biBitCount, 1);
    EXPECT_EQ(dib_row_bytes(dib), 4);
    // Palette entry 1 is the grey 1, 1, 1 that MakeIco wrote.
    EXPECT_EQ(dib_palette(dib)[1].rgbBlue, 1);
    for (int y = 0; y < 16; ++y)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(dib_row(dib, y)[i], uint8_t(y * 16 + i)) << y;
    const std::vector<Event> want = {{ieStart, 0, 0}, {ieComplete, 0, 16}};
    EXPECT_EQ(rec.events, want);
    EXPECT_EQ(loader.DispWidth(), 16);
}

TEST(IcoImg, DepthsAndSizeByteZero) {
    TempDir dir;
    for (int bits : {4, 8, 16, 24, 32}) {
        TIcoImg loader;
        loader.LoadFromFile(dir.Write("d.ico", MakeIco(5, 3, bits, 5, 3)));
        ASSERT_EQ(loader.ErrorCode(), 0u) << bits;
        EXPECT_EQ(loader.Dib()->biBitCount, bits);
        // Row 2, byte 1 holds 2 x 16 + 1 = 33 at every depth, because MakeIco writes the same
        // counting bytes.
        EXPECT_EQ(dib_row(loader.Dib(), 2)[1], 2 * 16 + 1) << bits;
    }
    TIcoImg big;
    // The size bytes are 0, while the header says 256 x 256, and the reported size is 256 x 256.
    big.LoadFromFile(dir.Write("256.ico", MakeIco(0, 0, 32, 256, 256)));
    ASSERT_EQ(big.ErrorCode(), 0u);
    EXPECT_EQ(big.DispWidth(), 256);
    EXPECT_EQ(big.DispHeight(), 256);
}

TEST(IcoImg, SixteenBitIcons) {
    // 2 x 1 pixels: 5-5-5 as stored, and 5-6-5 bit fields shown as 5-5-5.
    TempDir dir;
    std::vector<uint8_t> plain = MakeIco(2, 1, 16, 2, 1);
    const size_t pixels = plain.size() - 4 - 4;         // before the AND mask's one row
    // Little-endian 0x7C1F sets the red and blue five-bit fields, and 0x03E0 sets the green one.
    const uint8_t rgb555[4] = {0x1F, 0x7C, 0xE0, 0x03}; // magenta, green
    std::memcpy(&plain[pixels], rgb555, 4);
    TIcoImg a;
    a.LoadFromFile(dir.Write("555.ico", plain));
    ASSERT_EQ(a.ErrorCode(), 0u);
    EXPECT_EQ(a.Dib()->biBitCount, 16);
    EXPECT_EQ(std::memcmp(dib_row(a.Dib(), 0), rgb555, 4), 0);

    std::vector<uint8_t> fields = MakeIco(2, 1, 16, 2, 1);
    // Offset 38 is the compression field: the image starts at 22, after the directory and one
    // entry, and compression sits 16 bytes into the info header.
    fields[6 + 16 + 16] = 3; // BI_BITFIELDS: the masks follow the header
    std::vector<uint8_t> masks;
    for (uint32_t m : {0xF800u, 0x07E0u, 0x001Fu})
        Put32(masks, m);
    // The three masks go right after the 40-byte info header, which moves the pixel row 12 bytes
    // later.
    fields.insert(fields.begin() + 6 + 16 + 40, masks.begin(), masks.end());
    const uint8_t rgb565[4] = {0x1F, 0xF8, 0xE0, 0x07}; // magenta, green
    // 0xF81F and 0x07E0 are magenta and green in 5-6-5, and the loader must return them as the
    // 5-5-5 bytes of rgb555.
    std::memcpy(&fields[pixels + 12], rgb565, 4);
    TIcoImg b;
    b.LoadFromFile(dir.Write("565.ico", fields));
    ASSERT_EQ(b.ErrorCode(), 0u);
    EXPECT_EQ(b.Dib()->biBitCount, 16);
    EXPECT_EQ(std::memcmp(dib_row(b.Dib(), 0), rgb555, 4), 0);
}

TEST(IcoImg, BadFilesTable) {
    TempDir dir;
    std::vector<uint8_t> png = MakeIco(16, 16, 32, 16, 16);
    const uint8_t sig[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Offset 22 is where the only image starts, so its data opens with the PNG signature.
    std::memcpy(png.data() + 22, sig, 8);
    std::vector<uint8_t> farOffset = MakeIco(16, 16, 8, 16, 16);
    // Bytes 18 to 20 are the low three bytes of the entry's image offset, which now points far
    // past the end of the file.
    farOffset[18] = 0xFF, farOffset[19] = 0xFF, farOffset[20] = 0xFF;
    // The directory has its reserved and type fields but no count.
    std::vector<uint8_t> shortDir = {0, 0, 1, 0};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        unsigned long code;
    };
    const Case cases[] = {
        {"count0", MakeIco(16, 16, 8, 16, 16, 0), 30},
        {"bits2", MakeIco(16, 16, 2, 16, 16), 3002},
        {"bits0", MakeIco(16, 16, 0, 16, 16), 3002},
        {"png", png, 3002},
        {"offset", farOffset, 30},
        {"short", shortDir, 30},
        {"empty", {}, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIcoImg loader;
        Recorder rec;
        rec.Attach(loader);
        loader.LoadFromFile(dir.Write(std::string(c.name) + ".ico", c.bytes));
        EXPECT_EQ(loader.ErrorCode(), c.code);
        EXPECT_EQ(loader.Dib(), nullptr);
        EXPECT_EQ(rec.errors.size(), 1u);
    }
}

} // namespace
