#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/CodestreamScan.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "tests/support/J2kFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

using namespace pelmora;

namespace {

std::unique_ptr<hb_image> Decode(const std::vector<uint8_t>& bytes, const std::string& options) {
    TMemoryStream host(bytes);
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ | TAG_STREAM_BINARY);
    auto image = hb_jpc_decode(s, options.c_str(), nullptr);
    tag_stream_free(s);
    return image;
}

// SOC and a SIZ marker segment of an x1 x y1 picture at (x0, y0), one tile, with
// components of {Ssiz, XRsiz, YRsiz}; nothing after it.
std::vector<uint8_t> SizSegment(uint32_t x1, uint32_t y1, uint32_t x0, uint32_t y0,
                                const std::vector<std::array<uint8_t, 3>>& comps) {
    std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51};
    auto u16 = [&b](uint32_t v) {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    };
    auto u32 = [&u16](uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    };
    u16(uint32_t(38 + 3 * comps.size()));
    u16(0); // Rsiz
    u32(x1), u32(y1), u32(x0), u32(y0);
    u32(x1), u32(y1), u32(0), u32(0); // one tile
    u16(uint32_t(comps.size()));
    for (const auto& c : comps)
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

uint32_t CeilShift(uint32_t a, int n) {
    return uint32_t((uint64_t(a) + (uint64_t(1) << n) - 1) >> n);
}

// Every component of the picture matches OpenJPEG's own decode at the same level.
void ExpectSameAsReference(const hb_image& image, const J2kReference& ref) {
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(image.comps.size(), ref.comps.size());
    for (size_t i = 0; i < ref.comps.size(); ++i) {
        const hb_component& c = image.comps[i];
        const J2kReference::Comp& r = ref.comps[i];
        ASSERT_EQ(int(c.width), r.w) << "component " << i;
        ASSERT_EQ(int(c.height), r.h) << "component " << i;
        size_t differ = 0;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                differ += c.Sample(x, y) != r.data[size_t(y) * r.w + x];
        EXPECT_EQ(differ, 0u) << "component " << i;
    }
}

struct ReduceCase {
    const char* name;
    J2kParams layout;
};

std::vector<ReduceCase> ReduceCases() {
    std::vector<ReduceCase> cases;
    J2kParams one;
    one.width = 61, one.height = 45;
    cases.push_back({"one tile", one});
    J2kParams tiled = one;
    tiled.width = 100, tiled.height = 75, tiled.tileWidth = 32, tiled.tileHeight = 24;
    cases.push_back({"tiles", tiled});
    // An offset picture with sub-sampled chroma in offset tiles.
    J2kParams odd;
    odd.width = 77, odd.height = 53, odd.x0 = 5, odd.y0 = 3;
    odd.comps = {{}, {8, false, 2, 2}, {8, false, 2, 1}};
    odd.tileWidth = 40, odd.tileHeight = 20;
    cases.push_back({"offset, sub-sampled, tiles", odd});
    J2kParams lossy = tiled;
    lossy.lossless = false;
    cases.push_back({"lossy tiles", lossy});
    return cases;
}

TEST(DecoderDriver, ReducedResolutionMatchesTheLibrary) {
    for (const ReduceCase& rc : ReduceCases()) {
        const auto bytes =
            EncodeJ2k(rc.layout); // three resolution levels: 0, 1 and 2 can be left out
        for (int asked : {0, 1, 2, 3, 9}) {
            SCOPED_TRACE(std::string(rc.name) + ", reduce=" + std::to_string(asked));
            const int used = std::min(asked, rc.layout.resolutions - 1);
            auto image = Decode(bytes, "reduce=" + std::to_string(asked));
            ASSERT_TRUE(image);
            EXPECT_TRUE(image->complete);
            EXPECT_EQ(image->reduced, used);
            const uint32_t x0 = uint32_t(rc.layout.x0), y0 = uint32_t(rc.layout.y0);
            const uint32_t x1 = x0 + uint32_t(rc.layout.width),
                           y1 = y0 + uint32_t(rc.layout.height);
            EXPECT_EQ(image->x0, CeilShift(x0, used));
            EXPECT_EQ(image->x1, CeilShift(x1, used));
            EXPECT_EQ(image->y0, CeilShift(y0, used));
            EXPECT_EQ(image->y1, CeilShift(y1, used));
            for (size_t i = 0; i < image->comps.size(); ++i) {
                const hb_component& c = image->comps[i];
                const uint32_t dx = uint32_t(rc.layout.comps[i].dx);
                const uint32_t dy = uint32_t(rc.layout.comps[i].dy);
                EXPECT_EQ(c.x0, CeilShift((x0 + dx - 1) / dx, used));
                EXPECT_EQ(c.y0, CeilShift((y0 + dy - 1) / dy, used));
                EXPECT_EQ(c.width, CeilShift((x1 + dx - 1) / dx, used) - c.x0);
                EXPECT_EQ(c.height, CeilShift((y1 + dy - 1) / dy, used) - c.y0);
                EXPECT_EQ(c.dx, dx);
            }
            ExpectSameAsReference(*image, DecodeJ2kReference(bytes, used));
        }
    }
}

