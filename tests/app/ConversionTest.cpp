// The conversion routine shared by the command line and the window's batch.
#include "app/Conversion.h"
#include "Components/Decode/DecoderChild.h"
#include "Components/JPEG2000/BmpBandWriter.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/Sanitizer.h"
#include "platform/SysError.h"
#include "tests/support/DecoderTestMode.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>
#include <unistd.h>

using namespace pelmora;

namespace fs = std::filesystem;

// The next allocation fails on a thread that asks for it, to reach the
// out-of-memory paths.
namespace {
thread_local bool failNextAllocation = false;
} // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (failNextAllocation) {
        failNextAllocation = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
// Every other form goes through the same pair, so no block is freed by another
// allocator than the one that gave it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

class Conversion : public testing::Test {
protected:
    void SetUp() override {
        layout.sample = [](int c, int x, int y) { return (x * 5 + y * 9 + c * 40) & 255; };
        codestream = EncodeJ2k(layout);
    }
    std::string Write(const std::string& name) {
        WriteFileBytes(dir / name, codestream);
        return dir / name;
    }
    TempDir dir;
    J2kParams layout;
    std::vector<uint8_t> codestream;
};

// The old way to a BMP file: the whole picture into a bitmap, then the file.
std::vector<uint8_t> WholePictureBmp(const std::string& source, const std::string& output) {
    TBitmap bitmap;
    TJPEG2000_IO io;
    testing::internal::CaptureStderr();
    io.LoadFromFileInTo(&bitmap, source);
    testing::internal::GetCapturedStderr();
    bitmap.SaveToFile(output);
    return ReadFileBytes(output);
}

std::vector<std::string> FolderNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Conversion, DecodesAndWritesThroughAPlan) {
    const std::string source = Write("Sun.Rise.JP2");
    TConversionRun run;
    const TConversionPlan plan = run.Plan(source, dir.path);
    EXPECT_EQ(plan.Output, dir / "sun.bmp");
    EXPECT_FALSE(plan.Exists);
    EXPECT_TRUE(plan.Error.empty());
    std::vector<int64_t> progress;
    TConvertedFile file =
        ConvertJ2kFile(source, plan.Output, {}, 0, 0, [&](int64_t done, int64_t all) {
            EXPECT_EQ(all, 48);
            progress.push_back(done);
        });
    ASSERT_TRUE(file.Ok()) << file.Error;
    EXPECT_TRUE(file.Complete);
    EXPECT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 48);
    EXPECT_FALSE(OutputExists(plan.Output)); // no name before the commit
    run.Commit(plan, file);
    EXPECT_EQ(ReadFileBytes(plan.Output), WholePictureBmp(source, dir / "whole.bmp"));
    // A second source with that output fails; the same source is a repeat.
    const TConversionPlan again = run.Plan(Write("sun.jp2"), dir.path);
    EXPECT_NE(again.Error.find(source), std::string::npos) << again.Error;
    EXPECT_TRUE(run.Plan(source, dir.path).Repeat);
}

// The file written band by band is the file the whole picture made, byte for
// byte, for every way the decode goes.
TEST_F(Conversion, StreamedFilesEqualWholePictureFiles) {
    struct Case {
        const char* name;
        J2kParams layout;
        uint64_t memory = 0; // 1: a single tile in strips of the fewest rows
    };
    auto layout = [](int w, int h, int tw, int th) {
        J2kParams l;
        l.width = w, l.height = h, l.tileWidth = tw, l.tileHeight = th;
        l.sample = [](int c, int x, int y) { return 1 + (x * 7 + y * 3 + c * 50) % 250; };
        return l;
    };
    std::vector<Case> cases;
    for (int w : {61, 62, 63, 64}) // rows padded by 3, 2, 1 and 0 bytes
        cases.push_back({"row padding", layout(w, 45, 0, 0)});
    cases.push_back({"tile rows that do not divide the height", layout(100, 75, 32, 24)});
    {
        J2kParams l = layout(77, 53, 40, 20);
        l.x0 = 5, l.y0 = 3;
        l.comps = {{}, {8, false, 2, 2}, {8, false, 2, 1}};
        cases.push_back({"offset tiles, sub-sampled chroma", l});
    }
    cases.push_back({"one tile in strips", layout(90, 300, 0, 0), 1});
    cases.push_back({"a cut tiled file", layout(64, 64, 32, 16)});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = EncodeJ2k(c.layout);
        if (std::string(c.name) == "a cut tiled file") bytes.resize(bytes.size() * 2 / 3);
        WriteFileBytes(dir / "in.jp2", bytes);
        testing::internal::CaptureStderr();
        TConvertedFile file = ConvertJ2kFile(dir / "in.jp2", dir / "in.bmp", {}, 0, c.memory);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(file.Ok()) << file.Error;
        EXPECT_EQ(file.Complete, std::string(c.name) != "a cut tiled file");
        TConversionRun run;
        run.Commit(run.Plan(dir / "in.jp2", dir.path), file);
        EXPECT_TRUE(ReadFileBytes(dir / "in.bmp") ==
                    WholePictureBmp(dir / "in.jp2", dir / "w.bmp"));
    }
}

