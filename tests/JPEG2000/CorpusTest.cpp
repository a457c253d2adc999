// Third-party code-streams: conformance files must match OpenJPEG's own decode;
// damaged and boxed files must end in a picture or a clear error.
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "platform/Exception.h"
#include "tests/support/J2kFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

std::vector<std::string> FilesIn(const std::string& sub) {
    std::vector<std::string> files;
    const std::string root = TestDataDir();
    if (root.empty() || !fs::is_directory(root + "/" + sub)) return files;
    for (const auto& e : fs::directory_iterator(root + "/" + sub)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && ext != ".txt" && e.path().filename() != "COPYRIGHT")
            files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Corpus, ConformanceFilesMatchTheReferenceDecoder) {
    const auto files = FilesIn("j2k");
    if (files.empty()) GTEST_SKIP() << "test corpus not found";
    int compared = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        const auto bytes = ReadFileBytes(file);
        const J2kReference ref = DecodeJ2kReference(bytes);
        TJPEG2000_IO io;
        TBitmap bitmap;
        std::string error;
        testing::internal::CaptureStderr();
        try {
            io.LoadFromFileInTo(&bitmap, file);
        } catch (const Exception& e) {
            error = e.Message;
        }
        testing::internal::GetCapturedStderr();
        if (ref.comps.size() > 4) { // nothing says which components are colours
            EXPECT_EQ(error, "Color Model is not supporting ");
            continue;
        }
        ASSERT_TRUE(ref.ok);
        ASSERT_EQ(error, "");
        // Components all sampled alike give a picture of their own size.
        bool uniform = ref.comps[0].dx != 1 || ref.comps[0].dy != 1;
        for (const auto& c : ref.comps)
            uniform = uniform && c.dx == ref.comps[0].dx && c.dy == ref.comps[0].dy;
        ASSERT_EQ(bitmap.Width(), uniform ? ref.comps[0].w : ref.width);
        ASSERT_EQ(bitmap.Height(), uniform ? ref.comps[0].h : ref.height);
        if (ref.comps.size() != 3) continue; // compared with the reference in the JP2 tests
        bool plain = true;
        for (const auto& c : ref.comps)
            plain = plain && c.prec == 8 && !c.sgnd && c.dx == 1 && c.dy == 1;
        if (!plain) continue; // decoded, in the sound 8-bit form; sizes checked above
        for (int c = 0; c < 3; ++c) {
            const auto& comp = ref.comps[size_t(c)];
            int mismatches = 0;
            for (int y = 0; y < comp.h; ++y)
                for (int x = 0; x < comp.w; ++x)
                    mismatches += bitmap.ScanLine(y)[3 * x + 2 - c] !=
                                  uint8_t(comp.data[size_t(y) * comp.w + x]);
            EXPECT_EQ(mismatches, 0) << "component " << c;
        }
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

TEST(Corpus, DamagedAndBoxedFilesEndInAPictureOrAClearError) {
    // Damaged code-streams, and JP2 files (most of them damaged): a picture or a clear message.
    auto files = FilesIn("j2k-bad");
    const auto boxed = FilesIn("jp2");
    files.insert(files.end(), boxed.begin(), boxed.end());
    if (files.empty()) GTEST_SKIP() << "test corpus not found";
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        TJPEG2000_IO io;
        TBitmap bitmap;
        testing::internal::CaptureStderr();
        try {
            io.LoadFromFileInTo(&bitmap, file);
            EXPECT_FALSE(bitmap.Empty());
        } catch (const Exception& e) {
            EXPECT_FALSE(e.Message.empty());
            EXPECT_TRUE(bitmap.Empty());
        }
        testing::internal::GetCapturedStderr();
    }
}

} // namespace
