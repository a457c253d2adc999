// What crosses the boundary between the decoders and the libraries: nothing
// the libraries raise leaves a decode, nothing leaves their C callbacks, and
// OpenJPH's view of our stream gives the bytes that are there.
#include "Components/JPEG2000/OjphLibrary.h"
#include "Components/JPEG2000/OpjCodec.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/CodecScope.h"
#include "platform/Streams.h"
#include "tests/JPEG2000/FailingNew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace pelmora;

namespace {

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v);
}

// A high-throughput code-stream of one tile of width x height with `comps`
// 8-bit components, five levels, and one empty tile-part.
std::vector<uint8_t> HtCodestream(uint32_t width, uint32_t height, uint32_t comps) {
    std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51};
    Put16(b, 38 + 3 * comps);
    Put16(b, 0x4000); // Rsiz: high-throughput
    for (uint32_t v : {width, height, 0u, 0u, width, height, 0u, 0u})
        Put32(b, v);
    Put16(b, comps);
    for (uint32_t c = 0; c < comps; ++c)
        b.insert(b.end(), {0x07, 0x01, 0x01});
    b.insert(b.end(), {0xFF, 0x50, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}); // CAP
    // COD: LRCP, one layer, colour transform, 5 levels, 64 x 64 blocks, HT, 5/3.
    b.insert(b.end(), {0xFF, 0x52, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, uint8_t(comps == 3), 0x05,
                       0x04, 0x04, 0x40, 0x01});
    // QCD: no quantization, a guard bit, 16 sub-bands.
    b.insert(b.end(), {0xFF, 0x5C, 0x00, 0x13, 0x20});
    b.insert(b.end(), 16, 0x40);
    b.insert(b.end(), {0xFF, 0x90, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x01, 0xFF,
                       0x93, 0xFF, 0xD9});
    return b;
}

class Refuse : public hb_band_sink {
public:
    bool Begin(const hb_image&) override {
        ++begins;
        return false;
    }
    bool Band(const hb_image&) override { return false; }
    int begins = 0;
};

bool Said(const std::vector<std::string>& notes, const char* text) {
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& n) { return n.find(text) != std::string::npos; });
}

// OpenJPH raises a bare string when its one allocation for the picture's
// structures fails; here the claim is far beyond any address space, so it
// fails on every machine. Every entry point turns that into a failure.
TEST(LibraryBoundary, OpenJphAllocationFailureFailsTheDecode) {
    const std::vector<uint8_t> bytes = HtCodestream(4000000000u, 4000000000u, 3);
    {
        TCodecScope scope(1);
        TMemoryStream stream(bytes);
        Refuse sink;
        hb_band_result r;
        EXPECT_NO_THROW(r = hb_ht_decode_bands(stream, hb_jpdec_options{}, sink, {}));
        EXPECT_FALSE(r.header);
        EXPECT_FALSE(r.complete);
        EXPECT_EQ(sink.begins, 0);
        EXPECT_EQ(stream.Position(), 0); // back for the other decoder
        EXPECT_TRUE(Said(scope.Lines(), "error: malloc failed"));
    }
    {
        TCodecScope scope(1);
        TMemoryStream stream(bytes);
        Refuse sink;
        hb_band_result r;
        EXPECT_NO_THROW(r = hb_decode_bands(stream, hb_jpdec_options{}, sink, {}));
        EXPECT_FALSE(r.complete);
    }
    {
        TCodecScope scope(1);
        TMemoryStream stream(bytes);
        tag_stream* in = tag_stream_open(&stream, TAG_STREAM_READ | TAG_STREAM_BINARY);
        ASSERT_NE(in, nullptr);
        std::unique_ptr<hb_image> image;
        EXPECT_NO_THROW(image = hb_jpc_decode(in, "", nullptr));
        tag_stream_free(in);
        EXPECT_EQ(image, nullptr);
    }
}

// The libraries call these from C: with no memory left for the note, they
// must still return normally.
TEST(LibraryBoundary, MessageHandlersReturnWithoutMemory) {
    TCodecScope scope(1);
    std::string kept;
    {
        testalloc::TFailNew failing;
        EXPECT_NO_THROW(OpjNoteError("an error\n", &scope));
        EXPECT_NO_THROW(OpjNoteWarning("a warning\n", &scope));
        EXPECT_NO_THROW(OpjKeepError("an error that is long enough to need memory\n", &kept));
        const char line[] = "ojph warning 0x1 at file.cpp:1: a report\n";
        ssize_t written = 0;
        EXPECT_NO_THROW(
            written = WriteOjphReport(reinterpret_cast<void*>(intptr_t(1)), line, sizeof line - 1));
        EXPECT_EQ(written, ssize_t(sizeof line - 1));
    }
    // With memory again, they note as before.
    OpjNoteError("later\n", &scope);
    OpjKeepError("kept\n", &kept);
    EXPECT_EQ(kept, "kept\n");
    EXPECT_TRUE(Said(scope.Lines(), "error: later"));
}

// After a read that went straight to the host, a seek back must not serve the
// buffer's older bytes as if they were the ones before the position.
TEST(StreamInfile, SeekBackAfterALargeReadGivesTheBytesThere) {
    // Three bytes before the code-stream, then its bytes.
    std::vector<uint8_t> host(3 + (size_t(5) << 16));
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = uint8_t(i * 7 + i / 251);
    const auto bytes = host.begin() + 3;
    const size_t kBuffer = TStreamInfile::kBuffer;
    struct Case {
        const char* name;
        std::vector<size_t> reads; // read in turn before the seek
    };
    const Case cases[] = {
        {"one large read", {kBuffer + 100}},
        {"small read, rest of the buffer, large read", {10, kBuffer - 10, kBuffer + 4}},
        {"small read, then a large one across the buffer", {300, 2 * kBuffer}},
    };
    for (const Case& c : cases)
        for (const int64_t back : {int64_t(1), int64_t(4096), int64_t(65535)}) {
            SCOPED_TRACE(std::string(c.name) + ", back by " + std::to_string(back));
            TMemoryStream stream(host);
            stream.Seek(3, soBeginning);
            TStreamInfile file(stream, {});
            size_t at = 0;
            for (size_t n : c.reads) {
                std::vector<uint8_t> got(n);
                ASSERT_EQ(file.read(got.data(), n), n);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes + long(at)));
                at += n;
            }
            ASSERT_EQ(file.seek(-back, ojph::infile_base::OJPH_SEEK_CUR), 0);
            at -= size_t(back);
            EXPECT_EQ(file.tell(), int64_t(at));
            std::vector<uint8_t> got(size_t(back) + 16);
            ASSERT_EQ(file.read(got.data(), got.size()), got.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes + long(at)));
        }
}

} // namespace
