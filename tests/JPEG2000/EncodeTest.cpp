// Encoding bitmaps into JPEG 2000 code-streams: the component's checks, option
// string, budget, progress and cancellation, and the driver's options and
// mapping onto the code-stream.
#include "Components/JPEG2000/Image_IO.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_jpenc.h"
#include "platform/Exception.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <locale>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace pelmora;

namespace {

using Bytes = std::vector<uint8_t>;

// Photo mixes smooth shading, edges and small noise so that compression has work to do. Noise
// gives nearly incompressible data, which pushes the encoder hard against its byte budget.
enum class Kind { Photo, Noise };

// A picture with smooth areas, edges, texture and a little noise, or pure noise.
std::unique_ptr<TBitmap> MakePicture(int w, int h, Kind kind, uint32_t seed = 1) {
    // The result depends only on w, h, kind and seed, so two calls with equal arguments give equal
    // bitmaps. The SaveToFile cases rely on this when they compare a file with a fresh in-memory
    // encode.
    auto bmp = std::make_unique<TBitmap>();
    bmp->SetSize(w, h);
    uint32_t s = seed;
    auto rnd = [&s] {
        // This is a linear congruential step that wraps modulo 2^32 through unsigned overflow.
        // Shifting right by 24 keeps the top 8 bits, so rnd returns a value from 0 to 255.
        s = s * 1664525u + 1013904223u;
        return int(s >> 24);
    };
    for (int y = 0; y < h; ++y) {
        uint8_t* row = bmp->ScanLine(y);
        for (int x = 0; x < w; ++x) {
            int r, g, b;
            if (kind == Kind::Noise) {
                r = rnd(), g = rnd(), b = rnd();
            } else {
                // The noise term runs from -8 to 7. The same n is added to all three channels of a
                // pixel.
                const int n = (rnd() & 15) - 8;
                r = int(127 + 80 * std::sin(x / 53.0 + y / 91.0) +
                        30 * std::sin(x * 0.3) * std::sin(y * 0.17)) +
                    n;
                g = int(127 + 90 * std::cos(x / 31.0) * std::sin(y / 47.0)) + n;
                // Blue is a flat 40 on every third 40 x 40 block along the diagonals and about 200
                // elsewhere, which gives hard edges at the block borders.
                b = (x / 40 + y / 40) % 3 == 0 ? 40 : 200 + n;
            }
            // Each bitmap row stores its pixels as B, G, R. The clamp keeps each sum inside a byte
            // before the narrowing cast.
            row[3 * x] = uint8_t(std::clamp(b, 0, 255));
            row[3 * x + 1] = uint8_t(std::clamp(g, 0, 255));
            row[3 * x + 2] = uint8_t(std::clamp(r, 0, 255));
        }
    }
    return bmp;
}

// Each call encodes into a fresh memory stream and returns all of its bytes. When result is given,
// it also receives SaveToStreamFrom's return value, which the other cases compare with the byte
// count.
Bytes Encode(TJPEG2000_IO& io, TBitmap* bmp, int* result = nullptr) {
    TMemoryStream out;
    const int n = io.SaveToStreamFrom(bmp, &out);
    if (result) *result = n;
    return out.Data();
}

// The bytes are decoded through the same component's loader, so every round trip goes through the
// real read path.
std::unique_ptr<TBitmap> Decode(const Bytes& cs) {
    TJPEG2000_IO io;
    TMemoryStream in(cs);
    auto bmp = std::make_unique<TBitmap>();
    io.LoadFromStreamInTo(bmp.get(), &in);
    return bmp;
}

// Both bitmaps must have the same size, and all 3 bytes of each pixel are compared. When mse is 0,
// the result is 999, so a lossless round trip clears any threshold. For example, an mse of 1 gives
// 10·log10(65025), about 48.1 dB.
double Psnr(const TBitmap& a, const TBitmap& b) {
    double se = 0;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < 3 * a.Width(); ++x) {
            const double d = double(a.ScanLine(y)[x]) - double(b.ScanLine(y)[x]);
            se += d * d;
        }
    const double mse = se / (3.0 * a.Width() * a.Height());
    return mse == 0 ? 999 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Only 3·Width bytes of each row are compared, so any row padding the bitmap keeps is ignored.
bool SamePicture(const TBitmap& a, const TBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
    for (int y = 0; y < a.Height(); ++y)
        if (!std::equal(a.ScanLine(y), a.ScanLine(y) + 3 * a.Width(), b.ScanLine(y))) return false;
    return true;
}

// The budget the component's option string gives a picture.
uint64_t BudgetOf(const TJPEG2000_IO& io, int w, int h) {
    // The budget comes from the option string the component would really use, so the check follows
    // any change to that string. The raw size is 3 bytes per pixel.
    const hb_jpenc_options o = hb_jpenc_parse_options(io.EncoderOptions(w, h).c_str());
    return hb_jpenc_budget(3ull * uint64_t(w) * uint64_t(h), o.rate);
}

// The main header's marker segments, in order, up to the first SOT.
std::vector<std::pair<unsigned, Bytes>> MainHeader(const Bytes& cs) {
    // Scanning starts at offset 2 to skip SOC. Each segment is a 2-byte marker followed by a
    // 2-byte length that counts itself, so the payload runs from pos+4 to pos+2+len. SOT is pushed
    // before the loop stops, so callers can check that it comes last.
    std::vector<std::pair<unsigned, Bytes>> segs;
    size_t pos = 2;
    while (pos + 4 <= cs.size()) {
        const unsigned marker = unsigned(cs[pos]) << 8 | cs[pos + 1];
        const size_t len = size_t(cs[pos + 2]) << 8 | cs[pos + 3];
        segs.emplace_back(marker,
                          Bytes(cs.begin() + long(pos + 4), cs.begin() + long(pos + 2 + len)));
        if (marker == 0xFF90) break;
        pos += 2 + len;
    }
    return segs;
}

// The driver on a picture made from a bitmap, writing into a memory stream.
std::unique_ptr<hb_image> ImageOf(const TBitmap& bmp) {
    // Plane i takes byte 2-i of each pixel, so planes 0, 1 and 2 get red, green and blue from the
    // BGR rows. A failed Allocate is flagged but does not stop the fill.
    auto img = std::make_unique<hb_image>();
    img->x1 = uint32_t(bmp.Width()), img->y1 = uint32_t(bmp.Height());
    img->color_model = HB_CLR_RGB;
    img->comps.resize(3);
    for (auto& c : img->comps)
        c.width = img->x1, c.height = img->y1;
    EXPECT_TRUE(img->Allocate());
    for (int i = 0; i < 3; ++i)
        for (int y = 0; y < bmp.Height(); ++y)
            for (int x = 0; x < bmp.Width(); ++x)
                img->comps[size_t(i)].Row(uint32_t(y))[x] = bmp.ScanLine(y)[3 * x + 2 - i];
    return img;
}

// This helper calls the driver directly with a raw option string and skips the component's checks
// and option building. It returns the driver's own code, which the cases expect to be 0 on success
// and -1 on refusal. The memory stream's bytes are read only after the tag stream has been freed.
int DriverEncode(const TBitmap& bmp, const std::string& options, Bytes& out) {
    auto img = ImageOf(bmp);
    TMemoryStream ms;
    tag_stream* s = tag_stream_open(&ms, TAG_STREAM_WRITE | TAG_STREAM_BINARY);
    const int r = hb_jpc_encode(img.get(), s, options.c_str(), nullptr);
    tag_stream_free(s);
    out = ms.Data();
    return r;
}

// Accepts every write until `limit` bytes, then no more.
class TFullStream : public TMemoryStream {
public:
    explicit TFullStream(int64_t limit) : FLimit(limit) {}
    // A write either goes through whole or stores nothing. For example, with a limit of 100 and 90
    // bytes held, a 20-byte write returns 0.
    int64_t Write(const void* buffer, int64_t count) override {
        if (Size() + count > FLimit) return 0;
        return TMemoryStream::Write(buffer, count);
    }

private:
    int64_t FLimit;
};

// The outcome becomes a string: "<abort>" for EAbort, the message for any other Exception, and
// "<no exception>" when f returns. An exception of any other type passes through.
std::string ExpectThrow(const std::function<void()>& f) {
    try {
        f();
    } catch (const EAbort&) {
        return "<abort>";
    } catch (const Exception& e) {
        return e.Message;
    }
    return "<no exception>";
}

// ---------------------------------------------------------------------------

struct RateRow {
    // A row gives the bitmap size, the mbpp setting, the exact rate text the option string must
    // contain, the expected maxrlvls and the expected budget in bytes.
    int w, h;
    double mbpp;
    const char* rate;
    int levels;
    uint64_t budget;
};

// Each row checks the whole option string and the budget together. mbpp 0 on 3000 x 2000 gives the
// floor rate of 0.001, whose budget of 17579 bytes is just under 0.001 of the 18,000,000 raw
// bytes. A 1 x 1 picture gets a rate far above 1.
TEST(EncoderOptions, RateLevelsAndBudgetTable) {
    const RateRow rows[] = {
        {100, 100, 0.46875, "0.161716666666667", 8, 4851},
        {640, 480, 0.46875, "0.156427951388889", 10, 144113},
        {640, 480, 1, "0.333511284722222", 10, 307350},
        {640, 480, 24, "8.00017795138889", 10, 7372913},
        {3000, 2000, 0, "0.001", 12, 17579},
        {1, 1, 0.46875, "54.8229166666667", 1, 165},
    };
    for (const RateRow& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " mbpp " +
                     std::to_string(r.mbpp));
        TJPEG2000_IO io;
        io.SetMBPP(r.mbpp);
        EXPECT_EQ(io.EncoderOptions(r.w, r.h), std::string("rate=") + r.rate +
                                                   " maxrlvls=" + std::to_string(r.levels) +
                                                   " cblkwidth=64 cblkheight=64 mode=int prg=lrcp");
        EXPECT_EQ(BudgetOf(io, r.w, r.h), r.budget);
    }
}

