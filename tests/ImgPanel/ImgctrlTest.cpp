// Pixel buffer, format detection and the loader base.
#include "Components/ImgPanel/Imgctrl.h"
#include "Components/ImgPanel/BmpImg.h"
#include "platform/SysError.h"
#include "tests/ImgPanel/LoaderFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <sys/stat.h>

using namespace pelmora;

namespace {

// Each row is one bitmap layout. The stride is the row's bytes rounded up to four: 3 pixels at 24
// bits are 9 bytes, so 12; 33 pixels at 1 bit are 5 bytes, so 8. The bits start after the 40-byte
// header and a palette of 4 bytes per colour: 1-bit gives 40 + 8 = 48 and 8-bit gives 40 + 1024 =
// 1064. biClrUsed is 256 and 16 for 8 and 4 bits but stays 0 for 1 bit.
TEST(Dib, CreateLayoutTable) {
    struct Case {
        int w, h, bits;
        int stride, colors;
        uint32_t clrUsed;
        size_t bitsOffset;
    };
    const Case cases[] = {
        {3, 2, 24, 12, 0, 0, 40},  {1, 1, 1, 4, 2, 0, 48},  {10, 10, 8, 12, 256, 256, 1064},
        {5, 3, 4, 4, 16, 16, 104}, {33, 2, 1, 8, 2, 0, 48}, {7, 1, 32, 28, 0, 0, 40},
        {3, 1, 16, 8, 0, 0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "x" << c.bits);
        PDIB dib = dib_create(c.w, c.h, c.bits);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(dib->biSize, 40u);
        EXPECT_EQ(dib->biPlanes, 1);
        EXPECT_EQ(dib->biCompression, 0u);
        EXPECT_EQ(dib_width(dib), c.w);
        EXPECT_EQ(dib_height(dib), c.h);
        EXPECT_EQ(dib_row_bytes(dib), c.stride);
        EXPECT_EQ(dib->biSizeImage, uint32_t(c.stride * c.h));
        EXPECT_EQ(dib->biClrUsed, c.clrUsed);
        EXPECT_EQ(dib_colors(dib), c.colors);
        EXPECT_EQ(size_t(dib_bits(dib) - reinterpret_cast<uint8_t*>(dib)), c.bitsOffset);
        // 4 << bits is the palette size in bytes below 16 bits (8, 64 or 1024). So the total is
        // header, palette and pixel rows.
        EXPECT_EQ(dib_size(dib), size_t(40 + (c.bits < 16 ? 4 << c.bits : 0) + c.stride * c.h));
        // Zero-filled and writable to its last byte.
        const uint8_t* last = dib_bits(dib) + c.stride * c.h - 1;
        EXPECT_EQ(*last, 0);
        // Writing the last byte of the row from dib_row checks that row addressing stays inside
        // the buffer.
        dib_row(dib, c.h - 1)[c.stride - 1] = 0xAB;
        dib_free(dib);
    }
}

// Bit depths 0 and 2 are refused, and so is any width or height of zero or less.
TEST(Dib, RefusesBadSizesAndCaps) {
    EXPECT_EQ(dib_create(0, 1, 24), nullptr);
    EXPECT_EQ(dib_create(1, 0, 24), nullptr);
    EXPECT_EQ(dib_create(1, -5, 24), nullptr);
    EXPECT_EQ(dib_create(1, 1, 2), nullptr);
    EXPECT_EQ(dib_create(1, 1, 0), nullptr);
    EXPECT_EQ(dib_create(60000, 60000, 32), nullptr);                       // above the cap
    // The width times 4 bytes would overflow int. A null result shows the size is checked and
    // never wraps into a small allocation.
    EXPECT_EQ(dib_create(std::numeric_limits<int>::max(), 2, 32), nullptr); // no overflow
    // Null is accepted by dib_free, and each accessor returns 0 for it.
    dib_free(nullptr);
    EXPECT_EQ(dib_size(nullptr), 0u);
    EXPECT_EQ(dib_width(nullptr), 0);
    EXPECT_EQ(dib_height(nullptr), 0);
    EXPECT_EQ(dib_row_bytes(nullptr), 0);
    EXPECT_EQ(dib_colors(nullptr), 0);
}

TEST(Dib, SwapRgbAndVirtualMemory) {
    uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only whole 3-byte groups swap their first and third bytes. The two trailing bytes 7 and 8
    // are left as they are.
    swap_rgb(bytes, 8);
    const uint8_t want[] = {3, 2, 1, 6, 5, 4, 7, 8};
    EXPECT_TRUE(std::equal(bytes, bytes + 8, want));

    auto* p = static_cast<uint8_t*>(vm_alloc(100000));
    ASSERT_NE(p, nullptr);
    // vm_alloc hands back zero-filled memory, and the last byte is writable.
    EXPECT_EQ(std::count(p, p + 100000, 0), 100000);
    p[99999] = 1;
    vm_free(p);
    vm_free(nullptr);
    EXPECT_EQ(vm_alloc(0), nullptr);
    // A size of zero, and any size above VM_MAX_BYTES, gives null instead of a reservation.
    EXPECT_EQ(vm_alloc(size_t(VM_MAX_BYTES) + 1), nullptr);
}

// The format comes from the content, not the extension: "jpeg.bmp" is JPEG and "text.bmp" is
// unknown. boxed.jp2 and a.jph share their first six bytes, so the detector reads further. Only
// the full signature and ftyp box of a.jph give ifJ2k. A codestream start needs FF51 after FF4F;
// FF52 is unknown. TIFF is found in both byte orders by the value 42.
TEST(ImageFormat, FirstBytesDecideTable) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        TImageFormat want;
    };
    const Case cases[] = {
        {"jpeg.bmp", {0xFF, 0xD8, 0xFF, 0xE0}, ifJpeg},
        {"a.bmp", {'B', 'M', 0, 0}, ifBmp},
        {"a.gif", {'G', 'I', 'F', '8', '9', 'a'}, ifGif},
        {"a.png", {0x89, 'P', 'N', 'G'}, ifPng},
        {"boxed.jp2", {0, 0, 0, 0x0C, 'j', 'P'}, ifIco},
        {"empty.jp2", {}, ifIco},
        {"zero", {0}, ifIco},
        {"a.j2k", {0xFF, 0x4F, 0xFF, 0x51, 0}, ifJ2k},
        {"a.jph",
         {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A,
          0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'j',  'p',  'h',  ' '},
         ifJ2k},
        {"a.wic", {0xCE, 0x02, 0, 0}, ifWic},
        {"mm.tif", {'M', 'M', 0, 42}, ifTiff},
        {"ii.tif", {'I', 'I', 42, 0}, ifTiff},
        {"bare-soc.jp2", {0xFF, 0x4F, 0xFF, 0x52}, ifUnknown},
        {"one", {'B'}, ifUnknown},
        {"text.bmp", {'h', 'e', 'l', 'l', 'o'}, ifUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetImageFormat(dir.Write(c.name, c.bytes)), c.want);
    }
    // A missing file, a directory and a FIFO all give ifUnknown instead of an error or a hang.
    EXPECT_EQ(GetImageFormat(dir / "missing.bmp"), ifUnknown);
    ASSERT_EQ(mkdir((dir / "folder.jp2").c_str(), 0755), 0);
    EXPECT_EQ(GetImageFormat(dir / "folder.jp2"), ifUnknown);
    // A FIFO without a writer would block an ordinary open.
    ASSERT_EQ(mkfifo((dir / "fifo.jp2").c_str(), 0600), 0);
    EXPECT_EQ(GetImageFormat(dir / "fifo.jp2"), ifUnknown);
}

