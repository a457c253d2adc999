#include "Components/JPEG2000/hb_jpdec.h"

#include "Components/JPEG2000/BandCrop.h"
#include "Components/JPEG2000/DecodeHook.h"
#include "Components/JPEG2000/OpjDecoder.h"
#include "Components/JPEG2000/OpjSamples.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_options.h"
#include "platform/Check.h"
#include "platform/CodecScope.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pelmora {

hb_image hb_picture_of_header(const opj_image_t& header) {
    hb_image image;
    image.x0 = header.x0, image.y0 = header.y0, image.x1 = header.x1, image.y1 = header.y1;
    image.color_model = hb_color_model(int(header.color_space));
    image.comps.resize(header.numcomps);
    for (OPJ_UINT32 i = 0; i < header.numcomps; ++i) {
        const opj_image_comp_t& src = header.comps[i];
        hb_component& c = image.comps[i];
        c.x0 = src.x0, c.y0 = src.y0, c.width = src.w, c.height = src.h;
        c.dx = std::max<OPJ_UINT32>(src.dx, 1), c.dy = std::max<OPJ_UINT32>(src.dy, 1);
        c.prec = int(src.prec), c.sgnd = src.sgnd != 0;
    }
    return image;
}

namespace {

// Gathers the bands into one picture, made when the first band arrives.
class TWholePicture : public hb_band_sink {
public:
    explicit TWholePicture(const TDecodeHook& hook) : FHook(hook) {}
    // The picture itself and a 24-bit copy of it must fit.
    bool Admits(const hb_image& picture) override {
        const uint64_t need =
            hb_add_bytes(picture.StorageBytes(),
                         hb_mul_bytes(hb_mul_bytes(picture.Width(), picture.Height()), 3));
        if (need <= hb_memory_budget()) return true;
        TCodecScope::Notef("error",
                           "image of %u x %u with %zu components needs more memory than "
                           "is available\n",
                           picture.Width(), picture.Height(), picture.comps.size());
        return false;
    }
    bool Begin(const hb_image& picture) override {
        if (!Admits(picture)) return false;
        FImage = std::make_unique<hb_image>(hb_shape_of(picture));
        return true;
    }
    bool Band(const hb_image& band) override {
        if (!Make()) return false;
        for (size_t i = 0; i < band.comps.size(); ++i) {
            const hb_component& from = band.comps[i];
            hb_component& to = FImage->comps[i];
            const int fb = from.BytesPerSample(), tb = to.BytesPerSample();
            for (uint32_t r = 0; r < from.height; ++r) {
                const uint8_t* src = from.Row(r);
                uint8_t* dst = to.Row(from.y0 - to.y0 + r);
                if (fb == tb) {
                    std::memcpy(dst, src, from.RowBytes());
                } else { // lent samples are 4 bytes
                    StoreSamples(src, dst, from.width, tb);
                }
            }
        }
        FHook.Progress(15);
        return true;
    }
    // The picture as far as it came; zeros where nothing came.
    std::unique_ptr<hb_image> Take() {
        if (!Make()) return nullptr;
        return std::move(FImage);
    }

private:
    bool Make() {
        if (!FImage) return false;
        if (FImage->Storage()) return true;
        if (FImage->Allocate()) return true;
        TCodecScope::Notef("error", "not enough memory for the image\n");
        FImage.reset();
        return false;
    }
    const TDecodeHook& FHook;
    std::unique_ptr<hb_image> FImage;
};

// High-throughput code-streams go to OpenJPH, a decoder made for them. True
// when it took the code-stream (decoded, in part or whole, or stopped); what it
// refuses before the picture (features it lacks) is left to OpenJPEG, and
// OpenJPH's reasons for refusing are then not the file's.
bool TryHighThroughput(TStream& codestream, const hb_jpdec_options& options, hb_band_sink& sink,
                       std::stop_token stop, hb_band_result& result) {
    if (!hb_is_ht_codestream(codestream)) return false;
    std::vector<std::string> notes;
    {
        TCodecScope attempt(TCodecScope::Threads());
        result = hb_ht_decode_bands(codestream, options, sink, std::move(stop));
        notes = attempt.Lines();
    }
    if (!result.header && !result.stopped) return false;
    for (const std::string& line : notes) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            TCodecScope::Note(line.substr(0, colon).c_str(), line.c_str() + colon + 2);
    }
    return true;
}

bool SeekTo(TStream& stream, int64_t at) {
    try {
        return stream.Seek(at, soBeginning) == at;
    } catch (...) {
        return false;
    }
}

// Notes what escaped a decode, from inside a catch block.
void NoteEscaped() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        TCodecScope::Notef("error", "not enough memory to decode\n");
    } catch (const std::exception& e) {
        TCodecScope::Notef("error", "%s\n", e.what());
    } catch (...) {
        TCodecScope::Notef("error", "the decoder failed\n");
    }
}

// The OpenJPEG driver's contract is a result, never an exception: what escapes
// the decode (memory, mostly) ends it.
hb_band_result RunOpenJpeg(tag_stream* in, const hb_jpdec_options& options, hb_band_sink& sink,
                           const TDecodeHook& hook) {
    try {
        return TOpjDecoder(in, options, sink, hook).Run();
    } catch (...) {
        NoteEscaped();
    }
    hb_band_result failed;
    failed.stopped = hook.Stop();
    return failed;
}

