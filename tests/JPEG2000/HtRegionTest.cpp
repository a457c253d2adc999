// Rectangles of high-throughput pictures: each equals the same pixels of a
// whole decode at its level, a stop cancels, damaged files end incomplete or
// failed, and a huge claim costs lines, not the picture.
#include "Components/JPEG2000/HtRegion.h"
#include "Components/JPEG2000/J2kRegion.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "fuzz/CraftedInputs.h"
#include "platform/Bitmap.h"
#include "platform/CodecScope.h"
#include "platform/Exception.h"
#include "platform/Sanitizer.h"
#include "platform/Streams.h"
#include "tests/support/HtFixture.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pelmora;

namespace {

// 24-bit rows from the top.
struct TRows {
    int width = 0, height = 0;
    std::vector<uint8_t> bgr;
    const uint8_t* At(int x, int y) const { return bgr.data() + (size_t(y) * width + x) * 3; }
};

// The whole picture: at full size through the component, as the preview
// decodes it; at a level, or when the component refuses a damaged file,
// through the driver and TPictureRows.
TRows WholeDecode(const std::string& file, const std::vector<uint8_t>& codestream, int level) {
    TRows whole;
    if (level == 0) {
        try {
            TBitmap bitmap;
            TJPEG2000_IO io;
            io.LoadFromFileInTo(&bitmap, file);
            whole.width = bitmap.Width(), whole.height = bitmap.Height();
            for (int y = 0; y < whole.height; ++y)
                whole.bgr.insert(whole.bgr.end(), bitmap.ScanLine(y),
                                 bitmap.ScanLine(y) + 3 * whole.width);
            return whole;
        } catch (const Exception&) {
            whole = {};
        }
    }
    TMemoryStream stream(codestream);
    tag_stream* in = tag_stream_open(&stream, TAG_STREAM_READ | TAG_STREAM_BINARY);
    std::unique_ptr<hb_image> image;
    {
        TCodecScope scope(1);
        image = hb_jpc_decode(in, ("reduce=" + std::to_string(level)).c_str(), nullptr);
    }
    tag_stream_free(in);
    if (!image) return whole;
    TPictureRows rows(*image, nullptr);
    whole.width = rows.Width(), whole.height = rows.Height();
    whole.bgr.resize(size_t(whole.width) * whole.height * 3);
    for (int y = 0; y < whole.height; ++y)
        rows.Row(y, whole.bgr.data() + size_t(y) * whole.width * 3);
    return whole;
}

// Region rows against the same area of the whole picture; the first
// difference, or "".
std::string CompareArea(const TRows& whole, const TRegionRect& r, const std::vector<uint8_t>& px) {
    for (int y = 0; y < r.Height; ++y)
        for (int x = 0; x < r.Width; ++x)
            if (std::memcmp(whole.At(r.X + x, r.Y + y), px.data() + (size_t(y) * r.Width + x) * 3,
                            3) != 0)
                return "pixel " + std::to_string(r.X + x) + "," + std::to_string(r.Y + y);
    return "";
}

int Texture(int c, int x, int y) {
    return (x * 7 + y * 13 + c * 71 + ((x / 8 + y / 5) % 2) * 85 + ((x * 2654435761u) >> 29)) & 255;
}

struct TLayout {
    const char* name;
    THtLayout layout;
    int maxLevel;
    bool lineByLine; // OpenJPH takes it
};

std::vector<TLayout> Layouts() {
    THtLayout odd;
    odd.width = 157, odd.height = 103;
    THtLayout tiled = odd;
    tiled.x0 = 5, tiled.y0 = 3, tiled.tile = 64;
    THtLayout halved = odd; // every component sub-sampled alike
    halved.firstStep = halved.step = 2;
    THtLayout chroma = odd; // 4:2:0, which OpenJPH does not take
    chroma.x0 = 3, chroma.y0 = 1, chroma.step = 2;
    THtLayout grey = tiled;
    grey.components = 1, grey.precision = 12, grey.levels = 2;
    return {{"one tile, odd size", odd, 3, true},
            {"tiles with an image offset", tiled, 3, true},
            {"every component sub-sampled", halved, 0, true},
            {"sub-sampled chroma", chroma, 0, false},
            {"12-bit grey", grey, 2, true}};
}

std::vector<uint8_t> Encode(const TLayout& l) {
    const int deep = l.layout.precision > 8 ? 16 : 1;
    return EncodeHtLayout(l.layout, [&](int c, int x, int y) { return Texture(c, x, y) * deep; });
}

} // namespace