// The coefficient is the smaller of box/image for each axis, and it is never above 1. For 180x209
// over 4000x3000 that is min(0.045, 0.0697) = 0.045; rotated it is min(0.06, 0.05225) = 209/4000.
// A zero box side gives 0.1, and a zero image gives 1.0.
TEST(ImgCtrl, CalcDisplayCoeffTable) {
    struct Case {
        unsigned bw, bh, w, h;
        long double want;
    };
    const Case cases[] = {
        {0, 100, 50, 50, 0.1L},
        {100, 0, 50, 50, 0.1L},
        {100, 100, 50, 50, 1.0L},
        {100, 100, 100, 50, 1.0L},
        {200, 100, 400, 400, 0.25L},
        {180, 209, 4000, 3000, 0.045L},
        {180, 209, 3000, 4000, 209.0L / 4000},
        {100, 100, 0, 0, 1.0L},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bw << " " << c.bh << " " << c.w << " " << c.h);
        EXPECT_NEAR(double(TImgCtrl::CalcDisplayCoeff(c.bw, c.bh, c.w, c.h)), double(c.want),
                    1e-12);
    }
}

TEST(ImgCtrl, FormatErrorMessageTable) {
    // Codes 3000 to 3002 have their own texts and 3003 has none. Any other code goes to
    // SysErrorMessage.
    EXPECT_EQ(TImgCtrl::FormatErrorMessage(3000), "Unknown error.");
    EXPECT_EQ(TImgCtrl::FormatErrorMessage(3001), "Error setting tiff directory.");
    EXPECT_EQ(TImgCtrl::FormatErrorMessage(3002), "Invalid bitmap file.");
    EXPECT_EQ(TImgCtrl::FormatErrorMessage(3003), "");
    EXPECT_EQ(TImgCtrl::FormatErrorMessage(2), SysErrorMessage(2));
    EXPECT_FALSE(TImgCtrl::FormatErrorMessage(2).empty());
    // These are the system codes the loader tests expect: 8 for out of memory, 110 for a missing
    // file, 995 for an abort.
    for (unsigned long code : {8ul, 11ul, 30ul, 110ul, 995ul})
        EXPECT_FALSE(TImgCtrl::FormatErrorMessage(code).empty()) << code;
}

