/*
 * Exercises the image I/O base class through a minimal concrete subclass and through the JPEG 2000
 * component, plus the tag stream adapter over a memory stream. The tests check several behaviours.
 * Quality and the bits-per-pixel budget are each derived from the other, with clamping. The format
 * name is read-only. The attached bitmap receives copies. A pending cancel raises only in
 * DoOnProgress. A tag stream reads its host from the current position without closing it.
 */
#include "Components/JPEG2000/Image_IO.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pelmora;

namespace {

// The base class is abstract; this one only exposes it.
class TPlainIO : public TImage_IO {
public:
    // Both overrides do nothing and return 0, so only the base's shared properties are under test.
    int LoadFromFileInTo(TBitmap*, const std::string&) override { return 0; }
    int SaveToFileFrom(TBitmap*, const std::string&) override { return 0; }
};

TEST(ImageIO, QualityAndBitBudgetAreCoupled) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case calls one setter and gives both values expected afterwards; the setters are not
    // inverses, e.g. SetQuality(94) gives 12.5 bits per pixel but SetMBPP(12.5) gives quality
    // 88.5.
    struct Case {
        bool quality; // which setter
        double value, quality_after, mbpp_after;
    } cases[] = {
        {true, 100, 100, 24},    {true, 94, 94, 12.5},
        {true, 88, 88, 1},       {true, 87.9, 87.9, 0.549375},
        {true, 150, 100, 24},    {true, -5, 0, 0},
        {true, nan, 0, 0},       {true, 78, 78, 0.4875},
        {true, 75, 75, 0.46875}, {false, 12.5, 88.5, 12.5},
        {false, 1, 88, 1},       {false, 0.46875, 41.25, 0.46875},
        {false, 30, 100, 24},    {false, 2, 78, 2},
        {false, -1, 0, 0},       {false, nan, 0, 0},
    };
    for (const auto& c : cases) {
        TPlainIO io;
        // The conditional only chooses which setter runs; its result is discarded.
        c.quality ? io.SetQuality(c.value) : io.SetMBPP(c.value);
        // A tolerance because derived values such as 0.549375 come from floating-point arithmetic;
        // the streamed flag and input name the failing case.
        EXPECT_NEAR(io.Quality(), c.quality_after, 1e-9) << c.quality << " " << c.value;
        EXPECT_NEAR(io.MaxBitPerPixel(), c.mbpp_after, 1e-9) << c.quality << " " << c.value;
    }
    // A new component starts where SetQuality(75) puts it.
    TPlainIO set, plain;
    set.SetQuality(75);
    // The JPEG 2000 component is checked too, showing its constructor keeps the base's starting
    // pair.
    TJPEG2000_IO jpeg;
    for (const TImage_IO* fresh :
         {static_cast<TImage_IO*>(&plain), static_cast<TImage_IO*>(&jpeg)}) {
        EXPECT_DOUBLE_EQ(fresh->Quality(), set.Quality());
        EXPECT_DOUBLE_EQ(fresh->MaxBitPerPixel(), set.MaxBitPerPixel());
    }
    // Stored values applied in property order: the last one wins.
    TPlainIO io;
    io.SetQuality(41.25);
    // SetMBPP(0.46875) itself derives quality 41.25 (see the table), so the later call leaves the
    // stored pair intact.
    io.SetMBPP(0.46875);
    EXPECT_DOUBLE_EQ(io.Quality(), 41.25);
    EXPECT_DOUBLE_EQ(io.MaxBitPerPixel(), 0.46875);
}

TEST(ImageIO, FormatNameAndAttachedBitmap) {
    TJPEG2000_IO io;
    EXPECT_EQ(io.FormatName(), "JPEG2000");
    try {
        // SetFormatName raises an Exception with this exact message, and the name stays as it was.
        io.SetFormatName("X");
        FAIL() << "SetFormatName must raise";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message, "Property FormatName is read only");
    }
    EXPECT_EQ(io.FormatName(), "JPEG2000");
    // StoreFormatName takes the current name without raising.
    io.StoreFormatName("JPEG2000");
    EXPECT_EQ(io.FormatName(), "JPEG2000");
    // The base's name and header allowance (the encoder's rate reads 164 of
    // the JPEG 2000 component; see the encoder's rate table).
    TPlainIO plain;
    EXPECT_EQ(plain.FormatName(), "None");
    EXPECT_EQ(plain.HeaderSize(), 128);

    // The component owns an attached bitmap from the start, empty until a picture is set.
    TBitmap* attached = io.GetAttachedBitmap();
    EXPECT_TRUE(attached->Empty());
    TBitmap picture;
    picture.SetSize(3, 2);
    picture.ScanLine(1)[4] = 77;
    // Setting copies the picture into that same owned bitmap: the pointer stays, and the size and
    // marked byte arrive.
    io.SetAttachedBitmap(&picture);
    EXPECT_EQ(io.GetAttachedBitmap(), attached);
    EXPECT_EQ(attached->Width(), 3);
    EXPECT_EQ(attached->ScanLine(1)[4], 77);
    // A null argument leaves the copied contents untouched.
    io.SetAttachedBitmap(nullptr);
    EXPECT_EQ(attached->Width(), 3);
    EXPECT_EQ(attached->ScanLine(1)[4], 77);
}

TEST(ImageIO, CancelTakesEffectOnlyAtOwnReports) {
    TPlainIO io;
    // The cancel only leaves a pending request; DoProgressNoCancel ignores it, while DoOnProgress
    // raises EAbort.
    io.CancelOperation();
    EXPECT_NO_THROW(io.DoProgressNoCancel(50));
    try {
        io.DoOnProgress(50);
        FAIL() << "a pending cancel must raise";
    } catch (const EAbort& e) {
        EXPECT_EQ(e.Message, "Operation Terminated Outside Decoder");
    }
    // The handler runs before the test, so cancelling inside it stops at once.
    TPlainIO io2;
    std::vector<int> seen;
    io2.OnProgress = [&](TObject* sender, int p) {
        EXPECT_EQ(sender, &io2);
        seen.push_back(p);
        if (p == 7) io2.CancelOperation();
    };
    io2.DoOnProgress(3);
    // Cancelling at 7 raises in that same call, and 7 is still recorded.
    EXPECT_THROW(io2.DoOnProgress(7), EAbort);
    EXPECT_EQ(seen, (std::vector<int>{3, 7}));
}

TEST(TagStream, ReadsFromTheHostPositionToItsEnd) {
    std::vector<uint8_t> data(100);
    for (int i = 0; i < 100; ++i)
        data[size_t(i)] = uint8_t(i);
    TMemoryStream host(data);
    // Reading starts at the host's current position: a 200-byte request from position 10 yields 90
    // bytes, values 10 to 99.
    host.SetPosition(10);
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ | TAG_STREAM_BINARY);
    ASSERT_NE(s, nullptr);
    uint8_t buf[200];
    EXPECT_EQ(tag_stream_read(s, buf, 200), 90);
    EXPECT_EQ(buf[0], 10);
    EXPECT_EQ(buf[89], 99);
    EXPECT_EQ(tag_stream_read(s, buf, 1), -1); // end of stream
    tag_stream_free(s);
    tag_stream_free(nullptr);
    // Freeing leaves the host at its end position and still readable after rewinding; opening with
    // no host gives null.
    EXPECT_EQ(host.Position(), 100);
    host.SetPosition(0);
    EXPECT_EQ(host.Read(buf, 1), 1); // still usable
    EXPECT_EQ(tag_stream_open(nullptr, TAG_STREAM_READ), nullptr);
}

} // namespace
