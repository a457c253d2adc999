// The GIF and PNG loaders against files written by giflib's and libpng's own
// writers, with the expected pixels computed in the test.
#include "Components/ImgPanel/GifImg.h"
#include "Components/ImgPanel/PngImg.h"
#include "tests/ImgPanel/LoaderFixture.h"
#include "tests/ImgPanel/Mutants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

using namespace pelmora;

namespace {

// Reads the whole file into memory. A path that cannot be opened yields an empty vector, because
// the unopened stream's buffer reports end of file at once.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Index (or grey level) of pixel (x, y) of the 8-bit buffer, from the top.
uint8_t IndexAt(PDIB dib, int x, int y) {
    // DIB rows are stored bottom-up, so screen row y is buffer row height - 1 - y. For example, in
    // a 12-row picture y = 0 reads buffer row 11. The byte at x is one index only when the DIB has
    // 8 bits per pixel.
    return dib_row(dib, dib_height(dib) - 1 - y)[x];
}

struct LoadResult {
    Recorder rec;
    unsigned long code = 0;
};

// ---------------------------------------------------------------------------
// GIF

struct GifFrame {
    // The image's position and size on the logical screen, in pixels. Parts reaching past the
    // screen's right or bottom edge are dropped by the loader, as the "outside" case checks.
    int left = 0, top = 0, width = 0, height = 0;
    bool interlace = false;
    std::vector<GifColorType> localMap = {}; // empty: the global map
    uint8_t seed = 0;                        // pixel (x, y) = (x + 3y + seed) % colours
    int colours = 8;
    // For example, with seed 1 and 4 colours, pixel (2, 1) is (2 + 3 + 1) % 4 = 2. colours must
    // not exceed the size of the map in use, so that every index has an entry.
    uint8_t Pixel(int x, int y) const { return uint8_t((x + 3 * y + seed) % colours); }
};

// Builds a deterministic colour map whose entries differ with salt, so that palette checks can
// tell a local map from the global one. Values past 255 wrap in the uint8_t conversion: with i =
// 15 the green is 200 - 300 = -100, stored as 156.
std::vector<GifColorType> Colours(int count, int salt) {
    std::vector<GifColorType> map;
    for (int i = 0; i < count; ++i)
        map.push_back({uint8_t(i * 30 + salt), uint8_t(200 - i * 20), uint8_t(i * 11 + salt)});
    return map;
}

// Writes a GIF89 screen of sw x sh with the given background index and global map, then each frame
// behind a graphic control extension. The ASSERT_ macros return from this void function on
// failure, which leaves a partial file behind.
void WriteGif(const std::string& path, int sw, int sh, int background,
              const std::vector<GifColorType>& global, const std::vector<GifFrame>& frames) {
    int error = 0;
    // false asks giflib to create or overwrite the file instead of refusing when it exists.
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(gif, nullptr);
    ColorMapObject* gmap =
        global.empty() ? nullptr : GifMakeMapObject(int(global.size()), global.data());
    // Extension blocks need the GIF89 version in the header.
    EGifSetGifVersion(gif, true);
    ASSERT_EQ(EGifPutScreenDesc(gif, sw, sh, 8, background, gmap), GIF_OK);
    for (const GifFrame& f : frames) {
        // A graphic control block, which the loader skips.
        const GifByteType control[4] = {0, 10, 0, 0};
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
        ColorMapObject* lmap = f.localMap.empty()
                                   ? nullptr
                                   : GifMakeMapObject(int(f.localMap.size()), f.localMap.data());
        ASSERT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, lmap),
                  GIF_OK);
        // EGifPutImageDesc has already taken its copy of the local map, so this one can be
        // released at once.
        GifFreeMapObject(lmap);
        std::vector<int> order;
        // EGifPutLine takes rows in file order, so for an interlaced image the order lists the
        // four passes. With height 17 that is 0, 8, 16; then 4, 12; then 2, 6, 10, 14; then the
        // odd rows 1 to 15.
        if (f.interlace) {
            for (auto [first, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
                for (int r = first; r < f.height; r += step)
                    order.push_back(r);
        } else {
            for (int r = 0; r < f.height; ++r)
                order.push_back(r);
        }
        // One line buffer is reused for every row and refilled with Pixel values for that row.
        std::vector<GifPixelType> line(size_t(f.width));
        for (int r : order) {
            for (int x = 0; x < f.width; ++x)
                line[size_t(x)] = f.Pixel(x, r);
            ASSERT_EQ(EGifPutLine(gif, line.data(), f.width), GIF_OK);
        }
        // giflib's writer keeps a copy of the local map and forgets it when the
        // next image has none: release it here.
        GifFreeMapObject(gif->Image.ColorMap);
        gif->Image.ColorMap = nullptr;
    }
    GifFreeMapObject(gmap);
    EGifCloseFile(gif, &error);
}

TEST(GifLoader, ImagesAtTheirOffsetsInsideTheScreen) {
    // Each case writes one image onto a 20 x 12 screen with background index 3, then loads it with
    // progress every 5 scanlines. The image's events are compared with the expected list. From the
    // event lists: full (top 0) gives image rows 0, 5, 10 as (-5, 0), (0, 5), (5, 10); inner (top
    // 4, 3 rows) gives only (-1, 4); outside (top 9, 10 rows) gives (4, 9) and (9, 14). ieComplete
    // always reports the screen height.
    TempDir dir;
    const auto global = Colours(8, 1);
    GifFrame full{.width = 20, .height = 12};
    GifFrame inner{.left = 5,
                   .top = 4,
                   .width = 6,
                   .height = 3,
                   .localMap = Colours(4, 9),
                   .seed = 1,
                   .colours = 4};
    // Reaches past the right and the bottom edge of the screen.
    GifFrame outside{.left = 15, .top = 9, .width = 10, .height = 10, .seed = 5};
    // Bands in screen rows: rows 0, 5, 10 of each image, y = top + row.
    struct Case {
        GifFrame frame;
        std::vector<Event> events;
    };
    const Case cases[] = {
        {full,
         {{ieStart, 0, 0},
          {ieProgress, -5, 0},
          {ieProgress, 0, 5},
          {ieProgress, 5, 10},
          {ieComplete, 12, 12}}},
        {inner, {{ieStart, 0, 0}, {ieProgress, -1, 4}, {ieComplete, 12, 12}}},
        {outside, {{ieStart, 0, 0}, {ieProgress, 4, 9}, {ieProgress, 9, 14}, {ieComplete, 12, 12}}},
    };
    for (const Case& c : cases) {
        const GifFrame& f = c.frame;
        SCOPED_TRACE(::testing::Message() << "image at " << f.left << "," << f.top);
        const std::string path = dir / "offsets.gif";
        WriteGif(path, 20, 12, 3, global, {f});
        ASSERT_EQ(GetImageFormat(path), ifGif);

        TGifImg img;
        // Makes the loader report progress every five image rows, which produces the bands listed
        // in cases.
        img.SetDisplayScanlines(5);
        Recorder rec;
        rec.Attach(img);
        img.LoadFromFile(path);
        ASSERT_EQ(img.ErrorCode(), 0u);
        PDIB dib = img.Dib();
        ASSERT_EQ(dib_width(dib), 20);
        ASSERT_EQ(dib_height(dib), 12);
        EXPECT_EQ(dib->biBitCount, 8);
        // The colour table always has 256 entries. Entries past the map's own size must be zero,
        // as the loop below checks.
        EXPECT_EQ(dib_colors(dib), 256);
        // The image where it lies, the background colour around it.
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 20; ++x) {
                const bool in =
                    x >= f.left && x < f.left + f.width && y >= f.top && y < f.top + f.height;
                // Pixels outside the image rectangle must hold the background index 3 given to
                // WriteGif.
                const uint8_t want = in ? f.Pixel(x - f.left, y - f.top) : 3;
                ASSERT_EQ(IndexAt(dib, x, y), want) << x << "," << y;
            }
        // The image's map (local, else global), zeros after it.
        const auto& map = f.localMap.empty() ? global : f.localMap;
        const RGBQUAD* table = dib_palette(dib);
        for (int i = 0; i < 256; ++i) {
            const GifColorType col = i < int(map.size()) ? map[size_t(i)] : GifColorType{0, 0, 0};
            ASSERT_EQ(table[i].rgbRed, col.Red) << i;
            ASSERT_EQ(table[i].rgbGreen, col.Green) << i;
            ASSERT_EQ(table[i].rgbBlue, col.Blue) << i;
        }
        EXPECT_EQ(rec.events, c.events);
    }
}