// A picture whose BMP file passes 0xFFFFFFFF bytes is refused from its header,
// before anything is decoded; at the very edge it is taken.
TEST_F(Conversion, TheBmpSizeLimitComesBeforeTheDecode) {
    // SIZ, COD, QCD and the start of a tile-part: the codec takes the header,
    // and there is nothing to decode.
    auto header = [](uint32_t w, uint32_t h, uint32_t tile) {
        std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51, 0, 47, 0, 0};
        for (uint32_t v : {w, h, 0u, 0u, tile, tile, 0u, 0u})
            for (int s = 24; s >= 0; s -= 8)
                b.push_back(uint8_t(v >> s));
        b.insert(b.end(), {0, 3, 7, 1, 1, 7, 1, 1, 7, 1, 1});
        b.insert(b.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 0});
        b.insert(b.end(), {0xFF, 0x5C, 0, 4, 0x40, 0x40});
        b.insert(b.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0x10, 0, 0, 1, 0xFF, 0x93});
        b.insert(b.end(), 16, 0);
        return b;
    };
    // 21845 pixels: rows of 65536 bytes; 65535 rows fit, 65536 do not.
    const uint32_t width = 21845, fits = 65535;
    ASSERT_EQ(TBitmap::FileBytesFor(width, fits) <= 0xFFFFFFFFu, true);
    ASSERT_EQ(TBitmap::FileBytesFor(width, fits + 1) > 0xFFFFFFFFu, true);
    for (const uint32_t tile : {width * 2, 1024u}) {
        SCOPED_TRACE(tile == 1024 ? "tiled" : "one tile");
        WriteFileBytes(dir / "big.jp2", header(width, fits + 1, tile));
        const TConvertedFile file = ConvertJ2kFile(dir / "big.jp2", dir / "big.bmp");
        EXPECT_FALSE(file.Ok());
        // The way out: one level down, 10923 x 32768 pixels.
        EXPECT_EQ(file.Error,
                  BmpTooLargeMessage(width, fits + 1, 4294967350u, 1, BmpFileBytes(10923, 32768)));
        EXPECT_NE(file.Error.find("would be 4.3 GB as a BMP, over the format's 4 GiB; --reduce 1 "
                                  "gives 1.1 GB"),
                  std::string::npos)
            << file.Error;
        // And that level does fit: what fails then is the decode of a header alone.
        TPictureOptions reduced;
        reduced.Reduce = 1;
        testing::internal::CaptureStderr();
        const TConvertedFile smaller =
            ConvertJ2kFile(dir / "big.jp2", dir / "big.bmp", {}, 0, 0, {}, reduced);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(smaller.Error.find("4 GiB"), std::string::npos) << smaller.Error;
        // With alpha asked for, a picture without alpha is sized as 24 bits.
        reduced.Alpha = true;
        reduced.Reduce = 0;
        EXPECT_EQ(ConvertJ2kFile(dir / "big.jp2", dir / "big.bmp", {}, 0, 0, {}, reduced).Error,
                  file.Error);
    }
    // At the edge the writer takes the picture and makes its file.
    hb_image picture;
    picture.x1 = width, picture.y1 = fits;
    picture.comps.resize(3);
    for (auto& c : picture.comps)
        c.width = width, c.height = fits;
    TAtomicOutput output(dir / "edge.bmp");
    TBmpBandWriter writer(output, nullptr, 1);
    EXPECT_TRUE(writer.Begin(picture));
    EXPECT_NO_THROW(writer.Rethrow());
    picture.y1 = fits + 1;
    for (auto& c : picture.comps)
        c.height = fits + 1;
    TBmpBandWriter past(output, nullptr, 1);
    EXPECT_FALSE(past.Begin(picture));
    EXPECT_THROW(past.Rethrow(), Exception);
    // And a bitmap of the same size is not written with wrapped size fields.
    EXPECT_EQ(TBitmap::MaxBytes, int64_t(0xFFFFFFFF) - 54);
}

