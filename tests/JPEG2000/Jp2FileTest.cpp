// JP2 boxed files, every component layout and the sizes a bitmap can hold.
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/BmpBandWriter.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "tests/JPEG2000/ColourProfiles.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/wait.h>

using namespace pelmora;

namespace {

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    // Writes v as two big-endian bytes, high byte first, so 0x1234 becomes 0x12, 0x34; bits above
    // the low sixteen are dropped.
    b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
}
// Big-endian four bytes made of two Put16 calls, so 12 becomes 00 00 00 0C.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v >> 16), Put16(b, v & 0xFFFF);
}

// SOC and a SIZ marker segment of three 8-bit components, nothing else.
std::vector<uint8_t> SizOnly(uint32_t xsiz, uint32_t ysiz, uint8_t dx, uint8_t dy) {
    // SOC marker followed by the SIZ marker code; nothing after the SIZ segment is written.
    std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51};
    // Lsiz counts 38 fixed bytes plus three per component, 47 here, and excludes the two marker
    // bytes.
    Put16(b, 38 + 3 * 3);
    // Rsiz, the capabilities field, left at 0.
    Put16(b, 0);
    Put32(b, xsiz), Put32(b, ysiz), Put32(b, 0), Put32(b, 0); // size and offset
    // The tile size equals the picture size and the tile offsets are 0, so the grid holds a single
    // tile.
    Put32(b, xsiz), Put32(b, ysiz), Put32(b, 0), Put32(b, 0); // one tile
    // Csiz, the number of components.
    Put16(b, 3);
    // Each component gets Ssiz 7 (8 bits, unsigned, stored as depth minus one) followed by its
    // horizontal and vertical sub-sampling.
    for (int c = 0; c < 3; ++c)
        b.push_back(7), b.push_back(dx), b.push_back(dy);
    return b;
}