TEST(GifLoader, AnAnimationShowsItsFirstFrame) {
    // Three frames with their own maps; the later ones cover the first.
    TempDir dir;
    const std::string path = dir / "animated.gif";
    GifFrame first{.width = 10, .height = 6, .localMap = Colours(8, 2)};
    GifFrame second{.width = 10, .height = 6, .localMap = Colours(8, 40), .seed = 3};
    GifFrame third{.left = 2, .top = 1, .width = 4, .height = 4, .seed = 6};
    WriteGif(path, 10, 6, 0, Colours(8, 7), {first, second, third});
    TGifImg img;
    Recorder rec;
    rec.Attach(img);
    img.LoadFromFile(path);
    ASSERT_EQ(img.ErrorCode(), 0u);
    PDIB dib = img.Dib();
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_EQ(IndexAt(dib, x, y), first.Pixel(x, y)) << x << "," << y;
    const RGBQUAD* table = dib_palette(dib);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(table[i].rgbRed, first.localMap[size_t(i)].Red) << i;
    // Exactly one ieComplete: the later frames must not produce a second completion.
    EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(),
                            [](const Event& e) { return e.kind == ieComplete; }),
              1);
}

TEST(GifLoader, InterlacedPassesAndBackground) {
    // A 17-row interlaced image at top 2 of a 9 x 21 screen with background index 6. Screen rows
    // 0, 1, 19 and 20 never hold image data.
    TempDir dir;
    const std::string path = dir / "interlaced.gif";
    GifFrame f{.left = 0, .top = 2, .width = 9, .height = 17, .interlace = true};
    WriteGif(path, 9, 21, 6, Colours(8, 0), {f});
    TGifImg img;
    std::vector<std::vector<uint8_t>> snapshots; // column 0 after each pass
    // Each ieProgress here covers the whole screen (0 to 21), and exactly four arrive, one per
    // interlace pass. Each snapshot saves column 0 so the state between passes can be checked.
    img.OnProgress = [&](TObject*, PDIB dib, int from, int to, TImgEvent e) {
        if (e != ieProgress) return;
        EXPECT_EQ(from, 0);
        EXPECT_EQ(to, 21);
        std::vector<uint8_t> column;
        for (int y = 0; y < 21; ++y)
            column.push_back(IndexAt(dib, 0, y));
        snapshots.push_back(column);
    };
    img.LoadFromFile(path);
    ASSERT_EQ(img.ErrorCode(), 0u);
    ASSERT_EQ(snapshots.size(), 4u);
    // After the first pass image rows 0 and 8 and 16 are there; the rest
    // still show the background.
    for (int r = 0; r < 17; ++r)
        EXPECT_EQ(snapshots[0][size_t(r + 2)], r % 8 == 0 ? f.Pixel(0, r) : 6) << r;
    // The final picture at column 4: screen rows 2 to 18 hold image rows 0 to 16, and the rest
    // keep the background.
    for (int y = 0; y < 21; ++y)
        EXPECT_EQ(IndexAt(img.Dib(), 4, y), y < 2 || y > 18 ? 6 : f.Pixel(4, y - 2)) << y;
}