TEST(HtRegion, RegionsEqualTheSameAreaOfAWholeDecodeAtEachLevel) {
    TempDir dir;
    for (const TLayout& l : Layouts()) {
        SCOPED_TRACE(l.name);
        const std::vector<uint8_t> bytes = Encode(l);
        const std::string file = dir.Write("region.j2c", bytes);
        THtRegionDecoder decoder(file);
        EXPECT_EQ(decoder.LineByLine(), l.lineByLine);
        ASSERT_EQ(decoder.MaxLevel(), l.maxLevel);
        // One decoder serves every level and rectangle in turn.
        for (int level = 0; level <= std::min(decoder.MaxLevel(), 2); ++level) {
            SCOPED_TRACE("level " + std::to_string(level));
            const TRows whole = WholeDecode(file, bytes, level);
            ASSERT_EQ(decoder.LevelWidth(level), whole.width);
            ASSERT_EQ(decoder.LevelHeight(level), whole.height);
            const int w = whole.width, h = whole.height;
            // Whole, odd and even places (sub-sampled samples are shared by
            // two pixels), single pixels, the corners, past the edges.
            const TRegionRect rects[] = {{0, 0, w, h},          {13, 7, 31, 29},
                                         {12, 6, 31, 29},       {1, 1, 1, 1},
                                         {w - 1, h - 1, 1, 1},  {w - 9, 5, 20, 9},
                                         {0, h - 3, w + 5, 10}, {w / 2, h / 3, 2, h}};
            for (const TRegionRect& asked : rects) {
                const TRegionRect r = asked.Intersected({0, 0, w, h});
                std::vector<uint8_t> px(size_t(r.Width) * r.Height * 3, 0xAB);
                ASSERT_EQ(decoder.Decode(asked, px.data(), r.Width * 3, {}, level),
                          TRegionStatus::Done)
                    << decoder.Error();
                EXPECT_EQ(CompareArea(whole, r, px), "")
                    << r.X << "," << r.Y << " " << r.Width << "x" << r.Height;
            }
        }
        std::vector<uint8_t> px(3);
        EXPECT_EQ(decoder.Decode({0, 0, 1, 1}, px.data(), 3, {}, decoder.MaxLevel() + 1),
                  TRegionStatus::Failed);
        EXPECT_FALSE(decoder.Error().empty());
    }
}

