// The PNG and TIFF files of the shared corpus against independent decodes:
// libpng's expansion to true colour and libtiff's RGBA reading.
#include "Components/ImgPanel/BmpImg.h"
#include "platform/Bitmap.h"
#include "platform/Exception.h"
#include "tests/ImgPanel/LoaderFixture.h"

#include <gtest/gtest.h>

#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

std::vector<std::string> FilesIn(const std::string& folder, const std::string& ext) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ext) out.push_back(e.path().string());
    // Sorting makes the files come in the same order on every run, whatever order the directory
    // listing gives. With the error_code form, a missing folder gives an empty list instead of
    // throwing, so only the count checks at the end of each test notice it.
    std::sort(out.begin(), out.end());
    return out;
}

// The buffer's picture at its full size, whatever its depth.
Picture Colours(PDIB dib) {
    // A 24-bit buffer goes straight to FromDib. Any other depth is read through its palette: a
    // depth of 8 takes one byte per pixel, and any other depth takes one bit per pixel.
    if (dib->biBitCount == 24) return FromDib(dib);
    Picture p{dib_width(dib), dib_height(dib), {}};
    p.bgr.resize(size_t(p.width) * p.height * 3);
    for (int y = 0; y < p.height; ++y) {
        // Picture row y is read from buffer row height-1-y because the DIB stores its rows
        // bottom-first. For example, with a height of 4, y=0 reads buffer row 3.
        const uint8_t* row = dib_row(dib, p.height - 1 - y);
        for (int x = 0; x < p.width; ++x) {
            // In the bit case, pixel x is bit 7-x%8 of byte x/8, most significant bit first. For
            // example, x=10 reads byte 1 shifted right by 5.
            const int i = dib->biBitCount == 8 ? row[x] : (row[x / 8] >> (7 - x % 8)) & 1;
            const RGBQUAD& c = dib_palette(dib)[i];
            p.At(x, y)[0] = c.rgbBlue;
            p.At(x, y)[1] = c.rgbGreen;
            p.At(x, y)[2] = c.rgbRed;
        }
    }
    return p;
}

