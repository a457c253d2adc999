// The conversion's decode, as `pelmora c` runs it: a bare code-stream or a JP2
// file decoded band by band into a BMP file under no name (never committed,
// so nothing is left). Pictures of more than kMostSamples samples are refused
// after the BMP writer's own judgement, so that a fuzzer's input never writes
// gigabytes; what the writer and the decoder take before that shows in the
// fuzzer's memory limit.
#include "Components/JPEG2000/BmpBandWriter.h"
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/AtomicFile.h"
#include "platform/CodecScope.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

using namespace pelmora;

namespace {

constexpr uint64_t kMostSamples = uint64_t(1) << 24;

// The writer, with a bound on the picture's samples after its own checks.
class BoundedWriter : public hb_band_sink {
public:
    explicit BoundedWriter(TBmpBandWriter& writer) : FWriter(writer) {}
    bool Admits(const hb_image& picture) override {
        if (!FWriter.Admits(picture)) return false;
        uint64_t samples = 0;
        for (const hb_component& c : picture.comps)
            samples += uint64_t(c.width) * c.height;
        return samples <= kMostSamples;
    }
    bool Begin(const hb_image& picture) override {
        return Admits(picture) && FWriter.Begin(picture);
    }
    bool Band(const hb_image& band) override { return FWriter.Band(band); }

private:
    TBmpBandWriter& FWriter;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TCodecScope scope(1);
    try {
        TMemoryStream file(std::vector<uint8_t>(data, data + size));
        const bool boxed = IsJp2Signature(data, size);
        Jp2Header header;
        std::unique_ptr<TStreamWindow> window;
        if (boxed) {
            header = ReadJp2Header(file);
            window = std::make_unique<TStreamWindow>(file, header.codestreamStart,
                                                     header.codestreamLength);
        }
        static const std::string output =
            "/tmp/pelmora-fuzz-" + std::to_string(::getpid()) + ".bmp";
        TAtomicOutput out(output);
        TBmpBandWriter writer(out, boxed ? &header : nullptr, 1);
        BoundedWriter sink(writer);
        hb_jpdec_options options;
        options.memory = uint64_t(256) << 20;
        options.parallel_tiles = true;
        hb_decode_bands(boxed ? static_cast<TStream&>(*window) : file, options, sink, {});
        writer.Rethrow();
    } catch (const Exception&) {
        // The conversion's own refusals are its answer.
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
