// The JPEG and TIFF loaders against pictures written by the libraries' own
// writers and decoded (JPEG) or computed (TIFF) independently in the test.
#include "Components/ImgPanel/JpegImg.h"
#include "Components/ImgPanel/TiffImg.h"
#include "tests/ImgPanel/LoaderFixture.h"
#include "tests/ImgPanel/Mutants.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include <jpeglib.h>
#include <tiffio.h>

using namespace pelmora;

namespace {

// A picture with smooth gradients and a few edges: what cameras make.
Picture SmoothPicture(int width, int height) {
    // Byte 0 is a horizontal ramp from 0 to 255, byte 1 a vertical ramp, and byte 2 an 8 x 8
    // checkerboard of 200 and 60. std::max(1, ...) keeps a one-pixel side from dividing by zero.
    // At width 61, x = 30 gives 30 * 255 / 60 = 127.
    Picture p{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* px = p.At(x, y);
            px[0] = uint8_t(x * 255 / std::max(1, width - 1));
            px[1] = uint8_t(y * 255 / std::max(1, height - 1));
            px[2] = uint8_t(((x / 8 + y / 8) & 1) ? 200 : 60);
        }
    return p;
}

// Loads a file at scale 1 through filter 0 (a plain 3 x 3 average).
template <class Loader> Picture LoadPlain(Loader& loader, const std::string& path) {
    // The coefficient and filter must be set before LoadFromFile. A failed load returns an empty
    // Picture, so later size checks fail instead of reading a null DIB.
    loader.SetDisplayCoeff(1.0);
    loader.SetFilterType(0);
    loader.LoadFromFile(path);
    EXPECT_EQ(loader.ErrorCode(), 0u) << path;
    return loader.Dib() ? FromDib(loader.Dib()) : Picture{};
}

// ---------------------------------------------------------------------------
// JPEG

std::vector<uint8_t> WriteJpeg(int width, int height, int components, J_COLOR_SPACE space,
                               const std::vector<uint8_t>& samples, int quality = 95) {
    // libjpeg writes into a buffer it allocates through jpeg_mem_dest. in_color_space must be set
    // before jpeg_set_defaults, which chooses its defaults from it. samples hold components bytes
    // per pixel, row after row. The default error manager ends the process on a fatal error rather
    // than returning.
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = components;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // JSAMPROW is non-const, hence the cast; jpeg_write_scanlines only reads the row. The row
        // starts at next_scanline * width * components.
        JSAMPROW row = const_cast<JSAMPROW>(&samples[size_t(c.next_scanline) * width * components]);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The bytes are copied into a vector so that the buffer libjpeg allocated can be released with
    // free.
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    return bytes;
}

// libjpeg's own decode, as blue-green-red (grey files: grey in all three).
Picture DecodeJpeg(const std::vector<uint8_t>& file) {
    // An independent reference decode of the file. JCS_EXT_BGR makes libjpeg emit Picture's byte
    // order directly. Grey files are decoded as one channel and copied into all three, and the row
    // buffer is sized for three channels so it fits both cases.
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    const bool grey = d.jpeg_color_space == JCS_GRAYSCALE;
    d.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    Picture p{int(d.output_width), int(d.output_height), {}};
    p.bgr.resize(size_t(p.width) * p.height * 3);
    std::vector<uint8_t> row(size_t(p.width) * 3);
    for (int y = 0; y < p.height; ++y) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d, &r, 1);
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c)
                p.At(x, y)[c] = grey ? row[size_t(x)] : row[size_t(x) * 3 + c];
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return p;
}

TEST(JpegLoader, ColourMatchesTheLibrarysDecode) {
    TempDir dir;
    const Picture src = SmoothPicture(61, 45);
    const std::vector<uint8_t> file = WriteJpeg(61, 45, 3, JCS_EXT_BGR, src.bgr);
    const std::string path = dir.Write("colour.bmp", file); // the name plays no part
    // Format detection must go by content.
    ASSERT_EQ(GetImageFormat(path), ifJpeg);
    const Picture decoded = DecodeJpeg(file);

    TJpegImg plain;
    plain.SetDisplayScanlines(20);
    Recorder rec;
    rec.Attach(plain);
    const Picture got = LoadPlain(plain, path);
    // A three-component file must report 24 bits per pixel.
    EXPECT_EQ(plain.BitCount(), 24u);
    EXPECT_EQ(MaxDiff(got, Reference(decoded, 1.0f, 0)), 0);
    // At 45 rows and 20 per band, the bands end at rows 0, 20 and 40. The first band reports (-20,
    // 0), rows 40 to 44 get no progress event of their own, and ieComplete reports (0, 0).
    const std::vector<Event> want = {{ieStart, 0, 0},
                                     {ieProgress, -20, 0},
                                     {ieProgress, 0, 20},
                                     {ieProgress, 20, 40},
                                     {ieComplete, 0, 0}};
    EXPECT_EQ(rec.events, want);
    EXPECT_EQ(plain.FileName(), path);

    // A reduction through the default filter.
    TJpegImg reduced;
    reduced.SetDisplayCoeff(0.4);
    reduced.LoadFromFile(path);
    ASSERT_EQ(reduced.ErrorCode(), 0u);
    EXPECT_EQ(MaxDiff(FromDib(reduced.Dib()), Reference(decoded, 0.4f, 12)), 0);
}