// A screen is filled with the background before any image is read, so its
// size must be one the file's bytes could paint: a few bytes declaring a
// screen of millions of pixels are refused before the buffer is made.
TEST(GifLoader, ScreenBeyondWhatTheFileCanPaint) {
    TempDir dir;
    // A screen of width x height with a two-colour global map, then either a
    // 1 x 1 image (clear, index 0, end at 3 bits) and the trailer, or a byte
    // that is no record.
    auto gif = [](uint16_t width, uint16_t height, bool image) {
        // The screen descriptor follows the signature: width and height little-endian. The 0x80
        // byte sets the global-map flag with size field 0, which means 2 entries. Then come
        // background index 1 and aspect 0.
        std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
        b.insert(b.end(), {uint8_t(width), uint8_t(width >> 8), uint8_t(height),
                           uint8_t(height >> 8), 0x80, 1, 0});
        // The two global entries, black and white.
        b.insert(b.end(), {0, 0, 0, 255, 255, 255});
        if (image)
            b.insert(b.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, ';'});
        else
            b.push_back('4');
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        unsigned long code;
    };
    // The limit depends on area, not on one side. 13364 x 13364 is about 178 million pixels and is
    // refused with code 8 even with a valid image. 13364 x 2 is 26728 pixels and loads.
    const Case cases[] = {
        {"one pixel", gif(1, 1, true), 0},
        {"a small screen around one pixel", gif(300, 200, true), 0},
        {"13364 x 13364 around one pixel", gif(13364, 13364, true), 8},
        {"13364 x 13364 and no record", gif(13364, 13364, false), 8},
        {"13364 x 2 around one pixel", gif(13364, 2, true), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TGifImg img;
        Recorder rec;
        rec.Attach(img);
        img.LoadFromFile(dir.Write("screen.gif", c.bytes));
        EXPECT_EQ(img.ErrorCode(), c.code);
        EXPECT_EQ(img.Dib() == nullptr, c.code != 0);
        if (c.code) {
            EXPECT_TRUE(rec.events.empty()); // refused before ieStart
            continue;
        }
        // The image's pixel, the background (index 1) around it.
        EXPECT_EQ(IndexAt(img.Dib(), 0, 0), 0);
        const int w = dib_width(img.Dib()), h = dib_height(img.Dib());
        // On a 1 x 1 screen the only pixel is the image's, so the background check needs a wider
        // screen.
        if (w > 1) {
            EXPECT_EQ(IndexAt(img.Dib(), w - 1, h - 1), 1);
        }
    }
}

