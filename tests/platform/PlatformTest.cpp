/*
 * Checks the platform layer piece by piece. A 24-bit bitmap is written, checked byte by byte
 * against the uncompressed layout and read back, and broken bitmap streams must throw. Memory and
 * file streams are checked for seek origins and short reads. The registry store is reopened to
 * confirm that values persist, and a failed write must report its message. Events are tested in
 * manual and auto-reset modes. The assertion handler must answer only on the thread that installed
 * it, and an Abort answer ends the process. Each test builds its own objects, and the assert
 * handler is the only state carried between them, which is why it is cleared again.
 */
#include "platform/Assert.h"
#include "platform/Bitmap.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/Registry.h"
#include "platform/Streams.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

// Assembles a little-endian 32-bit value from the four bytes starting at at, so at + 3 must be
// inside b. The top byte is widened to uint32_t before the 24-bit shift because a byte of 128 or
// more, promoted to int, would overflow when shifted.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(Bitmap, WritesTheStandardUncompressedLayoutAndReadsItBack) {
    TempDir dir;
    TBitmap b;
    // Each pixel takes three bytes, matching the 24-bit count checked at offset 28.
    b.SetSize(5, 3); // 15 bytes of pixels per row, padded to 16
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 15; ++x)
            b.ScanLine(y)[x] = uint8_t(y * 16 + x);
    b.SaveToFile(dir / "x.bmp");
    const auto f = ReadFileBytes(dir / "x.bmp");
    // 54 is the 14-byte file header plus the 40-byte info header, followed by three padded rows of
    // 16 bytes, 102 bytes in all.
    ASSERT_EQ(f.size(), 54u + 16 * 3);
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    // The header offsets hold: 2 the total file size, 10 the pixel data offset, 14 the info header
    // size, 18 the width, 22 the height, 26 the plane count, 28 the bits per pixel, 30 the
    // compression (0 is none) and 34 the pixel data size, 48 = 3 × 16.
    EXPECT_EQ(Le32(f, 2), f.size());
    EXPECT_EQ(Le32(f, 10), 54u);
    EXPECT_EQ(Le32(f, 14), 40u);
    EXPECT_EQ(Le32(f, 18), 5u);
    EXPECT_EQ(Le32(f, 22), 3u); // positive: bottom-up
    EXPECT_EQ(f[26] | f[27] << 8, 1);
    EXPECT_EQ(f[28] | f[29] << 8, 24);
    EXPECT_EQ(Le32(f, 30), 0u);
    EXPECT_EQ(Le32(f, 34), 48u);
    EXPECT_EQ(f[54], 2 * 16); // the top row is written last
    EXPECT_EQ(f[54 + 32], 0);
    // Byte 15 of the first stored row lies past the 15 pixel bytes, so it must be zero rather than
    // pixel data.
    EXPECT_EQ(f[54 + 15], 0); // padding

    TBitmap back;
    back.LoadFromFile(dir / "x.bmp");
    ASSERT_EQ(back.Width(), 5);
    ASSERT_EQ(back.Height(), 3);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(back.ScanLine(y), b.ScanLine(y), 15), 0);

    // Resizing keeps what overlaps; Assign copies.
    b.SetSize(2, 2);
    // After SetSize(2, 2), row 1 keeps its first 6 bytes (two pixels), so index 5 still holds 16 +
    // 5 = 21.
    EXPECT_EQ(b.ScanLine(1)[5], 16 + 5);
    TBitmap copy;
    copy.Assign(b);
    EXPECT_EQ(copy.ScanLine(1)[5], 16 + 5);
}

TEST(Bitmap, RejectsBrokenFiles) {
    // The three inputs are an empty stream, a bare signature with no headers, and a header with a
    // wrong signature even though its pixel offset of 54 looks plausible.
    const std::vector<std::vector<uint8_t>> files = {
        {},
        {'B', 'M'},
        {'P', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0},
    };
    for (const auto& bytes : files) {
        TMemoryStream s(bytes);
        TBitmap b;
        EXPECT_THROW(b.LoadFromStream(s), Exception);
    }
    // A header claiming a picture far beyond the cap.
    TBitmap small;
    small.SetSize(1, 1);
    TMemoryStream s;
    small.SaveToStream(s);
    auto bytes = s.Data();
    // Writes large values into the width (offset 18) and height (offset 22) of an otherwise valid
    // 1×1 file, so the rejection can only come from the size limit and not from a parse error.
    bytes[18] = 0xFF, bytes[19] = 0xFF, bytes[20] = 0xFF, bytes[21] = 0x07;
    bytes[22] = 0xFF, bytes[23] = 0xFF, bytes[24] = 0xFF, bytes[25] = 0x07;
    TMemoryStream big(bytes);
    TBitmap b;
    EXPECT_THROW(b.LoadFromStream(big), Exception);
}

TEST(Streams, ShortTransfersRaiseAndSeekOrigins) {
    TMemoryStream m(std::vector<uint8_t>{1, 2, 3, 4});
    uint8_t buf[8];
    // On the 4-byte stream, Seek(-1, soEnd) lands at 3. Read then asks for 8 bytes, returns the
    // single remaining byte and leaves the position at 4, so the following Seek(-2, soCurrent)
    // gives 2.
    EXPECT_EQ(m.Seek(-1, soEnd), 3);
    EXPECT_EQ(m.Read(buf, 8), 1);
    EXPECT_EQ(m.Seek(-2, soCurrent), 2);
    // ReadBuffer requires the full count: only 2 of the 3 requested bytes remain, so it throws
    // instead of returning short.
    EXPECT_THROW(m.ReadBuffer(buf, 3), EStreamError);
    m.SetPosition(0);
    m.ReadBuffer(buf, 4);
    EXPECT_EQ(buf[3], 4);
    EXPECT_THROW(TFileStream("/nonexistent/file", fmOpenRead), EStreamError);
    EXPECT_TRUE(FileExists("/proc/self/exe"));
    // FileExists is true for /proc/self/exe, which resolves to a file, and false for a directory.
    EXPECT_FALSE(FileExists("/tmp"));
}