// libpng's decode expanded to 8-bit blue-green-red, with the display rules of
// the loader (background, 2.2 screen gamma) asked for in the simplest terms.
Picture LibpngDecode(const std::string& path) {
    Picture p;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened gives an empty picture of width 0, so the caller's size
    // assertions fail.
    if (!f) return p;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    // libpng jumps back here on any decode error after this point. Both structs and the file are
    // released, and an empty picture is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return Picture{};
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // Together these four calls give 8-bit blue-green-red from any PNG: palette and low-depth grey
    // are expanded, 16-bit samples are cut to 8, grey is copied to three channels and the byte
    // order is swapped.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_color_16p bkgd;
    if (png_get_bKGD(png, info, &bkgd)) {
        // The file's own bKGD colour is given in the file's gamma and in its own sample depth, so
        // libpng must expand it.
        png_set_background(png, bkgd, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
    } else {
        // Without bKGD, colour images get a white background and grey images a black one. The
        // value is given in screen gamma and at 8 bits, so no expansion is asked for.
        const bool colour = png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR;
        const uint8_t v = colour ? 255 : 0;
        png_color_16 back = {0, v, v, v, v};
        png_set_background(png, &back, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    }
    double gamma = 0.45455;
    int intent;
    // The file gamma defaults to 0.45455. It keeps that value when an sRGB chunk is present, and
    // otherwise takes gAMA if the file has one. With a file gamma of 0.45455 and a screen gamma of
    // 2.2, the correction is close to identity.
    if (!png_get_sRGB(png, info, &intent)) png_get_gAMA(png, info, &gamma);
    png_set_gamma(png, 2.2, gamma);
    // This lets png_read_image assemble interlaced passes into whole rows.
    png_set_interlace_handling(png);
    // Channels and sizes are read after this call, so they describe the transformed output and not
    // the file's raw layout.
    png_read_update_info(png, info);
    p.width = int(png_get_image_width(png, info));
    p.height = int(png_get_image_height(png, info));
    // Only three-channel output is accepted. Anything else leaves an empty picture, which fails
    // the size checks.
    if (png_get_channels(png, info) == 3) {
        p.bgr.resize(size_t(p.width) * p.height * 3);
        for (int y = 0; y < p.height; ++y)
            rows.push_back(p.At(0, y));
        png_read_image(png, rows.data());
    } else {
        p = Picture{};
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return p;
}

TEST(CorpusPng, PngSuiteSizesAndColours) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "corpus not present";
    int checked = 0;
    for (const std::string& path : FilesIn(root + "/png", ".png")) {
        SCOPED_TRACE(path);
        std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(GetImageFormat(path));
        ASSERT_NE(loader, nullptr);
        loader->SetBox(1000, 1000); // no reduction
        loader->LoadFromFile(path);
        ASSERT_EQ(loader->ErrorCode(), 0u);
        // Colours is used here, rather than FromDib, because the loader may keep 8-bit or 1-bit
        // paletted buffers.
        const Picture got = Colours(loader->Dib());
        const Picture want = LibpngDecode(path);
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        // A tolerance of one level absorbs rounding differences between the two gamma paths.
        EXPECT_LE(MaxDiff(got, want), 1);
        ++checked;
    }
    // At least 20 files must pass, so an empty or misplaced corpus folder does not pass silently.
    EXPECT_GE(checked, 20);
}

// libtiff's own RGBA decode (rows from the top), for the files it can read
// and that have no alpha (which it would premultiply).
Picture LibtiffDecode(const std::string& path) {
    Picture p;
    TIFFSetErrorHandler(nullptr);
    // Null handlers silence libtiff's messages for files it cannot read; those files are simply
    // skipped.
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return p;
    char message[1024];
    uint16_t extra = 0, *kinds = nullptr;
    // extra stays 0 when the tag is absent, so files without extra samples pass the check below.
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    // Files with extra samples, or files the RGBA interface refuses, return an empty picture. The
    // caller counts them as loaded but does not compare them.
    if (extra == 0 && TIFFRGBAImageOK(t, message)) {
        std::vector<uint32_t> raster(size_t(w) * h);
        // ORIENTATION_TOPLEFT puts the top row first, matching Picture. The final 0 asks libtiff
        // not to stop on the first error.
        if (TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            p.width = int(w);
            p.height = int(h);
            p.bgr.resize(size_t(w) * h * 3);
            // The raster holds w*h pixels in row order, so raster index i maps to bgr bytes
            // 3i..3i+2. For example, pixel 5 fills bytes 15 to 17.
            for (size_t i = 0; i < raster.size(); ++i) {
                p.bgr[3 * i] = uint8_t(TIFFGetB(raster[i]));
                p.bgr[3 * i + 1] = uint8_t(TIFFGetG(raster[i]));
                p.bgr[3 * i + 2] = uint8_t(TIFFGetR(raster[i]));
            }
        }
    }
    TIFFClose(t);
    return p;
}

TEST(CorpusTiff, AllLoadAndMatchLibtiff) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "corpus not present";
    int loaded = 0, compared = 0;
    for (const std::string& path : FilesIn(root + "/tif", ".tif")) {
        SCOPED_TRACE(path);
        std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(GetImageFormat(path));
        ASSERT_NE(loader, nullptr);
        loader->SetDisplayCoeff(1.0);
        loader->SetFilterType(0);
        loader->LoadFromFile(path);
        ASSERT_EQ(loader->ErrorCode(), 0u);
        ++loaded;
        const Picture want = LibtiffDecode(path);
        if (want.width == 0) continue;
        const Picture got = FromDib(loader->Dib());
        const Picture ref = Reference(want, 1.0f, 0);
        ASSERT_EQ(got.width, ref.width);
        ASSERT_EQ(got.height, ref.height);
        EXPECT_LE(MaxDiff(got, ref), 1);
        ++compared;
    }
    std::printf("tif: %d loaded, %d compared with libtiff\n", loaded, compared);
    EXPECT_GE(compared, 10);
}

// libtiff's RGBA reading takes no depths but 1, 2, 4, 8 and 16 bits: the
// flower pictures of 9 to 16 bits per sample (grey, contiguous and planar RGB)
// must show what their 8-bit contiguous sibling shows, within a level.
TEST(CorpusTiff, DeepSamplesMatchTheirEightBitSibling) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "corpus not present";
    auto load = [](const std::string& path) {
        std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(GetImageFormat(path));
        loader->SetDisplayCoeff(1.0);
        loader->SetFilterType(0);
        loader->LoadFromFile(path);
        EXPECT_EQ(loader->ErrorCode(), 0u) << path;
        // A null buffer gives an empty picture, so the size assertions fail instead of
        // dereferencing null.
        return loader->Dib() ? FromDib(loader->Dib()) : Picture{};
    };
    int checked = 0;
    for (const char* family : {"minisblack", "rgb-contig", "rgb-planar"}) {
        const std::string base = root + "/tif/flower-";
        const Picture eight =
            load(base + (family[0] == 'm' ? "minisblack" : "rgb-contig") + "-08.tif");
        for (int bits = 9; bits <= 16; ++bits) {
            const std::string path =
                base + family + "-" + (bits < 10 ? "0" : "") + std::to_string(bits) + ".tif";
            // Absent depths are skipped, but at least six files across all three families must be
            // found.
            if (!fs::exists(path)) continue;
            SCOPED_TRACE(path);
            const Picture deep = load(path);
            ASSERT_EQ(deep.width, eight.width);
            ASSERT_EQ(deep.height, eight.height);
            EXPECT_LE(MaxDiff(deep, eight), 1);
            ++checked;
        }
    }
    EXPECT_GE(checked, 6);
}

