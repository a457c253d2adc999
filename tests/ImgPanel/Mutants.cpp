/*
 * Loads damaged variants of one file: each mutant has one to four random bytes past the first four
 * overwritten and, at odd indices, is cut to a random length of at least eight bytes. Each is
 * written to one scratch path and loaded through the loader its detected format picks.
 */
#include "tests/ImgPanel/Mutants.h"

#include "tests/ImgPanel/LoaderFixture.h"

#include <gtest/gtest.h>

#include <random>

int LoadMutants(const std::vector<uint8_t>& file, int count, unsigned seed) {
    TempDir dir;
    std::mt19937 rng(seed);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> bytes = file;
        const int changes = 1 + int(rng() % 4);
        for (int c = 0; c < changes && bytes.size() > 4; ++c)
            bytes[4 + rng() % (bytes.size() - 4)] = uint8_t(rng());
        if (i % 2 && bytes.size() > 8) bytes.resize(8 + rng() % (bytes.size() - 8));
        const std::string path = dir.Write("m", bytes);
        std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(GetImageFormat(path));
        // Mutants whose format has no loader are skipped and not counted.
        if (!loader) continue;
        SCOPED_TRACE(::testing::Message() << "mutant " << i);
        loader->SetDisplayCoeff(1.0);
        loader->SetBox(64, 64);
        int completes = 0, errors = 0;
        loader->OnProgress = [&](TObject*, PDIB, int, int, TImgEvent e) {
            completes += e == ieComplete;
        };
        loader->OnError = [&](TObject*, const std::string&) { ++errors; };
        loader->LoadFromFile(path);
        // WIC reports ieComplete after each of its two passes.
        EXPECT_EQ(errors ? 1 : std::min(completes, 1), 1);
        EXPECT_LE(errors, 1);
        // A buffer must remain exactly when no error was reported.
        EXPECT_EQ(loader->Dib() == nullptr, errors == 1);
        failed += errors;
    }
    return failed;
}