// A small 24-bit bitmap file for the protocol tests.
std::vector<uint8_t> SmallBmp(int w, int h) {
    // The row is rounded up to a multiple of four bytes: w = 3 gives 9, then 12.
    const uint32_t stride = uint32_t((w * 3 + 3) & ~3);
    std::vector<uint8_t> v = {'B', 'M'};
    // 54 is the 14-byte file header plus the 40-byte info header. It is used both in the file size
    // and as the pixel offset.
    Put32(v, 54 + stride * h);
    Put32(v, 0);
    Put32(v, 54);
    Put32(v, 40);
    Put32(v, uint32_t(w));
    // A positive height makes the BMP bottom-up, which the progress test relies on.
    Put32(v, uint32_t(h));
    Put16(v, 1);
    Put16(v, 24);
    // The six zero fields are compression, image size, both resolutions, colours used and
    // important colours.
    for (int i = 0; i < 6; ++i)
        Put32(v, 0);
    // The i*7 pattern makes neighbouring pixels differ, so a different filter changes the reduced
    // output.
    for (uint32_t i = 0; i < stride * uint32_t(h); ++i)
        v.push_back(uint8_t(i * 7));
    return v;
}

// A loader left at its starting settings: nothing loaded and no code before
// the first load; no coefficient refuses the load with 3000; the kernel is 12.
// The box-reduction loaders start from a 0 x 0 box (a coefficient of 0.1, see
// CalcDisplayCoeffTable) with square weights.
TEST(ImgCtrl, ALoaderLeftAtItsStartingSettings) {
    TempDir dir;
    const std::string file = dir.Write("a.bmp", SmallBmp(16, 16));
    TBmpImg fresh;
    EXPECT_EQ(fresh.Dib(), nullptr);
    EXPECT_EQ(fresh.ErrorCode(), 0u);
    EXPECT_EQ(fresh.ScaleType(), sctSquare);
    EXPECT_EQ(fresh.BoxWidth(), 0u);
    EXPECT_EQ(fresh.BoxHeight(), 0u);
    fresh.LoadFromFile(file);
    // No coefficient was ever set, so the load is refused with 3000.
    EXPECT_EQ(fresh.ErrorCode(), 3000u);
    // At half size, filter -1 meaning: left as it starts.
    auto halfSize = [&file](int filter) {
        TBmpImg loader;
        loader.SetDisplayCoeff(0.5);
        if (filter >= 0) loader.SetFilterType(unsigned(filter));
        loader.LoadFromFile(file);
        EXPECT_EQ(loader.ErrorCode(), 0u);
        return FromDib(loader.Dib()).bgr;
    };
    // Leaving the filter alone must give the same pixels as filter 12 and different ones from
    // filter 0.
    const std::vector<uint8_t> asStarted = halfSize(-1);
    EXPECT_EQ(asStarted, halfSize(12));
    EXPECT_NE(asStarted, halfSize(0));
}

TEST(ImgCtrl, AbortBeforeFirstRowEndsWith995) {
    TempDir dir;
    const std::string file = dir.Write("a.bmp", SmallBmp(8, 8));
    TBmpImg loader;
    loader.SetDisplayCoeff(1.0);
    Recorder rec;
    rec.Attach(loader);
    // The recorder's handler is kept and chained, so events are still recorded when the abort is
    // added.
    auto record = loader.OnProgress;
    loader.OnProgress = [&](TObject* s, PDIB d, int a, int b, TImgEvent e) {
        record(s, d, a, b, e);
        // The abort happens inside the start event, before any row is delivered. So only ieStart
        // is recorded, and the buffer and file name are dropped.
        if (e == ieStart) loader.AbortLoading();
    };
    loader.LoadFromFile(file);
    EXPECT_EQ(loader.ErrorCode(), 995u);
    EXPECT_EQ(loader.Dib(), nullptr);
    EXPECT_EQ(loader.FileName(), "");
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], SysErrorMessage(995));
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].kind, ieStart);
}