// A locale whose decimal separator is a comma, for C++ streams.
struct CommaPunct : std::numpunct<char> {
    // A stream imbued with this facet would print 0,5 where the option string needs 0.5.
    char do_decimal_point() const override { return ','; }
};

TEST(EncoderOptions, DecimalPointWhateverTheLocale) {
    // std::locale::global returns the previous global locale, and the new locale takes ownership
    // of the facet.
    const std::locale saved =
        std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    // The name is copied because the pointer setlocale returns can be overwritten by the next
    // setlocale call.
    const std::string savedC = std::setlocale(LC_NUMERIC, nullptr);
    // The first comma locale that is installed is kept. If none is installed, only the C++ global
    // locale is changed.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) break;
    TJPEG2000_IO io;
    const std::string options = io.EncoderOptions(640, 480);
    // Both locales are restored before the assertion, so a failure here does not leak a comma
    // locale into later cases.
    std::setlocale(LC_NUMERIC, savedC.c_str());
    std::locale::global(saved);
    EXPECT_EQ(options,
              "rate=0.156427951388889 maxrlvls=10 cblkwidth=64 cblkheight=64 mode=int prg=lrcp");
}

// Default settings give the same options as mbpp 0.46875, so 144113 is the budget from the table
// row for 640 x 480.
TEST(SaveToStreamFrom, DefaultSettingsOn640x480) {
    auto src = MakePicture(640, 480, Kind::Photo);
    TJPEG2000_IO io;
    int result = 0;
    TMemoryStream out;
    // The three lead bytes show that writing begins at the stream's current position and that the
    // returned size counts only the code-stream.
    const uint8_t lead[3] = {1, 2, 3}; // the code-stream goes where the stream stands
    out.WriteBuffer(lead, 3);
    result = io.SaveToStreamFrom(src.get(), &out);
    Bytes cs(out.Data().begin() + 3, out.Data().end());
    ASSERT_GT(cs.size(), 1000u);
    EXPECT_EQ(size_t(result), cs.size());
    EXPECT_LE(cs.size(), 144113u);
    EXPECT_EQ(cs[0], 0xFF);
    EXPECT_EQ(cs[1], 0x4F);
    EXPECT_EQ(cs[cs.size() - 2], 0xFF);
    EXPECT_EQ(cs[cs.size() - 1], 0xD9);
    EXPECT_EQ(out.Position(), out.Size());

    auto back = Decode(cs);
    ASSERT_EQ(back->Width(), 640);
    ASSERT_EQ(back->Height(), 480);
    EXPECT_GT(Psnr(*src, *back), 30.0);
}

