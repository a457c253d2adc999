// The OpenJPH band decode: bare high-throughput code-streams and, through a
// window onto the code-stream box, JPH files. Every sample of every band is
// read, so that a band's storage that is shorter than it claims shows.
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

#include <memory>
#include <vector>

using namespace pelmora;

namespace {

// Samples of the largest picture decoded: larger ones are refused as the
// conversion refuses what it cannot write, before the decoder sets itself up.
constexpr uint64_t kMostSamples = uint64_t(1) << 24;

class TouchingSink : public hb_band_sink {
public:
    bool Admits(const hb_image& picture) override {
        uint64_t samples = 0;
        for (const hb_component& c : picture.comps)
            samples += uint64_t(c.width) * c.height;
        return samples <= kMostSamples;
    }
    bool Begin(const hb_image& picture) override { return Admits(picture); }
    bool Band(const hb_image& band) override {
        for (const hb_component& c : band.comps)
            for (size_t i = 0; i < c.RowBytes() * c.height; ++i)
                FSum += c.data[i];
        return true;
    }
    unsigned FSum = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream file(std::vector<uint8_t>(data, data + size));
    std::unique_ptr<TStream> window;
    TStream* codestream = &file;
    if (IsJp2Signature(data, size)) {
        try {
            const Jp2Header header = ReadJp2Header(file);
            window = std::make_unique<TStreamWindow>(file, header.codestreamStart,
                                                     header.codestreamLength);
            codestream = window.get();
        } catch (const Exception&) {
            return 0;
        }
    }
    if (!hb_is_ht_codestream(*codestream)) return 0;
    TouchingSink sink;
    hb_jpdec_options options;
    options.reduce = size % 3; // the reduced sizes too
    hb_ht_decode_bands(*codestream, options, sink, {});
    return 0;
}