TEST_F(Conversion, ADanglingLinkCountsAsAnExistingOutput) {
    const std::string source = Write("a.jp2");
    fs::create_symlink(dir / "nowhere", dir / "a.bmp");
    TConversionRun run;
    EXPECT_TRUE(run.Plan(source, dir.path).Exists);
    EXPECT_TRUE(OutputExists(dir / "a.bmp"));
    EXPECT_FALSE(OutputExists(dir / "b.bmp"));
}

TEST_F(Conversion, FailuresComeBackAsTextsAndNothingIsWritten) {
    const std::string source = Write("a.jp2");
    const std::string out = dir / "a.bmp";
    // A stop asked before the decode.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(ConvertJ2kFile(source, out, stop.get_token()).Stopped);
    // Memory running out on the decoding thread (of the same decode in this
    // process: the decode process has an allocator of its own).
    failNextAllocation = true;
    const TConvertedFile starved = ConvertJ2kFileInProcess(source, out);
    EXPECT_FALSE(failNextAllocation);
    EXPECT_TRUE(starved.OutOfMemory);
    EXPECT_NE(starved.Error.find("Not enough memory"), std::string::npos) << starved.Error;
    // A missing file, and one without a single decoded tile.
    EXPECT_EQ(ConvertJ2kFile(dir / "missing.jp2", out).Error,
              "File Dos not exist : " + (dir / "missing.jp2") + "\nNo such file or directory");
    J2kParams tiled = layout;
    tiled.tileWidth = 32, tiled.tileHeight = 16;
    auto cut = EncodeJ2k(tiled);
    cut.resize(cut.size() / 8);
    WriteFileBytes(dir / "cut.jp2", cut);
    testing::internal::CaptureStderr();
    TConvertedFile empty = ConvertJ2kFile(dir / "cut.jp2", dir / "cut.bmp");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(empty.Empty);
    EXPECT_FALSE(empty.Ok());
    EXPECT_EQ(empty.Error, kDecodingFailedMessage);
    TConversionRun run;
    const TConversionPlan plan = run.Plan(dir / "cut.jp2", dir.path);
    EXPECT_THROW(run.Commit(plan, empty), Exception);
    // Not one file was left behind, named or not.
    EXPECT_EQ(FolderNames(dir.path), (std::vector<std::string>{"a.jp2", "cut.jp2"}));
    // A single tile cut short is written as far as it goes and said to be partial.
    cut = codestream;
    cut.resize(cut.size() * 2 / 3);
    WriteFileBytes(dir / "short.jp2", cut);
    testing::internal::CaptureStderr();
    const TConvertedFile partial = ConvertJ2kFile(dir / "short.jp2", dir / "short.bmp");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(partial.Ok()) << partial.Error;
    EXPECT_FALSE(partial.Complete);
}