TEST(SaveToStreamFrom, CodeStreamShapeForTheComponentOptions) {
    auto src = MakePicture(640, 480, Kind::Photo);
    TJPEG2000_IO io;
    const Bytes cs = Encode(io, src.get());
    const auto segs = MainHeader(cs);
    ASSERT_EQ(segs.size(), 4u);
    EXPECT_EQ(segs[0].first, 0xFF51u); // SIZ
    EXPECT_EQ(segs[1].first, 0xFF52u); // COD
    EXPECT_EQ(segs[2].first, 0xFF5Cu); // QCD
    EXPECT_EQ(segs[3].first, 0xFF90u); // SOT
    const Bytes& siz = segs[0].second;
    // The first byte is cast to uint32_t so that shifting it by 24 cannot overflow an int.
    auto be32 = [&](size_t at) {
        return uint32_t(siz[at]) << 24 | siz[at + 1] << 16 | siz[at + 2] << 8 | siz[at + 3];
    };
    // After the length field, SIZ holds a 2-byte capability field and then 32-bit values. The
    // image size sits at offsets 2 and 6, and the tile size at 18 and 22.
    EXPECT_EQ(be32(2), 640u);
    EXPECT_EQ(be32(6), 480u);
    EXPECT_EQ(be32(18), 640u); // one tile
    EXPECT_EQ(be32(22), 480u);
    // COD byte 1 is the progression order and byte 3 is the low byte of the layer count. From byte
    // 5 on come the decomposition count, the code-block width and height exponents stored minus 2,
    // the style and the wavelet.
    const Bytes& cod = segs[1].second;
    EXPECT_EQ(cod[1], 0); // LRCP
    EXPECT_EQ(cod[3], 1); // one layer
    EXPECT_EQ(cod[4], 1); // colour transform
    EXPECT_EQ(cod[5], 8); // maxrlvls=10 is more than 480 rows hold: 9 levels, 8 decompositions
    EXPECT_EQ(cod[6], 4); // 64 x 64 code blocks
    EXPECT_EQ(cod[7], 4);
    EXPECT_EQ(cod[8], 0);               // plain code-block style
    EXPECT_EQ(cod[9], 1);               // reversible 5/3
    EXPECT_EQ(segs[2].second[0], 0x40); // no quantisation, 2 guard bits
}