// Out of memory ends a load with 8, anything else unknown with 3000; either
// way the buffer goes.
TEST(ImgCtrl, ExceptionFromReceiverEndsTheLoadAndFreesBuffer) {
    TempDir dir;
    const std::string file = dir.Write("a.bmp", SmallBmp(8, 8));
    const struct {
        std::function<void()> raise;
        unsigned long code;
    } cases[] = {
        {[] { throw std::runtime_error("receiver failed"); }, 3000},
        {[] { throw std::bad_alloc(); }, 8},
    };
    for (const auto& c : cases) {
        TBmpImg loader;
        loader.SetDisplayCoeff(1.0);
        std::vector<std::string> errors;
        loader.OnError = [&](TObject*, const std::string& t) { errors.push_back(t); };
        loader.OnProgress = [&](TObject*, PDIB, int, int, TImgEvent e) {
            // Throwing on the first ieProgress means the buffer already exists, which shows it is
            // freed on the error path.
            if (e == ieProgress) c.raise();
        };
        loader.LoadFromFile(file);
        EXPECT_EQ(loader.ErrorCode(), c.code);
        EXPECT_EQ(loader.Dib(), nullptr);
        EXPECT_EQ(errors, std::vector<std::string>{TImgCtrl::FormatErrorMessage(c.code)});
    }
}

TEST(ImgCtrl, DisplayCoeffMustBeFinitePositive) {
    TempDir dir;
    const std::string file = dir.Write("a.bmp", SmallBmp(4, 4));
    // Zero, negative, NaN and infinite coefficients are each refused with 3000 and exactly one
    // error event.
    for (double k : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(k);
        TBmpImg loader;
        loader.SetDisplayCoeff(k);
        Recorder rec;
        rec.Attach(loader);
        loader.LoadFromFile(file);
        EXPECT_EQ(loader.ErrorCode(), 3000u);
        EXPECT_EQ(rec.errors.size(), 1u);
    }
    // A coefficient far below one pixel still gives a 1 x 1 buffer.
    TBmpImg loader;
    loader.SetDisplayCoeff(1e-12);
    loader.LoadFromFile(file);
    EXPECT_EQ(loader.ErrorCode(), 0u);
    EXPECT_EQ(loader.DispWidth(), 1);
    EXPECT_EQ(loader.DispHeight(), 1);
    // One far above refuses the buffer rather than allocating gigabytes.
    TBmpImg huge;
    // 4 pixels times 1e6 is a 4e6 x 4e6 buffer. That is refused with the out-of-memory code 8.
    huge.SetDisplayCoeff(1e6);
    huge.LoadFromFile(file);
    EXPECT_EQ(huge.ErrorCode(), 8u);
}

TEST(ImgCtrl, ReloadResetsAndScanlinesZeroCountsAsOne) {
    TempDir dir;
    const std::string file = dir.Write("a.bmp", SmallBmp(3, 3));
    TBmpImg loader;
    loader.SetDisplayCoeff(1.0);
    // Zero scanlines acts as one, so each of the three rows gives its own ieProgress event.
    loader.SetDisplayScanlines(0);
    Recorder rec;
    rec.Attach(loader);
    loader.LoadFromFile(file);
    ASSERT_EQ(loader.ErrorCode(), 0u);
    EXPECT_EQ(loader.FileName(), file);
    // Bottom-up: every stored row closes a band of one row, counted from the top.
    const std::vector<Event> want = {{ieStart, 0, 0},
                                     {ieProgress, 4, 3},
                                     {ieProgress, 3, 2},
                                     {ieProgress, 2, 1},
                                     {ieComplete, 0, 0}};
    EXPECT_EQ(rec.events, want);
    // A failed reload clears the earlier result: there is no buffer, no file name, and code 110.
    loader.LoadFromFile(dir / "missing.bmp");
    EXPECT_EQ(loader.ErrorCode(), 110u);
    EXPECT_EQ(loader.FileName(), "");
    EXPECT_EQ(loader.Dib(), nullptr);
}

TEST(CreateImgCtrl, LoaderPerFormat) {
    // CreateImgCtrl returns an owning pointer that is freed at the end of each statement. BMP
    // gives a TBmpImg, and ifUnknown gives no loader.
    EXPECT_NE(dynamic_cast<TBmpImg*>(CreateImgCtrl(ifBmp).get()), nullptr);
    EXPECT_NE(CreateImgCtrl(ifIco), nullptr);
    EXPECT_NE(CreateImgCtrl(ifJ2k), nullptr);
    EXPECT_EQ(CreateImgCtrl(ifUnknown), nullptr);
}

} // namespace