TEST(Registry, KeepsValuesAcrossStoresAndReportsFailedWrites) {
    TempDir dir;
    {
        TRegistry r(dir / "cfg/registry");
        r.OpenKey(".JP2\\Shell\\Open\\Command", true);
        // The empty value name is written and read like any other name. The value carries quotes
        // and a blank, and it must round-trip exactly.
        r.WriteString("", "\"/opt/a b/pelmora\" \"%1\"");
        r.OpenKey("Other", true);
        // A newline, a backslash and a quote must all survive the store's on-disk format.
        r.WriteString("name", "line\nwith \\ and \"");
    }
    TRegistry r(dir / "cfg/registry");
    r.OpenKey(".JP2\\Shell\\Open\\Command", false);
    EXPECT_EQ(r.ReadString(""), "\"/opt/a b/pelmora\" \"%1\"");
    r.OpenKey("Other", false);
    EXPECT_EQ(r.ReadString("name"), "line\nwith \\ and \"");
    // A missing value reads as std::nullopt, not as an empty string.
    EXPECT_EQ(r.ReadString("missing"), std::nullopt);

    WriteFileBytes(dir / "file", {'x'});
    // A regular file stands where the store's directory would have to be, so the write cannot
    // succeed.
    TRegistry bad(dir / "file/registry");
    bad.OpenKey("K", true);
    try {
        bad.WriteString("", "v");
        FAIL();
    } catch (const Exception& e) {
        // The message quotes the value name, which is empty here.
        EXPECT_EQ(e.Message, "Failed to set data for ''");
    }
}

TEST(Event, ManualAndAutoReset) {
    TEvent manual(true);
    EXPECT_FALSE(manual.WaitFor(0));
    std::thread t([&] { manual.Set(); });
    // The 5-second bound makes a Set that never arrives fail the test instead of hanging it.
    EXPECT_TRUE(manual.WaitFor(5000));
    t.join();
    EXPECT_TRUE(manual.WaitFor(0)); // stays set
    manual.Reset();
    EXPECT_FALSE(manual.IsSet());
    TEvent autoReset(false, true);
    EXPECT_TRUE(autoReset.IsSet());
    // With auto-reset, the first successful wait consumes the signal and the next poll fails.
    EXPECT_TRUE(autoReset.WaitFor(0));
    EXPECT_FALSE(autoReset.WaitFor(0)); // consumed
}

// The handler answers only on the thread that installed it; a worker's
// assertion goes to stderr and returns to the worker's own failure path.
TEST(Assert, HandlerRunsOnlyOnItsOwnThread) {
    std::vector<std::string> shown;
    // The handler records each message and answers Ignore, so the failed assertion returns to the
    // code that raised it.
    SetAssertHandler([&](const std::string& message) {
        shown.push_back(message);
        return TAssertAnswer::Ignore;
    });
    struct Case {
        const char* where;
        bool onWorker;
        bool expectShown;
    };
    // On the test thread the message must reach the handler and nothing may reach stderr. On a
    // worker thread the handler must stay silent and the message must go to stderr.
    for (const Case& c : {Case{"here", false, true}, Case{"worker", true, false}}) {
        SCOPED_TRACE(c.where);
        shown.clear();
        bool wentOn = false;
        auto operation = [&] {
            PELMORA_ASSERT(false, "Test::Operation");
            wentOn = true; // the caller's handling of the failed case
        };
        // Capture starts before the operation runs, so output written by the worker thread is
        // caught too.
        testing::internal::CaptureStderr();
        if (c.onWorker)
            std::thread(operation).join();
        else
            operation();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(wentOn);
        EXPECT_EQ(shown.size(), c.expectShown ? 1u : 0u);
        // The function name must appear in whichever channel was meant to carry the message.
        const std::string& text = c.expectShown ? shown.at(0) : err;
        EXPECT_NE(text.find("Function Test::Operation"), std::string::npos) << text;
        EXPECT_EQ(err.empty(), c.expectShown) << err;
    }
    // Installed from a worker, the handler belongs to the worker.
    std::thread([&] {
        SetAssertHandler([&](const std::string& message) {
            shown.push_back(message);
            return TAssertAnswer::Ignore;
        });
    }).join();
    shown.clear();
    testing::internal::CaptureStderr();
    // This is called on the main thread, whose handler was the one installed earlier; the handler
    // installed on the worker does not answer here.
    AssertFailed("file.cpp", 7, "Test::Main");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Line 7"), std::string::npos);
    EXPECT_TRUE(shown.empty());
    // Clears the handler so that no later assertion calls a lambda whose captured shown vector has
    // been destroyed.
    SetAssertHandler(nullptr);
}

TEST(AssertDeathTest, AbortEndsTheProcessWithCode3) {
    // EXPECT_EXIT runs the block in a child process. The Abort answer must end that process with
    // exit code 3, and the empty pattern accepts any stderr text.
    EXPECT_EXIT(
        {
            SetAssertHandler([](const std::string&) { return TAssertAnswer::Abort; });
            AssertFailed("file.cpp", 1, "Test::Abort");
        },
        testing::ExitedWithCode(3), "");
}

} // namespace
