// The conversion of every code-stream of the shared corpus, one file alone:
// its tiles decoded side by side (two threads) give the same file, result and
// notes as the decode tile by tile (one thread), as in a run of many files.
#include "app/Conversion.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

struct Converted {
    bool ok = false, complete = false;
    std::string error;
    std::vector<std::string> notes;
    std::vector<uint8_t> bytes;
};

// The notes without their counts: the library's own threads may report a
// warning of a code-block more often than one thread does.
std::vector<std::string> Uncounted(std::vector<std::string> notes) {
    for (std::string& n : notes)
        if (n.size() > 7 && n.compare(n.size() - 7, 7, " times)") == 0) n.erase(n.rfind(" ("));
    return notes;
}

Converted Convert(const std::string& source, const std::string& output, int threads) {
    Converted c;
    TConvertedFile file = ConvertJ2kFile(source, output, {}, threads);
    c.ok = file.Ok();
    c.complete = file.Complete;
    c.error = file.Error;
    c.notes = Uncounted(file.Notes);
    if (c.ok) {
        file.Output->Commit();
        c.bytes = ReadFileBytes(output);
    }
    return c;
}

TEST(ConversionCorpus, TilesSideBySideGiveTheSameFileAsTileByTile) {
    const std::string data = TestDataDir();
    if (data.empty()) GTEST_SKIP() << "no test corpus";
    std::vector<fs::path> sources;
    for (const char* folder : {"j2k", "j2k-bad", "jp2", "jp2-real"}) {
        if (!fs::is_directory(fs::path(data) / folder)) continue;
        for (const auto& entry : fs::directory_iterator(fs::path(data) / folder)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".j2k" || ext == ".jp2" || ext == ".j2c"))
                sources.push_back(entry.path());
        }
    }
    std::sort(sources.begin(), sources.end());
    ASSERT_FALSE(sources.empty());
    TempDir dir;
    int converted = 0;
    for (const fs::path& source : sources) {
        SCOPED_TRACE(source.string());
        const Converted alone = Convert(source, dir / "alone.bmp", 2);
        const Converted inOrder = Convert(source, dir / "in-order.bmp", 1);
        EXPECT_EQ(alone.ok, inOrder.ok);
        EXPECT_EQ(alone.complete, inOrder.complete);
        EXPECT_EQ(alone.error, inOrder.error);
        EXPECT_EQ(alone.notes, inOrder.notes);
        EXPECT_TRUE(alone.bytes == inOrder.bytes) << "the files differ";
        converted += alone.ok;
    }
    EXPECT_GT(converted, 0);
}

} // namespace