// Noise at odd sizes such as 37 x 23 and 333 x 201 is the hardest case for the budget. Seeding
// with the width makes each case draw a different picture.
TEST(SaveToStreamFrom, BudgetIsNeverExceeded) {
    struct Case {
        int w, h;
        Kind kind;
    };
    const Case cases[] = {{160, 120, Kind::Photo},
                          {200, 150, Kind::Noise},
                          {37, 23, Kind::Noise},
                          {333, 201, Kind::Photo}};
    for (const Case& c : cases) {
        auto src = MakePicture(c.w, c.h, c.kind, uint32_t(c.w));
        for (const double mbpp : {0.0, 0.46875, 1.5}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " mbpp " +
                         std::to_string(mbpp));
            TJPEG2000_IO io;
            io.SetMBPP(mbpp);
            const Bytes cs = Encode(io, src.get());
            ASSERT_FALSE(cs.empty());
            EXPECT_LE(cs.size(), BudgetOf(io, c.w, c.h));
        }
    }
}

// At mbpp 24 the budget is large enough for the reversible path to keep every bit. The same io is
// reused across the pictures, so a previous encode must not change the next one.
TEST(SaveToStreamFrom, LosslessWhenTheBudgetAllows) {
    TJPEG2000_IO io;
    io.SetMBPP(24);
    for (auto& src : {MakePicture(64, 48, Kind::Photo), MakePicture(31, 17, Kind::Noise),
                      MakePicture(1, 1, Kind::Noise)}) {
        const Bytes cs = Encode(io, src.get());
        EXPECT_LE(cs.size(), BudgetOf(io, src->Width(), src->Height()));
        EXPECT_TRUE(SamePicture(*Decode(cs), *src)) << src->Width() << "x" << src->Height();
    }
}

TEST(SaveToStreamFrom, PaletteBitmapRoundTrip) {
    // An 8-bit palette BMP of 3 x 2 pixels: the bitmap holds it as 24 bits.
    Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54 + 16, 0, 0, 0, 40, 0, 0, 0, 3, 0, 0, 0, 2, 0,
                 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0,
                 0, 0,
                 // palette: blue, green, red, white (B, G, R, 0)
                 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0,
                 // rows bottom-up, padded to 4 bytes
                 0, 1, 2, 0, 3, 2, 1, 0};
    // The source is whatever TBitmap's reader makes of the palette file. The round trip is
    // compared with that bitmap and not with the palette indexes.
    TMemoryStream in(bmp);
    TBitmap src;
    src.LoadFromStream(in);
    TJPEG2000_IO io;
    io.SetMBPP(24);
    const Bytes cs = Encode(io, &src);
    auto back = Decode(cs);
    EXPECT_TRUE(SamePicture(*back, src));
    EXPECT_EQ(back->ScanLine(0)[2], 255); // top-left: white
    EXPECT_EQ(back->ScanLine(1)[0], 255); // bottom-left: blue
}

