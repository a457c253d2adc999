// Every file of the shared corpus goes through the format detection and its
// loader: it must end with ieComplete or exactly one error event.
#include "Components/ImgPanel/ChildImg.h"
#include "platform/Bitmap.h"
#include "tests/ImgPanel/LoaderFixture.h"

#include <gtest/gtest.h>

#include <openjpeg.h>

#include <cstring>
#include <filesystem>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

TEST(CorpusLoaders, EveryFileEndsCleanly) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "corpus not present";
    int loaded = 0, failed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(GetImageFormat(path));
        if (!loader) continue;
        SCOPED_TRACE(path);
        loader->SetDisplayScanlines(20);
        int starts = 0, completes = 0, errors = 0;
        loader->OnProgress = [&](TObject*, PDIB dib, int, int, TImgEvent e) {
            if (e == ieStart) {
                ++starts;
                // A box the size of the main window's panel.
                loader->SetDisplayCoeff(double(TImgCtrl::CalcDisplayCoeff(
                    180, 209, unsigned(loader->Width()), unsigned(loader->Height()))));
            }
            if (e == ieComplete) {
                ++completes;
                EXPECT_NE(dib, nullptr);
            }
        };
        loader->OnError = [&](TObject*, const std::string&) { ++errors; };
        loader->LoadFromFile(path);
        EXPECT_LE(starts, 1);
        EXPECT_EQ(completes + errors, 1);
        if (errors) {
            EXPECT_NE(loader->ErrorCode(), 0u);
            EXPECT_EQ(loader->Dib(), nullptr);
            ++failed;
        } else {
            EXPECT_NE(loader->Dib(), nullptr);
            ++loaded;
        }
    }
    EXPECT_GT(loaded, 0);
    std::printf("corpus: %d loaded, %d refused\n", loaded, failed);
}

// Every file loads in a decode process as it does here: the same outcome and
// the same buffer, byte for byte. The sandbox lets every loader through.
TEST(CorpusLoaders, TheDecodeProcessGivesTheSamePictures) {
#ifndef PELMORA_DECODE_EXE
    GTEST_SKIP() << "pelmora-decode is not built";
#endif
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "corpus not present";
    const auto run = [](TImgCtrl& loader, const std::string& path) {
        loader.SetDisplayScanlines(20);
        loader.OnProgress = [&loader](TObject*, PDIB, int, int, TImgEvent e) {
            if (e == ieStart)
                loader.SetDisplayCoeff(double(TImgCtrl::CalcDisplayCoeff(
                    180, 209, unsigned(loader.Width()), unsigned(loader.Height()))));
        };
        loader.OnError = [](TObject*, const std::string&) {};
        loader.LoadFromFile(path);
    };
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        std::unique_ptr<TImgCtrl> here = CreateImgCtrl(GetImageFormat(path));
        if (!here) continue;
        SCOPED_TRACE(path);
        TChildImgCtrl child;
        run(*here, path);
        run(child, path);
        EXPECT_EQ(child.EndReason(), "");
        ASSERT_EQ(child.ErrorCode(), here->ErrorCode());
        EXPECT_EQ(child.Partial(), here->Partial());
        ASSERT_EQ(child.Dib() != nullptr, here->Dib() != nullptr);
        if (!here->Dib()) continue;
        ASSERT_EQ(dib_size(child.Dib()), dib_size(here->Dib()));
        EXPECT_EQ(std::memcmp(child.Dib(), here->Dib(), dib_size(here->Dib())), 0);
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

// The bitmaps must load at their full size with the colours of the file: the
// same pixels as the platform's own BMP reader, through the same resampler.
TEST(CorpusBitmaps, FullSizeWithTheFilesColours) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "corpus not present";
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(root) / "bmp")) {
        const std::string path = entry.path().string();
        if (entry.path().extension() != ".bmp") continue;
        SCOPED_TRACE(path);
        TBitmap reference;
        reference.LoadFromFile(path);
        Picture src{reference.Width(), reference.Height(), {}};
        for (int y = 0; y < src.height; ++y)
            src.bgr.insert(src.bgr.end(), reference.ScanLine(y),
                           reference.ScanLine(y) + src.width * 3);
        // Filter 0 at scale 1 averages each 3 x 3 neighbourhood, whichever way the
        // rows are read.
        std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(GetImageFormat(path));
        ASSERT_NE(loader, nullptr);
        loader->SetDisplayCoeff(1.0);
        loader->SetFilterType(0);
        loader->LoadFromFile(path);
        ASSERT_EQ(loader->ErrorCode(), 0u);
        ASSERT_EQ(loader->DispWidth(), src.width);
        ASSERT_EQ(loader->DispHeight(), src.height);
        const Picture got = FromDib(loader->Dib());
        const Picture want = Reference(src, 1.0f, 0);
        int differing = 0;
        for (size_t i = 0; i < got.bgr.size(); ++i)
            differing += got.bgr[i] != want.bgr[i];
        EXPECT_EQ(differing, 0);
        ++checked;
    }
    EXPECT_GT(checked, 10);
}

} // namespace

namespace {

// OpenJPEG's own decode of a code-stream, brought to 8 bits by scaling deeper
// samples with rounding (v * 255 / (2^prec - 1)); empty unless it is three unsigned components of
// 8 bits or more at full resolution without offsets.
Picture OpenJpegDecode(const std::string& path) {
    Picture out;
    opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
    if (!stream) return out;
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    opj_image_t* image = nullptr;
    const bool ok = opj_setup_decoder(codec, &params) && opj_read_header(stream, codec, &image) &&
                    opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
    if (ok && image->numcomps == 3 && image->x0 == 0 && image->y0 == 0) {
        bool plain = true;
        for (int c = 0; c < 3; ++c) {
            const auto& comp = image->comps[c];
            plain = plain && comp.prec >= 8 && comp.prec <= 16 && !comp.sgnd && comp.dx == 1 &&
                    comp.dy == 1 && comp.w == image->x1 && comp.h == image->y1;
        }
        if (plain) {
            out.width = int(image->x1);
            out.height = int(image->y1);
            out.bgr.resize(size_t(out.width) * out.height * 3);
            int64_t max[3];
            for (int c = 0; c < 3; ++c)
                max[c] = (int64_t(1) << image->comps[c].prec) - 1;
            for (int y = 0; y < out.height; ++y)
                for (int x = 0; x < out.width; ++x)
                    for (int c = 0; c < 3; ++c)
                        out.At(x, y)[2 - c] = uint8_t(
                            (int64_t(image->comps[c].data[size_t(y) * out.width + x]) * 255 +
                             max[c] / 2) /
                            max[c]);
        }
    }
    if (image) opj_image_destroy(image);
    opj_destroy_codec(codec);
    opj_stream_destroy(stream);
    return out;
}

// Three-component code-streams give OpenJPEG's own samples, through the
// resampler's plain 3 x 3 average at scale 1.
TEST(CorpusJ2k, SamplesOfTheReferenceDecoder) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "corpus not present";
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(root) / "j2k")) {
        const std::string path = entry.path().string();
        if (GetImageFormat(path) != ifJ2k) continue;
        const Picture want = OpenJpegDecode(path);
        if (want.width == 0) continue;
        SCOPED_TRACE(path);
        std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(ifJ2k);
        loader->SetDisplayCoeff(1.0);
        loader->SetFilterType(0);
        loader->LoadFromFile(path);
        ASSERT_EQ(loader->ErrorCode(), 0u);
        EXPECT_EQ(FromDib(loader->Dib()).bgr, Reference(want, 1.0f, 0).bgr);
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

} // namespace
