// TWicImg through the loader protocol: event sequence, display box, pixels
// against the decoding core's own steps, failures and abort.
#include "Components/ImgPanel/WicImg.h"
#include "tests/ImgPanel/WicEncoder.h"
#include "tests/ImgPanel/WicTestUtil.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace pelmora;

namespace {

struct Event {
    TImgEvent Kind;
    int From, To;
    bool HasDib;
};

// The buffer's picture, top row first, blue-green-red, rows unpadded.
TestPicture FromDib(PDIB dib) {
    TestPicture p{dib_width(dib), dib_height(dib), {}};
    for (int y = 0; y < p.Height; ++y) {
        const uint8_t* row = dib_row(dib, p.Height - 1 - y);
        p.Bgr.insert(p.Bgr.end(), row, row + 3 * p.Width);
    }
    return p;
}

struct Recorder {
    std::vector<Event> Events;
    std::vector<std::string> Errors;
    // The whole buffer at each ieComplete.
    std::vector<TestPicture> Completed;
    // The whole buffer when the grey pass ends (ieProgress over every row).
    std::vector<TestPicture> Grey;

    void Attach(TWicImg& img) {
        img.OnProgress = [this](TObject*, PDIB dib, int from, int to, TImgEvent kind) {
            Events.push_back({kind, from, to, dib != nullptr});
            if (kind == ieComplete) Completed.push_back(FromDib(dib));
            if (kind == ieProgress && from == 0 && dib && to == dib_height(dib))
                Grey.push_back(FromDib(dib));
        };
        img.OnError = [this](TObject*, const std::string& text) { Errors.push_back(text); };
    }
};

// A file in a folder of the test program, removed at exit.
std::string TempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    static const TempDir dir;
    return dir.Write(name, bytes);
}

TEST(WicLoader, GreyThenColourAtATenth) {
    const TestPicture pic = PhotoPicture(640, 480, 7);
    const std::string path = TempFile("photo.wic", EncodeWic(pic, {}).File);
    EXPECT_EQ(GetImageFormat(path), ifWic);
    std::unique_ptr<TImgCtrl> made = CreateImgCtrl(ifWic);
    ASSERT_NE(dynamic_cast<TWicImg*>(made.get()), nullptr);
    TWicImg img;
    img.SetDisplayScanlines(20);
    Recorder rec;
    rec.Attach(img);
    img.LoadFromFile(path);
    std::filesystem::remove(path);

    EXPECT_EQ(img.ErrorCode(), 0u);
    EXPECT_EQ(img.DispWidth(), 64);
    EXPECT_EQ(img.DispHeight(), 48);
    EXPECT_DOUBLE_EQ(img.DisplayCoeff(), double(0.1L));
    // Grey pass: bands, then every row at once; colour pass: bands, then the end.
    const std::vector<std::pair<TImgEvent, int>> greyEvents = {
        {ieProgress, 20}, {ieProgress, 40}, {ieProgress, 48}};
    const std::vector<std::pair<TImgEvent, int>> colourEvents = {
        {ieProgress, 20}, {ieProgress, 40}, {ieComplete, 48}};
    ASSERT_EQ(rec.Events.size(), 1 + greyEvents.size() + colourEvents.size());
    EXPECT_EQ(rec.Events[0].Kind, ieStart);
    EXPECT_TRUE(rec.Events[0].HasDib); // this loader makes its buffer before ieStart
    for (std::size_t p = 0; p < 2; ++p) {
        const auto& pass = p == 0 ? greyEvents : colourEvents;
        for (std::size_t i = 0; i < pass.size(); ++i) {
            const Event& e = rec.Events[1 + p * greyEvents.size() + i];
            EXPECT_EQ(e.Kind, pass[i].first);
            EXPECT_EQ(e.To, pass[i].second);
            if (e.Kind == ieProgress) {
                EXPECT_EQ(e.From, e.To == 48 ? 0 : e.To - 20);
            }
        }
    }
    ASSERT_EQ(rec.Grey.size(), 1u);
    ASSERT_EQ(rec.Completed.size(), 1u);
    const TestPicture& grey = rec.Grey[0];
    const TestPicture& colour = rec.Completed[0];
    bool allGrey = true, anyColour = false;
    for (std::size_t i = 0; i < grey.Bgr.size(); i += 3) {
        allGrey = allGrey && grey.Bgr[i] == grey.Bgr[i + 1] && grey.Bgr[i] == grey.Bgr[i + 2];
        anyColour = anyColour || colour.Bgr[i] != colour.Bgr[i + 2];
    }
    EXPECT_TRUE(allGrey);
    EXPECT_TRUE(anyColour);
    EXPECT_TRUE(rec.Errors.empty());
}