TEST(Jp2Sizes, PicturesWiderThanABitmapAreRefused) {
    // Components sub-sampled by 255 keep the decoded samples small while the
    // picture itself is more than 2^31 pixels wide.
    const auto header = SizOnly((1u << 31) + 1024, 1, 255, 255);
    // Four marker bytes plus the 47-byte segment.
    ASSERT_EQ(header.size(), 51u);
    TMemoryStream stream(header);
    TJPEG2000_IO io;
    TBitmap bitmap;
    // Starts as a sentinel, so a load that does not throw still fails the message check below.
    std::string error = "(no error)";
    // Decoder diagnostics on stderr are captured and then discarded, keeping the test output
    // quiet.
    testing::internal::CaptureStderr();
    try {
        io.LoadFromStreamInTo(&bitmap, &stream);
    } catch (const Exception& e) {
        error = e.Message;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Error Of Stream decoding , internal of Image Power");
    // The refused load leaves the bitmap unshaped.
    EXPECT_EQ(bitmap.Width(), 0);
}

// ---- JP2 files made by the test: a code-stream from OpenJPEG, boxes by hand.

std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& content) {
    // The box length covers the 8-byte header plus the content, so a colr box with 7 content bytes
    // gets length 15; type must point at four characters, which is why "res " keeps its trailing
    // space.
    std::vector<uint8_t> b;
    Put32(b, uint32_t(8 + content.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

// Joins the parts in the order given.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A colr box using method 1 (enumerated), with precedence and approximation 0, followed by the
// 4-byte space code; the tests use 16 for the sRGB cases, 17 for grey, 12 for cmyk and 14 for lab.
std::vector<uint8_t> Enumerated(uint32_t space) {
    std::vector<uint8_t> c = {1, 0, 0};
    Put32(c, space);
    return Box("colr", c);
}

// How the jp2c box length is written: exact, 0 (the box runs to the end of the file), or 1
// followed by a 64-bit length.
enum class Length { Normal, Zero, Wide };

// Signature, file type, a header box (ihdr from the layout plus `more`) and the
// code-stream box, whose length field is written as asked.
std::vector<uint8_t> Jp2(const J2kParams& layout, const std::vector<uint8_t>& more,
                         Length length = Length::Normal) {
    const std::vector<uint8_t> cs = EncodeJ2k(layout);
    std::vector<uint8_t> ihdr;
    // ihdr holds height before width, then the component count, then BPC 7, compression type 7 and
    // two zero flags; BPC stays 7 even for layouts of 12 or 16 bits.
    Put32(ihdr, uint32_t(layout.height)), Put32(ihdr, uint32_t(layout.width));
    Put16(ihdr, uint32_t(layout.comps.size()));
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});
    // Brand "jp2 ", minor version 0 and a compatibility list of "jp2 "; 12 content bytes make a
    // 20-byte box.
    std::vector<uint8_t> ftyp = {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
    std::vector<uint8_t> jp2c;
    if (length == Length::Normal) {
        jp2c = Box("jp2c", cs);
    } else if (length == Length::Zero) {
        // A length field of 0 is valid only because jp2c is the file's last box.
        Put32(jp2c, 0);
        jp2c.insert(jp2c.end(), {'j', 'p', '2', 'c'});
        jp2c.insert(jp2c.end(), cs.begin(), cs.end());
    } else {
        Put32(jp2c, 1);
        jp2c.insert(jp2c.end(), {'j', 'p', '2', 'c'});
        // The 64-bit length is split into a zero high word and a low word of 16 + code-stream
        // size, which counts the 4-byte length, the type and the 8-byte extended length.
        Put32(jp2c, 0), Put32(jp2c, uint32_t(16 + cs.size()));
        jp2c.insert(jp2c.end(), cs.begin(), cs.end());
    }
    // The 12-byte signature box comes first, then ftyp, then jp2h with ihdr ahead of the extra
    // boxes, then the code-stream; DamagedBoxesAndCutCodeStreams depends on this order for its
    // byte offsets.
    return Cat({{0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A},
                Box("ftyp", ftyp),
                Box("jp2h", Cat({Box("ihdr", ihdr), more})),
                jp2c});
}

// error stays empty unless the load threw; complete is set only when the load returned normally.
struct Decoded {
    std::string error;
    // A shared_ptr lets Decoded be returned by value without copying the bitmap.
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
        // Read right after the load, so it reflects this decode only.
        d.complete = io.LastDecodeComplete();
    } catch (const Exception& e) {
        d.error = e.Message;
    }
    testing::internal::GetCapturedStderr();
    return d;
}

// Composites v with opacity a over white and rounds to nearest: a = 255 returns v, a = 0 returns
// 255, and v = 0, a = 128 gives (32385 + 127) / 255 = 127.
uint8_t OnWhite(int v, int a) {
    return uint8_t((v * a + 255 * (255 - a) + 127) / 255);
}

TEST(Jp2File, EveryComponentLayoutMakesItsPicture) {
    // Component c is shifted by 50 so the three colours differ at each pixel.
    const auto value = [](int c, int x, int y) { return (x * 7 + y * 13 + c * 50) & 255; };
    // Alpha that runs through every level the picture has room for.
    const auto alpha = [](int x, int y) { return (x * 5 + y * 3) & 255; };
    J2kParams grey;
    // One component with the fixture's default parameters; the copies below keep grey's size,
    // which the checking loop relies on.
    grey.comps = {{}};
    grey.sample = [&](int c, int x, int y) { return value(c, x, y); };
    J2kParams greyAlpha = grey;
    greyAlpha.comps = {{}, {}};
    // The second component carries the alpha; no cdef box is written, so the decoder has to treat
    // the extra component as opacity without one.
    greyAlpha.sample = [&](int c, int x, int y) { return c == 1 ? alpha(x, y) : value(0, x, y); };
    J2kParams rgba = grey;
    rgba.comps = {{}, {}, {}, {}};
    rgba.sample = [&](int c, int x, int y) { return c == 3 ? alpha(x, y) : value(c, x, y); };
    // Premultiplied: colour samples already scaled by alpha.
    J2kParams premultiplied = rgba;
    premultiplied.sample = [&](int c, int x, int y) {
        // The integer division truncates, which is why this case gets a tolerance of 2.
        return c == 3 ? alpha(x, y) : value(c, x, y) * alpha(x, y) / 255;
    };
    std::vector<uint8_t> cdefPremultiplied;
    // cdef lists four channels, each as index, type and association: type 0 with association c + 1
    // for the colours, and type 2 (premultiplied opacity) with association 0 for the last channel.
    Put16(cdefPremultiplied, 4);
    for (uint32_t c = 0; c < 4; ++c)
        Put16(cdefPremultiplied, c), Put16(cdefPremultiplied, c == 3 ? 2 : 0),
            Put16(cdefPremultiplied, c == 3 ? 0 : c + 1);
    // Palette of 256 entries, three columns; the one component holds indices.
    std::vector<uint8_t> pclr;
    // NE = 256 entries and NPC = 3 columns, each with depth byte 7 (8 bits, unsigned).
    Put16(pclr, 256);
    pclr.insert(pclr.end(), {3, 7, 7, 7});
    // The uint8_t cast wraps e * 3, matching the (e * 3) & 255 expected below.
    for (int e = 0; e < 256; ++e)
        pclr.insert(pclr.end(), {uint8_t(255 - e), uint8_t(e / 2), uint8_t(e * 3)});
    // Three cmap entries of CMP (2 bytes), MTYP 1 (palette) and PCOL, sending component 0 through
    // columns 0, 1 and 2.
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
    // Every case is checked against grey's size because every layout was copied from grey.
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
                // Bitmap rows are 24-bit blue, green, red, so p[2 - k] puts red at k = 0.
                const uint8_t* p = d.bitmap->ScanLine(y) + 3 * x;
                for (int k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(int(p[2 - k]) - want[size_t(k)]));
            }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(Jp2File, DamagedBoxesAndCutCodeStreams) {
    J2kParams layout;
    // Four tiles of 32 by 32.
    layout.width = 64, layout.height = 64;
    layout.tileWidth = layout.tileHeight = 32;
    const std::vector<uint8_t> good = Jp2(layout, Enumerated(16));
    // Offset of the jp2h box's length field.
    const size_t jp2hAt = 12 + 20; // after the signature and the file type box

    std::vector<uint8_t> longHeader = good; // the header box claims far more than the file
    // Raising the top byte of the jp2h length to 0x40 makes the box claim at least 0x40000000
    // bytes.
    longHeader[jp2hAt] = 0x40;
    // Only the signature and file type boxes are kept.
    std::vector<uint8_t> noCodeStream(good.begin(), good.begin() + ptrdiff_t(jp2hAt));
    std::vector<uint8_t> shortIhdr = good; // ihdr of 4 content bytes
    // jp2hAt + 8 is where the ihdr length field starts, and + 3 is its low byte; 12 in place of 22
    // leaves 4 content bytes.
    shortIhdr[jp2hAt + 8 + 3] = 12;
    std::vector<uint8_t> palettePastComponents =
        Jp2(layout, Cat({Box("pclr", {0, 1, 1, 7, 9}), Box("cmap", {0, 7, 1, 0})}));
    // Space 12 on this layout's components is refused, unlike the four-component cmyk files the
    // reference comparison decodes.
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
        // Each failure leaves the freshly made bitmap empty.
        EXPECT_TRUE(d.bitmap->Empty());
    }

    // The code-stream box cut in the middle of the third tile: the first
    // tiles arrive, the decode says it is partial.
    std::vector<uint8_t> cut(good.begin(), good.end() - ptrdiff_t((good.size() - jp2hAt) / 3));
    const Decoded d = Decode(cut);
    ASSERT_EQ(d.error, "");
    EXPECT_FALSE(d.complete);
    ASSERT_EQ(d.bitmap->Width(), 64);
    // Pixel (1, 1) lies in the first tile; in blue, green, red order first[2] is red and first[0]
    // is blue.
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
        // name[1] tells "boxed" from "bare".
        const std::string in = dir / (std::string(name) + (name[1] == 'o' ? ".jp2" : ".j2k"));
        // With --coeff 0.5 the 40 by 30 picture is written as 20 by 15; rows of 60 bytes need no
        // padding, so the file is 54 + 900 bytes.
        const std::string command = std::string(PELMORA_LOAD) + " " + in + " --coeff 0.5 --out " +
                                    (dir / name) + ".bmp > " + (dir / name) + ".txt 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << name;
    }
    const auto boxed = ReadFileBytes(dir / "boxed.bmp");
    EXPECT_EQ(boxed.size(), 54u + 20 * 3 * 15);
    // Boxed and bare inputs must give byte-identical bitmaps.
    EXPECT_EQ(boxed, ReadFileBytes(dir / "bare.bmp"));
}