TEST(SaveToStreamFrom, SmallestAndLargestLevels) {
    TJPEG2000_IO io;
    auto one = MakePicture(1, 1, Kind::Photo);
    // A 1 x 1 picture allows only one resolution level, which COD stores as zero decompositions.
    EXPECT_NE(io.EncoderOptions(1, 1).find(" maxrlvls=1 "), std::string::npos);
    const Bytes cs = Encode(io, one.get());
    EXPECT_EQ(MainHeader(cs)[1].second[5], 0); // no decomposition
    EXPECT_TRUE(SamePicture(*Decode(cs), *one));

    // A large picture with no bit budget: the rate stops at 0.001.
    io.SetMBPP(0);
    auto big = MakePicture(1000, 800, Kind::Photo);
    EXPECT_EQ(io.EncoderOptions(1000, 800).substr(0, 22), "rate=0.001 maxrlvls=11");
    const Bytes bigCs = Encode(io, big.get());
    // The upper bound is just under 0.001 of the 2,400,000 raw bytes. The lower bound shows the
    // encoder fills most of that budget rather than stopping early.
    EXPECT_LE(bigCs.size(), 2344u);
    EXPECT_GT(bigCs.size(), 2000u);
    EXPECT_EQ(Decode(bigCs)->Width(), 1000);
}

// The checks run in a fixed order: the bitmap before the stream, and width before height. That is
// why (nullptr, nullptr) names the bitmap and an empty 0 x 0 bitmap names the width.
TEST(SaveToStreamFrom, FailureMessages) {
    TJPEG2000_IO io;
    TMemoryStream out;
    TBitmap empty, noHeight, noWidth;
    noHeight.SetSize(5, 0);
    noWidth.SetSize(0, 5);
    EXPECT_EQ(ExpectThrow([&] { io.SaveToStreamFrom(nullptr, nullptr); }),
              "Bitmap is not existing");
    EXPECT_EQ(ExpectThrow([&] { io.SaveToStreamFrom(&empty, &out); }),
              "Bitmap Width = 0, I can't compress it");
    EXPECT_EQ(ExpectThrow([&] { io.SaveToStreamFrom(&noWidth, &out); }),
              "Bitmap Width = 0, I can't compress it");
    EXPECT_EQ(ExpectThrow([&] { io.SaveToStreamFrom(&noHeight, &out); }),
              "Bitmap Height = 0, I can't compress it");
    auto src = MakePicture(40, 30, Kind::Photo);
    EXPECT_EQ(ExpectThrow([&] { io.SaveToStreamFrom(src.get(), nullptr); }),
              "Invalid Input Stream");
    // None of the failed checks wrote anything to out.
    EXPECT_EQ(out.Size(), 0);

    // A host stream that takes nothing beyond 100 bytes makes the driver fail.
    TFullStream full(100);
    EXPECT_EQ(ExpectThrow([&] { io.SaveToStreamFrom(src.get(), &full); }),
              "Internal Error , Can,t Export Image,\n Developers from ImagePower ");
}

TEST(SaveToStreamFrom, ProgressOrder) {
    // 4 x 3: 3 resolution levels asked for, 2 possible, so 4 sub-bands a component.
    auto src = MakePicture(4, 3, Kind::Photo);
    TJPEG2000_IO io;
    std::vector<int> seen;
    // Every report must name the component itself as its sender.
    io.OnProgress = [&](TObject* sender, int p) {
        EXPECT_EQ(sender, &io);
        seen.push_back(p);
    };
    int result = 0;
    Encode(io, src.get(), &result);
    ASSERT_GT(result, 0);

    // Runs of equal values: (value, count).
    std::vector<std::pair<int, int>> runs;
    // Runs of equal values are grouped, so 5, 5, 10 becomes (5, 2), (10, 1).
    for (int p : seen)
        if (!runs.empty() && runs.back().first == p)
            ++runs.back().second;
        else
            runs.emplace_back(p, 1);
    // Each of the 3 rows gives one row report plus one per sample across the 4 columns, so 15
    // reports at 30 for each component pass.
    const int shift = 3 * (1 + 4); // a row report and one per sample, each row
    const std::vector<std::pair<int, int>> expected = {
        {0, 1},
        {5, 9},
        {10, 2},
        {15, 2},
        {20, 1},
        {15, 7},
        {25, 1},
        {30, shift},
        {25, 1},
        {30, shift},
        {25, 1},
        // the last shift, then wavelet per component, sub-bands, tier-1 done
        {30, shift + 3 + 3 * 4 + 1},
        {80, 1},
        {81, 1},
        {82, 1},
        {90, 1},
        {95, 1},
        {100, 1}};
    EXPECT_EQ(runs, expected);
}

