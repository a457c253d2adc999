// JP2 boxed files, every component layout and the sizes a bitmap can hold.
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace pelmora;

namespace {

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v >> 16), Put16(b, v & 0xFFFF);
}

// SOC and a SIZ marker segment of three 8-bit components, nothing else.
std::vector<uint8_t> SizOnly(uint32_t xsiz, uint32_t ysiz, uint8_t dx, uint8_t dy) {
    std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51};
    Put16(b, 38 + 3 * 3);
    Put16(b, 0);
    Put32(b, xsiz), Put32(b, ysiz), Put32(b, 0), Put32(b, 0); // size and offset
    Put32(b, xsiz), Put32(b, ysiz), Put32(b, 0), Put32(b, 0); // one tile
    Put16(b, 3);
    for (int c = 0; c < 3; ++c)
        b.push_back(7), b.push_back(dx), b.push_back(dy);
    return b;
}

TEST(Jp2Sizes, PicturesWiderThanABitmapAreRefused) {
    // Components sub-sampled by 255 keep the decoded samples small while the
    // picture itself is more than 2^31 pixels wide.
    const auto header = SizOnly((1u << 31) + 1024, 1, 255, 255);
    ASSERT_EQ(header.size(), 51u);
    TMemoryStream stream(header);
    TJPEG2000_IO io;
    TBitmap bitmap;
    std::string error = "(no error)";
    testing::internal::CaptureStderr();
    try {
        io.LoadFromStreamInTo(&bitmap, &stream);
    } catch (const Exception& e) {
        error = e.Message;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Error Of Stream decoding , internal of Image Power");
    EXPECT_EQ(bitmap.Width(), 0);
}

// ---- JP2 files made by the test: a code-stream from OpenJPEG, boxes by hand.

std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> b;
    Put32(b, uint32_t(8 + content.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<uint8_t> Enumerated(uint32_t space) {
    std::vector<uint8_t> c = {1, 0, 0};
    Put32(c, space);
    return Box("colr", c);
}

enum class Length { Normal, Zero, Wide };

// Signature, file type, a header box (ihdr from the layout plus `more`) and the
// code-stream box, whose length field is written as asked.
std::vector<uint8_t> Jp2(const J2kParams& layout, const std::vector<uint8_t>& more,
                         Length length = Length::Normal) {
    const std::vector<uint8_t> cs = EncodeJ2k(layout);
    std::vector<uint8_t> ihdr;
    Put32(ihdr, uint32_t(layout.height)), Put32(ihdr, uint32_t(layout.width));
    Put16(ihdr, uint32_t(layout.comps.size()));
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});
    std::vector<uint8_t> ftyp = {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
    std::vector<uint8_t> jp2c;
    if (length == Length::Normal) {
        jp2c = Box("jp2c", cs);
    } else if (length == Length::Zero) {
        Put32(jp2c, 0);
        jp2c.insert(jp2c.end(), {'j', 'p', '2', 'c'});
        jp2c.insert(jp2c.end(), cs.begin(), cs.end());
    } else {
        Put32(jp2c, 1);
        jp2c.insert(jp2c.end(), {'j', 'p', '2', 'c'});
        Put32(jp2c, 0), Put32(jp2c, uint32_t(16 + cs.size()));
        jp2c.insert(jp2c.end(), cs.begin(), cs.end());
    }
    return Cat({{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A},
                Box("ftyp", ftyp),
                Box("jp2h", Cat({Box("ihdr", ihdr), more})),
                jp2c});
}

struct Decoded {
    std::string error;
    std::shared_ptr<TBitmap> bitmap = std::make_shared<TBitmap>();
    bool complete = false;
};

Decoded Decode(const std::vector<uint8_t>& bytes) {
    Decoded d;
    TMemoryStream stream(bytes);
    TJPEG2000_IO io;
    testing::internal::CaptureStderr();
    try {
        io.LoadFromStreamInTo(d.bitmap.get(), &stream);
        d.complete = io.LastDecodeComplete();
    } catch (const Exception& e) {
        d.error = e.Message;
    }
    testing::internal::GetCapturedStderr();
    return d;
}

uint8_t OnWhite(int v, int a) {
    return uint8_t((v * a + 255 * (255 - a) + 127) / 255);
}

TEST(Jp2File, EveryComponentLayoutMakesItsPicture) {
    const auto value = [](int c, int x, int y) { return (x * 7 + y * 13 + c * 50) & 255; };
    // Alpha that runs through every level the picture has room for.
    const auto alpha = [](int x, int y) { return (x * 5 + y * 3) & 255; };
    J2kParams grey;
    grey.comps = {{}};
    grey.sample = [&](int c, int x, int y) { return value(c, x, y); };
    J2kParams greyAlpha = grey;
    greyAlpha.comps = {{}, {}};
    greyAlpha.sample = [&](int c, int x, int y) { return c == 1 ? alpha(x, y) : value(0, x, y); };
    J2kParams rgba = grey;
    rgba.comps = {{}, {}, {}, {}};
    rgba.sample = [&](int c, int x, int y) { return c == 3 ? alpha(x, y) : value(c, x, y); };
    // Premultiplied: colour samples already scaled by alpha.
    J2kParams premultiplied = rgba;
    premultiplied.sample = [&](int c, int x, int y) {
        return c == 3 ? alpha(x, y) : value(c, x, y) * alpha(x, y) / 255;
    };
    std::vector<uint8_t> cdefPremultiplied;
    Put16(cdefPremultiplied, 4);
    for (uint32_t c = 0; c < 4; ++c)
        Put16(cdefPremultiplied, c), Put16(cdefPremultiplied, c == 3 ? 2 : 0),
            Put16(cdefPremultiplied, c == 3 ? 0 : c + 1);
    // Palette of 256 entries, three columns; the one component holds indices.
    std::vector<uint8_t> pclr;
    Put16(pclr, 256);
    pclr.insert(pclr.end(), {3, 7, 7, 7});
    for (int e = 0; e < 256; ++e)
        pclr.insert(pclr.end(), {uint8_t(255 - e), uint8_t(e / 2), uint8_t(e * 3)});
    const std::vector<uint8_t> cmap = {0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 2};

    // Expected red, green, blue of (x, y).
    using Pixel = std::function<std::array<int, 3>(int x, int y)>;
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        Pixel want;
        int tolerance;
    } cases[] = {
        {"grey", Jp2(grey, Enumerated(17)),
         [&](int x, int y) {
             const int v = value(0, x, y);
             return std::array<int, 3>{v, v, v};
         },
         0},
        {"grey with alpha", Jp2(greyAlpha, Enumerated(17)),
         [&](int x, int y) {
             const int v = OnWhite(value(0, x, y), alpha(x, y));
             return std::array<int, 3>{v, v, v};
         },
         0},
        {"rgba", Jp2(rgba, Enumerated(16)),
         [&](int x, int y) {
             const int a = alpha(x, y);
             return std::array<int, 3>{OnWhite(value(0, x, y), a), OnWhite(value(1, x, y), a),
                                       OnWhite(value(2, x, y), a)};
         },
         0},
        {"premultiplied rgba",
         Jp2(premultiplied, Cat({Enumerated(16), Box("cdef", cdefPremultiplied)})),
         [&](int x, int y) {
             const int a = alpha(x, y);
             return std::array<int, 3>{OnWhite(value(0, x, y), a), OnWhite(value(1, x, y), a),
                                       OnWhite(value(2, x, y), a)};
         },
         2},
        {"palette", Jp2(grey, Cat({Enumerated(16), Box("pclr", pclr), Box("cmap", cmap)})),
         [&](int x, int y) {
             const int e = value(0, x, y);
             return std::array<int, 3>{255 - e, e / 2, (e * 3) & 255};
         },
         0},
        {"box length 0", Jp2(rgba, Enumerated(16), Length::Zero),
         [&](int x, int y) {
             const int a = alpha(x, y);
             return std::array<int, 3>{OnWhite(value(0, x, y), a), OnWhite(value(1, x, y), a),
                                       OnWhite(value(2, x, y), a)};
         },
         0},
        {"64-bit box length", Jp2(grey, {}, Length::Wide),
         [&](int x, int y) {
             const int v = value(0, x, y);
             return std::array<int, 3>{v, v, v};
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = Decode(c.file);
        ASSERT_EQ(d.error, "");
        EXPECT_TRUE(d.complete);
        ASSERT_EQ(d.bitmap->Width(), grey.width);
        ASSERT_EQ(d.bitmap->Height(), grey.height);
        int worst = 0;
        for (int y = 0; y < grey.height; ++y)
            for (int x = 0; x < grey.width; ++x) {
                const auto want = c.want(x, y);
                const uint8_t* p = d.bitmap->ScanLine(y) + 3 * x;
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int(p[2 - k]) - want[size_t(k)]));
            }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(Jp2File, DamagedBoxesAndCutCodeStreams) {
    J2kParams layout;
    layout.width = 64, layout.height = 64;
    layout.tileWidth = layout.tileHeight = 32;
    const std::vector<uint8_t> good = Jp2(layout, Enumerated(16));
    const size_t jp2hAt = 12 + 20; // after the signature and the file type box

    std::vector<uint8_t> longHeader = good; // the header box claims far more than the file
    longHeader[jp2hAt] = 0x40;
    std::vector<uint8_t> noCodeStream(good.begin(), good.begin() + ptrdiff_t(jp2hAt));
    std::vector<uint8_t> shortIhdr = good; // ihdr of 4 content bytes
    shortIhdr[jp2hAt + 8 + 3] = 12;
    std::vector<uint8_t> palettePastComponents =
        Jp2(layout, Cat({Box("pclr", {0, 1, 1, 7, 9}), Box("cmap", {0, 7, 1, 0})}));
    std::vector<uint8_t> cmyk = Jp2(layout, Enumerated(12));
    J2kParams five = layout;
    five.comps = {{}, {}, {}, {}, {}};
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        std::string error;
    } cases[] = {
        {"header past the end", longHeader,
         "JP2 file is damaged: the jp2h box runs past the end of the file"},
        {"no code-stream", noCodeStream, "JP2 file is damaged: it holds no code-stream box"},
        {"short image header", shortIhdr, "JP2 file is damaged: the ihdr box is too short"},
        {"mapping past the components", palettePastComponents,
         "JP2 file is damaged: the component mapping names what does not exist"},
        {"cmyk", cmyk, "Color Model is not supporting "},
        {"five components", Jp2(five, {}), "Color Model is not supporting "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = Decode(c.file);
        EXPECT_EQ(d.error, c.error);
        EXPECT_TRUE(d.bitmap->Empty());
    }

    // The code-stream box cut in the middle of the third tile: the first
    // tiles arrive, the decode says it is partial.
    std::vector<uint8_t> cut(good.begin(), good.end() - ptrdiff_t((good.size() - jp2hAt) / 3));
    const Decoded d = Decode(cut);
    ASSERT_EQ(d.error, "");
    EXPECT_FALSE(d.complete);
    ASSERT_EQ(d.bitmap->Width(), 64);
    const uint8_t* first = d.bitmap->ScanLine(1) + 3;
    EXPECT_EQ(first[2], layout.sample(0, 1, 1));
    EXPECT_EQ(first[0], layout.sample(2, 1, 1));
}

// The same code-stream bare and boxed, through the panel's loader tool.
TEST(Jp2File, PanelLoaderShowsABoxedFile) {
    TempDir dir;
    J2kParams layout;
    layout.width = 40, layout.height = 30;
    WriteFileBytes(dir / "boxed.jp2", Jp2(layout, Enumerated(16)));
    WriteFileBytes(dir / "bare.j2k", EncodeJ2k(layout));
    for (const char* name : {"boxed", "bare"}) {
        const std::string in = dir / (std::string(name) + (name[1] == 'o' ? ".jp2" : ".j2k"));
        const std::string command = std::string(PELMORA_LOAD) + " " + in + " --coeff 0.5 --out " +
                                    (dir / name) + ".bmp > " + (dir / name) + ".txt 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << name;
    }
    const auto boxed = ReadFileBytes(dir / "boxed.bmp");
    EXPECT_EQ(boxed.size(), 54u + 20 * 3 * 15);
    EXPECT_EQ(boxed, ReadFileBytes(dir / "bare.bmp"));
}

TEST(Jpeg2000Names, EveryExtensionInAnyCase) {
    const struct {
        const char* path;
        bool ok;
    } cases[] = {{"/a/x.jp2", true},   {"/a/x.J2K", true},   {"x.j2c", true},
                 {"/a/x.Jpc", true},   {"/a/b.c.jpf", true}, {"/a/x.JPX", true},
                 {"x.jph", true},      {"/a/x.JHC", true},   {"/a/x.jp", false},
                 {"/a/x.jp2x", false}, {"/a.jp2/x", false},  {"/a/x", false},
                 {"/a/jp2", false},    {"/a/x.bmp", false},  {"/a/.hidden.j2k", true}};
    for (const auto& c : cases)
        EXPECT_EQ(IsJpeg2000Name(c.path), c.ok) << c.path;
}

} // namespace