// Two PngSuite pictures with alpha (grey and colour, 8 bits) stored as TIFF:
// the loader lays them on white. The expected picture is worked out from the
// file's own samples in floating point.
TEST(CorpusTiff, AlphaIsLaidOnWhite) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "corpus not present";
    for (const char* name : {"basn4a08.tif", "basn6a08.tif"}) {
        const std::string path = root + "/tif/" + name;
        SCOPED_TRACE(path);
        TIFF* t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint32_t w = 0, h = 0;
        uint16_t spp = 0, bps = 0, extra = 0, *kinds = nullptr;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra, &kinds));
        ASSERT_EQ(bps, 8);
        ASSERT_TRUE(kinds[0] == EXTRASAMPLE_UNASSALPHA || kinds[0] == EXTRASAMPLE_ASSOCALPHA);
        const bool premultiplied = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
        Picture want{int(w), int(h), std::vector<uint8_t>(size_t(w) * h * 3)};
        std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)));
        int translucent = 0;
        for (uint32_t y = 0; y < h; ++y) {
            // Each scanline is read as interleaved 8-bit samples, spp of them per pixel.
            ASSERT_GE(TIFFReadScanline(t, line.data(), y, 0), 0);
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t* px = &line[size_t(x) * spp];
                const double a = px[spp - 1] / 255.0;
                // At least one pixel must be less than opaque, so the test really exercises
                // blending rather than a fully opaque image.
                translucent += a < 1.0;
                for (int c = 0; c < 3; ++c) {
                    // With two samples (grey and alpha), all three channels take sample 0.
                    // Otherwise the red-green-blue samples are reversed: c=0 (blue) reads index 2.
                    const double v = px[spp == 2 ? 0 : 2 - c]; // blue, green, red
                    // Associated alpha already holds v*a, so only white's share is added. Example
                    // with unassociated alpha: v=200, a=128/255 gives 100.39+127.0 = 227.39, which
                    // rounds to 227.
                    const double on = premultiplied ? v + 255 * (1 - a) : v * a + 255 * (1 - a);
                    // Adding 0.5 and flooring rounds to nearest. The min caps results above 255,
                    // as can happen for premultiplied samples larger than a*255.
                    want.At(int(x), int(y))[c] = uint8_t(std::min(255.0, std::floor(on + 0.5)));
                }
            }
        }
        TIFFClose(t);
        EXPECT_GT(translucent, 0);

        std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(GetImageFormat(path));
        loader->SetDisplayCoeff(1.0);
        loader->SetFilterType(0);
        loader->LoadFromFile(path);
        ASSERT_EQ(loader->ErrorCode(), 0u);
        const Picture got = FromDib(loader->Dib());
        const Picture ref = Reference(want, 1.0f, 0);
        ASSERT_EQ(got.width, ref.width);
        ASSERT_EQ(got.height, ref.height);
        EXPECT_LE(MaxDiff(got, ref), 1);
    }
}

// The panel's BMP loader and the preview's reader show every corpus bitmap
// alike, pixel for pixel, or both refuse it.
TEST(CorpusBmp, TheTwoReadersAgree) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "corpus not present";
    int compared = 0;
    for (const std::string& path : FilesIn(root + "/bmp", ".bmp")) {
        SCOPED_TRACE(path);
        TBmpImg loader;
        loader.SetDisplayCoeff(1.0);
        loader.SetFilterType(1); // no smoothing at scale 1
        loader.LoadFromFile(path);
        TBitmap preview;
        bool read = true;
        try {
            // TBitmap signals a refusal by throwing Exception; that clears read.
            preview.LoadFromFile(path);
        } catch (const Exception&) {
            read = false;
        }
        // The two readers must agree on refusal: the loader's error code is 0 exactly when the
        // preview read the file.
        ASSERT_EQ(loader.ErrorCode() == 0, read);
        if (!read) continue;
        const Picture got = FromDib(loader.Dib());
        ASSERT_EQ(got.width, preview.Width());
        ASSERT_EQ(got.height, preview.Height());
        int differ = 0;
        for (int y = 0; y < got.height; ++y)
            differ += std::memcmp(got.At(0, y), preview.ScanLine(y), size_t(got.width) * 3) != 0;
        EXPECT_EQ(differ, 0) << "rows that differ";
        ++compared;
    }
    // At least 15 bitmaps must be read by both readers and compared.
    EXPECT_GE(compared, 15);
}

} // namespace