// A code-stream cut inside its tiles loads with the missing tiles black: the
// tool says "partial" and a status of its own, and writes the buffer.
TEST(Jp2File, PanelLoaderToolSaysPartialForACutCodeStream) {
    TempDir dir;
    J2kParams layout;
    // The fixture's default size is cut into 32-pixel tiles, so a cut file loses whole tiles.
    layout.tileWidth = layout.tileHeight = 32;
    const std::vector<uint8_t> whole = EncodeJ2k(layout);
    WriteFileBytes(dir / "whole.j2k", whole);
    WriteFileBytes(
        dir / "cut.j2k",
        std::vector<uint8_t>(whole.begin(), whole.begin() + ptrdiff_t(whole.size() * 2 / 3)));
    const struct {
        const char* name;
        int status;
        bool partial;
    } cases[] = {{"whole", 0, false}, {"cut", 4, true}};
    for (const auto& c : cases) {
        const std::string base = dir / c.name;
        const std::string command = std::string(PELMORA_LOAD) + " " + base + ".j2k --out " + base +
                                    ".bmp > " + base + ".txt 2>&1";
        const int status = std::system(command.c_str());
        // WEXITSTATUS is meaningful only once the shell exited normally.
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
        const auto text = ReadFileBytes(base + ".txt");
        const std::string said(text.begin(), text.end());
        // "partial" must appear as a line of its own in the tool's output, and only for the cut
        // file.
        EXPECT_EQ(said.find("\npartial\n") != std::string::npos, c.partial) << said;
        // Both runs write the full 64 by 48 buffer, 192 bytes a row with no padding.
        EXPECT_EQ(ReadFileBytes(base + ".bmp").size(), 54u + 64 * 3 * 48) << c.name;
    }
}