// The estimate finds the image header wherever the code-stream box starts,
// here behind 200 KB of XML.
TEST_F(Conversion, TheEstimateFindsALateCodeStream) {
    J2kParams tiled = layout;
    tiled.width = 640, tiled.height = 480, tiled.tileWidth = 128, tiled.tileHeight = 128;
    const std::vector<uint8_t> cs = EncodeJ2k(tiled);
    auto box = [](const char* type, const std::vector<uint8_t>& content) {
        const uint32_t n = uint32_t(8 + content.size());
        std::vector<uint8_t> b(n);
        b[0] = uint8_t(n >> 24), b[1] = uint8_t(n >> 16), b[2] = uint8_t(n >> 8), b[3] = uint8_t(n);
        std::copy(type, type + 4, b.begin() + 4);
        std::copy(content.begin(), content.end(), b.begin() + 8);
        return b;
    };
    std::vector<uint8_t> file = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    for (const auto& b :
         {box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '}),
          box("jp2h",
              [&] {
                  std::vector<uint8_t> ihdr =
                      box("ihdr", {0, 0, 1, 0xE0, 0, 0, 2, 0x80, 0, 3, 7, 7, 0, 0});
                  const std::vector<uint8_t> colr = box("colr", {1, 0, 0, 0, 0, 0, 16});
                  ihdr.insert(ihdr.end(), colr.begin(), colr.end());
                  return ihdr;
              }()),
          box("xml ", std::vector<uint8_t>(200 * 1024, ' ')), box("jp2c", cs)})
        file.insert(file.end(), b.begin(), b.end());
    WriteFileBytes(dir / "late.jp2", file);
    WriteFileBytes(dir / "bare.j2k", cs);
    const uint64_t bare = DecodeMemoryEstimate(dir / "bare.j2k");
    EXPECT_GT(bare, uint64_t(640) * 128 * 3);
    EXPECT_EQ(DecodeMemoryEstimate(dir / "late.jp2"), bare);
    // And the file converts to the same bitmap.
    TConvertedFile boxed = ConvertJ2kFile(dir / "late.jp2", dir / "late.bmp");
    TConvertedFile plain = ConvertJ2kFile(dir / "bare.j2k", dir / "bare.bmp");
    ASSERT_TRUE(boxed.Ok() && plain.Ok()) << boxed.Error << plain.Error;
    boxed.Output->Commit();
    plain.Output->Commit();
    EXPECT_TRUE(ReadFileBytes(dir / "late.bmp") == ReadFileBytes(dir / "bare.bmp"));
}

TEST_F(Conversion, DecodingAheadHandsEveryFileOverInOrder) {
    std::vector<std::string> sources;
    for (int i = 0; i < 6; ++i)
        sources.push_back(Write("f" + std::to_string(i) + ".jp2"));
    std::vector<std::string> outputs;
    for (int i = 0; i < 6; ++i)
        outputs.push_back(dir / ("f" + std::to_string(i) + ".bmp"));
    EXPECT_GT(DecodeMemoryEstimate(sources[0]), uint64_t(64) * 48 * 3 * 4);
    // A budget of one byte: one picture at a time, and still no file waits forever.
    for (const uint64_t budget : {uint64_t(1), DefaultDecodeBudget()}) {
        std::atomic<int> ready{0};
        {
            TDecodeAhead ahead(sources, outputs, 3, budget, [&](size_t) { ++ready; });
            ahead.Hold(4);
            for (size_t i = 0; i < sources.size(); ++i) {
                ahead.Advance(i);
                if (i == 2) {
                    ahead.Drop(i);
                    continue;
                }
                TConvertedFile p = ahead.Take(i);
                ASSERT_TRUE(p.Ok()) << i << " " << p.Error;
                EXPECT_EQ(p.Output->Path(), outputs[i]);
            }
        } // the workers have ended
        EXPECT_GE(ready.load(), 5);
        // Nothing was committed: every output vanished with its result.
        for (const std::string& o : outputs)
            EXPECT_FALSE(OutputExists(o));
    }
    // Stopped before the files are taken: later Takes come back stopped.
    TDecodeAhead stopped(sources, outputs, 2);
    stopped.StopAll();
    EXPECT_FALSE(stopped.Take(5).Ok());
}

