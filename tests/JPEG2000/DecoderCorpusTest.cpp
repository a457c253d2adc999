// The decoder driver over damaged third-party code-streams.
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "tests/support/J2kFixture.h"

#include <gtest/gtest.h>

using namespace pelmora;

namespace {

TEST(DecoderCorpus, AFileMissingMostOfItsTilesIsNotComplete) {
    const std::string root = TestDataDir();
    if (root.empty()) GTEST_SKIP() << "test corpus not found";
    // 1 x 13799 tiles of which only the first few are there; at the smallest
    // level the picture takes about a megabyte instead of more than a gigabyte.
    const auto bytes = ReadFileBytes(root + "/j2k-bad/broken.jpc");
    ASSERT_FALSE(bytes.empty());
    TMemoryStream host(bytes);
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ | TAG_STREAM_BINARY);
    testing::internal::CaptureStderr();
    auto image = hb_jpc_decode(s, "reduce=5", nullptr);
    testing::internal::GetCapturedStderr();
    tag_stream_free(s);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->reduced, 5);
    EXPECT_EQ(image->tiles_total, 13799u);
    EXPECT_LT(image->tiles_decoded, image->tiles_total);
    EXPECT_FALSE(image->complete);
}

} // namespace