// ---- Colour spaces against the reference decoder.

std::vector<uint8_t> IccColour(uint8_t method, const std::vector<uint8_t>& profile) {
    // A colr box with the given method, precedence and approximation 0, followed by the profile
    // bytes.
    return Box("colr", Cat({{method, 0, 0}, profile}));
}

// CIELab with its range and offset given: L, a, b.
std::vector<uint8_t> LabColour(const std::array<uint32_t, 3>& range,
                               const std::array<uint32_t, 3>& offset) {
    // Method 1 with space 14, followed by a range and an offset for each of L, a and b, then the
    // illuminant.
    std::vector<uint8_t> c = {1, 0, 0};
    Put32(c, 14);
    for (size_t k = 0; k < 3; ++k)
        Put32(c, range[k]), Put32(c, offset[k]);
    Put32(c, 0x00443530); // D50
    return Box("colr", c);
}

bool HaveReferenceDecoder() {
    // The shell's command -v exits 0 only when opj_decompress is on the path.
    return std::system("command -v opj_decompress > /dev/null 2>&1") == 0;
}

// PSNR in dB of our picture of `file` against opj_decompress's picture of
// `reference` (the same samples, the colours told another way, or `file`
// itself); -1 when either cannot be had.
double PsnrAgainstReference(const std::vector<uint8_t>& file,
                            const std::vector<uint8_t>& reference) {
    TempDir dir;
    WriteFileBytes(dir / "reference.jp2", reference);
    const std::string command = "opj_decompress -i '" + (dir / "reference.jp2") + "' -o '" +
                                (dir / "reference.bmp") + "' > /dev/null 2>&1";
    // A reference decoder failure yields -1, which then fails the 30 dB check.
    if (std::system(command.c_str()) != 0) return -1;
    TBitmap theirs;
    theirs.LoadFromFile(dir / "reference.bmp");
    const Decoded ours = Decode(file);
    if (!ours.error.empty() || ours.bitmap->Width() != theirs.Width() ||
        ours.bitmap->Height() != theirs.Height())
        return -1;
    double squares = 0;
    // Both bitmaps are compared byte by byte over three bytes a pixel.
    for (int y = 0; y < theirs.Height(); ++y)
        for (int x = 0; x < 3 * theirs.Width(); ++x) {
            const double d = double(ours.bitmap->ScanLine(y)[x]) - theirs.ScanLine(y)[x];
            squares += d * d;
        }
    const double mse = squares / (3.0 * theirs.Width() * theirs.Height());
    // An exact match would divide by zero inside the log, so it reports 99; an MSE of 65.025 gives
    // 10 log10(65025 / 65.025) = 30 dB, the pass mark below.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(Jp2File, ColourSpacesMatchTheReferenceDecoder) {
    // Skipped rather than failed when the reference decoder is missing.
    if (!HaveReferenceDecoder()) GTEST_SKIP() << "opj_decompress not installed";
    J2kParams cmyk;
    cmyk.comps = {{}, {}, {}, {}};
    cmyk.sample = [](int c, int x, int y) {
        const int v[4] = {x * 4, y * 5, (x + y) * 3, x * y / 4};
        // The mask keeps each ramp within 8 bits.
        return v[c] & 255;
    };
    J2kParams cmyk12 = cmyk;
    cmyk12.comps = std::vector<J2kComponentParams>(4, {12, false});
    // Shifting left by four and filling the low bits with x & 15 uses the whole 12-bit range,
    // reaching 255 * 16 + 15 = 4095.
    cmyk12.sample = [&](int c, int x, int y) { return cmyk.sample(c, x, y) * 16 + (x & 15); };
    // L across the picture; a and b around their default offsets (128, 96).
    J2kParams lab;
    lab.sample = [](int c, int x, int y) {
        // a and b stay within 50 of their centres.
        return c == 0 ? x * 4 : c == 1 ? 128 + (y * 5) % 100 - 50 : 96 + (x * 3) % 100 - 50;
    };
    J2kParams lab16 = lab;
    lab16.comps = std::vector<J2kComponentParams>(3, {16, false});
    // Multiplying by 257 maps 0..255 onto 0..65535.
    lab16.sample = [&](int c, int x, int y) { return lab.sample(c, x, y) * 257; };
    // The ICC encoding of Lab: a and b offset by 128 over a range of 255.
    const auto iccLab = LabColour({100, 255, 255}, {0, 128, 128});

    const struct {
        const char* name;
        std::vector<uint8_t> file, reference;
    } cases[] = {
        {"cmyk", Jp2(cmyk, Enumerated(12)), Jp2(cmyk, Enumerated(12))},
        {"cmyk 12 bits", Jp2(cmyk12, Enumerated(12)), Jp2(cmyk12, Enumerated(12))},
        {"cmyk profile", Jp2(cmyk, IccColour(2, PlainCmykProfile())), Jp2(cmyk, Enumerated(12))},
        {"lab", Jp2(lab, Enumerated(14)), Jp2(lab, Enumerated(14))},
        {"lab 16 bits", Jp2(lab16, Enumerated(14)), Jp2(lab16, Enumerated(14))},
        {"lab range given", Jp2(lab, iccLab), Jp2(lab, iccLab)},
        {"lab profile", Jp2(lab, IccColour(3, LabProfile())), Jp2(lab, iccLab)},
    };
    for (const auto& c : cases) {
        const double psnr = PsnrAgainstReference(c.file, c.reference);
        // Every PSNR is printed so a marginal case can be seen even when it passes.
        std::printf("%-16s PSNR %6.2f dB\n", c.name, psnr);
        EXPECT_GE(psnr, 30.0) << c.name;
    }
}