TEST(HtRegion, OpenRegionSourcePicksTheDecoderOfTheCodestream) {
    THtLayout layout;
    const std::vector<uint8_t> ht = EncodeHtLayout(layout, Texture);
    J2kParams part1;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ht;
    } cases[] = {
        {"high-throughput code-stream", ht, true},
        {"high-throughput code-stream in a JP2 file", WrapInJp2(ht, 64, 64, true), true},
        {"Part-1 code-stream", EncodeJ2k(part1), false},
        {"Part-1 code-stream in a JP2 file", WrapInJp2(EncodeJ2k(part1), 64, 48, false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TRegionSource> source =
            OpenRegionSource(std::make_unique<TMemoryStream>(c.bytes), c.name);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(dynamic_cast<THtRegionDecoder*>(source.get()) != nullptr, c.ht);
        EXPECT_EQ(dynamic_cast<TJ2kRegionDecoder*>(source.get()) != nullptr, !c.ht);
        std::vector<uint8_t> px(size_t(source->Width()) * 8 * 3);
        EXPECT_EQ(source->Decode({0, 0, source->Width(), 8}, px.data(), source->Width() * 3, {}),
                  TRegionStatus::Done)
            << source->Error();
    }
    // What is no picture is refused with a reason, by either decoder.
    const std::vector<uint8_t> nothing = {'n', 'o', 'p', 'e', 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> cutSiz = ht;
    cutSiz.resize(20);
    for (const std::vector<uint8_t>& bytes : {nothing, cutSiz}) {
        std::string error;
        try {
            OpenRegionSource(std::make_unique<TMemoryStream>(bytes), "bad.j2c");
        } catch (const Exception& e) {
            error = e.Message;
        }
        EXPECT_NE(error.find("bad.j2c"), std::string::npos) << error;
    }
}

namespace {

// A stream that asks for a stop once a read reaches past a position.
class TStopPast : public TMemoryStream {
public:
    TStopPast(std::vector<uint8_t> bytes, std::stop_source& stop)
        : TMemoryStream(std::move(bytes)), FStop(stop) {}
    int64_t Read(void* buffer, int64_t count) override {
        if (Past >= 0 && Position() + count > Past) FStop.request_stop();
        return TMemoryStream::Read(buffer, count);
    }
    int64_t Past = -1;

private:
    std::stop_source& FStop;
};

} // namespace

// A stop before or during a region cancels it, and the decoder serves the
// next one.
TEST(HtRegion, StopCancelsAndTheDecoderGoesOn) {
    TempDir dir;
    THtLayout layout;
    layout.width = 120, layout.height = 90;
    const std::vector<uint8_t> bytes = EncodeHtLayout(layout, Texture);
    const TRows whole = WholeDecode(dir.Write("stop.j2c", bytes), bytes, 0);
    std::stop_source stop;
    auto stream = std::make_unique<TStopPast>(bytes, stop);
    TStopPast& reads = *stream;
    THtRegionDecoder decoder(std::move(stream), "stop.j2c");
    const TRegionRect r{10, 60, 40, 30};
    std::vector<uint8_t> px(size_t(r.Width) * r.Height * 3);
    for (const int64_t past : {int64_t(-1), int64_t(bytes.size()) / 2}) {
        SCOPED_TRACE(past < 0 ? "asked before" : "asked while the data is read");
        stop = std::stop_source();
        reads.Past = past;
        if (past < 0) stop.request_stop();
        EXPECT_EQ(decoder.Decode(r, px.data(), r.Width * 3, stop.get_token()),
                  TRegionStatus::Cancelled);
        EXPECT_TRUE(stop.stop_requested());
        reads.Past = -1;
        ASSERT_EQ(decoder.Decode(r, px.data(), r.Width * 3, {}), TRegionStatus::Done)
            << decoder.Error();
        EXPECT_EQ(CompareArea(whole, r, px), "");
    }
    TRegionCache cache(decoder.Width(), decoder.Height(), 16, 1 << 20);
    EXPECT_EQ(FillRegionCache(decoder, cache, r, r, 1 << 20, stop.get_token()),
              TRegionStep::Cancelled);
    EXPECT_EQ(cache.Count(), 0u);
}

namespace {

// Where tile-part n starts, walking from the first by their lengths.
size_t TilePart(const std::vector<uint8_t>& bytes, int n) {
    size_t at = 0;
    while (at + 1 < bytes.size() && !(bytes[at] == 0xFF && bytes[at + 1] == 0x90))
        ++at;
    for (; n > 0 && at + 10 <= bytes.size(); --n)
        at += size_t(bytes[at + 6]) << 24 | size_t(bytes[at + 7]) << 16 |
              size_t(bytes[at + 8]) << 8 | bytes[at + 9];
    return at;
}

} // namespace

// Cut and damaged code-streams: regions end incomplete (the pixels of a whole
// decode of the same bytes, black where nothing came) or failed, with a
// reason, never done and never a crash.
TEST(HtRegion, DamagedCodestreamsEndIncompleteOrFailed) {
    TempDir dir;
    THtLayout layout;
    layout.width = 130, layout.height = 100, layout.tile = 64;
    const std::vector<uint8_t> good = EncodeHtLayout(layout, Texture);
    const TRows intact = WholeDecode(dir.Write("good.j2c", good), good, 0);
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    for (const size_t keep : {good.size() * 3 / 4, good.size() / 2, good.size() / 5, size_t(200)})
        cases.push_back({"cut to " + std::to_string(keep) + " bytes",
                         std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(keep))});
    // The third tile-part names a tile the picture does not have. OpenJPH
    // would write past its tiles: the tile-parts before it are decoded.
    std::vector<uint8_t> stray = good;
    stray[TilePart(stray, 2) + 4] = 0x5A;
    cases.push_back({"stray tile number", stray});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool cut = c.bytes.size() < good.size();
        const std::string file = dir.Write("damaged.j2c", c.bytes);
        THtRegionDecoder decoder(file);
        const TRows whole = cut ? WholeDecode(file, c.bytes, 0) : TRows{};
        const int w = decoder.Width(), h = decoder.Height();
        for (const TRegionRect& r :
             {TRegionRect{0, 0, w, h}, TRegionRect{3, 4, 30, 20}, TRegionRect{70, 70, 60, 30}}) {
            std::vector<uint8_t> px(size_t(r.Width) * r.Height * 3, 0xAB);
            const TRegionStatus status = decoder.Decode(r, px.data(), r.Width * 3, {});
            EXPECT_TRUE(status == TRegionStatus::Incomplete || status == TRegionStatus::Failed)
                << int(status);
            EXPECT_FALSE(decoder.Error().empty());
            if (status != TRegionStatus::Incomplete) continue;
            if (cut) {
                ASSERT_EQ(whole.width, w);
                EXPECT_EQ(CompareArea(whole, r, px), "") << r.X << "," << r.Y;
            } else if (r.Bottom() <= 64 && r.Right() <= 64) {
                EXPECT_EQ(CompareArea(intact, r, px), "") << "the first tile arrived whole";
            }
        }
    }
}