TEST(SaveToStreamFrom, CancellationOnlyAtTheComponentsOwnReports) {
    auto src = MakePicture(64, 48, Kind::Photo);
    struct Case {
        int cancelAt; // the first report with this value cancels
        bool stops;
        int lastReport;
    };
    // Cancels raised at 0, 5 or 10 end the save with 0 and an empty stream; a cancel at 5 is only
    // acted on at the report of 10. Cancels raised at 15 or 95 come too late, so the save
    // completes and its last report is 100.
    for (const Case c : {Case{0, true, 0}, Case{5, true, 10}, Case{10, true, 10},
                         Case{15, false, 100}, Case{95, false, 100}}) {
        SCOPED_TRACE("cancel at " + std::to_string(c.cancelAt));
        TJPEG2000_IO io;
        std::vector<int> seen;
        io.OnProgress = [&](TObject*, int p) {
            seen.push_back(p);
            if (p == c.cancelAt) io.CancelOperation();
        };
        TMemoryStream out;
        const int result = io.SaveToStreamFrom(src.get(), &out);
        EXPECT_EQ(result == 0, c.stops);
        EXPECT_EQ(out.Size(), c.stops ? 0 : result);
        EXPECT_EQ(seen.back(), c.lastReport);
    }

    // A request made between operations is forgotten.
    TJPEG2000_IO io;
    io.CancelOperation();
    int result = 0;
    Encode(io, src.get(), &result);
    EXPECT_GT(result, 0);
}

// ---------------------------------------------------------------------------

class SaveToFile : public ::testing::Test {
protected:
    // Each case works in its own fresh TempDir, so Files() sees only what that case created.
    void SetUp() override {
        dir = folder.path;
        path = dir + "/picture.j2k";
    }
    // The "." and ".." entries are left out so that an empty folder gives an empty list. This lets
    // the cases show that no extra or temporary file is left behind.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    }
    // fmCreate writes the 8 marker bytes over any file already there.
    void WriteOld() {
        TFileStream f(path, fmCreate);
        f.WriteBuffer(old.data(), int64_t(old.size()));
    }
    Bytes Contents() {
        TMemoryStream m;
        m.LoadFromFile(path);
        return m.Data();
    }
    TempDir folder;
    std::string dir, path;
    const Bytes old = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
};

// The saved file replaces the old one and matches an in-memory encode byte for byte, and the
// return value equals the file's size.
TEST_F(SaveToFile, WritesTheCodeStreamAndReturnsItsSize) {
    auto src = MakePicture(120, 80, Kind::Photo);
    TJPEG2000_IO io;
    WriteOld();
    const int n = io.SaveToFileFrom(src.get(), path);
    const Bytes file = Contents();
    EXPECT_EQ(size_t(n), file.size());
    EXPECT_EQ(file, Encode(io, src.get()));
    EXPECT_EQ(Files(), std::vector<std::string>{"picture.j2k"});

    // The inherited SaveToFile encodes the attached bitmap.
    io.SetAttachedBitmap(src.get());
    ::unlink(path.c_str());
    // The earlier file is removed first, so the inherited SaveToFile has to create a new one.
    EXPECT_EQ(io.SaveToFile(path), n);
    EXPECT_EQ(Contents(), file);
}

TEST_F(SaveToFile, FailureOrCancelLeavesTheOldFile) {
    auto src = MakePicture(120, 80, Kind::Photo);
    TJPEG2000_IO io;
    WriteOld();
    EXPECT_EQ(ExpectThrow([&] { io.SaveToFileFrom(nullptr, path); }), "Bitmap is not existing");
    EXPECT_EQ(Contents(), old);

    // The handler stays set for the rest of the case, so the save into a missing file is cancelled
    // too.
    io.OnProgress = [&](TObject*, int p) {
        if (p == 10) io.CancelOperation();
    };
    EXPECT_EQ(io.SaveToFileFrom(src.get(), path), 0);
    EXPECT_EQ(Contents(), old);
    EXPECT_EQ(Files(), std::vector<std::string>{"picture.j2k"});

    // Nothing is created when there was no file.
    ::unlink(path.c_str());
    EXPECT_EQ(io.SaveToFileFrom(src.get(), path), 0);
    EXPECT_TRUE(Files().empty());
}

// ---------------------------------------------------------------------------

