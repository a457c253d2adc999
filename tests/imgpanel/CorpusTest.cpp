// Every file of the shared corpus goes through the format detection and its
// loader: it must end with ieComplete or exactly one error event.
#include "Bitmap.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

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