namespace {

// A field of /proc/self/status in KiB.
uint64_t StatusKib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t kib = 0;
    while (status >> key) {
        if (key == std::string(field) + ":" && status >> kib) return kib;
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

struct TChildRun {
    bool exited = false;
    int status = -1;      // what the work answered
    uint64_t grewKib = 0; // its peak resident size past its size before the work
};

// Runs work in a child process whose address space may grow by 4 GiB at most,
// and measures how far its resident size grew.
TChildRun InChild(const std::function<int()>& work) {
    int pipe[2];
    if (::pipe(pipe) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        ::alarm(120);
        const uint64_t before = StatusKib("VmRSS");
        if (!kAddressSanitizer) {
            const rlim_t limit = rlim_t(StatusKib("VmSize") + (uint64_t(4) << 20)) * 1024;
            const rlimit rl = {limit, limit};
            ::setrlimit(RLIMIT_AS, &rl);
        }
        const int status = work();
        const uint64_t report[2] = {uint64_t(status), StatusKib("VmHWM") - before};
        if (::write(pipe[1], report, sizeof report) != sizeof report) ::_exit(3);
        ::_exit(0);
    }
    ::close(pipe[1]);
    uint64_t report[2] = {};
    const bool read = ::read(pipe[0], report, sizeof report) == sizeof report;
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    TChildRun run;
    run.exited = read && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.status = int(report[0]);
    run.grewKib = report[1];
    return run;
}

std::vector<uint8_t> Crafted(const std::string& name) {
    for (const TCraftedInput& input : CraftedInputs())
        if (input.name == name) return input.bytes;
    return {};
}

// A code-stream claiming a picture of side x side whose one tile-part holds
// empty packets only: every sample decodes to the middle of the range.
std::vector<uint8_t> ClaimWithData(uint32_t side) {
    TCraftedCodestream layout;
    layout.width = layout.height = side;
    layout.ht = true;
    std::vector<uint8_t> b = CraftCodestream(layout);
    const uint32_t data = 256;
    const uint8_t sot[] = {0xFF,
                           0x90,
                           0x00,
                           0x0A,
                           0x00,
                           0x00,
                           uint8_t((14 + data) >> 24),
                           uint8_t((14 + data) >> 16),
                           uint8_t((14 + data) >> 8),
                           uint8_t(14 + data),
                           0x00,
                           0x01,
                           0xFF,
                           0x93};
    b.insert(b.end(), sot, sot + sizeof sot);
    b.insert(b.end(), data, 0x00);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

} // namespace

// Header-only and nearly empty files claiming huge pictures: a region costs
// the library's set-up and its lines, never the picture (36000 x 36000 x 3
// bytes would be 3.6 GiB; 200000 x 200000, 112 GiB), and a set-up past the
// decoder's memory fails before it is made.
TEST(HtRegion, HugeClaimsCostLinesNotThePicture) {
    const uint64_t kMemory = uint64_t(256) << 20;
    const uint64_t kBoundKib = uint64_t(128) << 10;
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        int level;
        TRegionStatus status;
    };
    const Row rows[] = {
        {"claim-huge-ht.j2c", Crafted("claim-huge-ht.j2c"), 0, TRegionStatus::Failed},
        {"claim-wide-ht.j2c", Crafted("claim-wide-ht.j2c"), 0, TRegionStatus::Failed},
        {"tiles-65535-header-only-ht.j2c", Crafted("tiles-65535-header-only-ht.j2c"), 0,
         TRegionStatus::Failed},
        {"36000 x 36000 of empty packets", ClaimWithData(36000), 0, TRegionStatus::Done},
        {"36000 x 36000 of empty packets, level 5", ClaimWithData(36000), 5, TRegionStatus::Done},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.bytes.empty());
        const TChildRun run = InChild([&] {
            try {
                std::unique_ptr<TRegionSource> source =
                    OpenRegionSource(std::make_unique<TMemoryStream>(row.bytes), row.name, kMemory);
                if (!dynamic_cast<THtRegionDecoder*>(source.get())) return 100;
                const TRegionRect r{0, 0, 256, 256};
                std::vector<uint8_t> px(size_t(r.Width) * r.Height * 3, 0xAB);
                const TRegionStatus status =
                    source->Decode(r, px.data(), r.Width * 3, {}, row.level);
                if (status == TRegionStatus::Done)
                    for (uint8_t v : px)
                        if (v != 128) return 101;
                if (status != TRegionStatus::Done && source->Error().empty()) return 102;
                return int(status);
            } catch (const Exception&) {
                return 103;
            }
        });
        ASSERT_TRUE(run.exited) << "the decode died";
        EXPECT_EQ(run.status, int(row.status));
        if (!kAddressSanitizer) {
            EXPECT_LE(run.grewKib, kBoundKib) << run.grewKib << " KiB";
        }
    }
}