TEST(JpegLoader, GreyIsQuantisedWithAGreyTable) {
    TempDir dir;
    const int w = 48, h = 32;
    // Samples are (x * 5 + y * 3) & 0xFF. At (47, 31) that is 328 & 255 = 72.
    std::vector<uint8_t> grey(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            grey[size_t(y) * w + x] = uint8_t((x * 5 + y * 3) & 0xFF);
    const std::vector<uint8_t> file = WriteJpeg(w, h, 1, JCS_GRAYSCALE, grey);
    const std::string path = dir.Write("grey.jpg", file);
    TJpegImg img;
    const Picture got = LoadPlain(img, path);
    // A grey file must load as 8 bits per pixel, with blue, green and red equal in every output
    // pixel.
    EXPECT_EQ(img.BitCount(), 8u);
    bool allGrey = true;
    for (size_t i = 0; i < got.bgr.size(); i += 3)
        allGrey = allGrey && got.bgr[i] == got.bgr[i + 1] && got.bgr[i] == got.bgr[i + 2];
    EXPECT_TRUE(allGrey);
    // 236 levels with the decoder's dithering, then the 3 x 3 average.
    EXPECT_LE(MaxDiff(got, Reference(DecodeJpeg(file), 1.0f, 0)), 3);
}

// Adobe CMYK files store the inks inverted (255 = no ink).
TEST(JpegLoader, CmykIsConvertedToColour) {
    TempDir dir;
    const int w = 32, h = 16;
    // Each patch gives ink amounts, where 255 means full ink, and the colour expected from them.
    // The expected colour is (255 - ink) * (255 - k) / 255. For yellow 255 with black 64, red and
    // green are 255 * 191 / 255 = 191 and blue is 0.
    struct Patch {
        uint8_t c, m, y, k;
        uint8_t b, g, r;
    };
    const Patch patches[2] = {{255, 0, 0, 0, 255, 255, 0},   // cyan ink: no red
                              {0, 0, 255, 64, 0, 191, 191}}; // yellow ink, some black
    std::vector<uint8_t> inks;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Patch& p = patches[x < w / 2 ? 0 : 1];
            for (uint8_t v : {p.c, p.m, p.y, p.k})
                inks.push_back(uint8_t(255 - v));
        }
    // Quality 100 keeps the compressed values within the tolerance of 4.
    const std::string path = dir.Write("cmyk.jpg", WriteJpeg(w, h, 4, JCS_CMYK, inks, 100));
    TJpegImg img;
    const Picture got = LoadPlain(img, path);
    ASSERT_EQ(got.width, w);
    for (int i = 0; i < 2; ++i) {
        // The sample points at x = 4 and x = 27 are well away from the patch edge at x = 16, so
        // neither compression nor the 3 x 3 average mixes the two patches there.
        const uint8_t* px = got.At(i == 0 ? 4 : w - 5, h / 2);
        EXPECT_NEAR(px[0], patches[i].b, 4) << i;
        EXPECT_NEAR(px[1], patches[i].g, 4) << i;
        EXPECT_NEAR(px[2], patches[i].r, 4) << i;
    }
}

