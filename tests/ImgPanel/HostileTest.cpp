// Damaged files: byte changes and truncations of small valid files must end
// every load with ieComplete or exactly one error event, never a crash.
#include "Components/ImgPanel/BmpImg.h"
#include "Components/ImgPanel/IcoImg.h"
#include "Components/ImgPanel/J2000Img.h"
#include "tests/ImgPanel/LoaderFixture.h"

#include <gtest/gtest.h>

#include <random>

using namespace pelmora;

namespace {

// Builds a 13 x 7 bitmap: a 14-byte file header, a 40-byte info header, three 16-bit channel masks
// for compression 3, and a colour table when there are 8 bits or fewer per pixel.
std::vector<uint8_t> SampleBmp(int bits, uint32_t compression) {
    std::vector<uint8_t> pixels;
    const int w = 13, h = 7;
    if (compression == 1) {
        // Run-length rows: {5, y} is a run of five pixels of index y, {0, 4, ...} four literal
        // indices, and {0, 0} ends the row; the {0, 1} after the loop ends the bitmap.
        for (int y = 0; y < h; ++y) {
            pixels.insert(pixels.end(), {5, uint8_t(y), 0, 4, 1, 2, 3, 4, 0, 0});
        }
        pixels.insert(pixels.end(), {0, 1});
    } else {
        // Raw rows are padded to 4 bytes: 8 bits gives (104 + 31) / 32 * 4 = 16 bytes and 24 bits
        // gives 40 bytes.
        const int stride = ((w * bits + 31) / 32) * 4;
        for (int i = 0; i < stride * h; ++i)
            pixels.push_back(uint8_t(i * 37));
    }
    const int colors = bits <= 8 ? 1 << bits : 0;
    const uint32_t masksBytes = compression == 3 ? 12 : 0;
    // For 8 bits this is 54 + 1024 = 1078, the start of the pixels.
    const uint32_t offset = 54 + masksBytes + 4 * colors;
    std::vector<uint8_t> v = {'B', 'M'};
    Put32(v, uint32_t(offset + pixels.size()));
    Put32(v, 0);
    Put32(v, offset);
    Put32(v, 40);
    Put32(v, w);
    Put32(v, h);
    Put16(v, 1);
    Put16(v, uint32_t(bits));
    Put32(v, compression);
    Put32(v, uint32_t(pixels.size()));
    Put32(v, 0);
    Put32(v, 0);
    Put32(v, 0);
    Put32(v, 0);
    if (compression == 3) {
        Put32(v, 0xF800);
        Put32(v, 0x07E0);
        Put32(v, 0x001F);
    }
    for (int i = 0; i < colors; ++i)
        Put32(v, uint32_t(i * 0x030507));
    v.insert(v.end(), pixels.begin(), pixels.end());
    return v;
}

// Builds one 8 x 8 icon at 4 bits per pixel whose image starts at byte 22, right after the 6-byte
// header and its single 16-byte entry.
std::vector<uint8_t> SampleIco() {
    std::vector<uint8_t> v;
    Put16(v, 0);
    Put16(v, 1);
    Put16(v, 1);
    v.insert(v.end(), {8, 8, 0, 0});
    Put16(v, 1);
    Put16(v, 4);
    // 168 bytes: the info header, 16 colours of 4 bytes, then 32 bytes of pixels and 32 bytes of
    // mask.
    Put32(v, 40 + 64 + 32 + 32);
    Put32(v, 22);
    Put32(v, 40);
    Put32(v, 8);
    // Twice the icon's height, because the pixels and the mask are stacked.
    Put32(v, 16);
    Put16(v, 1);
    Put16(v, 4);
    for (int i = 0; i < 6; ++i)
        Put32(v, 0);
    for (int i = 0; i < 16; ++i)
        Put32(v, uint32_t(i * 0x111111));
    for (int i = 0; i < 64; ++i)
        v.push_back(uint8_t(i * 13));
    return v;
}

template <typename Loader>
void Mutate(const std::vector<uint8_t>& good, unsigned seed, int rounds) {
    TempDir dir;
    std::mt19937 rng(seed);
    // A fixed seed makes every round, and so every failure, repeat the same way.
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> bytes = good;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // Mostly in the headers, where the sizes and offsets live.
            const size_t span = std::min<size_t>(bytes.size(), rng() % 3 ? 64 : bytes.size());
            // Two edits in three pick a byte among the first 64; the rest pick one anywhere in the
            // file.
            const size_t at = rng() % span;
            switch (rng() % 3) {
            case 0:
                bytes[at] = uint8_t(rng());
                break;
            case 1:
                bytes[at] = rng() % 2 ? 0xFF : 0x00;
                break;
            default:
                bytes[at] ^= uint8_t(1u << (rng() % 8));
                break;
            }
        }
        // One round in four cuts the file to a random shorter length, which can be zero.
        if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
        const std::string file = dir.Write("m", bytes);
        Loader loader;
        loader.SetDisplayScanlines(3);
        int completes = 0, errors = 0, bands = 0;
        loader.OnProgress = [&](TObject*, PDIB, int, int, TImgEvent e) {
            // Odd rounds ask for scale 1 and even ones for 0.6, so both scaling paths meet the
            // damage.
            if (e == ieStart) loader.SetDisplayCoeff(round % 2 ? 1.0 : 0.6);
            completes += e == ieComplete;
            // A damaged run-length file may claim millions of rows that its end
            // marker leaves empty: stop those the way the panel would.
            if (e == ieProgress && ++bands == 1000) loader.AbortLoading();
        };
        loader.OnError = [&](TObject*, const std::string&) { ++errors; };
        loader.LoadFromFile(file);
        // A load must end with either a completion or an error, never both and never neither.
        ASSERT_EQ(completes + errors, 1) << "round " << round;
        // A picture must be left exactly when no error was reported.
        ASSERT_EQ(errors == 0, loader.Dib() != nullptr) << "round " << round;
    }
}

TEST(Hostile, DamagedBitmaps) {
    Mutate<TBmpImg>(SampleBmp(8, 0), 1, 150);
    Mutate<TBmpImg>(SampleBmp(4, 0), 2, 100);
    Mutate<TBmpImg>(SampleBmp(8, 1), 3, 200);
    Mutate<TBmpImg>(SampleBmp(16, 3), 4, 100);
    Mutate<TBmpImg>(SampleBmp(24, 0), 5, 100);
}

TEST(Hostile, DamagedIcons) {
    Mutate<TIcoImg>(SampleIco(), 6, 200);
}

TEST(Hostile, DamagedCodeStreams) {
    const Picture p = RandomPicture(24, 20, 9);
    Mutate<TJ2000Img>(EncodeJ2k(p, 8), 7, 100);
}

} // namespace