TEST(GifLoader, EndsAndFailures) {
    TempDir dir;
    const std::string good = dir / "good.gif";
    WriteGif(good, 16, 16, 0, Colours(8, 3), {GifFrame{.width = 16, .height = 16}});
    std::vector<uint8_t> bytes = ReadAll(good);
    // The last byte is the trailer, so cutting it off gives the no-terminator case below.
    ASSERT_EQ(bytes.back(), ';');
    // giflib writes no file without a colour map: drop the global one by hand
    // (the flag in the screen descriptor and the 8 entries after it).
    WriteGif(dir / "map.gif", 4, 4, 0, Colours(8, 0), {GifFrame{.width = 4, .height = 4}});
    std::vector<uint8_t> unmapped = ReadAll(dir / "map.gif");
    // Byte 10 is the screen descriptor's packed field. The 0x87 mask keeps the map flag and the
    // size field. 0x82 means a map of 2^(2 + 1) = 8 entries, that is 24 bytes, starting at offset
    // 13 after the 6-byte signature and 7-byte descriptor.
    ASSERT_EQ(unmapped[10] & 0x87, 0x82);
    unmapped[10] &= 0x7F;
    unmapped.erase(unmapped.begin() + 13, unmapped.begin() + 13 + 24);
    const std::string noMap = dir.Write("nomap.gif", unmapped);

    std::vector<uint8_t> huge = bytes;
    // Bytes 6 to 9 are the little-endian screen width and height, both set to 65535.
    huge[6] = huge[7] = huge[8] = huge[9] = 0xFF; // 65535 x 65535 screen
    struct Case {
        const char* name;
        std::string path;
        unsigned long code;
    };
    // A missing trailer and a missing colour map both still load. The 37-byte cut is 13 header
    // bytes plus the 24-byte map, so it ends exactly after the colour map.
    const Case cases[] = {
        {"no terminator", dir.Write("noend.gif", {bytes.begin(), bytes.end() - 1}), 0},
        {"no colour map", noMap, 0},
        {"cut in the image", dir.Write("cut.gif", {bytes.begin(), bytes.begin() + 60}), 30},
        {"cut after the colour map", dir.Write("screen.gif", {bytes.begin(), bytes.begin() + 37}),
         30},
        {"signature only", dir.Write("sig.gif", {'G', 'I', 'F', '8'}), 110},
        {"a screen too large to hold", dir.Write("huge.gif", huge), 8},
        {"missing", dir / "none.gif", 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TGifImg img;
        Recorder rec;
        rec.Attach(img);
        img.LoadFromFile(c.path);
        EXPECT_EQ(img.ErrorCode(), c.code);
        // Each failure is reported through exactly one error callback, and a successful load
        // reports none.
        EXPECT_EQ(rec.errors.size(), c.code ? 1u : 0u);
        EXPECT_EQ(img.Dib() == nullptr, c.code != 0);
        if (!c.code) {
            EXPECT_EQ(rec.events.back().kind, ieComplete);
        }
    }
    // Without any map the table is a grey ramp.
    TGifImg grey;
    grey.LoadFromFile(noMap);
    ASSERT_NE(grey.Dib(), nullptr);
    EXPECT_EQ(dib_palette(grey.Dib())[200].rgbRed, 200);
    EXPECT_EQ(dib_palette(grey.Dib())[200].rgbBlue, 200);

    // Aborting from inside the ieStart callback ends the load with code 995 and discards the DIB.
    TGifImg aborted;
    aborted.OnProgress = [&](TObject*, PDIB, int, int, TImgEvent e) {
        if (e == ieStart) aborted.AbortLoading();
    };
    aborted.LoadFromFile(good);
    EXPECT_EQ(aborted.ErrorCode(), 995u);
    EXPECT_EQ(aborted.Dib(), nullptr);
}

// ---------------------------------------------------------------------------
// PNG

struct PngLayout {
    // Defaults: a 12 x 9 RGB picture at 8 bits. A null background writes no bKGD chunk, and an
    // empty palette writes no PLTE chunk.
    int width = 12, height = 9;
    int depth = 8;
    int colorType = PNG_COLOR_TYPE_RGB;
    bool interlace = false;
    std::vector<png_color> palette = {};
    const png_color_16* background = nullptr;
    // Sample c of pixel (x, y) within the depth.
    std::function<uint32_t(int x, int y, int c)> sample = [](int x, int y, int c) {
        return uint32_t(x * 20 + y * 7 + c * 50);
    };
};

// Samples per pixel for each colour type; palette and grey images have one.
int Channels(int colorType) {
    switch (colorType) {
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    default:
        return 1;
    }
}

// Writes the picture with libpng, building every row in memory first and handing them over in one
// png_write_image call.
void WritePng(const std::string& path, const PngLayout& s) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(s.width), png_uint_32(s.height), s.depth, s.colorType,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (s.background) png_set_bKGD(png, info, s.background);
    png_write_info(png, info);
    const int channels = Channels(s.colorType);
    // Row length in bytes, rounded up. For example, 12 grey pixels at 2 bits are (24 + 7) / 8 = 3
    // bytes.
    const size_t rowBytes = (size_t(s.width) * channels * s.depth + 7) / 8;
    // The mask of one sample: 3 at depth 2, 65535 at depth 16.
    const uint32_t max = (uint32_t(1) << s.depth) - 1;
    std::vector<std::vector<uint8_t>> rows(size_t(s.height), std::vector<uint8_t>(rowBytes));
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            for (int c = 0; c < channels; ++c) {
                const uint32_t v = s.sample(x, y, c) & max;
                const size_t i = size_t(x) * channels + size_t(c);
                // PNG stores 16-bit samples big-endian, high byte first.
                if (s.depth == 16) {
                    rows[size_t(y)][2 * i] = uint8_t(v >> 8);
                    rows[size_t(y)][2 * i + 1] = uint8_t(v);
                } else {
                    // Samples below 8 bits are packed MSB-first. At depth 2, sample 5 starts at
                    // bit 10, which is byte 1, shifted left by 8 - 2 - 2 = 4. The rows start
                    // zeroed, so OR-ing each sample in is enough.
                    const size_t bit = i * size_t(s.depth);
                    rows[size_t(y)][bit / 8] |= uint8_t(v << (8 - s.depth - int(bit % 8)));
                }
            }
    std::vector<png_bytep> pointers;
    for (auto& r : rows)
        pointers.push_back(r.data());
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Loads with a display box (0 x 0: none) and returns the loader.
std::unique_ptr<TPNGImg> LoadPng(const std::string& path, unsigned box = 1000,
                                 Recorder* rec = nullptr) {
    auto img = std::make_unique<TPNGImg>();
    if (box) img->SetBox(box, box);
    img->SetDisplayScanlines(4);
    if (rec) rec->Attach(*img);
    img->LoadFromFile(path);
    return img;
}

// Each 16-bit channel is kept as its high byte. The DIB stores pixels blue first, so file channel
// c lands at byte 2 - c. For example, pixel (0, 0), channel 0, is 77, whose high byte is 0.
TEST(PngLoader, SixteenBitColourIsShownAsTrueColour) {
    TempDir dir;
    const std::string path = dir / "c16.png";
    PngLayout s{.depth = 16, .sample = [](int x, int y, int c) {
                    return uint32_t(x * 5000 + y * 3001 + c * 17000 + 77);
                }};
    WritePng(path, s);
    Recorder rec;
    auto img = LoadPng(path, 1000, &rec);
    ASSERT_EQ(img->ErrorCode(), 0u);
    EXPECT_EQ(img->BitCount(), 24u);
    EXPECT_EQ(img->DisplayCoeff(), 1.0);
    const Picture got = FromDib(img->Dib());
    ASSERT_EQ(got.width, 12);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(got.At(x, y)[2 - c], uint8_t((s.sample(x, y, c) & 0xFFFF) >> 8))
                    << x << "," << y << "," << c;
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.front(), (Event{ieStart, 0, 0}));
    EXPECT_EQ(rec.events.back(), (Event{ieComplete, 9, 9}));
    // The first ieProgress arrives after four rows, matching SetDisplayScanlines(4).
    EXPECT_EQ(rec.events[1], (Event{ieProgress, 0, 4}));
}

