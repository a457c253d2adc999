#include "Components/JPEG2000/Image_IO.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "tests/support/J2kFixture.h"

#include <gtest/gtest.h>

#include <stop_token>

using namespace pelmora;

namespace {

class Recorder : public OnProgressMessager {
public:
    void Progress(int p) override { seen.push_back(p); }
    std::vector<int> seen;
};

// Offset of the first SOT marker: the length of SOC plus the main header.
size_t MainHeaderLength(const std::vector<uint8_t>& cs) {
    size_t p = 2;
    while (p + 4 <= cs.size() && !(cs[p] == 0xFF && cs[p + 1] == 0x90))
        p += 2 + (size_t(cs[p + 2]) << 8 | cs[p + 3]);
    return p;
}

// End of the tile-part that starts at offset sot.
size_t TilePartEnd(const std::vector<uint8_t>& cs, size_t sot) {
    const uint32_t psot = uint32_t(cs[sot + 6]) << 24 | uint32_t(cs[sot + 7]) << 16 |
                          uint32_t(cs[sot + 8]) << 8 | cs[sot + 9];
    return sot + psot;
}

std::unique_ptr<hb_image> DecodeBytes(const std::vector<uint8_t>& bytes, OnProgressMessager* sink,
                                      const char* options = "") {
    TMemoryStream host(bytes);
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ | TAG_STREAM_BINARY);
    auto image = hb_jpc_decode(s, options, sink);
    tag_stream_free(s);
    return image;
}

bool AllZero(const hb_component& c, uint32_t x0, uint32_t x1) {
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = x0; x < x1; ++x)
            if (c.Sample(x, y) != 0) return false;
    return true;
}

TEST(Decoder, ReportsProgressInOrder) {
    Recorder sink;
    auto image = DecodeBytes(EncodeJ2k({}), &sink);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->complete);
    ASSERT_GE(sink.seen.size(), 7u);
    EXPECT_EQ(std::vector<int>(sink.seen.begin(), sink.seen.begin() + 4),
              (std::vector<int>{5, 5, 10, 15}));
    EXPECT_EQ(std::vector<int>(sink.seen.end() - 2, sink.seen.end()), (std::vector<int>{75, 80}));
    for (size_t i = 4; i + 2 < sink.seen.size(); ++i)
        EXPECT_EQ(sink.seen[i], 15);
}

TEST(Decoder, FailuresBeforeTheImageHeaderGiveNull) {
    Recorder sink;
    EXPECT_FALSE(DecodeBytes({0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' '}, &sink));
    EXPECT_EQ(sink.seen.back(), 80); // the reports still end with 75, 80

    // A stop asked before the decode reads nothing.
    const auto bytes = EncodeJ2k({});
    TMemoryStream host(bytes);
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(hb_jpc_decode(s, "", nullptr, stop.get_token()));
    EXPECT_EQ(host.Position(), 0);
    tag_stream_free(s);
}

// The codec refuses a main header that no tile follows: no picture is made
// for what the header claims.
TEST(Decoder, MainHeaderOnlyGivesNoPicture) {
    auto bytes = EncodeJ2k({});
    bytes.resize(MainHeaderLength(bytes));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(DecodeBytes(bytes, nullptr));
    testing::internal::GetCapturedStderr();
}

TEST(Decoder, StopAfterTheFirstTileKeepsIt) {
    J2kParams layout;
    layout.width = 64, layout.height = 32, layout.tileWidth = 32, layout.tileHeight = 32;
    layout.sample = [](int c, int x, int y) { return 1 + ((x + y + c) % 200); }; // never zero
    const auto bytes = EncodeJ2k(layout);
    const size_t firstTileEnd = TilePartEnd(bytes, MainHeaderLength(bytes));

    // A stream that asks the stop once the decode's reads have passed the
    // first tile (armed after the adapter's own look at the end).
    class TStopPast : public TMemoryStream {
    public:
        TStopPast(const std::vector<uint8_t>& bytes, int64_t end)
            : TMemoryStream(bytes), FEnd(end) {}
        int64_t Read(void* buffer, int64_t count) override {
            const int64_t n = TMemoryStream::Read(buffer, count);
            if (Armed && Position() >= FEnd) Stop.request_stop();
            return n;
        }
        bool Armed = false;
        std::stop_source Stop;

    private:
        int64_t FEnd;
    } host(bytes, int64_t(firstTileEnd));
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ);
    host.Armed = true;
    auto image = hb_jpc_decode(s, "", nullptr, host.Stop.get_token());
    tag_stream_free(s);
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->complete);
    const hb_component& c = image->comps[0];
    EXPECT_EQ(c.Sample(0, 0), 1);
    EXPECT_EQ(c.Sample(31, 31), 1 + 62 % 200);
    EXPECT_TRUE(AllZero(c, 32, 64));
}

TEST(Decoder, OptionsAreParsedAndUnknownNamesWarned) {
    testing::internal::CaptureStderr();
    const hb_jpdec_options o = hb_jpdec_parse_options("debug=0 maxlyrs=1 bogus=3");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.debug, 0);
    EXPECT_EQ(o.maxlyrs, 1);
    EXPECT_EQ(err, "warning: ignoring invalid option bogus\n");
    // Parsing stops quietly at a malformed item.
    testing::internal::CaptureStderr();
    const hb_jpdec_options m = hb_jpdec_parse_options("debug=2 -x maxlyrs=4");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m.debug, 2);
    EXPECT_EQ(m.maxlyrs, -1);
    // All layers are decoded whatever maxlyrs says.
    J2kParams layout;
    auto image = DecodeBytes(EncodeJ2k(layout), nullptr, "maxlyrs=1");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->comps[1].Sample(5, 7), layout.sample(1, 5, 7));
}

} // namespace