// The one place that picks the decoder of the code-stream the adapter reads:
// OpenJPH for high-throughput ones it takes, OpenJPEG for the rest.
hb_band_result DecodeBands(tag_stream* in, const hb_jpdec_options& options, hb_band_sink& sink,
                           const TDecodeHook& hook) {
    if (!in->host || !SeekTo(*in->host, in->start)) return RunOpenJpeg(in, options, sink, hook);
    TStream& codestream = *in->host;
    if (options.HasArea() && hb_is_ht_codestream(codestream)) {
        // No decoder here takes areas of high-throughput code-blocks: the
        // whole picture is decoded and the area cut out of its bands.
        hb_jpdec_options whole = options;
        whole.area_x0 = whole.area_y0 = whole.area_x1 = whole.area_y1 = 0;
        TBandCrop crop(sink, options.area_x0, options.area_y0, options.area_x1, options.area_y1);
        return DecodeBands(in, whole, crop, hook);
    }
    hb_band_result result;
    try {
        if (TryHighThroughput(codestream, options, sink, hook.Token(), result)) return result;
    } catch (...) { // no memory for the notes
        TCodecScope::Notef("error", "not enough memory to decode\n");
        hb_band_result failed;
        failed.header = result.header;
        failed.stopped = hook.Stop();
        return failed;
    }
    // OpenJPH leaves the stream past what it read, as OpenJPEG does; a
    // code-stream it refused goes back for OpenJPEG.
    if (!SeekTo(codestream, in->start)) return {};
    return RunOpenJpeg(in, options, sink, hook);
}

std::unique_ptr<hb_image> Decode(tag_stream* in, const hb_jpdec_options& opts,
                                 const TDecodeHook& hook) {
    TWholePicture whole(hook);
    const hb_band_result r = DecodeBands(in, opts, whole, hook);
    // Not one tile: nothing to show, and nothing is made for what the header
    // claims.
    if (!r.header || r.tiles_decoded == 0) return nullptr;
    auto image = whole.Take();
    PELMORA_CHECK(image, return nullptr);
    image->complete = r.complete;
    image->tiles_decoded = r.tiles_decoded;
    image->tiles_total = r.tiles_total;
    return image;
}

// The driver's contract is a result, never an exception: what escapes the
// decode (memory, mostly) ends it with null.
std::unique_ptr<hb_image> Guarded(tag_stream* in, const char* options, const TDecodeHook& hook) {
    try {
        const hb_jpdec_options opts = hb_jpdec_parse_options(options ? options : "");
        hook.Progress(5);
        hook.Progress(5);
        return Decode(in, opts, hook);
    } catch (...) {
        NoteEscaped();
    }
    return nullptr;
}

} // namespace

int hb_color_model(int OpjColorSpace) {
    switch (OPJ_COLOR_SPACE(OpjColorSpace)) {
    case OPJ_CLRSPC_UNKNOWN:
    case OPJ_CLRSPC_UNSPECIFIED:
        return HB_CLR_UNKNOWN;
    case OPJ_CLRSPC_SRGB:
        return HB_CLR_RGB;
    case OPJ_CLRSPC_GRAY:
        return HB_CLR_GRAY;
    case OPJ_CLRSPC_SYCC:
    case OPJ_CLRSPC_EYCC:
        return HB_CLR_YCC;
    default:
        return HB_CLR_OTHER;
    }
}

hb_jpdec_options hb_jpdec_parse_options(const char* Options) {
    hb_jpdec_options opts;
    hb_parse_options(Options, [&](const std::string& name, const std::string& value) {
        if (name == "maxlyrs") {
            opts.maxlyrs = std::atoi(value.c_str());
        } else if (name == "debug") {
            opts.debug = std::atoi(value.c_str());
        } else if (name == "reduce") {
            opts.reduce = std::max(0, std::atoi(value.c_str()));
        } else {
            TCodecScope::Notef("warning", "ignoring invalid option %s\n", name.c_str());
        }
    });
    return opts;
}

std::unique_ptr<hb_image> hb_jpc_decode(tag_stream* In, const char* Options,
                                        OnProgressMessager* Sink, std::stop_token Stop) {
    TDecodeHook hook(Sink, std::move(Stop));
    auto image = Guarded(In, Options, hook);
    hook.Progress(75);
    hook.Progress(80);
    return image;
}

hb_band_result hb_jpc_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                                   hb_band_sink& sink, std::stop_token stop) {
    TAdapterPtr in(tag_stream_open(&codestream, TAG_STREAM_READ | TAG_STREAM_BINARY));
    if (!in) return {};
    TDecodeHook hook(nullptr, std::move(stop));
    return RunOpenJpeg(in.get(), options, sink, hook);
}

hb_band_result hb_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                               hb_band_sink& sink, std::stop_token stop) {
    TAdapterPtr in(tag_stream_open(&codestream, TAG_STREAM_READ | TAG_STREAM_BINARY));
    if (!in) return {};
    TDecodeHook hook(nullptr, std::move(stop));
    return DecodeBands(in.get(), options, sink, hook);
}

} // namespace pelmora