// Offsets of the SOT markers of a code-stream whose tile-parts all give their length.
std::vector<size_t> TileParts(const std::vector<uint8_t>& cs) {
    size_t p = 2;
    while (p + 4 <= cs.size() && !(cs[p] == 0xFF && cs[p + 1] == 0x90))
        p += 2 + (size_t(cs[p + 2]) << 8 | cs[p + 3]);
    std::vector<size_t> parts;
    while (p + 12 <= cs.size() && cs[p] == 0xFF && cs[p + 1] == 0x90) {
        parts.push_back(p);
        const size_t psot =
            size_t(cs[p + 6]) << 24 | size_t(cs[p + 7]) << 16 | size_t(cs[p + 8]) << 8 | cs[p + 9];
        if (psot == 0) break;
        p += psot;
    }
    return parts;
}

// A 4 x 3 tiled picture whose samples are never zero, in 12 tile-parts.
J2kParams TwelveTiles() {
    J2kParams layout;
    layout.width = 128, layout.height = 72, layout.tileWidth = 32, layout.tileHeight = 24;
    layout.sample = [](int c, int x, int y) { return 1 + ((x * 7 + y * 3 + c * 50) % 250); };
    return layout;
}

// Tiles (of 32 x 24) whose top-left sample of component 0 is not zero.
int TilesWithData(const hb_image& image) {
    int n = 0;
    for (uint32_t ty = 0; ty < 3; ++ty)
        for (uint32_t tx = 0; tx < 4; ++tx)
            n += image.comps[0].Sample(tx * 32, ty * 24) != 0;
    return n;
}

TEST(DecoderDriver, MissingTilesMakeThePictureIncomplete) {
    const auto whole = EncodeJ2k(TwelveTiles());
    const auto parts = TileParts(whole);
    ASSERT_EQ(parts.size(), 12u);

    auto image = Decode(whole, "");
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->complete);
    EXPECT_EQ(image->tiles_decoded, 12u);
    EXPECT_EQ(image->tiles_total, 12u);

    // Cut at the start of the eleventh tile: the end of the file comes where
    // a tile boundary is.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + ptrdiff_t(parts[10]));
    image = Decode(cut, "");
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->complete);
    EXPECT_EQ(image->tiles_decoded, 10u);
    EXPECT_EQ(TilesWithData(*image), 10);

    // The same with the end marker in its place.
    cut.push_back(0xFF), cut.push_back(0xD9);
    image = Decode(cut, "");
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->complete);
    EXPECT_EQ(image->tiles_decoded, 10u);

    // One tile-part taken out of the middle.
    std::vector<uint8_t> gap(whole.begin(), whole.begin() + ptrdiff_t(parts[5]));
    gap.insert(gap.end(), whole.begin() + ptrdiff_t(parts[6]), whole.end());
    image = Decode(gap, "");
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->complete);
    EXPECT_EQ(image->tiles_decoded, 11u);
    EXPECT_EQ(TilesWithData(*image), 11);
}

TEST(DecoderDriver, UnknownTilePartCountWithoutEndMarker) {
    // TNsot = 0 (the count of tile-parts is not known) is legal; without the
    // end marker the library used to be carried past the stream's end.
    auto bytes = EncodeJ2k(TwelveTiles());
    for (size_t sot : TileParts(bytes))
        bytes[sot + 11] = 0;
    ASSERT_EQ(bytes[bytes.size() - 2], 0xFF);
    ASSERT_EQ(bytes[bytes.size() - 1], 0xD9);
    bytes.resize(bytes.size() - 2);
    auto image = Decode(bytes, "");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->tiles_decoded, 12u);
    EXPECT_TRUE(image->complete);
    EXPECT_EQ(TilesWithData(*image), 12);
}

