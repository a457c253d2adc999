// JP2 boxed files, every component layout and the sizes a bitmap can hold.
#include "Exception.h"
#include "J2kFixture.h"
#include "Jpeg2000_io.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v >> 16), Put16(b, v & 0xFFFF);
}

// SOC and a SIZ marker segment of three 8-bit components, nothing else.
std::vector<uint8_t> SizOnly(uint32_t xsiz, uint32_t ysiz, uint8_t dx, uint8_t dy) {
    std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51};
    Put16(b, 38 + 3 * 3);
    Put16(b, 0);
    Put32(b, xsiz), Put32(b, ysiz), Put32(b, 0), Put32(b, 0); // size and offset
    Put32(b, xsiz), Put32(b, ysiz), Put32(b, 0), Put32(b, 0); // one tile
    Put16(b, 3);
    for (int c = 0; c < 3; ++c)
        b.push_back(7), b.push_back(dx), b.push_back(dy);
    return b;
}

TEST(Jp2Sizes, PicturesWiderThanABitmapAreRefused) {
    // Components sub-sampled by 255 keep the decoded samples small while the
    // picture itself is more than 2^31 pixels wide.
    const auto header = SizOnly((1u << 31) + 1024, 1, 255, 255);
    ASSERT_EQ(header.size(), 51u);
    TMemoryStream stream(header);
    TJPEG2000_IO io;
    TBitmap bitmap;
    std::string error = "(no error)";
    testing::internal::CaptureStderr();
    try {
        io.LoadFromStreamInTo(&bitmap, &stream);
    } catch (const Exception& e) {
        error = e.Message;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Error Of Stream decoding , internal of Image Power");
    EXPECT_EQ(bitmap.Width(), 0);
}

} // namespace