// ---- Resolution.

// A resc or resd box: vertical and horizontal numerator, denominator, exponent.
std::vector<uint8_t> Resolution(const char* type, uint16_t vn, uint16_t vd, uint16_t hn,
                                uint16_t hd, int8_t ve, int8_t he) {
    std::vector<uint8_t> c;
    // Fields in order: vertical numerator and denominator, horizontal numerator and denominator,
    // then the vertical and horizontal exponents; the result is N / D times 10^E per metre.
    Put16(c, vn), Put16(c, vd), Put16(c, hn), Put16(c, hd);
    c.push_back(uint8_t(ve)), c.push_back(uint8_t(he));
    return Box(type, c);
}

Jp2Header HeaderOf(const std::vector<uint8_t>& file) {
    TMemoryStream stream(file);
    return ReadJp2Header(stream);
}

TEST(Jp2File, ResolutionInPixelsPerMetre) {
    J2kParams layout;
    layout.width = 8, layout.height = 8;
    // 300 / 254 * 10^4.
    const auto dpi300 = Resolution("resc", 300, 254, 300, 254, 4, 4); // 11811.02 per metre
    const struct {
        const char* name;
        std::vector<uint8_t> res; // the res box's content
        uint32_t x, y;
    } cases[] = {
        {"none", {}, 0, 0},
        {"300 dpi capture", dpi300, 11811, 11811},
        {"x and y differ", Resolution("resc", 5906, 1, 11811, 1, 0, 0), 11811, 5906},
        {"display only", Resolution("resd", 2835, 1, 2835, 1, 0, 0), 2835, 2835},
        {"capture before display", Cat({Resolution("resd", 2835, 1, 2835, 1, 0, 0), dpi300}), 11811,
         11811},
        {"unusable capture, display used",
         Cat({Resolution("resc", 300, 0, 300, 0, 0, 0),
              Resolution("resd", 400, 254, 400, 254, 4, 4)}),
         15748, 15748},
        {"rounded to nearest", Resolution("resc", 65535, 1, 1, 2, -3, 0), 1, 66},
        {"beyond 32 bits", Resolution("resc", 65535, 1, 65535, 1, 9, 9), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto more =
            c.res.empty() ? Enumerated(16) : Cat({Enumerated(16), Box("res ", c.res)});
        const Jp2Header h = HeaderOf(Jp2(layout, more));
        EXPECT_EQ(h.pixelsPerMetreX, c.x);
        EXPECT_EQ(h.pixelsPerMetreY, c.y);
        // No res box may disturb the colour space read from colr.
        EXPECT_EQ(h.colourSpace, JP2_CS_SRGB);
    }
    // A damaged res box is a damaged file.
    auto cut = Jp2(layout, Cat({Enumerated(16), Box("res ", Box("resc", {0, 1, 0}))}));
    EXPECT_THROW(HeaderOf(cut), Exception);
}

// JP2 with a capture resolution -> BMP -> JP2 through the encoder tool: the
// resolution and the pixels come through.
TEST(Jp2File, ResolutionRoundTripThroughABitmap) {
    TempDir dir;
    J2kParams layout;
    layout.width = 40, layout.height = 30;
    const auto first = Jp2(
        layout, Cat({Enumerated(16), Box("res ", Resolution("resc", 300, 254, 600, 254, 4, 4))}));
    const Jp2Header h = HeaderOf(first);
    ASSERT_EQ(h.pixelsPerMetreX, 23622u);
    ASSERT_EQ(h.pixelsPerMetreY, 11811u);
    const Decoded d = Decode(first);
    ASSERT_EQ(d.error, "");
    // The bitmap gets the resolution before saving so the BMP header carries it to the encoder.
    d.bitmap->SetPelsPerMeter(int32_t(h.pixelsPerMetreX), int32_t(h.pixelsPerMetreY));
    d.bitmap->SaveToFile(dir / "middle.bmp");

    const std::string command = std::string(PELMORA_ENCODE) + " " + (dir / "middle.bmp") + " " +
                                (dir / "last.jp2") + " --jp2 --mbpp 24 > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto last = ReadFileBytes(dir / "last.jp2");
    const Jp2Header back = HeaderOf(last);
    EXPECT_EQ(back.pixelsPerMetreX, 23622u);
    EXPECT_EQ(back.pixelsPerMetreY, 11811u);
    EXPECT_EQ(back.colourMethod, 1);
    EXPECT_EQ(back.colourSpace, JP2_CS_SRGB);
    EXPECT_EQ(back.width, 40u);
    EXPECT_EQ(back.height, 30u);
    const Decoded again = Decode(last);
    ASSERT_EQ(again.error, "");
    ASSERT_EQ(again.bitmap->Width(), 40);
    // 40 pixels of 3 bytes; every row must match exactly, so the round trip has to be lossless.
    for (int y = 0; y < 30; ++y)
        EXPECT_EQ(std::memcmp(again.bitmap->ScanLine(y), d.bitmap->ScanLine(y), 120), 0) << y;

    // Without --jp2 the encoder writes a bare code-stream, as before.
    const std::string bare = std::string(PELMORA_ENCODE) + " " + (dir / "middle.bmp") + " " +
                             (dir / "bare.j2k") + " > /dev/null";
    ASSERT_EQ(std::system(bare.c_str()), 0);
    const auto cs = ReadFileBytes(dir / "bare.j2k");
    ASSERT_GE(cs.size(), 2u);
    // A bare code-stream begins with the SOC marker.
    EXPECT_EQ(cs[0], 0xFF);
    EXPECT_EQ(cs[1], 0x4F);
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

// Signed palette columns up to 32 bits take their sign from the column's top
// bit; a 31-bit column must not overflow on the way.
TEST(Jp2File, SignedPaletteColumnsOfEveryDepth) {
    J2kParams layout;
    layout.width = 8, layout.height = 8;
    const struct {
        // The low seven bits are the depth minus one; the high bit marks the column as signed.
        uint8_t depth; // bits - 1, high bit: signed
        std::vector<uint8_t> value;
        int32_t want;
    } cases[] = {
        {0x80 | 7, {0x80}, -128},
        {0x80 | 7, {0x7F}, 127},
        {0x80 | 30, {0x40, 0, 0, 0}, -(int32_t(1) << 30)},
        {0x80 | 30, {0x3F, 0xFF, 0xFF, 0xFF}, (int32_t(1) << 30) - 1},
        {30, {0x40, 0, 0, 0}, int32_t(1) << 30},
        {0x80 | 31, {0x80, 0, 0, 0}, INT32_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.depth));
        // One entry (NE = 1, two bytes) in one column of the given depth, followed by the entry's
        // bytes, one for 8 bits and four for 31 or 32; no cmap box is written.
        const std::vector<uint8_t> pclr = Cat({{0, 1, 1, c.depth}, c.value});
        const Jp2Header h = HeaderOf(Jp2(layout, Cat({Box("pclr", pclr)})));
        ASSERT_TRUE(h.hasPalette);
        // Entry 0, column 0.
        EXPECT_EQ(h.palette.Value(0, 0), c.want);
    }
}

// The streamed BMP file of a conversion carries the JP2 file's resolution, and
// 0 for a bare code-stream.
TEST(Jp2File, StreamedBitmapCarriesTheResolution) {
    J2kParams layout;
    layout.width = 8, layout.height = 8;
    TempDir dir;
    const struct {
        const char* name;
        bool boxed;
        uint32_t x, y;
    } cases[] = {{"jp2", true, 11811, 5906}, {"bare", false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes =
            c.boxed ? Jp2(layout, Cat({Enumerated(16),
                                       Box("res ", Resolution("resc", 5906, 1, 11811, 1, 0, 0))}))
                    : EncodeJ2k(layout);
        TMemoryStream file(bytes);
        // For the bare stream the header stays default-constructed, and the window spans the whole
        // byte count.
        Jp2Header header;
        if (c.boxed) header = ReadJp2Header(file);
        TStreamWindow window(file, header.codestreamStart,
                             c.boxed ? header.codestreamLength : int64_t(bytes.size()));
        const std::string path = dir / (std::string(c.name) + ".bmp");
        TAtomicOutput out(path);
        TBmpBandWriter writer(out, c.boxed ? &header : nullptr, 1);
        const hb_band_result r = hb_decode_bands(window, hb_jpdec_options{}, writer, {});
        // Called before the result is checked, so an error held by the writer surfaces as an
        // exception here.
        writer.Rethrow();
        ASSERT_TRUE(r.complete);
        // The output is committed only after a complete decode, and the file is read back
        // afterwards.
        out.Commit();
        const std::vector<uint8_t> bmp = ReadFileBytes(path);
        ASSERT_GE(bmp.size(), 54u);
        const auto le32 = [&](size_t at) {
            return uint32_t(bmp[at]) | uint32_t(bmp[at + 1]) << 8 | uint32_t(bmp[at + 2]) << 16 |
                   uint32_t(bmp[at + 3]) << 24;
        };
        // In a 54-byte BMP header the horizontal and vertical pixels per metre sit at offsets 38
        // and 42, little-endian.
        EXPECT_EQ(le32(38), c.x);
        EXPECT_EQ(le32(42), c.y);
    }
}