// The panel's ieStart receiver stores the coefficient of its own scale (1 at
// Scale 1). The buffer is already made at the fitted size by then, so both
// passes keep the fitted factor: the colour picture is the one a load without
// the receiver makes, and the load completes once, after the colour pass.
TEST(WicLoader, CoefficientStoredAtStartChangesNeitherPass) {
    const TestPicture pic = PhotoPicture(200, 120, 4);
    const std::string path = TempFile("fixed.wic", EncodeWic(pic, {}).File);
    TWicImg plain;
    plain.SetBox(50, 50);
    Recorder plainRec;
    plainRec.Attach(plain);
    plain.LoadFromFile(path);
    ASSERT_EQ(plain.ErrorCode(), 0u);

    TWicImg fixed;
    fixed.SetBox(50, 50);
    Recorder rec;
    rec.Attach(fixed);
    auto record = fixed.OnProgress;
    fixed.OnProgress = [&](TObject* sender, PDIB dib, int from, int to, TImgEvent kind) {
        if (kind == ieStart) fixed.SetDisplayCoeff(1.0);
        record(sender, dib, from, to, kind);
    };
    fixed.LoadFromFile(path);
    std::filesystem::remove(path);
    ASSERT_EQ(fixed.ErrorCode(), 0u);
    EXPECT_EQ(fixed.DispWidth(), 50);
    EXPECT_EQ(fixed.DispHeight(), 30);
    EXPECT_DOUBLE_EQ(fixed.DisplayCoeff(), 0.25);
    EXPECT_EQ(FromDib(fixed.Dib()).Bgr, FromDib(plain.Dib()).Bgr);
    ASSERT_EQ(rec.Completed.size(), 1u);
    EXPECT_EQ(rec.Events.back().Kind, ieComplete);
    ASSERT_EQ(plainRec.Completed.size(), 1u);
    EXPECT_EQ(rec.Completed[0].Bgr, plainRec.Completed[0].Bgr);
}

// With a box larger than the picture the buffer is the picture itself: the
// same pixels as the decoding core's planes (and close to the encoded picture).
// With a box set smaller, the coefficient follows the box.
TEST(WicLoader, DisplayBox) {
    const TestPicture pic = PhotoPicture(60, 44, 3);
    const std::vector<uint8_t> file = EncodeWic(pic, {}).File;
    const std::string path = TempFile("box.wic", file);
    const TestPicture want = ToPicture(DecodeWic(file));

    TWicImg full;
    full.SetBox(100, 100);
    Recorder rec;
    rec.Attach(full);
    full.LoadFromFile(path);
    ASSERT_EQ(full.ErrorCode(), 0u);
    EXPECT_EQ(full.DisplayCoeff(), 1.0);
    ASSERT_EQ(rec.Completed.size(), 1u);
    EXPECT_EQ(rec.Completed[0].Bgr, want.Bgr);
    int far = 0;
    for (std::size_t i = 0; i < pic.Bgr.size(); ++i)
        far += std::abs(int(pic.Bgr[i]) - int(want.Bgr[i])) > 24;
    EXPECT_LT(far, int(pic.Bgr.size() / 50));

    TWicImg half;
    half.SetBox(30, 30);
    half.LoadFromFile(path);
    std::filesystem::remove(path);
    ASSERT_EQ(half.ErrorCode(), 0u);
    EXPECT_DOUBLE_EQ(half.DisplayCoeff(), 0.5);
    EXPECT_EQ(half.DispWidth(), 30);
    EXPECT_EQ(half.DispHeight(), 22);
}