TEST(hb_jpc_encode, OptionWarnings) {
    // Unknown names and bad values only warn: the encode still returns 0, the warnings come in
    // option order, and rate=0.5 is kept. COD shows that the rejected mode, order and layer rates
    // left their defaults in place.
    auto src = MakePicture(32, 32, Kind::Photo);
    Bytes cs;
    testing::internal::CaptureStderr();
    const int r = DriverEncode(*src, "bogus=1 mode=fast prg=cprl lyrrates=0.1,x rate=0.5", cs);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, "warning: ignoring invalid option bogus\n"
                   "ignoring invalid mode fast\n"
                   "ignoring invalid progression order cprl\n"
                   "warning: invalid lyrrates value ignored\n");
    const auto segs = MainHeader(cs);
    EXPECT_EQ(segs[1].second[1], 0); // still LRCP
    EXPECT_EQ(segs[1].second[3], 1); // one layer
    EXPECT_EQ(segs[1].second[9], 1); // still reversible
}

// Each refusal returns -1, prints exactly one line and writes nothing. mode=real is refused both
// without a rate and with rate=0. 128 x 64 is refused as too large, while 4096 x 1 is accepted in
// the next case; this matches JPEG 2000's limit of 4096 samples per code-block.
TEST(hb_jpc_encode, RefusedOptions) {
    auto src = MakePicture(16, 16, Kind::Photo);
    const std::pair<const char*, const char*> rows[] = {
        {"mode=real", "cannot use real mode for lossless coding\n"},
        {"mode=real rate=0", "cannot use real mode for lossless coding\n"},
        {"cblkwidth=48", "invalid code block width 48\n"},
        {"cblkheight=8192", "invalid code block height 8192\n"},
        {"cblkwidth=128 cblkheight=64", "code block size too large\n"},
        {"maxrlvls=0", "must be at least one resolution level\n"},
    };
    for (const auto& [options, message] : rows) {
        Bytes cs;
        testing::internal::CaptureStderr();
        EXPECT_EQ(DriverEncode(*src, options, cs), -1) << options;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        EXPECT_TRUE(cs.empty());
    }
}

TEST(hb_jpc_encode, OptionsReachTheCodeStream) {
    auto src = MakePicture(200, 150, Kind::Photo);
    struct Row {
        const char* options;
        uint8_t prg, layersLow, mct, decomps, xcb, ycb, style, wavelet;
    };
    // Two lyrrates plus the overall rate give 3 layers. maxrlvls=3 gives 2 decompositions. On 150
    // rows, maxrlvls=30 is capped to 8 levels, that is 7 decompositions. The stored exponents 8
    // and 0 stand for 1024 and 4, so the requested 4096 x 1 is not stored as given.
    const Row rows[] = {
        {"", 0, 1, 1, 5, 4, 4, 0, 1},
        {"mode=real rate=0.1 prg=rlcp nomct lazy cblkwidth=32 cblkheight=16 lyrrates=0.02,0.05 "
         "maxrlvls=3",
         1, 3, 0, 2, 3, 2, HB_CBLK_LAZY, 0},
        {"termall segsym vertcausal resetprob cblkwidth=4096 cblkheight=1 maxrlvls=30", 0, 1, 1, 7,
         8, 0, HB_CBLK_TERMALL | HB_CBLK_SEGSYM | HB_CBLK_VERTCAUSAL | HB_CBLK_RESETPROB, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.options);
        Bytes cs;
        ASSERT_EQ(DriverEncode(*src, r.options, cs), 0);
        const Bytes cod = MainHeader(cs)[1].second;
        EXPECT_EQ(cod[1], r.prg);
        EXPECT_EQ(cod[3], r.layersLow);
        EXPECT_EQ(cod[4], r.mct);
        EXPECT_EQ(cod[5], r.decomps);
        EXPECT_EQ(cod[6], r.xcb);
        EXPECT_EQ(cod[7], r.ycb);
        EXPECT_EQ(cod[8], r.style);
        EXPECT_EQ(cod[9], r.wavelet);
        auto back = Decode(cs);
        EXPECT_GT(Psnr(*back, *src), 20.0);
    }
}