bool SameAsReference(const hb_image& image, const J2kReference& ref) {
    if (!ref.ok || image.comps.size() != ref.comps.size()) return false;
    for (size_t i = 0; i < ref.comps.size(); ++i) {
        const hb_component& c = image.comps[i];
        const J2kReference::Comp& r = ref.comps[i];
        if (int(c.width) != r.w || int(c.height) != r.h) return false;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                if (c.Sample(x, y) != r.data[size_t(y) * r.w + x]) return false;
    }
    return true;
}

TEST(DecoderDriver, ACodeStreamInsideALargerFileEndsWhereItIsToldTo) {
    // A code-stream without its end marker, followed by other data.
    auto bytes = EncodeJ2k(TwelveTiles());
    for (size_t sot : TileParts(bytes))
        bytes[sot + 11] = 0;
    bytes.resize(bytes.size() - 2);
    const size_t length = bytes.size();
    std::vector<uint8_t> file = {'h', 'e', 'a', 'd'};
    file.insert(file.end(), bytes.begin(), bytes.end());
    for (int i = 0; i < 100; ++i)
        file.push_back(uint8_t(0x90 + i));
    TMemoryStream host(file);
    host.Seek(4, soBeginning);
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ, int64_t(length));
    auto image = hb_jpc_decode(s, "", nullptr);
    tag_stream_free(s);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->complete);
    EXPECT_EQ(image->tiles_decoded, 12u);
    EXPECT_LE(host.Position(), int64_t(4 + length));
}

// Every prefix of a few valid streams ends in a picture or in null, and a
// picture says it is complete only when it holds the whole picture.
TEST(DecoderDriver, EveryCutPointEndsCleanly) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    J2kParams small;
    small.width = 24, small.height = 20;
    J2kParams tiled = small;
    tiled.width = 40, tiled.tileWidth = 16, tiled.tileHeight = 8;
    std::vector<Case> cases = {{"one tile", EncodeJ2k(small)}, {"tiles", EncodeJ2k(tiled)}};
    Case unknownCount{"tiles, TNsot 0", EncodeJ2k(tiled)};
    for (size_t sot : TileParts(unknownCount.bytes))
        unknownCount.bytes[sot + 11] = 0;
    cases.push_back(unknownCount);

    testing::internal::CaptureStderr(); // the library's notes about every cut stream
    for (const Case& c : cases) {
        const J2kReference full[2] = {DecodeJ2kReference(c.bytes, 0),
                                      DecodeJ2kReference(c.bytes, 1)};
        size_t pictures = 0, complete = 0;
        for (size_t n = 0; n < c.bytes.size(); ++n) {
            const std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + ptrdiff_t(n));
            for (int reduce : {0, 1}) {
                auto image = Decode(cut, reduce ? "reduce=1" : "");
                if (!image) continue;
                ++pictures;
                if (!image->complete) continue;
                ++complete;
                EXPECT_TRUE(SameAsReference(*image, full[reduce]))
                    << c.name << ", cut at " << n << ", reduce " << reduce;
            }
        }
        EXPECT_GT(pictures, 0u) << c.name;
        // The end marker alone may be missing from a complete picture.
        EXPECT_GE(complete, 2u) << c.name;
    }
    testing::internal::GetCapturedStderr();
}

// A memory stream that raises std::bad_alloc: on Size, or on reads past a point.
class FailingStream : public TMemoryStream {
public:
    FailingStream(std::vector<uint8_t> data, bool sizeFails, int64_t readsFailFrom)
        : TMemoryStream(std::move(data)), FSizeFails(sizeFails), FFrom(readsFailFrom) {}
    int64_t Size() override {
        if (FSizeFails) throw std::bad_alloc();
        return TMemoryStream::Size();
    }
    int64_t Read(void* buffer, int64_t count) override {
        if (armed && FFrom >= 0 && Position() + count > FFrom) throw std::bad_alloc();
        return TMemoryStream::Read(buffer, count);
    }
    bool armed = false; // reads fail only once the adapter has been made

private:
    bool FSizeFails;
    int64_t FFrom;
};