TEST(JpegLoader, FailuresEndWithOneErrorAndNoOutput) {
    TempDir dir;
    const std::vector<uint8_t> good = WriteJpeg(40, 40, 3, JCS_EXT_BGR, SmoothPicture(40, 40).bgr);
    std::vector<uint8_t> garbage = {0xFF, 0xD8, 0xFF};
    garbage.resize(300, 0x5A);
    struct Case {
        const char* name;
        std::string path;
        unsigned long code;
    };
    // A file cut inside the scan is expected to load, end with ieComplete and raise no error.
    // Garbage and a cut header both expect 3000.
    const Case cases[] = {
        {"missing", dir / "none.jpg", 110},
        {"garbage after the start marker", dir.Write("garbage.jpg", garbage), 3000},
        {"cut in the header", dir.Write("head.jpg", {good.begin(), good.begin() + 100}), 3000},
        // The library's own file source shows the rows it could not read grey.
        {"cut in the scan", dir.Write("scan.jpg", {good.begin(), good.end() - 200}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TJpegImg img;
        img.SetDisplayCoeff(1.0);
        Recorder rec;
        rec.Attach(img);
        // Anything libjpeg prints is captured; it must be nothing, so the loader has to keep the
        // library's messages off stderr.
        testing::internal::CaptureStderr();
        img.LoadFromFile(c.path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(img.ErrorCode(), c.code);
        // Failures raise exactly one error and leave no DIB, and success raises none and leaves a
        // DIB.
        EXPECT_EQ(rec.errors.size(), c.code ? 1u : 0u);
        EXPECT_EQ(img.Dib() == nullptr, c.code != 0);
        if (!c.code) {
            ASSERT_FALSE(rec.events.empty());
            EXPECT_EQ(rec.events.back().kind, ieComplete);
        }
    }
}

// With 8 rows per band, the abort comes at the first ieProgress. It must still produce code 995,
// no DIB and exactly one error.
TEST(JpegLoader, AbortAtTheFirstBand) {
    TempDir dir;
    const std::string path =
        dir.Write("a.jpg", WriteJpeg(64, 64, 3, JCS_EXT_BGR, SmoothPicture(64, 64).bgr));
    TJpegImg img;
    img.SetDisplayCoeff(1.0);
    img.SetDisplayScanlines(8);
    std::vector<std::string> errors;
    img.OnError = [&](TObject*, const std::string& e) { errors.push_back(e); };
    img.OnProgress = [&](TObject*, PDIB, int, int, TImgEvent e) {
        if (e == ieProgress) img.AbortLoading();
    };
    img.LoadFromFile(path);
    EXPECT_EQ(img.ErrorCode(), 995u);
    EXPECT_EQ(img.Dib(), nullptr);
    EXPECT_EQ(errors.size(), 1u);
}

// ---------------------------------------------------------------------------
// TIFF

struct TiffLayout {
    // One TIFF to write. The defaults give a 23 x 17, 8-bit, one-sample grey image in
    // uncompressed, contiguous strips of 5 rows; designated initialisers override only the fields
    // they name.
    const char* name;
    uint32_t width = 23, height = 17;
    // spp and bps are written as SamplesPerPixel and BitsPerSample.
    uint16_t spp = 1, bps = 8, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t tile = 0; // tile side, 0 for strips
    uint32_t rowsPerStrip = 5;
    bool wideMap = false; // colour map values scaled to 16 bits
    // The largest MaxDiff accepted between the loaded picture and the computed one.
    int tolerance = 0;
    uint16_t orientation = 0;                // 0: no Orientation tag
    // Written as ExtraSamples only for RGB with more than 3 samples or MinIsBlack with more than
    // 1.
    uint16_t extra = EXTRASAMPLE_UNASSALPHA; // kind of the sample after the colours
};

// Sample c of pixel (x, y) as written, within the depth.
uint32_t SampleOf(const TiffLayout& s, uint32_t x, uint32_t y, int c) {
    // max + 1 is the number of values the depth holds, and the guard avoids a 32-bit shift. The (x
    // * y) % 5 term keeps the pattern from being linear. For x = 3, y = 2, c = 0: 21 + 26 + 1 =
    // 48, which stays 48 at 8 bits and becomes 0 at 1 bit.
    const uint32_t max = s.bps >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << s.bps) - 1;
    return (x * 7 + y * 13 + uint32_t(c) * 101 + (x * y) % 5) % (max + 1);
}

// The colour map: entry i = (r, g, b) = (i * 3, 255 - i, i * 7) mod 256.
uint8_t MapValue(uint32_t i, int c) {
    // Values wrap to 8 bits. For i = 100 the entry is (44, 155, 188).
    return uint8_t(c == 0 ? i * 3 : c == 1 ? 255 - i : i * 7);
}

// The picture the file means, computed from the samples.
Picture Expected(const TiffLayout& s) {
    // Palette pixels take MapValue directly, whatever the map's width. CMYK multiplies each
    // inverted colour by the inverted black and truncates. Grey and RGB scale through to8.
    Picture p{int(s.width), int(s.height), std::vector<uint8_t>(size_t(s.width) * s.height * 3)};
    const uint64_t max = (uint64_t(1) << s.bps) - 1;
    // to8 rounds v * 255 / max to the nearest value. For 4 bits, v = 5 gives (1275 + 7) / 15 = 85.
    // For 1 bit, 1 maps to 255.
    auto to8 = [&](uint32_t v) { return uint8_t((v * 255 + max / 2) / max); };
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            uint8_t* px = p.At(int(x), int(y));
            if (s.photometric == PHOTOMETRIC_PALETTE) {
                const uint32_t i = SampleOf(s, x, y, 0);
                px[2] = MapValue(i, 0), px[1] = MapValue(i, 1), px[0] = MapValue(i, 2);
            } else if (s.photometric == PHOTOMETRIC_RGB) {
                px[2] = to8(SampleOf(s, x, y, 0));
                px[1] = to8(SampleOf(s, x, y, 1));
                px[0] = to8(SampleOf(s, x, y, 2));
            } else if (s.photometric == PHOTOMETRIC_SEPARATED) {
                const int k = 255 - to8(SampleOf(s, x, y, 3));
                px[2] = uint8_t((255 - to8(SampleOf(s, x, y, 0))) * k / 255);
                px[1] = uint8_t((255 - to8(SampleOf(s, x, y, 1))) * k / 255);
                px[0] = uint8_t((255 - to8(SampleOf(s, x, y, 2))) * k / 255);
            } else {
                uint8_t v = to8(SampleOf(s, x, y, 0));
                if (s.photometric == PHOTOMETRIC_MINISWHITE) v = uint8_t(255 - v);
                px[0] = px[1] = px[2] = v;
            }
            // Alpha over a white ground, rounded: straight colour weighs a / max
            // and white the rest; premultiplied colour only gets white's share.
            const int colours = s.photometric == PHOTOMETRIC_RGB ? 3 : 1;
            // Compositing applies only to grey or RGB that carries an extra sample of a declared
            // alpha kind; CMYK uses all four samples for colour. At 8 bits with a = 128 and colour
            // 100, straight alpha gives (12800 + 32385 + 127) / 255 = 177. Premultiplied alpha
            // gives 100 + 32512 / 255 = 227, capped at 255.
            if (s.photometric != PHOTOMETRIC_SEPARATED && s.spp > colours &&
                s.extra != EXTRASAMPLE_UNSPECIFIED) {
                const uint64_t a = SampleOf(s, x, y, colours);
                for (int c = 0; c < 3; ++c) {
                    const uint64_t white = 255 * (max - a);
                    px[c] = s.extra == EXTRASAMPLE_ASSOCALPHA
                                ? uint8_t(std::min<uint64_t>(255, px[c] + (white + max / 2) / max))
                                : uint8_t((px[c] * a + white + max / 2) / max);
                }
            }
        }
    return p;
}

// The picture as seen, from the stored one, by the meaning of each
// Orientation value: 2 mirrored, 3 turned half round, 4 upside down, 5 the
// transpose, 6 a quarter turn clockwise, 7 the transverse, 8 a quarter turn
// anticlockwise.
Picture MirrorColumns(const Picture& p) {
    // q starts as a copy so that its size is already right. Every pixel is then overwritten from
    // the source.
    Picture q = p;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            std::memcpy(q.At(p.width - 1 - x, y), p.At(x, y), 3);
    return q;
}
Picture MirrorRows(const Picture& p) {
    Picture q = p;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            std::memcpy(q.At(x, p.height - 1 - y), p.At(x, y), 3);
    return q;
}
Picture Transpose(const Picture& p) {
    // The width and height are swapped. Reusing the source bytes only gives a buffer of the same
    // size, and every pixel is rewritten.
    Picture q{p.height, p.width, p.bgr};
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            std::memcpy(q.At(y, x), p.At(x, y), 3);
    return q;
}
// 0, meaning no tag, and TOPLEFT both fall to the default and keep the picture as stored.
// Transpose comes first in the rotating cases, so mirroring then acts on the turned picture.
Picture Seen(const Picture& p, uint16_t orientation) {
    switch (orientation) {
    case ORIENTATION_TOPRIGHT:
        return MirrorColumns(p);
    case ORIENTATION_BOTRIGHT:
        return MirrorRows(MirrorColumns(p));
    case ORIENTATION_BOTLEFT:
        return MirrorRows(p);
    case ORIENTATION_LEFTTOP:
        return Transpose(p);
    case ORIENTATION_RIGHTTOP: // quarter turn clockwise
        return MirrorColumns(Transpose(p));
    case ORIENTATION_RIGHTBOT:
        return MirrorRows(MirrorColumns(Transpose(p)));
    case ORIENTATION_LEFTBOT: // quarter turn anticlockwise
        return MirrorRows(Transpose(p));
    default:
        return p;
    }
}

// Packs samples first-in-high-bits (16-bit samples in the machine's order).
void PutSample(std::vector<uint8_t>& row, uint64_t index, int bps, uint32_t v) {
    // At 16 bits, samples are copied in the machine's byte order, as libtiff's writers take
    // in-memory data.
    if (bps == 16) {
        const uint16_t w = uint16_t(v);
        std::memcpy(&row[size_t(index) * 2], &w, 2);
        return;
    }
    // Other depths are packed at bit offset index * bps, most significant bit first. Bits are only
    // ever set, so row must start zeroed. For 3 bits, index 2 and value 5, the bits land at
    // offsets 6 and 8: 0x02 in byte 0 and 0x80 in byte 1.
    for (int b = 0; b < bps; ++b) {
        const uint64_t bit = index * uint64_t(bps) + uint64_t(b);
        if ((v >> (bps - 1 - b)) & 1) row[size_t(bit / 8)] |= uint8_t(0x80 >> (bit % 8));
    }
}

void WriteTiff(const std::string& path, const TiffLayout& s) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    // ASSERT_NE in a void helper returns from WriteTiff on failure, so the caller's load then
    // fails on a missing or stale file.
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    if ((s.photometric == PHOTOMETRIC_RGB && s.spp > 3) ||
        (s.photometric == PHOTOMETRIC_MINISBLACK && s.spp > 1)) {
        const uint16_t extra = s.extra;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (s.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
    // The map has 1 << bps entries per channel. Without wideMap every value stays at or below 255,
    // which leaves the loader to tell an 8-bit map from a 16-bit one.
    if (s.photometric == PHOTOMETRIC_PALETTE) {
        const size_t n = size_t(1) << s.bps;
        std::vector<uint16_t> map[3];
        for (int c = 0; c < 3; ++c)
            for (size_t i = 0; i < n; ++i)
                map[c].push_back(uint16_t(s.wideMap ? MapValue(uint32_t(i), c) * 257
                                                    : MapValue(uint32_t(i), c)));
        TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    // Separate planes write each sample kind as its own plane of one sample per pixel. Contiguous
    // data writes one plane of spp samples per pixel.
    const bool separate = s.planar == PLANARCONFIG_SEPARATE;
    const int planes = separate ? s.spp : 1;
    const int perPixel = separate ? 1 : s.spp;
    if (s.tile) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
        std::vector<uint8_t> buf(size_t(TIFFTileSize(t)));
        const size_t rowBytes = size_t(TIFFTileRowSize(t));
        for (int p = 0; p < planes; ++p)
            for (uint32_t ty = 0; ty < s.height; ty += s.tile)
                for (uint32_t tx = 0; tx < s.width; tx += s.tile) {
                    // Edge tiles extend past the image, and the zeroing leaves that padding at 0.
                    std::fill(buf.begin(), buf.end(), 0);
                    for (uint32_t y = 0; y < s.tile && ty + y < s.height; ++y) {
                        std::vector<uint8_t> row(rowBytes, 0);
                        for (uint32_t x = 0; x < s.tile && tx + x < s.width; ++x)
                            for (int c = 0; c < perPixel; ++c)
                                PutSample(row, uint64_t(x) * perPixel + c, s.bps,
                                          SampleOf(s, tx + x, ty + y, separate ? p : c));
                        std::memcpy(&buf[y * rowBytes], row.data(), rowBytes);
                    }
                    // The last argument picks the plane, matching the sample index p used to fill
                    // the tile.
                    TIFFWriteTile(t, buf.data(), tx, ty, 0, uint16_t(p));
                }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
        // JPEGCOLORMODE_RGB lets the rows be handed over as RGB, and libtiff converts them to
        // YCbCr itself.
        if (s.compression == COMPRESSION_JPEG) {
            TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        const size_t rowBytes = size_t(TIFFScanlineSize(t));
        // Rows are written plane by plane, in order within each plane.
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < s.height; ++y) {
                std::vector<uint8_t> row(rowBytes, 0);
                for (uint32_t x = 0; x < s.width; ++x)
                    for (int c = 0; c < perPixel; ++c)
                        PutSample(row, uint64_t(x) * perPixel + c, s.bps,
                                  SampleOf(s, x, y, separate ? p : c));
                TIFFWriteScanline(t, row.data(), y, uint16_t(p));
            }
    }
    TIFFClose(t);
}

// Each layout is written, detected as TIFF and loaded at scale 1 with filter 0. The header
// accessors must echo what was written, and BitCount must be spp * bps, 64 for 16-bit RGB with
// alpha. Pixels must match the computed picture within the layout's tolerance.
TEST(TiffLoader, LayoutsShowTheColoursTheFileMeans) {
    std::vector<TiffLayout> layouts;
    auto add = [&](TiffLayout s) { layouts.push_back(s); };
    add({.name = "1-bit MinIsWhite: 0 is white", .bps = 1, .photometric = PHOTOMETRIC_MINISWHITE});
    add({.name = "1-bit MinIsBlack", .bps = 1});
    add({.name = "4-bit grey, scaled ramp", .bps = 4});
    add({.name = "8-bit grey"});
    add({.name = "8-bit MinIsWhite", .photometric = PHOTOMETRIC_MINISWHITE});
    add({.name = "2-bit grey", .bps = 2});
    add({.name = "12-bit grey", .bps = 12});
    add({.name = "16-bit grey in tiles", .bps = 16, .tile = 16});
    add({.name = "grey with alpha, over white", .spp = 2});
    add({.name = "palette, map within 8 bits", .photometric = PHOTOMETRIC_PALETTE});
    add({.name = "4-bit palette, 16-bit map",
         .bps = 4,
         .photometric = PHOTOMETRIC_PALETTE,
         .wideMap = true});
    add({.name = "2-bit palette", .bps = 2, .photometric = PHOTOMETRIC_PALETTE});
    add({.name = "RGB, one row per strip: red first in the file",
         .spp = 3,
         .photometric = PHOTOMETRIC_RGB,
         .rowsPerStrip = 1});
    add({.name = "RGB with alpha, over white", .spp = 4, .photometric = PHOTOMETRIC_RGB});
    add({.name = "RGB with premultiplied alpha",
         .spp = 4,
         .photometric = PHOTOMETRIC_RGB,
         .extra = EXTRASAMPLE_ASSOCALPHA});
    add({.name = "RGB with an extra sample that is not alpha",
         .spp = 4,
         .photometric = PHOTOMETRIC_RGB,
         .extra = EXTRASAMPLE_UNSPECIFIED});
    add({.name = "16-bit RGB with alpha in tiles",
         .spp = 4,
         .bps = 16,
         .photometric = PHOTOMETRIC_RGB,
         .tile = 16});
    add({.name = "planar grey with alpha", .spp = 2, .planar = PLANARCONFIG_SEPARATE});
    add({.name = "RGB deflate",
         .spp = 3,
         .photometric = PHOTOMETRIC_RGB,
         .compression = COMPRESSION_ADOBE_DEFLATE});
    add({.name = "planar RGB LZW",
         .spp = 3,
         .photometric = PHOTOMETRIC_RGB,
         .planar = PLANARCONFIG_SEPARATE,
         .compression = COMPRESSION_LZW});
    add({.name = "tiled RGB", .spp = 3, .photometric = PHOTOMETRIC_RGB, .tile = 16});
    add({.name = "16-bit planar RGB",
         .spp = 3,
         .bps = 16,
         .photometric = PHOTOMETRIC_RGB,
         .planar = PLANARCONFIG_SEPARATE});
    add({.name = "10-bit RGB", .spp = 3, .bps = 10, .photometric = PHOTOMETRIC_RGB});
    add({.name = "CMYK through libtiff's RGBA reading",
         .spp = 4,
         .photometric = PHOTOMETRIC_SEPARATED,
         .tolerance = 1});
    TempDir dir;
    for (const TiffLayout& s : layouts) {
        SCOPED_TRACE(s.name);
        // Every layout reuses one path, and opening with "w" replaces the previous file.
        const std::string path = dir / "t.tif";
        WriteTiff(path, s);
        ASSERT_EQ(GetImageFormat(path), ifTiff);
        TTiffImg img;
        const Picture got = LoadPlain(img, path);
        EXPECT_EQ(img.BitsPerSample(), s.bps);
        EXPECT_EQ(img.SamplesPerPixel(), s.spp);
        EXPECT_EQ(img.Photometric(), s.photometric);
        EXPECT_EQ(img.Compression(), s.compression);
        EXPECT_EQ(img.BitCount(), unsigned(s.spp) * s.bps);
        EXPECT_LE(MaxDiff(got, Reference(Expected(s), 1.0f, 0)), s.tolerance);
    }
}

TEST(TiffLoader, OrientationTagIsApplied) {
    std::vector<TiffLayout> layouts;
    // All eight orientation values run on a 7 x 4 RGB image. Values 5 to 8 must report swapped
    // sizes, for example 4 x 7 for a quarter turn.
    for (uint16_t o = ORIENTATION_TOPLEFT; o <= ORIENTATION_LEFTBOT; ++o)
        layouts.push_back({.name = "RGB strips",
                           .width = 7,
                           .height = 4,
                           .spp = 3,
                           .photometric = PHOTOMETRIC_RGB,
                           .rowsPerStrip = 3,
                           .orientation = o});
    layouts.push_back({.name = "1-bit grey", .bps = 1, .orientation = ORIENTATION_RIGHTTOP});
    layouts.push_back({.name = "16-bit grey in tiles",
                       .bps = 16,
                       .tile = 16,
                       .orientation = ORIENTATION_LEFTBOT});
    layouts.push_back({.name = "RGB with alpha",
                       .spp = 4,
                       .photometric = PHOTOMETRIC_RGB,
                       .orientation = ORIENTATION_BOTRIGHT});
    layouts.push_back({.name = "CMYK through libtiff's RGBA reading",
                       .spp = 4,
                       .photometric = PHOTOMETRIC_SEPARATED,
                       .tolerance = 1,
                       .orientation = ORIENTATION_RIGHTBOT});
    TempDir dir;
    for (const TiffLayout& s : layouts) {
        SCOPED_TRACE(::testing::Message() << s.name << ", orientation " << s.orientation);
        const std::string path = dir / "o.tif";
        WriteTiff(path, s);
        TTiffImg img;
        const Picture got = LoadPlain(img, path);
        const Picture want = Seen(Expected(s), s.orientation);
        EXPECT_EQ(img.Width(), want.width);
        EXPECT_EQ(img.Height(), want.height);
        EXPECT_LE(MaxDiff(got, Reference(want, 1.0f, 0)), s.tolerance);
    }
}

// JPEG-compressed YCbCr comes back as red, green, blue and is swapped like
// every other colour row.
TEST(TiffLoader, JpegCompressedColour) {
    TempDir dir;
    TiffLayout s{.name = "jpeg",
                 .width = 64,
                 .height = 48,
                 .spp = 3,
                 .photometric = PHOTOMETRIC_YCBCR,
                 .compression = COMPRESSION_JPEG,
                 .rowsPerStrip = 16};
    const std::string path = dir / "j.tif";
    WriteTiff(path, s);
    TTiffImg img;
    const Picture got = LoadPlain(img, path);
    // Only the photometric changes, so Expected takes its RGB path. JPEG is lossy, so only the
    // mean absolute difference is bounded.
    s.photometric = PHOTOMETRIC_RGB;
    const Picture want = Reference(Expected(s), 1.0f, 0);
    ASSERT_EQ(got.width, want.width);
    double total = 0;
    for (size_t i = 0; i < got.bgr.size(); ++i)
        total += std::abs(int(got.bgr[i]) - int(want.bgr[i]));
    EXPECT_LT(total / double(got.bgr.size()), 8.0);
}

TEST(TiffLoader, FailuresAndEvents) {
    TempDir dir;
    TiffLayout s{.name = "rgb",
                 .width = 30,
                 .height = 45,
                 .spp = 3,
                 .photometric = PHOTOMETRIC_RGB,
                 .compression = COMPRESSION_ADOBE_DEFLATE,
                 .rowsPerStrip = 45};
    // One deflated strip of all 45 rows.
    const std::string good = dir / "good.tif";
    WriteTiff(good, s);
    std::vector<uint8_t> bytes;
    {
        FILE* f = std::fopen(good.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int ch;
        while ((ch = std::fgetc(f)) != EOF)
            bytes.push_back(uint8_t(ch));
        std::fclose(f);
    }
    // libtiff writes the directory after the pixels: half a file has none.
    std::vector<uint8_t> cut = bytes;
    cut.resize(cut.size() / 2);
    // The one strip lies between the 8-byte header and the directory: spoil
    // the middle third of its compressed data.
    std::vector<uint8_t> spoilt = bytes;
    // The directory offset is read little-endian from header bytes 4 to 7.
    const size_t ifd = bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (size_t(bytes[7]) << 24);
    ASSERT_GT(ifd, 20u);
    // Bytes between the header and the directory are rewritten with i * 37 over the middle third.
    // With a directory at 308 that is indices 108 to 207.
    for (size_t i = 8 + (ifd - 8) / 3; i < 8 + 2 * (ifd - 8) / 3; ++i)
        spoilt[i] = uint8_t(i * 37);
    std::vector<uint8_t> junk = {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    junk.resize(64, 0);

    TTiffImg img;
    img.SetDisplayCoeff(1.0);
    img.SetDisplayScanlines(16);
    Recorder rec;
    rec.Attach(img);
    img.LoadFromFile(good);
    ASSERT_EQ(img.ErrorCode(), 0u);
    // At 16 rows per band, rows 32 to 44 get no progress event. ieComplete reports (45, 45),
    // whereas the JPEG loader reports (0, 0).
    const std::vector<Event> want = {{ieStart, 0, 0},
                                     {ieProgress, -16, 0},
                                     {ieProgress, 0, 16},
                                     {ieProgress, 16, 32},
                                     {ieComplete, 45, 45}};
    EXPECT_EQ(rec.events, want);

    struct Case {
        const char* name;
        std::string path;
        unsigned long code;
    };
    const Case cases[] = {
        {"missing", dir / "none.tif", 110},
        {"no directory", dir.Write("junk.tif", junk), 3001},
        {"cut in half", dir.Write("cut.tif", cut), 3001},
        {"only the header", dir.Write("head.tif", {bytes.begin(), bytes.begin() + 8}), 3001},
        {"spoilt compressed rows", dir.Write("spoilt.tif", spoilt), 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTiffImg bad;
        bad.SetDisplayCoeff(1.0);
        Recorder r;
        r.Attach(bad);
        // Anything libtiff prints is captured, and it must be empty.
        testing::internal::CaptureStderr();
        bad.LoadFromFile(c.path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(bad.ErrorCode(), c.code);
        EXPECT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(bad.Dib(), nullptr);
    }

    TTiffImg aborted;
    aborted.SetDisplayCoeff(1.0);
    // An abort at ieStart must still give 995 and leave no DIB.
    aborted.OnProgress = [&](TObject*, PDIB, int, int, TImgEvent e) {
        if (e == ieStart) aborted.AbortLoading();
    };
    aborted.LoadFromFile(good);
    EXPECT_EQ(aborted.ErrorCode(), 995u);
    EXPECT_EQ(aborted.Dib(), nullptr);
}

// A little-endian TIFF of one directory: each tag with its SHORT or LONG
// values (stored after the directory when they take more than 4 bytes),
// then `data` bytes of zeros that every strip or tile offset points at.
std::vector<uint8_t> HandTiff(std::vector<std::pair<uint16_t, std::vector<uint32_t>>> tags,
                              size_t data) {
    // Only these tags are written as SHORT; every other tag is LONG.
    auto isShort = [](uint16_t tag) {
        return tag == TIFFTAG_BITSPERSAMPLE || tag == TIFFTAG_COMPRESSION ||
               tag == TIFFTAG_PHOTOMETRIC || tag == TIFFTAG_SAMPLESPERPIXEL ||
               tag == TIFFTAG_PLANARCONFIG;
    };
    // The directory follows the 8-byte header directly. Callers must list tags in ascending order,
    // because TIFF requires it and nothing here sorts them.
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put = [](std::vector<uint8_t>& b, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    // Each entry is 12 bytes. For 10 tags the directory ends at 8 + 2 + 120 + 4 = 134.
    const size_t dirEnd = 8 + 2 + 12 * tags.size() + 4;
    std::vector<uint8_t> extra;
    size_t outOfLine = 0;
    // A first pass totals the out-of-line values, so that the data offset is known before any
    // strip or tile offset is written.
    for (const auto& [tag, values] : tags) {
        const size_t bytes = values.size() * (isShort(tag) ? 2 : 4);
        if (bytes > 4) outOfLine += bytes;
    }
    const uint32_t dataAt = uint32_t(dirEnd + outOfLine);
    put(f, uint32_t(tags.size()), 2);
    for (auto& [tag, values] : tags) {
        // tags is taken by value, so patching the offsets leaves the caller's list untouched.
        if (tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_TILEOFFSETS)
            for (uint32_t& v : values)
                v = dataAt;
        const int size = isShort(tag) ? 2 : 4;
        put(f, tag, 2);
        put(f, isShort(tag) ? TIFF_SHORT : TIFF_LONG, 2);
        put(f, uint32_t(values.size()), 4);
        std::vector<uint8_t> packed;
        for (uint32_t v : values)
            put(packed, v, size);
        if (packed.size() <= 4) {
            packed.resize(4, 0);
            f.insert(f.end(), packed.begin(), packed.end());
        } else {
            // An out-of-line value is stored after the directory, at dirEnd plus what earlier
            // values already used, for example 3 SHORT bits-per-sample values taking 6 bytes.
            put(f, uint32_t(dirEnd + extra.size()), 4);
            extra.insert(extra.end(), packed.begin(), packed.end());
        }
    }
    put(f, 0, 4);
    f.insert(f.end(), extra.begin(), extra.end());
    f.resize(f.size() + data, 0);
    return f;
}

// Uncompressed rows are the file's own bytes: a strip, tile or scan line
// longer than the whole file cannot be read, and is refused before a buffer
// for it is made.
TEST(TiffLoader, UncompressedChunksLongerThanTheFile) {
    using Tags = std::vector<std::pair<uint16_t, std::vector<uint32_t>>>;
    // One strip holds all rows. Separate planes get one strip per sample, each claiming 16 bytes
    // and all pointing at the same zeros.
    auto strips = [](uint32_t width, uint32_t height, uint32_t bps, uint32_t spp,
                     uint32_t photometric, uint32_t planar) {
        const uint32_t n = planar == PLANARCONFIG_SEPARATE ? spp : 1;
        return Tags{{TIFFTAG_IMAGEWIDTH, {width}},
                    {TIFFTAG_IMAGELENGTH, {height}},
                    {TIFFTAG_BITSPERSAMPLE, std::vector<uint32_t>(spp, bps)},
                    {TIFFTAG_COMPRESSION, {COMPRESSION_NONE}},
                    {TIFFTAG_PHOTOMETRIC, {photometric}},
                    {TIFFTAG_STRIPOFFSETS, std::vector<uint32_t>(n, 0)},
                    {TIFFTAG_SAMPLESPERPIXEL, {spp}},
                    {TIFFTAG_ROWSPERSTRIP, {height}},
                    {TIFFTAG_STRIPBYTECOUNTS, std::vector<uint32_t>(n, 16)},
                    {TIFFTAG_PLANARCONFIG, {planar}}};
    };
    auto tiles = [](uint32_t width, uint32_t height, uint32_t side) {
        return Tags{{TIFFTAG_IMAGEWIDTH, {width}},
                    {TIFFTAG_IMAGELENGTH, {height}},
                    {TIFFTAG_BITSPERSAMPLE, {8}},
                    {TIFFTAG_COMPRESSION, {COMPRESSION_NONE}},
                    {TIFFTAG_PHOTOMETRIC, {PHOTOMETRIC_MINISBLACK}},
                    {TIFFTAG_SAMPLESPERPIXEL, {1}},
                    {TIFFTAG_TILEWIDTH, {side}},
                    {TIFFTAG_TILELENGTH, {side}},
                    {TIFFTAG_TILEOFFSETS, {0}},
                    {TIFFTAG_TILEBYTECOUNTS, {16}}};
    };
    struct Case {
        const char* name;
        Tags tags;
        unsigned long code;
    };
    // Every case sits on only 256 data bytes. The two small images must load despite that, and
    // each huge strip, line or tile must fail with 30 before a buffer for it is made.
    const Case cases[] = {
        {"3-bit grey, 2 x 2", strips(2, 2, 3, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG), 0},
        {"16 x 16 tile", tiles(16, 16, 16), 0},
        // Scan lines of 289 MB, read one at a time.
        {"3-bit grey, 771752009 x 43",
         strips(771752009, 43, 3, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG), 30},
        {"4-bit grey scan line of 500 MB",
         strips(1000000000, 1, 4, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG), 30},
        {"a tile of 268 MB", tiles(16384, 16384, 16384), 30},
        {"4-bit planes of strips of 128 MB",
         strips(16000, 16000, 4, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE), 30},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTiffImg img;
        img.SetDisplayCoeff(1.0);
        Recorder rec;
        rec.Attach(img);
        // Every case writes to the same file name, replacing the last.
        img.LoadFromFile(dir.Write("chunk.tif", HandTiff(c.tags, 256)));
        EXPECT_EQ(img.ErrorCode(), c.code);
        EXPECT_EQ(img.Dib() == nullptr, c.code != 0);
        EXPECT_EQ(rec.errors.size(), c.code ? 1u : 0u);
    }
}

// LoadMutants runs on one JPEG and on four TIFF layouts; for each TIFF its result must be greater
// than 0.
TEST(JpegTiffLoaders, DamagedFilesEndOnce) {
    const std::vector<uint8_t> jpeg =
        WriteJpeg(48, 40, 3, JCS_EXT_BGR, SmoothPicture(48, 40).bgr, 80);
    LoadMutants(jpeg, 150, 1);
    TempDir dir;
    for (TiffLayout s :
         {TiffLayout{.name = "rgb", .spp = 3, .photometric = PHOTOMETRIC_RGB},
          TiffLayout{.name = "palette", .bps = 4, .photometric = PHOTOMETRIC_PALETTE},
          TiffLayout{
              .name = "tiles",
   .spp = 3,
   .bps = 16,
   .photometric = PHOTOMETRIC_RGB,
   .tile = 16,
          },
          TiffLayout{.name = "lzw planar",
          .spp = 3,
          .photometric = PHOTOMETRIC_RGB,
          .planar = PLANARCONFIG_SEPARATE,
          .compression = COMPRESSION_LZW}}) {
        SCOPED_TRACE(s.name);
        const std::string path = dir / "m.tif";
        WriteTiff(path, s);
        std::vector<uint8_t> bytes;
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // The whole file is read byte by byte into memory for LoadMutants.
        for (int ch; (ch = std::fgetc(f)) != EOF;)
            bytes.push_back(uint8_t(ch));
        std::fclose(f);
        EXPECT_GT(LoadMutants(bytes, 150, 2), 0);
    }
}

} // namespace