TEST(PngLoader, LowDepthsAndTheirTables) {
    TempDir dir;
    // 2-bit grey: widened to 8 bits, a 256-entry ramp.
    const std::string grey2 = dir / "g2.png";
    // 2-bit grey values 0 to 3 are widened to 0, 85, 170 and 255. The grey table is the identity
    // ramp, so an index equals its grey level.
    PngLayout g{.depth = 2, .colorType = PNG_COLOR_TYPE_GRAY};
    WritePng(grey2, g);
    auto img = LoadPng(grey2);
    ASSERT_EQ(img->ErrorCode(), 0u);
    EXPECT_EQ(img->BitCount(), 8u);
    PDIB dib = img->Dib();
    EXPECT_EQ(dib->biBitCount, 8);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(dib_palette(dib)[i].rgbGreen, i);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x)
            ASSERT_EQ(IndexAt(dib, x, y), (g.sample(x, y, 0) & 3) * 85);

    // 1-bit palette: one bit per pixel, the file's two colours.
    const std::string pal1 = dir / "p1.png";
    // A 1-bit palette image keeps one bit per pixel. The check reads image row 2 from buffer row 9
    // - 1 - 2, bit 7 - x % 8 of byte x / 8.
    PngLayout p{.depth = 1,
                .colorType = PNG_COLOR_TYPE_PALETTE,
                .palette = {{10, 20, 30}, {200, 150, 100}}};
    WritePng(pal1, p);
    img = LoadPng(pal1);
    ASSERT_EQ(img->ErrorCode(), 0u);
    dib = img->Dib();
    EXPECT_EQ(dib->biBitCount, 1);
    EXPECT_EQ(dib_palette(dib)[1].rgbRed, 200);
    EXPECT_EQ(dib_palette(dib)[1].rgbBlue, 100);
    for (int x = 0; x < 12; ++x)
        ASSERT_EQ((dib_row(dib, 9 - 1 - 2)[x / 8] >> (7 - x % 8)) & 1, p.sample(x, 2, 0) & 1);

    // 4-bit palette: unpacked to one index per byte.
    const std::string pal4 = dir / "p4.png";
    PngLayout p4{.depth = 4, .colorType = PNG_COLOR_TYPE_PALETTE};
    for (int i = 0; i < 16; ++i)
        p4.palette.push_back({uint8_t(i * 16), uint8_t(255 - i), uint8_t(i)});
    WritePng(pal4, p4);
    img = LoadPng(pal4);
    ASSERT_EQ(img->ErrorCode(), 0u);
    EXPECT_EQ(img->BitCount(), 8u);
    EXPECT_EQ(IndexAt(img->Dib(), 5, 3), p4.sample(5, 3, 0) & 15);
    EXPECT_EQ(dib_palette(img->Dib())[7].rgbRed, 7 * 16);
}