TEST(DecoderDriver, NoExceptionLeavesTheDriver) {
    J2kParams layout;
    layout.tileWidth = 32, layout.tileHeight = 16;
    const auto bytes = EncodeJ2k(layout);
    const int64_t inTiles = int64_t(TileParts(bytes)[2]);
    struct Case {
        const char* name;
        bool sizeFails;
        int64_t readsFailFrom;
    };
    const Case cases[] = {
        {"size raises", true, -1},
        {"reads raise in the main header", false, 20},
        {"reads raise in the tiles", false, inTiles},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailingStream host(bytes, c.sizeFails, c.readsFailFrom);
        tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ | TAG_STREAM_BINARY);
        ASSERT_TRUE(s);
        host.armed = true;
        std::unique_ptr<hb_image> image;
        EXPECT_NO_THROW(image = hb_jpc_decode(s, "", nullptr));
        tag_stream_free(s);
        if (image) {
            EXPECT_FALSE(image->complete);
        }
        if (c.readsFailFrom == inTiles) {
            // The image header was read, and the first tile at least.
            EXPECT_TRUE(image);
            if (image) {
                EXPECT_GE(image->tiles_decoded, 1u);
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

// A memory stream whose large reads (tile data) stop once a quarter of the
// data has been read, until another thread lets them go on.
class GatedStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    int64_t Read(void* buffer, int64_t count) override {
        if (count > 4096 && Position() >= Size() / 4) {
            std::unique_lock<std::mutex> lock(FMutex);
            FWaiting = true;
            FChanged.notify_all();
            FChanged.wait(lock, [&] { return FOpen; });
        }
        return TMemoryStream::Read(buffer, count);
    }
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(FMutex);
        FChanged.wait(lock, [&] { return FWaiting; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(FMutex);
        FOpen = true;
        FChanged.notify_all();
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FWaiting = false, FOpen = false;
};

TEST(DecoderDriver, StopFromAnotherThreadEndsASingleTileDecode) {
    // Noise codes to several megabytes, so the tile's data takes more than
    // one read.
    J2kParams layout;
    layout.width = 1024, layout.height = 1024;
    std::mt19937 random(7);
    std::vector<uint8_t> noise(size_t(3) * layout.width * layout.height);
    for (auto& v : noise)
        v = uint8_t(random());
    layout.sample = [&](int c, int x, int y) {
        return noise[(size_t(c) * layout.height + size_t(y)) * layout.width + size_t(x)];
    };
    const auto bytes = EncodeJ2k(layout);
    ASSERT_GT(bytes.size(), size_t(3) << 20);

    GatedStream host(bytes);
    tag_stream* s = tag_stream_open(&host, TAG_STREAM_READ | TAG_STREAM_BINARY);
    std::stop_source stop;
    std::unique_ptr<hb_image> image;
    std::thread decoder([&] { image = hb_jpc_decode(s, "", nullptr, stop.get_token()); });
    host.WaitUntilHeld(); // the decode is inside the library, reading the tile
    stop.request_stop();
    host.Release();
    decoder.join();
    tag_stream_free(s);

    // The rest of the data was never read.
    EXPECT_LT(host.Position(), int64_t(bytes.size()));
    if (image) {
        EXPECT_FALSE(image->complete);
        EXPECT_EQ(image->tiles_decoded, 0u);
    }
}

// The image header as the estimate and the panel read it. The driver makes no
// picture from it alone: a main header the codec refuses (here: nothing follows
// the image header) is a failure, whatever it claims.
TEST(CodestreamHeader, ValidAndMalformedHeaders) {
    const std::vector<uint8_t> good = SizSegment(77, 53, 5, 3, {{7, 1, 1}, {0x87, 2, 2}});
    auto with = [&good](const std::function<void(std::vector<uint8_t>&)>& change) {
        std::vector<uint8_t> b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool read;                              // ReadCodestreamHeader
        bool sound;                             // and Sound()
        uint32_t compWidth = 0, compHeight = 0; // of the last component, when read
    };
    const Case cases[] = {
        {"sound, offset and sub-sampled", good, true, true, 36, 25},
        {"deepest precision (38 bits)", SizSegment(8, 8, 0, 0, {{37, 1, 1}}), true, true, 8, 8},
        {"cut in the fixed part", with([](auto& b) { b.resize(41); }), false, false},
        {"cut in the components", with([](auto& b) { b.pop_back(); }), false, false},
        {"no components", SizSegment(8, 8, 0, 0, {}), false, false},
        {"more than 16384 components", with([](auto& b) { b[40] = 0x40, b[41] = 0x01; }), false,
         false},
        {"empty width", SizSegment(5, 8, 5, 0, {{7, 1, 1}}), false, false},
        {"empty height", SizSegment(8, 2, 0, 3, {{7, 1, 1}}), false, false},
        {"no start marker", with([](auto& b) { b[1] = 0x4E; }), true, false, 36, 25},
        {"no SIZ marker", with([](auto& b) { b[3] = 0x52; }), true, false, 36, 25},
        {"length off by one", with([](auto& b) { b[5] += 1; }), true, false, 36, 25},
        {"39-bit precision", SizSegment(8, 8, 0, 0, {{38, 1, 1}}), true, false, 8, 8},
        // A sub-sampling of 0 counts as 1 for the sizes, and is unsound.
        {"sub-sampling 0", SizSegment(8, 6, 0, 0, {{7, 0, 3}}), true, false, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream stream(c.bytes);
        TCodestreamHeader header;
        ASSERT_EQ(ReadCodestreamHeader(stream, header), c.read);
        if (c.read) {
            EXPECT_EQ(header.Sound(), c.sound);
            EXPECT_EQ(header.ComponentWidth(header.Components.size() - 1), c.compWidth);
            EXPECT_EQ(header.ComponentHeight(header.Components.size() - 1), c.compHeight);
        }
        EXPECT_FALSE(Decode(c.bytes, ""));
    }
    // The fields as stored.
    TMemoryStream stream(good);
    TCodestreamHeader header;
    ASSERT_TRUE(ReadCodestreamHeader(stream, header));
    EXPECT_EQ(header.Width(), 72u);
    EXPECT_EQ(header.Height(), 50u);
    EXPECT_EQ(header.TileWidth, 77u);
    EXPECT_EQ(header.TileHeight, 53u);
    EXPECT_EQ(header.Components[1].Precision, 8);
    EXPECT_TRUE(header.Components[1].Signed);
    EXPECT_EQ(header.Components[1].Dx, 2u);
    EXPECT_EQ(header.Components[0].BytesPerSample(), 1);
}

// The one walk of the main header: the image header as ReadCodestreamHeader
// reads it, the levels every component has (COC overriding COD), the
// high-throughput bit of any coding style, and where the tile-parts start,
// past markers that stand alone.
TEST(CodestreamHeader, TheWalkGivesSizLevelsHighThroughputAndTileParts) {
    const std::vector<uint8_t> siz = SizSegment(77, 53, 5, 3, {{7, 1, 1}, {0x87, 2, 2}});
    // Scod, progression, layers, colour transform, levels, block sizes, style, wavelet.
    const std::vector<uint8_t> cod = {0xFF, 0x52, 0x00, 0x0C, 0, 0, 0, 1, 0, 5, 4, 4, 0, 1};
    auto coc = [](uint8_t levels, uint8_t style) {
        return std::vector<uint8_t>{0xFF, 0x53, 0x00, 0x09, 1, 0, levels, 4, 4, style, 1};
    };
    const std::vector<uint8_t> alone = {0xFF, 0x30};
    const std::vector<uint8_t> sot = {0xFF, 0x90, 0x00, 0x0A, 0, 0, 0, 0, 0, 14, 0, 1, 0xFF, 0xD9};
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> b;
        for (const auto& p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int levels;
        bool ht;
        int64_t firstTilePart;
    };
    const int64_t past = int64_t(siz.size() + cod.size());
    const Case cases[] = {
        {"COD alone", join({siz, cod, sot}), 5, false, past},
        {"fewer levels in a COC", join({siz, cod, coc(2, 0), sot}), 2, false, past + 11},
        {"more levels in a COC", join({siz, cod, coc(7, 0), sot}), 5, false, past + 11},
        {"high-throughput COC", join({siz, cod, coc(5, 0x40), sot}), 5, true, past + 11},
        {"a marker standing alone", join({siz, alone, cod, sot}), 5, false, past + 2},
        {"cut before the tile-parts", join({siz, cod}), -1, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream stream(c.bytes);
        const MainHeader main = WalkMainHeader(stream);
        EXPECT_EQ(stream.Position(), 0);
        ASSERT_TRUE(main.sizRead);
        EXPECT_TRUE(main.siz.Sound());
        EXPECT_EQ(main.siz.Width(), 72u);
        EXPECT_EQ(main.siz.Components[1].Dx, 2u);
        EXPECT_EQ(main.levels, c.levels);
        EXPECT_EQ(main.ht, c.ht);
        EXPECT_EQ(main.firstTilePart, c.firstTilePart);
        TMemoryStream again(c.bytes);
        EXPECT_EQ(hb_is_ht_codestream(again), c.ht);
    }
}

} // namespace
