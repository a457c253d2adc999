// Real JP2 files against the reference decoder's colour-managed output.
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "platform/Exception.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

// Decoded reference picture, rows packed without padding, three bytes per pixel.
struct Rgb {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels; // red, green, blue
};

// A PNG as 8-bit RGB, alpha laid on white.
bool ReadPng(const std::string& path, Rgb& out) {
    // The libpng simplified API needs a zeroed image structure with its version set before
    // reading.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Asking for RGBA makes libpng convert any PNG type, grey and palette included, to four 8-bit
    // channels.
    image.format = PNG_FORMAT_RGBA;
    // Row stride 0 in the finish call means tightly packed rows, matching this buffer's size.
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return false;
    out.width = int(image.width), out.height = int(image.height);
    out.pixels.resize(size_t(out.width) * out.height * 3);
    for (size_t i = 0; i < size_t(out.width) * out.height; ++i) {
        // Each channel is blended over white with rounding: a channel of 0 at alpha 128 gives (0 +
        // 255*127 + 127) / 255 = 127.
        const int a = rgba[4 * i + 3];
        for (int k = 0; k < 3; ++k)
            out.pixels[3 * i + k] = uint8_t((rgba[4 * i + k] * a + 255 * (255 - a) + 127) / 255);
    }
    return true;
}

TEST(CorpusJp2, RealFilesMatchTheReferenceDecoder) {
    const std::string root = TestDataDir();
    if (root.empty() || !fs::is_directory(root + "/jp2-real")) GTEST_SKIP() << "corpus not found";
    if (std::system("opj_decompress -h > /dev/null 2>&1") == -1) GTEST_SKIP();
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(root + "/jp2-real"))
        if (e.path().extension() == ".jp2") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    TempDir dir;
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        // An earlier file's output is removed first, so a failed conversion cannot be compared
        // against stale pixels.
        const std::string png = dir / "reference.png";
        fs::remove(png);
        const std::string command =
            "opj_decompress -i '" + file + "' -o '" + png + "' > /dev/null 2>&1";
        // The reference decoder must exit with status 0 for the comparison to go on.
        ASSERT_EQ(std::system(command.c_str()), 0);
        Rgb ref;
        ASSERT_TRUE(ReadPng(png, ref));

        TJPEG2000_IO io;
        TBitmap bitmap;
        ASSERT_NO_THROW(io.LoadFromFileInTo(&bitmap, file));
        ASSERT_EQ(bitmap.Width(), ref.width);
        ASSERT_EQ(bitmap.Height(), ref.height);

        // Enumerated sRGB and grey (palettes included) must match exactly;
        // sYCC, ICC profiles and sub-sampled chroma closely.
        TFileStream stream(file, fmOpenRead);
        // The JP2 header is read separately, only to choose between the exact and the close check.
        const Jp2Header header = ReadJp2Header(stream);
        const bool exact = header.colourMethod == 1 &&
                           (header.colourSpace == JP2_CS_SRGB || header.colourSpace == JP2_CS_GREY);
        double squares = 0;
        int worst = 0;
        for (int y = 0; y < ref.height; ++y)
            for (int x = 0; x < ref.width; ++x)
                for (int k = 0; k < 3; ++k) {
                    // The bitmap stores pixels as blue, green, red, so reference channel k is byte
                    // 2 - k here.
                    const int ours = bitmap.ScanLine(y)[3 * x + 2 - k];
                    const int theirs = ref.pixels[(size_t(y) * ref.width + x) * 3 + k];
                    squares += double(ours - theirs) * (ours - theirs);
                    worst = std::max(worst, std::abs(ours - theirs));
                }
        // Mean squared error over every sample of every channel.
        const double mse = squares / (double(ref.width) * ref.height * 3);
        // A zero error gives infinite PSNR; the 40 dB bound allows a mean squared error of about
        // 6.5, since 10 log10(65025 / 6.5) is 40.0.
        const double psnr = mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
        // Printed for every file, so results can be inspected even when they pass.
        std::printf("%-20s %s  PSNR %6.2f dB  largest difference %d\n",
                    fs::path(file).filename().c_str(), exact ? "exact" : "close", psnr, worst);
        if (exact)
            EXPECT_EQ(worst, 0);
        else
            EXPECT_GE(psnr, 40.0);
    }
}

// The resolution boxes of real files, in pixels per metre.
TEST(CorpusJp2, ResolutionOfRealFiles) {
    const std::string root = TestDataDir();
    if (root.empty() || !fs::is_directory(root + "/jp2-real")) GTEST_SKIP() << "corpus not found";
    const struct {
        const char* file;
        uint32_t x, y;
    } cases[] = {
        {"jp2-real/relax.jp2", 2835, 2835}, // capture: 9289 / 32768 * 10^4 (72 dpi)
        {"jp2-real/Marrin.jp2", 71, 71},    // display only: 23305 / 32768 * 10^2
        {"jp2/issue391.jp2", 15748, 15748}, // capture: 400 / 254 * 10^4 (400 dpi)
        {"jp2/issue418.jp2", 11810, 11810}, // capture and display: 3870 / 32768 * 10^5
        {"jp2-real/file1.jp2", 0, 0},       // none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TFileStream stream(root + "/" + c.file, fmOpenRead);
        const Jp2Header h = ReadJp2Header(stream);
        // Each axis is checked separately; a file without a resolution box reads as 0.
        EXPECT_EQ(h.pixelsPerMetreX, c.x);
        EXPECT_EQ(h.pixelsPerMetreY, c.y);
    }
}

} // namespace