TEST(PngLoader, AlphaIsCompositedOnTheBackground) {
    TempDir dir;
    // Alpha is 0 left of x = 4, 255 up to x = 8, and 128 beyond. Colour samples are 40 + 30c + y.
    auto alphaSample = [](int x, int y, int c) -> uint32_t {
        if (c == 3) return x < 4 ? 0 : x < 8 ? 255 : 128; // alpha
        return uint32_t(40 + 30 * c + y);
    };
    struct Case {
        const char* name;
        int colorType;
        const png_color_16* background;
        std::array<int, 3> under; // blue, green, red where alpha is 0
    };
    // The fields are index, red, green, blue and gray, so this background is pure blue. Stored
    // blue first, it gives under = {255, 0, 0}.
    const png_color_16 blue = {0, 0, 0, 255, 0};
    const Case cases[] = {
        {"colour, no background chunk: white", PNG_COLOR_TYPE_RGB_ALPHA, nullptr, {255, 255, 255}},
        {"colour on the file's background", PNG_COLOR_TYPE_RGB_ALPHA, &blue, {255, 0, 0}},
        {"grey, no background chunk: black", PNG_COLOR_TYPE_GRAY_ALPHA, nullptr, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool grey = c.colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
        PngLayout s{.colorType = c.colorType,
                    .background = c.background,
                    .sample = [&](int x, int y, int ch) {
                        // In grey-alpha files channel 1 is the alpha, so it is remapped to the
                        // alpha rule.
                        return alphaSample(x, y, grey && ch == 1 ? 3 : ch);
                    }};
        const std::string path = dir / "a.png";
        WritePng(path, s);
        auto img = LoadPng(path);
        ASSERT_EQ(img->ErrorCode(), 0u);
        PDIB dib = img->Dib();
        auto colour = [&](int x, int y, int ch) {
            // Grey output is an 8-bit index, so its level is read back through the palette.
            if (grey) return int(dib_palette(dib)[IndexAt(dib, x, y)].rgbBlue);
            return int(dib_row(dib, dib_height(dib) - 1 - y)[3 * x + ch]);
        };
        for (int ch = 0; ch < 3; ++ch) {
            // DIB channel ch is file channel 2 - ch. At row 2, DIB blue is 40 + 60 + 2 = 102 and
            // grey is 40 + 2 = 42.
            const int own = grey ? int(alphaSample(0, 2, 0)) : int(alphaSample(0, 2, 2 - ch));
            EXPECT_EQ(colour(1, 2, ch), c.under[size_t(ch)]) << ch;
            EXPECT_EQ(colour(5, 2, ch), own) << ch;
            // Half alpha: libpng blends in linear light (2.2 gamma both ways,
            // through 8-bit tables that are coarse near black).
            auto lin = [](double v) { return std::pow(v / 255.0, 2.2); };
            const double a = 128 / 255.0;
            const double blend =
                255.0 * std::pow(a * lin(own) + (1 - a) * lin(c.under[size_t(ch)]), 1 / 2.2);
            EXPECT_NEAR(colour(9, 2, ch), blend, 4.0) << ch;
        }
    }
}

TEST(PngLoader, InterlacedFilesAreReadWhole) {
    TempDir dir;
    const std::string path = dir / "adam7.png";
    // A 19 x 23 Adam7 picture whose box is larger than it, so rows are not scaled.
    PngLayout s{.width = 19, .height = 23, .interlace = true};
    WritePng(path, s);
    auto img = std::make_unique<TPNGImg>();
    img->SetBox(100, 100);
    img->SetDisplayScanlines(5);
    // Every announced row must already be the final one.
    std::vector<std::pair<int, std::vector<uint8_t>>> announced;
    img->OnProgress = [&](TObject*, PDIB dib, int from, int to, TImgEvent e) {
        if (e != ieProgress) return;
        for (int y = std::max(0, from); y < to; ++y) {
            const uint8_t* row = dib_row(dib, dib_height(dib) - 1 - y);
            announced.push_back({y, {row, row + 3 * 19}});
        }
    };
    img->LoadFromFile(path);
    ASSERT_EQ(img->ErrorCode(), 0u);
    const Picture got = FromDib(img->Dib());
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 19; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(got.At(x, y)[2 - c], uint8_t(s.sample(x, y, c))) << x << "," << y;
    // 20 of the 23 rows are announced through ieProgress, each one already holding its final
    // pixels.
    EXPECT_EQ(announced.size(), 20u);
    for (const auto& [y, row] : announced)
        EXPECT_EQ(std::memcmp(row.data(), got.At(0, y), row.size()), 0) << y;
}

TEST(PngLoader, DisplayBox) {
    TempDir dir;
    const std::string big = dir / "big.png";
    WritePng(big, PngLayout{.width = 400, .height = 300});
    const std::string narrow = dir / "narrow.png";
    WritePng(narrow, PngLayout{.width = 7, .height = 100, .colorType = PNG_COLOR_TYPE_GRAY});
    struct Case {
        std::string path;
        unsigned box;
        double coeff;
        int w, h;
    };
    // The empty box gives a tenth: 400 x 300 becomes 40 x 30. A 200 box gives half. A box larger
    // than the picture leaves it at full size. The 7-pixel width scaled by 0.1 still gives one
    // column. double(0.1L) matches the coefficient's exact double value.
    const Case cases[] = {
        {big, 0, double(0.1L), 40, 30},   // the empty box: a tenth
        {big, 200, 0.5, 200, 150},        // the box set
        {big, 1000, 1.0, 400, 300},       // a box larger than the picture
        {narrow, 0, double(0.1L), 1, 10}, // narrower than the kernel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.box));
        Recorder rec;
        auto img = LoadPng(c.path, c.box, &rec);
        ASSERT_EQ(img->ErrorCode(), 0u);
        EXPECT_DOUBLE_EQ(img->DisplayCoeff(), c.coeff);
        EXPECT_EQ(img->DispWidth(), c.w);
        EXPECT_EQ(img->DispHeight(), c.h);
        EXPECT_EQ(dib_width(img->Dib()), c.w);
        EXPECT_EQ(rec.events.back(), (Event{ieComplete, c.h, c.h}));
    }
}

TEST(PngLoader, Failures) {
    TempDir dir;
    const std::string good = dir / "good.png";
    WritePng(good, PngLayout{.width = 64, .height = 64, .sample = [](int x, int y, int c) {
                                 return uint32_t((x * 7919 + y * 104729 + c * 31) % 251);
                             }});
    const std::vector<uint8_t> bytes = ReadAll(good);
    WritePng(dir / "laced.png", PngLayout{.interlace = true});
    // Colour type 5 does not exist: patched into the header by hand.
    std::vector<uint8_t> type5 = bytes;
    // Byte 25 is the IHDR colour type: 8 signature bytes, the chunk's length and type, then 4
    // bytes each of width and height and 1 of depth.
    type5[25] = 5;
    // An interlaced header of 60000 x 60000 colour pixels (10 GB) in front of
    // the small file's pixels: refused before anything is allocated.
    std::vector<uint8_t> huge = ReadAll(dir / "laced.png");
    // Width at 16 and height at 20 become the big-endian value 0x0000EA60, which is 60000.
    for (int i : {16, 20}) {
        huge[size_t(i)] = 0, huge[size_t(i) + 1] = 0, huge[size_t(i) + 2] = 0xEA;
        huge[size_t(i) + 3] = 0x60;
    }
    // The CRC covers the chunk type and the 13 data bytes, 17 bytes from offset 12. It is stored
    // big-endian at 29 so the header passes its CRC check and the size limit is what refuses it.
    const uLong crc = crc32(crc32(0, nullptr, 0), &huge[12], 17);
    for (int b = 0; b < 4; ++b)
        huge[size_t(29 + b)] = uint8_t(crc >> (24 - 8 * b));
    // A valid PNG signature followed by bytes that form no chunk.
    std::vector<uint8_t> junk = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    junk.resize(100, 0x33);
    struct Case {
        const char* name;
        std::string path;
        unsigned long code;
    };
    const Case cases[] = {
        {"colour type 5", dir.Write("t5.png", type5), 11},
        {"cut in the pixels",
         dir.Write("cut.png", {bytes.begin(), bytes.begin() + bytes.size() / 2}), 110},
        {"junk after the signature", dir.Write("junk.png", junk), 110},
        {"interlaced, too large to hold", dir.Write("huge.png", huge), 8},
        {"missing", dir / "none.png", 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPNGImg img;
        Recorder rec;
        rec.Attach(img);
        // No failure may print anything to stderr, whatever libpng reports.
        testing::internal::CaptureStderr();
        img.LoadFromFile(c.path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(img.ErrorCode(), c.code);
        EXPECT_EQ(rec.errors.size(), 1u);
        EXPECT_EQ(img.Dib(), nullptr);
    }
    TPNGImg aborted;
    aborted.SetBox(1000, 1000);
    aborted.SetDisplayScanlines(8);
    // The abort comes from the first ieProgress, after pixels have been read, and must still leave
    // no DIB.
    aborted.OnProgress = [&](TObject*, PDIB, int, int, TImgEvent e) {
        if (e == ieProgress) aborted.AbortLoading();
    };
    aborted.LoadFromFile(good);
    EXPECT_EQ(aborted.ErrorCode(), 995u);
    EXPECT_EQ(aborted.Dib(), nullptr);
}

TEST(GifPngLoaders, DamagedFilesEndOnce) {
    TempDir dir;
    const std::string gif = dir / "m.gif";
    // One plain frame and one interlaced frame with a 16-colour local map and an offset, so damage
    // reaches both decoding paths.
    GifFrame plain{.width = 30, .height = 20};
    GifFrame laced{.left = 3,
                   .top = 2,
                   .width = 20,
                   .height = 17,
                   .interlace = true,
                   .localMap = Colours(16, 5),
                   .colours = 16};
    WriteGif(gif, 30, 20, 1, Colours(8, 2), {plain, laced});
    EXPECT_GT(LoadMutants(ReadAll(gif), 200, 3), 0);
    // The PNG layouts cover plain RGB, Adam7, 4-bit palette and 16-bit grey-alpha. LoadMutants
    // must report a positive count for each.
    for (PngLayout s : {PngLayout{.width = 40, .height = 30},
                        PngLayout{.width = 21, .height = 13, .interlace = true},
                        PngLayout{.depth = 4,
                        .colorType = PNG_COLOR_TYPE_PALETTE,
                        .palette = std::vector<png_color>(16, png_color{1, 2, 3})},
                        PngLayout{.depth = 16, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA}}) {
        const std::string png = dir / "m.png";
        WritePng(png, s);
        EXPECT_GT(LoadMutants(ReadAll(png), 150, 4), 0);
    }
}

} // namespace