// Stops that reach files while their workers decode them: a drop and a stop of
// everything. Each big file takes far longer to decode than the small first
// one, so both stops come while they are being decoded.
TEST_F(Conversion, DecodingAheadStopsFilesInTheMiddleOfTheirDecode) {
    J2kParams big;
    big.width = big.height = 1536;
    big.tileWidth = big.tileHeight = 128;
    const std::vector<uint8_t> bigBytes = EncodeJ2k(big);
    std::vector<std::string> sources = {Write("small.jp2")}, outputs;
    for (const char* name : {"big1.jp2", "big2.jp2"}) {
        WriteFileBytes(dir / name, bigBytes);
        sources.push_back(dir / name);
    }
    for (const std::string& s : sources)
        outputs.push_back(s.substr(0, s.size() - 4) + ".bmp");

    for (const bool dropOne : {true, false}) {
        SCOPED_TRACE(dropOne ? "drop" : "stop all");
        TDecodeAhead ahead(sources, outputs, 3);
        ahead.Advance(0);
        TConvertedFile first = ahead.Take(0); // the big files are under way now
        ASSERT_TRUE(first.Ok()) << first.Error;
        if (dropOne) {
            ahead.Drop(1);
            ahead.Advance(2);
            ahead.StopAll();
            EXPECT_TRUE(ahead.Take(2).Stopped);
        } else {
            ahead.StopAll();
            for (size_t i : {1, 2}) {
                const TConvertedFile r = ahead.Take(i);
                EXPECT_TRUE(r.Stopped) << i;
                EXPECT_FALSE(r.Ok()) << i;
            }
        }
    }
    for (const std::string& o : outputs)
        EXPECT_FALSE(OutputExists(o));
    EXPECT_EQ(FolderNames(dir.path),
              (std::vector<std::string>{"big1.jp2", "big2.jp2", "small.jp2"}));
}

