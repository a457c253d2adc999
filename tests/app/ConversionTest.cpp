// The conversion routine shared by the command line and the window's batch.
#include "app/Conversion.h"
#include "platform/Exception.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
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

TEST_F(Conversion, DecodesAndWritesThroughAPlan) {
    const std::string source = Write("Sun.Rise.JP2");
    TConversionRun run;
    const TConversionPlan plan = run.Plan(source, dir.path);
    EXPECT_EQ(plan.Output, dir / "sun.bmp");
    EXPECT_FALSE(plan.Exists);
    EXPECT_TRUE(plan.Error.empty());
    const TDecodedPicture picture = DecodeJ2kFile(source);
    ASSERT_TRUE(picture.Ok()) << picture.Error;
    EXPECT_TRUE(picture.Complete);
    run.Write(plan, picture);
    EXPECT_EQ(ReadFileBytes(plan.Output).size(), 54u + 64 * 3 * 48);
    // A second source with that output fails; the same source is a repeat.
    const TConversionPlan again = run.Plan(Write("sun.jp2"), dir.path);
    EXPECT_NE(again.Error.find(source), std::string::npos) << again.Error;
    EXPECT_TRUE(run.Plan(source, dir.path).Repeat);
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
    // A stop set before the decode.
    std::atomic<bool> stop{true};
    EXPECT_TRUE(DecodeJ2kFile(source, &stop).Stopped);
    // Memory running out on the decoding thread.
    failNextAllocation = true;
    const TDecodedPicture starved = DecodeJ2kFile(source);
    EXPECT_FALSE(failNextAllocation);
    EXPECT_TRUE(starved.OutOfMemory);
    EXPECT_NE(starved.Error.find("Not enough memory"), std::string::npos) << starved.Error;
    // A missing file, and one without a single decoded tile.
    EXPECT_EQ(DecodeJ2kFile(dir / "missing.jp2").Error,
              "File Dos not exist : " + (dir / "missing.jp2"));
    auto cut = codestream;
    cut.resize(cut.size() / 2);
    WriteFileBytes(dir / "cut.jp2", cut);
    const TDecodedPicture empty = DecodeJ2kFile(dir / "cut.jp2");
    EXPECT_TRUE(empty.Empty);
    EXPECT_FALSE(empty.Ok());
    EXPECT_EQ(empty.Error, kDecodingFailedMessage);
    TConversionRun run;
    const TConversionPlan plan = run.Plan(dir / "cut.jp2", dir.path);
    EXPECT_THROW(run.Write(plan, empty), Exception);
    EXPECT_FALSE(fs::exists(plan.Output));
}

TEST_F(Conversion, DecodingAheadHandsEveryFileOverInOrder) {
    std::vector<std::string> sources;
    for (int i = 0; i < 6; ++i)
        sources.push_back(Write("f" + std::to_string(i) + ".jp2"));
    EXPECT_EQ(DecodeMemoryEstimate(sources[0]), uint64_t(64) * 48 * (3 * 4 + 3));
    // A budget of one byte: one picture at a time, and still no file waits forever.
    for (const uint64_t budget : {uint64_t(1), DefaultDecodeBudget()}) {
        std::atomic<int> ready{0};
        {
            TDecodeAhead ahead(sources, 3, budget, [&](size_t) { ++ready; });
            ahead.Hold(4);
            for (size_t i = 0; i < sources.size(); ++i) {
                ahead.Advance(i);
                if (i == 2) {
                    ahead.Drop(i);
                    continue;
                }
                const TDecodedPicture p = ahead.Take(i);
                ASSERT_TRUE(p.Ok()) << i << " " << p.Error;
                EXPECT_EQ(p.Bitmap->Width(), 64);
            }
        } // the workers have ended
        EXPECT_GE(ready.load(), 5);
    }
    // Stopped before the files are taken: later Takes come back stopped.
    TDecodeAhead stopped(sources, 2);
    stopped.StopAll();
    EXPECT_FALSE(stopped.Take(5).Ok());
}

} // namespace
