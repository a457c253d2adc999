// Regions of the corpus files against their whole decode.
#include "Components/JPEG2000/J2kRegion.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "platform/Exception.h"
#include "tests/support/J2kFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

using namespace pelmora;

namespace fs = std::filesystem;

// Every file the component decodes whole gives the same pixels by regions:
// palettes, ICC profiles, YCC, sub-sampling, offsets and tiles of real files.
TEST(CorpusRegions, RegionsEqualTheWholeDecode) {
    // An empty data directory or a missing j2k folder skips the test rather than failing it.
    const std::string root = TestDataDir();
    if (root.empty() || !fs::is_directory(root + "/j2k")) GTEST_SKIP() << "corpus not found";
    std::vector<std::string> files;
    // Both folders are scanned, taking raw code-streams and JP2 files alike.
    for (const char* folder : {"/j2k", "/jp2-real"})
        for (const auto& e : fs::directory_iterator(root + folder))
            if (e.path().extension() == ".j2k" || e.path().extension() == ".jp2")
                files.push_back(e.path().string());
    // Sorted because directory iteration order is unspecified, so every run visits files in the
    // same order.
    std::sort(files.begin(), files.end());
    int compared = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        TBitmap whole;
        TJPEG2000_IO io;
        // Files the component cannot decode, or decodes only in part, are left out; only complete
        // pictures serve as reference.
        try {
            io.LoadFromFileInTo(&whole, file);
        } catch (const Exception&) {
            continue; // no picture: nothing to compare
        }
        if (!io.LastDecodeComplete()) continue;
        TJ2kRegionDecoder decoder(file);
        ASSERT_EQ(decoder.Width(), whole.Width());
        ASSERT_EQ(decoder.Height(), whole.Height());
        const int w = whole.Width(), h = whole.Height();
        // An inner rectangle, one of 17 by 13 just past the centre that can overrun the edge, and
        // the whole picture; for 100 by 80 the first is 33,20 sized 33x16, and std::max keeps it
        // non-empty on tiny pictures.
        const TRegionRect rects[] = {{w / 3, h / 4, std::max(1, w / 3), std::max(1, h / 5)},
                                     {w / 2 + 1, h / 2 + 1, 17, 13},
                                     {0, 0, w, h}};
        for (const TRegionRect& asked : rects) {
            // Clipping can empty a rectangle: on a one-pixel-wide picture the second starts at x
            // 1, clips to nothing and is skipped.
            const TRegionRect r = asked.Intersected({0, 0, w, h});
            if (r.Empty()) continue;
            std::vector<uint8_t> px(size_t(r.Width) * r.Height * 3);
            ASSERT_EQ(decoder.Decode(r, px.data(), r.Width * 3, {}), TRegionStatus::Done)
                << decoder.Error();
            // The bitmap holds 3 bytes per pixel, so region row y starts 3*X bytes into scan line
            // Y+y.
            for (int y = 0; y < r.Height; ++y)
                ASSERT_EQ(std::memcmp(whole.ScanLine(r.Y + y) + 3 * r.X,
                                      px.data() + size_t(y) * r.Width * 3, size_t(r.Width) * 3),
                          0)
                    << "row " << r.Y + y << " of " << r.X << "," << r.Y << " " << r.Width << "x"
                    << r.Height;
        }
        ++compared;
    }
    // Guards against a corpus where nearly every file was skipped.
    EXPECT_GT(compared, 10);
}

// High-throughput code-streams are known by their coding style and refused:
// OpenJPEG decodes their areas wrongly.
TEST(CorpusRegions, HighThroughputIsRefused) {
    const std::string file = TestDataDir() + "/j2k-bad/Bretagne1_ht_lossy.j2k";
    if (TestDataDir().empty() || !fs::exists(file)) GTEST_SKIP() << "corpus not found";
    TJ2kRegionDecoder decoder(file);
    // The coding style is read from the header without decoding; the refusal comes from Decode,
    // with a reason naming the cause.
    EXPECT_TRUE(decoder.Coding().HighThroughput);
    std::vector<uint8_t> px(3 * 8 * 8);
    EXPECT_EQ(decoder.Decode({0, 0, 8, 8}, px.data(), 24, {}), TRegionStatus::Failed);
    EXPECT_NE(decoder.Error().find("high-throughput"), std::string::npos);
}