// Whatever the decode process does, the file fails with its reason within its
// limit and nothing is left behind. Opening, connecting and running are
// refused by the sandbox: the test mode makes the system calls itself.
TEST_F(Conversion, ADecoderThatMisbehavesMakesAFailedFile) {
    TDecoderTestMode testMode({std::chrono::milliseconds(1000), 20});
    const struct {
        const char* mode;
        std::string error;
    } cases[] = {
        {"crash", DecoderDiedMessage("killed by signal 11")},
        {"abort", DecoderDiedMessage("killed by signal 6")},
        {"hang", DecoderDiedMessage("no answer within 1 s")},
        {"socket", DecoderDiedMessage("killed by signal 31")},
        {"run", DecoderDiedMessage("killed by signal 31")},
        {"open", "opening a file was refused: Permission denied"},
        {"allocate", SysErrorMessage(8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        if (kAddressSanitizer && std::string(c.mode) == "allocate") continue;
        const std::string marker = std::string("PELMORA-DECODER-TEST ") + c.mode + "\n";
        WriteFileBytes(dir / "bad.jp2", std::vector<uint8_t>(marker.begin(), marker.end()));
        const TConvertedFile file =
            ConvertJ2kFile(dir / "bad.jp2", dir / "bad.bmp", {}, 1, uint64_t(64) << 20);
        EXPECT_FALSE(file.Ok());
        EXPECT_FALSE(file.Stopped);
        // The decoder's reason first; what the file is may follow on its own line.
        EXPECT_EQ(file.Error.substr(0, file.Error.find('\n')), c.error);
        EXPECT_EQ(file.OutOfMemory, std::string(c.mode) == "allocate");
        EXPECT_EQ(FolderNames(dir.path), std::vector<std::string>{"bad.jp2"});
    }
    // The same marker without the test mode is a file like any other.
    ::unsetenv("PELMORA_DECODER_TEST");
    const TConvertedFile plain = ConvertJ2kFile(dir / "bad.jp2", dir / "bad.bmp");
    EXPECT_NE(plain.Error.find("not a jpeg2000 code stream"), std::string::npos) << plain.Error;
}

// Inputs a fuzzer found that make OpenJPH fail one of its assertions, which
// ends the process that runs it: through the decode process each is a file
// with its own outcome, and the run goes on.
TEST_F(Conversion, InputsThatFailALibraryAssertionEndOnlyTheirDecodeProcess) {
    const std::string aborted = DecoderDiedMessage("killed by signal 6");
    const struct {
        const char* input; // under fuzz/regression
        bool written;      // a BMP file, its damaged parts black
        std::string error; // else the reason
    } cases[] = {
        // OpenJPH reads memory it never set for this one, so what it does
        // depends on the allocator's fresh memory: under the address
        // sanitizer, which fills it, it fails an assertion.
        {"convert/libfuzzer-leak-9c199ae1", !kAddressSanitizer, kAddressSanitizer ? aborted : ""},
        {"ht/libfuzzer-leak-91ea6b9d", false, aborted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const TConvertedFile file = ConvertJ2kFile(
            std::string(PELMORA_FUZZ_REGRESSION "/") + c.input, dir / "out.bmp", {}, 1);
        EXPECT_EQ(file.Ok(), c.written);
        EXPECT_FALSE(file.Complete);
        EXPECT_EQ(file.Error.substr(0, file.Error.find('\n')), c.error);
    }
    // The next file converts.
    EXPECT_TRUE(ConvertJ2kFile(Write("good.j2k"), dir / "good.bmp").Ok());
}

// A stop ends the decode process whatever it is doing, long before any time
// limit, and its output vanishes.
TEST_F(Conversion, AStopEndsTheDecodeProcess) {
    TDecoderTestMode testMode({std::chrono::milliseconds(600'000), 900});
    const std::string marker = "PELMORA-DECODER-TEST hang\n";
    WriteFileBytes(dir / "hang.jp2", std::vector<uint8_t>(marker.begin(), marker.end()));
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const TConvertedFile file =
        ConvertJ2kFile(dir / "hang.jp2", dir / "hang.bmp", stop.get_token());
    stopper.join();
    EXPECT_TRUE(file.Stopped);
    EXPECT_FALSE(file.Ok());
    EXPECT_EQ(FolderNames(dir.path), std::vector<std::string>{"hang.jp2"});
}

// The protections in force are said in one line.
TEST(DecodeSandbox, SaysWhichProtectionsAreInForce) {
    const std::string line = DescribeDecodeSandbox();
    EXPECT_EQ(line.rfind("sandbox: decoding in a separate process, no new privileges", 0), 0u)
        << line;
    EXPECT_NE(line.find("seccomp system-call filter"), std::string::npos) << line;
    EXPECT_EQ(line.find("NO "), std::string::npos) << line;
}

} // namespace

namespace {

// A picture as rows of red, green, blue (and alpha) bytes from the top.
struct TRgbPicture {
    int width = 0, height = 0, channels = 3;
    std::vector<uint8_t> pixels;
};

// The pixels of a binary PPM file with 8-bit samples.
TRgbPicture ReadPpm(const std::string& path) {
    const auto bytes = ReadFileBytes(path);
    TRgbPicture p;
    size_t at = 0;
    int fields = 0, values[4] = {};
    while (at < bytes.size() && fields < 4) {
        while (at < bytes.size() && (std::isspace(bytes[at]) || bytes[at] == '#'))
            if (bytes[at] == '#') // a comment to the end of its line
                while (at < bytes.size() && bytes[at] != '\n')
                    ++at;
            else
                ++at;
        std::string word;
        while (at < bytes.size() && !std::isspace(bytes[at]))
            word += char(bytes[at++]);
        if (fields == 0 && word != "P6") return {};
        if (fields > 0) values[fields] = std::atoi(word.c_str());
        ++fields;
    }
    ++at; // the one blank after the maximum
    p.width = values[1], p.height = values[2];
    p.pixels.assign(bytes.begin() + ptrdiff_t(at), bytes.end());
    return p;
}

// The pixels of a 24- or 32-bit BMP file written by the conversion.
TRgbPicture ReadBmp(const std::string& path) {
    const auto b = ReadFileBytes(path);
    const auto le = [&](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
               uint32_t(b[at + 3]) << 24;
    };
    TRgbPicture p;
    if (b.size() < 54) return p;
    p.width = int(le(18)), p.height = int(le(22));
    p.channels = (b[28] | b[29] << 8) / 8;
    const size_t offset = le(10);
    const size_t rowBytes = (size_t(p.width) * size_t(p.channels) + 3) & ~size_t(3);
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* row = &b[offset + size_t(p.height - 1 - y) * rowBytes];
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* px = row + size_t(x) * size_t(p.channels);
            p.pixels.insert(p.pixels.end(), {px[2], px[1], px[0]});
            if (p.channels == 4) p.pixels.push_back(px[3]);
        }
    }
    return p;
}

} // namespace

// --reduce and --region give the pixels opj_decompress gives with -r and -d,
// for tiled and single-tile pictures, decoded whole and by strips.
TEST_F(Conversion, ReducedAndRegionPixelsAreThoseOfTheReferenceDecoder) {
    if (std::system("command -v opj_decompress >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "opj_decompress is not installed";
    J2kParams tiled;
    tiled.width = 100, tiled.height = 75, tiled.tileWidth = 32, tiled.tileHeight = 24;
    J2kParams single;
    single.width = 90, single.height = 70;
    for (J2kParams* l : {&tiled, &single}) {
        l->resolutions = 4;
        l->sample = [](int c, int x, int y) { return (x * 7 + y * 3 + c * 50 + x * y) & 255; };
    }
    struct Case {
        const char* name;
        const J2kParams* layout;
        int reduce;
        int x, y, w, h; // w 0: no region
        uint64_t memory = 0;
    };
    const Case cases[] = {
        {"tiled, reduced", &tiled, 2, 0, 0, 0, 0},
        {"tiled, a region across tiles", &tiled, 0, 13, 9, 41, 30},
        {"tiled, a region reduced", &tiled, 1, 13, 9, 41, 30},
        {"tiled, a region clipped at the corner", &tiled, 0, 80, 60, 100, 100},
        {"tiled, a region by strips", &tiled, 1, 5, 20, 90, 50, 1},
        {"one tile, reduced", &single, 1, 0, 0, 0, 0},
        {"one tile, a region", &single, 0, 31, 17, 22, 40},
        {"one tile, a region reduced by strips", &single, 2, 3, 5, 80, 60, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(dir / "in.j2k", EncodeJ2k(*c.layout));
        TPictureOptions picture;
        picture.Reduce = c.reduce;
        picture.RegionX = c.x, picture.RegionY = c.y;
        picture.RegionWidth = c.w, picture.RegionHeight = c.h;
        testing::internal::CaptureStderr();
        TConvertedFile file =
            ConvertJ2kFile(dir / "in.j2k", dir / "in.bmp", {}, 0, c.memory, {}, picture);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(file.Ok()) << file.Error;
        EXPECT_TRUE(file.Complete);
        TConversionRun run;
        run.Commit(run.Plan(dir / "in.j2k", dir.path), file);
        std::string command = "opj_decompress -i " + dir / "in.j2k" + " -o " + dir / "ref.ppm" +
                              " -r " + std::to_string(c.reduce);
        if (c.w > 0)
            command += " -d " + std::to_string(c.x) + "," + std::to_string(c.y) + "," +
                       std::to_string(std::min(c.x + c.w, c.layout->width)) + "," +
                       std::to_string(std::min(c.y + c.h, c.layout->height));
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
        const TRgbPicture ours = ReadBmp(dir / "in.bmp"), reference = ReadPpm(dir / "ref.ppm");
        EXPECT_EQ(ours.width, reference.width);
        EXPECT_EQ(ours.height, reference.height);
        EXPECT_TRUE(ours.pixels == reference.pixels);
        fs::remove(dir / "ref.ppm");
    }
}

// --alpha changes nothing for pictures without alpha, and without it a picture
// with alpha is the same file as before: laid on white, 24 bits.
TEST_F(Conversion, AlphaOnlyChangesPicturesWithAlphaWhenAskedFor) {
    J2kParams rgba;
    rgba.comps = {{}, {}, {}, {}};
    rgba.sample = [](int c, int x, int y) { return c == 3 ? (x * 20 + y * 3) & 255 : x * 4 + c; };
    WriteFileBytes(dir / "rgba.j2k", EncodeJ2k(rgba));
    WriteFileBytes(dir / "rgb.j2k", codestream);
    TPictureOptions alpha;
    alpha.Alpha = true;
    const auto convert = [&](const std::string& source, const std::string& output,
                             const TPictureOptions& picture) {
        TConvertedFile file = ConvertJ2kFile(source, output, {}, 0, 0, {}, picture);
        EXPECT_TRUE(file.Ok()) << file.Error;
        TConversionRun run;
        if (file.Ok()) run.Commit(run.Plan(source, FolderPart(output)), file);
        return ReadFileBytes(output);
    };
    // Without alpha in the picture: the same bytes either way.
    EXPECT_TRUE(convert(dir / "rgb.j2k", dir / "rgb.bmp", alpha) ==
                WholePictureBmp(dir / "rgb.j2k", dir / "rgb-whole.bmp"));
    // Without --alpha: the bytes the whole-picture way makes.
    EXPECT_TRUE(convert(dir / "rgba.j2k", dir / "rgba.bmp", {}) ==
                WholePictureBmp(dir / "rgba.j2k", dir / "rgba-whole.bmp"));
    // With it: 32 bits under a BITMAPV5 header, the samples as they are.
    const auto bytes = convert(dir / "rgba.j2k", dir / "rgba.bmp", alpha);
    ASSERT_EQ(bytes.size(), 14u + 124 + 64 * 48 * 4);
    EXPECT_EQ(bytes[10], 138);
    EXPECT_EQ(bytes[14], 124);
    const TRgbPicture p = ReadBmp(dir / "rgba.bmp");
    ASSERT_EQ(p.channels, 4);
    for (int y = 0; y < 48; y += 7)
        for (int x = 0; x < 64; x += 5)
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(p.pixels[(size_t(y) * 64 + size_t(x)) * 4 + size_t(c)],
                          rgba.sample(c, x, y));
}

// With chroma sampled more coarsely, a region's pixels are those of the whole
// (reduced) picture there: its left and top edges move back to where a chroma
// sample starts, so that no edge pixel takes a sample from outside the region.
TEST_F(Conversion, RegionsOfSubSampledPicturesAreCutsOfTheWholePicture) {
    J2kParams l;
    l.width = 61, l.height = 45;
    l.comps = {{}, {8, false, 2, 2}, {8, false, 2, 2}};
    l.sample = [](int c, int x, int y) { return (x * 9 + y * 5 + c * 80 + x * y) & 255; };
    WriteFileBytes(dir / "in.j2k", EncodeJ2k(l));
    const auto convert = [&](const TPictureOptions& picture, const std::string& output) {
        testing::internal::CaptureStderr();
        TConvertedFile file = ConvertJ2kFile(dir / "in.j2k", output, {}, 0, 0, {}, picture);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(file.Ok()) << file.Error;
        TConversionRun run;
        if (file.Ok()) run.Commit(run.Plan(dir / "in.j2k", FolderPart(output)), file);
        return ReadBmp(output);
    };
    for (int reduce : {0, 1}) {
        SCOPED_TRACE("reduce " + std::to_string(reduce));
        TPictureOptions picture;
        picture.Reduce = reduce;
        fs::create_directories(dir / "whole");
        const TRgbPicture whole = convert(picture, dir / "whole/in.bmp");
        picture.RegionX = 7, picture.RegionY = 5, picture.RegionWidth = 30;
        picture.RegionHeight = 21;
        fs::create_directories(dir / "part");
        const TRgbPicture part = convert(picture, dir / "part/in.bmp");
        const int step = 2 << reduce; // the first chroma sample at or before 7, 5
        const int x0 = 7 / step * step >> reduce, y0 = 5 / step * step >> reduce;
        EXPECT_EQ(part.width, ((7 + 30 + (1 << reduce) - 1) >> reduce) - x0);
        EXPECT_EQ(part.height, ((5 + 21 + (1 << reduce) - 1) >> reduce) - y0);
        int differing = 0;
        for (int y = 0; y < part.height; ++y)
            for (int x = 0; x < part.width * 3; ++x)
                differing += part.pixels[size_t(y * part.width * 3 + x)] !=
                             whole.pixels[size_t((y0 + y) * whole.width * 3 + x0 * 3 + x)];
        EXPECT_EQ(differing, 0);
    }
}
