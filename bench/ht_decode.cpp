// Decodes a high-throughput code-stream (bare, or a JPH/JP2 file) through the
// OpenJPH band decode into a 24-bit BMP file, writing each band's rows as they
// come: the decoder alone, for comparing with ojph_expand and grk_decompress.
// Usage: pelmora-bench-ht IN OUT.bmp [REDUCE]
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/CodecScope.h"
#include "platform/Streams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace pelmora;

namespace {

// Appends v lowest byte first, using the given number of bytes, as every BMP header field is
// stored; Put(b, 54, 4) appends 0x36, 0, 0, 0.
void Put(std::vector<uint8_t>& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// A top-down 24-bit bitmap written band by band.
class BmpSink : public hb_band_sink {
public:
    explicit BmpSink(const char* path) : FFile(std::fopen(path, "wb")) {}
    ~BmpSink() override {
        if (FFile) std::fclose(FFile);
    }
    bool Begin(const hb_image& picture) override {
        if (!FFile) return false;
        // Each BMP row is padded to a multiple of four bytes: a width of 5 needs 15 bytes and is
        // rounded up to 16.
        FStride = (size_t(picture.Width()) * 3 + 3) & ~size_t(3);
        std::vector<uint8_t> h = {'B', 'M'};
        const uint64_t bits = uint64_t(FStride) * picture.Height();
        // File header: the total size is the 54 header bytes plus the pixel bytes, then a reserved
        // zero, then the pixel data offset of 54.
        Put(h, uint32_t(54 + bits), 4), Put(h, 0, 4), Put(h, 54, 4);
        // A 40-byte info header. The negated height marks the rows as stored top-down, so band
        // rows can be written in the order they are decoded.
        Put(h, 40, 4), Put(h, picture.Width(), 4), Put(h, uint32_t(-int32_t(picture.Height())), 4);
        // One plane, 24 bits, no compression and the pixel byte count; the resolution and palette
        // fields that follow stay zero.
        Put(h, 1, 2), Put(h, 24, 2), Put(h, 0, 4), Put(h, uint32_t(bits), 4);
        Put(h, 0, 4), Put(h, 0, 4), Put(h, 0, 4), Put(h, 0, 4);
        // FRow holds one padded row. Only the first 3 * width bytes are overwritten, so the
        // padding stays zero.
        FRow.assign(FStride, 0);
        return std::fwrite(h.data(), 1, h.size(), FFile) == h.size();
    }
    bool Band(const hb_image& band) override {
        std::vector<hb_sample_mapper> mappers;
        for (size_t k = 0; k < band.comps.size(); ++k)
            mappers.emplace_back(band, k);
        for (uint32_t y = 0; y < band.Height(); ++y) {
            for (int k = 0; k < 3; ++k)
                mappers[mappers.size() >= 3 ? size_t(k) : 0].Row(y, FRow.data() + 2 - k, 3);
            // Rows go straight to the file, so bands must arrive top to bottom; returning false on
            // a short write ends the decode.
            if (std::fwrite(FRow.data(), 1, FStride, FFile) != FStride) return false;
        }
        return true;
    }

private:
    std::FILE* FFile;
    size_t FStride = 0;
    std::vector<uint8_t> FRow;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pelmora-bench-ht IN OUT.bmp [REDUCE]\n");
        return 2;
    }
    try {
        TFileStream file(argv[1], fmOpenRead);
        uint8_t head[12] = {};
        const int64_t got = file.Read(head, sizeof head);
        // The first 12 bytes are only peeked for the JP2 signature, then the stream is rewound so
        // both paths read from the start.
        file.Seek(0, soBeginning);
        std::unique_ptr<TStream> window;
        TStream* codestream = &file;
        if (IsJp2Signature(head, size_t(got))) {
            const Jp2Header header = ReadJp2Header(file);
            // For a JP2 file, the decoder sees only the code-stream box's bytes through this
            // window.
            window = std::make_unique<TStreamWindow>(file, header.codestreamStart,
                                                     header.codestreamLength);
            codestream = window.get();
        }
        if (!hb_is_ht_codestream(*codestream)) {
            std::fprintf(stderr, "%s: not a high-throughput code-stream\n", argv[1]);
            return 1;
        }
        hb_jpdec_options options;
        // REDUCE is parsed with atoi, so a non-number means 0.
        options.reduce = argc > 3 ? std::atoi(argv[3]) : 0;
        BmpSink sink(argv[2]);
        const hb_band_result r = hb_ht_decode_bands(*codestream, options, sink, {});
        if (!r.header) return 1;
        // A decode that stops partway returns 1, even though the rows written so far stay in the
        // file.
        return r.complete ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
