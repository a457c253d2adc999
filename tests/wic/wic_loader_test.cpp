// TWicImg through the loader protocol. Not built yet: it needs the loader base
// (Imgctrl.h: TImgCtrl, PDIB, dib_*) and the box reduction (shrink_*). Once they are in
// the tree, build it with the image panel's library target, e.g.
//   add_executable(wic_loader_tests wic_loader_test.cpp ../../Components/ImgPanel/WicImg.cpp)
//   target_link_libraries(wic_loader_tests PRIVATE wic_encoder <loader target> GTest::gtest_main)
// and adjust the event and field access below to the loader base's spelling.
#include "WicEncoder.h"
#include "WicImg.h"
#include "WicTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

struct Event {
    TImgEvent Kind;
    int From, To;
    bool HasDib;
};

struct Recorder {
    std::vector<Event> Events;
    std::vector<std::string> Errors;
    // Top-left display pixel (blue, green, red) at each ieComplete.
    std::vector<std::array<uint8_t, 3>> Corners;

    void Attach(TWicImg& img) {
        img.FOnProgress = [this](TImgCtrl* sender, PDIB dib, int from, int to, TImgEvent kind) {
            Events.push_back({kind, from, to, dib != nullptr});
            if (kind == ieComplete) {
                const uint8_t* top =
                    dib_bits(dib) + std::size_t(dib_height(dib) - 1) * dib_row_bytes(dib);
                Corners.push_back({top[0], top[1], top[2]});
            }
            (void)sender;
        };
        img.FOnError = [this](TImgCtrl*, const std::string& text) { Errors.push_back(text); };
    }
};

std::string TempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("wic_loader_" + std::to_string(::getpid()) + "_" + name);
    WriteBytes(path.string(), bytes);
    return path.string();
}

} // namespace

TEST(WicLoader, GreyThenColourAtATenth) {
    const TestPicture pic = PhotoPicture(640, 480, 7);
    const std::string path = TempFile("photo.wic", EncodeWic(pic, {}).File);
    TWicImg img;
    img.FDisplayScanlines = 20;
    Recorder rec;
    rec.Attach(img);
    img.LoadFromFile(path);
    std::filesystem::remove(path);

    EXPECT_EQ(img.FErrorCode, 0u);
    EXPECT_EQ(img.FDispWidth, 64);
    EXPECT_EQ(img.FDispHeight, 48);
    const std::vector<std::pair<TImgEvent, int>> pass = {
        {ieProgress, 20}, {ieProgress, 40}, {ieComplete, 48}};
    ASSERT_EQ(rec.Events.size(), 1 + 2 * pass.size());
    EXPECT_EQ(rec.Events[0].Kind, ieStart);
    EXPECT_TRUE(rec.Events[0].HasDib); // this loader makes its buffer before ieStart
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t i = 0; i < pass.size(); ++i) {
            const Event& e = rec.Events[1 + p * pass.size() + i];
            EXPECT_EQ(e.Kind, pass[i].first);
            EXPECT_EQ(e.To, pass[i].second);
        }
    ASSERT_EQ(rec.Corners.size(), 2u);
    EXPECT_EQ(rec.Corners[0][0], rec.Corners[0][1]); // grey first
    EXPECT_EQ(rec.Corners[0][1], rec.Corners[0][2]);
    EXPECT_NE(rec.Corners[1][0], rec.Corners[1][2]); // then colour
    EXPECT_TRUE(rec.Errors.empty());
}

TEST(WicLoader, Failures) {
    const auto good = EncodeWic(FlatPicture(8, 8, 10, 20, 30), {}).File; // padded to 100 bytes
    ASSERT_EQ(good.size(), 100u);
    std::vector<uint8_t> badHeader = good;
    badHeader[20] = 0; // no levels
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
        unsigned long Code;
    };
    const Case cases[] = {
        {"exactly 100 bytes", good, 0},
        {"99 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), 3000},
        {"bad header", badHeader, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = TempFile("case.wic", c.Bytes);
        TWicImg img;
        Recorder rec;
        rec.Attach(img);
        img.LoadFromFile(path);
        std::filesystem::remove(path);
        EXPECT_EQ(img.FErrorCode, c.Code);
        EXPECT_EQ(rec.Errors.size(), c.Code ? 1u : 0u);
        EXPECT_EQ(img.FDib == nullptr, c.Code != 0);
    }
}

TEST(WicLoader, AbortDuringTheGreyPass) {
    const std::string path = TempFile("abort.wic", EncodeWic(PhotoPicture(320, 240, 1), {}).File);
    TWicImg img;
    img.FDisplayScanlines = 4;
    Recorder rec;
    rec.Attach(img);
    img.FOnProgress = [&img](TImgCtrl*, PDIB, int, int, TImgEvent kind) {
        if (kind == ieProgress) img.AbortLoading();
    };
    img.LoadFromFile(path);
    std::filesystem::remove(path);
    EXPECT_EQ(img.FErrorCode, 995u);
    EXPECT_EQ(img.FDib, nullptr);
    EXPECT_EQ(rec.Errors.size(), 1u);
}