TEST(hb_jpc_encode, LayersAndModesStayWithinTheBudget) {
    auto noise = MakePicture(200, 150, Kind::Noise);
    const uint64_t raw = 3 * 200 * 150;
    for (const char* options : {"", "mode=real", "lyrrates=0.01,0.05 prg=rlcp",
                                "termall segsym cblkwidth=16 cblkheight=16"})
        for (const double rate : {0.003, 0.05, 0.9}) {
            SCOPED_TRACE(std::string(options) + " rate " + std::to_string(rate));
            Bytes cs;
            ASSERT_EQ(
                DriverEncode(*noise, std::string(options) + " rate=" + std::to_string(rate), cs),
                0);
            EXPECT_LE(cs.size(), hb_jpenc_budget(raw, int64_t(rate * 16384)));
        }

    // Without a rate the reversible path is lossless, layers or not.
    Bytes cs;
    // Layer rates without an overall rate still leave the reversible path lossless.
    ASSERT_EQ(DriverEncode(*noise, "lyrrates=0.1,0.3", cs), 0);
    EXPECT_TRUE(SamePicture(*Decode(cs), *noise));
}

TEST(hb_jpc_encode, BudgetTooSmallForAnyCodeStreamFails) {
    auto src = MakePicture(37, 23, Kind::Noise);
    Bytes cs;
    testing::internal::CaptureStderr();
    // The budget is far smaller than any main header, so the driver fails with -1. Its stderr is
    // captured only to keep the output quiet.
    EXPECT_EQ(DriverEncode(*src, "rate=0.002", cs), -1); // 6 bytes
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cs.empty());
}

TEST(hb_jpc_encode, ProgressWithoutComponent) {
    auto src = MakePicture(2, 2, Kind::Photo);
    auto img = ImageOf(*src);
    struct Sink : OnProgressMessager {
        std::vector<int> seen;
        void Progress(int p) override { seen.push_back(p); }
    } sink;
    TMemoryStream ms;
    tag_stream* s = tag_stream_open(&ms, TAG_STREAM_WRITE);
    // Without the component, the reports start at 10 and end at 90. The 0, 5, 95 and 100 seen in
    // the component's progress do not appear here.
    ASSERT_EQ(hb_jpc_encode(img.get(), s, "", &sink), 0);
    tag_stream_free(s);
    ASSERT_GE(sink.seen.size(), 9u);
    EXPECT_EQ(std::vector<int>(sink.seen.begin(), sink.seen.begin() + 4),
              (std::vector<int>{10, 15, 15, 20}));
    EXPECT_EQ(std::vector<int>(sink.seen.end() - 4, sink.seen.end()),
              (std::vector<int>{80, 81, 82, 90}));
    // The picture is read in place, never consumed.
    const auto again = ImageOf(*src);
    // RowBytes()·2 covers both rows of this 2 x 2 picture, so the comparison shows that the driver
    // left every plane as it was given.
    for (size_t i = 0; i < img->comps.size(); ++i)
        EXPECT_EQ(
            std::memcmp(img->comps[i].data, again->comps[i].data, img->comps[i].RowBytes() * 2), 0);
}

// For example, 94488 becomes 47244/5 · 10^1 exactly. 65537 does not fit in 16 bits, so it becomes
// 6554 · 10^1 = 65540, the nearest value with denominator 1. 0 becomes 0/1.
TEST(hb_jpenc, ResolutionAsTheBoxesStoreIt) {
    // Pixels per metre -> numerator, denominator, power of ten; exact where
    // 16 bits allow it, else the nearest with denominator 1.
    const struct {
        uint32_t ppm;
        int num, den, exp;
    } cases[] = {
        {0, 0, 1, 0},
        {11811, 11811, 1, 0},
        {65535, 65535, 1, 0},
        {94488, 47244, 5, 1},
        {100000, 10000, 1, 1},
        {65537, 6554, 1, 1},
        {2147483647, 21475, 1, 5},
    };
    for (const auto& c : cases) {
        const hb_jp2_resolution r = hb_jp2_resolution_of(c.ppm);
        EXPECT_EQ(r.num, c.num) << c.ppm;
        EXPECT_EQ(r.den, c.den) << c.ppm;
        EXPECT_EQ(r.exp, c.exp) << c.ppm;
    }
}

// Every case fits one rule: the requested count, capped at the largest n with dim >> (n-1) ≥ 1.
// For example, 480 >> 8 = 1 but 480 >> 9 = 0, so 10 requested levels give 9.
TEST(hb_jpenc, LibraryLevels) {
    EXPECT_EQ(hb_jpenc_library_levels(10, 480), 9);
    EXPECT_EQ(hb_jpenc_library_levels(8, 100), 7);
    EXPECT_EQ(hb_jpenc_library_levels(6, 4096), 6);
    EXPECT_EQ(hb_jpenc_library_levels(30, 1), 1);
    EXPECT_EQ(hb_jpenc_library_levels(12, 2000), 11);
}

} // namespace