// Pictures narrower or lower than the reduction kernel (factor 10 with the
// empty box) load to a buffer of at least one pixel.
TEST(WicLoader, SmallerThanTheKernel) {
    for (auto [w, h] : {std::pair{7, 100}, std::pair{100, 3}, std::pair{4, 4}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        const TestPicture pic = FlatPicture(w, h, 40, 120, 200);
        const std::string path = TempFile("small.wic", EncodeWic(pic, {}).File);
        TWicImg img;
        Recorder rec;
        rec.Attach(img);
        img.LoadFromFile(path);
        std::filesystem::remove(path);
        ASSERT_EQ(img.ErrorCode(), 0u);
        EXPECT_EQ(img.DispWidth(), std::max(1, int(w / 10.0 + 0.5)));
        EXPECT_EQ(img.DispHeight(), std::max(1, int(h / 10.0 + 0.5)));
        ASSERT_EQ(rec.Completed.size(), 1u);
        const uint8_t* px = rec.Completed[0].Bgr.data();
        EXPECT_NEAR(px[0], 40, 3);
        EXPECT_NEAR(px[1], 120, 3);
        EXPECT_NEAR(px[2], 200, 3);
    }
}

TEST(WicLoader, Failures) {
    const auto good = EncodeWic(FlatPicture(8, 8, 10, 20, 30), {}).File; // padded to 100 bytes
    ASSERT_EQ(good.size(), 100u);
    std::vector<uint8_t> badHeader = good;
    badHeader[20] = 0; // no levels
    std::vector<uint8_t> cut = EncodeWic(PhotoPicture(64, 64, 5), {}).File;
    ASSERT_GT(cut.size(), 400u);
    cut.resize(cut.size() / 2);
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        unsigned long Code;
    };
    const Case cases[] = {
        {"exactly 100 bytes", good, 0},
        {"99 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), 3000},
        {"bad header", badHeader, 3000},
        {"code stream cut short", cut, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = TempFile("case.wic", c.Bytes);
        TWicImg img;
        Recorder rec;
        rec.Attach(img);
        img.LoadFromFile(path);
        std::filesystem::remove(path);
        EXPECT_EQ(img.ErrorCode(), c.Code);
        EXPECT_EQ(rec.Errors.size(), c.Code ? 1u : 0u);
        EXPECT_EQ(img.Dib() == nullptr, c.Code != 0);
    }
    TWicImg missing;
    Recorder rec;
    rec.Attach(missing);
    missing.LoadFromFile("/nonexistent/picture.wic");
    EXPECT_EQ(missing.ErrorCode(), 3000u);
    EXPECT_EQ(rec.Errors.size(), 1u);
}

TEST(WicLoader, AbortDuringTheGreyPass) {
    const std::string path = TempFile("abort.wic", EncodeWic(PhotoPicture(320, 240, 1), {}).File);
    TWicImg img;
    img.SetDisplayScanlines(4);
    std::vector<std::string> errors;
    int progress = 0;
    img.OnError = [&](TObject*, const std::string& text) { errors.push_back(text); };
    img.OnProgress = [&](TObject*, PDIB, int, int, TImgEvent kind) {
        if (kind == ieProgress && ++progress == 1) img.AbortLoading();
    };
    img.LoadFromFile(path);
    std::filesystem::remove(path);
    EXPECT_EQ(img.ErrorCode(), 995u);
    EXPECT_EQ(img.Dib(), nullptr);
    EXPECT_EQ(progress, 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], TImgCtrl::FormatErrorMessage(995));
}

} // namespace
