#include "Components/JPEG2000/hb_jpdec.h"

#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/Image_IO.h"
#include "Components/JPEG2000/Parallel.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_options.h"
#include "platform/Check.h"
#include "platform/CodecScope.h"

#include <openjpeg.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace pelmora {

namespace {

// Samples below which a component is moved by one thread.
constexpr size_t kSamplesPerPart = size_t(1) << 18;

struct Hook {
    OnProgressMessager* sink;
    hb_stop_test* stop;
    void Progress(int p) const {
        if (sink) sink->Progress(p);
    }
    // A test that throws counts as a stop.
    bool Stop() const {
        try {
            return stop && stop->test && stop->test(stop) != 0;
        } catch (...) {
            return true;
        }
    }
};

// Lends the stop test to the adapter for one decode, so that the codec's reads
// fail once a stop is asked: the one way a stop reaches inside the library.
class StopLend {
public:
    StopLend(tag_stream* in, hb_stop_test* stop) : FIn(in) {
        FIn->stop = stop;
        FIn->stopped = false;
    }
    ~StopLend() { FIn->stop = nullptr; }
    StopLend(const StopLend&) = delete;
    StopLend& operator=(const StopLend&) = delete;

private:
    tag_stream* FIn;
};

void ErrorHandler(const char* msg, void* scope) {
    TCodecScope::Note(static_cast<TCodecScope*>(scope), "error", msg);
}
void WarningHandler(const char* msg, void* scope) {
    TCodecScope::Note(static_cast<TCodecScope*>(scope), "warning", msg);
}
void InfoHandler(const char* msg, void*) {
    std::fprintf(stderr, "%s", msg);
}

uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return uint32_t((uint64_t(a) + b - 1) / b);
}
uint32_t CeilShift(uint32_t a, int n) {
    return uint32_t((uint64_t(a) + (uint64_t(1) << n) - 1) >> n);
}

// The picture's area and components at n resolution levels below the full
// one, as the library computes them: every edge is ceil(edge / 2^n).
void ReduceImage(hb_image& image, int n) {
    image.x0 = CeilShift(image.x0, n), image.y0 = CeilShift(image.y0, n);
    image.x1 = CeilShift(image.x1, n), image.y1 = CeilShift(image.y1, n);
    for (auto& c : image.comps) {
        const uint32_t cx1 = c.x0 + c.width, cy1 = c.y0 + c.height;
        c.x0 = CeilShift(c.x0, n), c.y0 = CeilShift(c.y0, n);
        c.width = CeilShift(cx1, n) - c.x0, c.height = CeilShift(cy1, n) - c.y0;
    }
    image.reduced = n;
}

// The deepest level at most `wanted` at which neither the picture nor any
// component becomes empty (a tiny picture with an offset can vanish).
int UsableReduction(const hb_image& image, int wanted) {
    int n = std::clamp(wanted, 0, 31);
    for (; n > 0; --n) {
        bool empty = CeilShift(image.x1, n) <= CeilShift(image.x0, n) ||
                     CeilShift(image.y1, n) <= CeilShift(image.y0, n);
        for (const auto& c : image.comps)
            empty = empty || CeilShift(c.x0 + c.width, n) <= CeilShift(c.x0, n) ||
                    CeilShift(c.y0 + c.height, n) <= CeilShift(c.y0, n);
        if (!empty) break;
    }
    return n;
}

struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

int ColorModel(OPJ_COLOR_SPACE cs) {
    switch (cs) {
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

// Copies one decoded tile (components one after the other, each its tile
// region in the library's compact layout) into the picture. False when the
// data does not have the expected shape.
bool CopyTile(hb_image& image, const std::vector<uint8_t>& data, size_t size, uint32_t tx0,
              uint32_t ty0, uint32_t tx1, uint32_t ty1) {
    size_t at = 0;
    for (auto& c : image.comps) {
        const uint32_t cx0 = CeilDiv(tx0, c.dx), cx1 = CeilDiv(tx1, c.dx);
        const uint32_t cy0 = CeilDiv(ty0, c.dy), cy1 = CeilDiv(ty1, c.dy);
        if (cx0 < c.x0 || cy0 < c.y0 || cx1 > c.x0 + c.width || cy1 > c.y0 + c.height) return false;
        const size_t rowBytes = size_t(cx1 - cx0) * size_t(c.BytesPerSample());
        const size_t bytes = rowBytes * size_t(cy1 - cy0);
        if (at + bytes > size) return false;
        for (uint32_t y = cy0; y < cy1; ++y) {
            std::memcpy(c.Row(y - c.y0) + size_t(cx0 - c.x0) * size_t(c.BytesPerSample()),
                        data.data() + at, rowBytes);
            at += rowBytes;
        }
    }
    return at == size;
}

std::unique_ptr<hb_image> ImageFromHeader(const opj_image_t& header) {
    auto image = std::make_unique<hb_image>();
    image->x0 = header.x0, image->y0 = header.y0, image->x1 = header.x1, image->y1 = header.y1;
    image->color_model = ColorModel(header.color_space);
    if (image->x1 <= image->x0 || image->y1 <= image->y0 || header.numcomps == 0) {
        TCodecScope::Notef("error", "empty image area\n");
        return nullptr;
    }
    image->comps.resize(header.numcomps);
    for (OPJ_UINT32 i = 0; i < header.numcomps; ++i) {
        const opj_image_comp_t& src = header.comps[i];
        hb_component& c = image->comps[i];
        c.x0 = src.x0, c.y0 = src.y0, c.width = src.w, c.height = src.h;
        c.dx = std::max<OPJ_UINT32>(src.dx, 1), c.dy = std::max<OPJ_UINT32>(src.dy, 1);
        c.prec = int(src.prec), c.sgnd = src.sgnd != 0;
    }
    return image;
}

// The picture of the code-stream's image header, read straight from the host
// stream: null unless the header is one the codec would take in.
std::unique_ptr<hb_image> ImageFromSiz(tag_stream* in, uint32_t& tdx, uint32_t& tdy) {
    PELMORA_CHECK(tag_stream_seek(in, in->start, soBeginning) >= 0, return nullptr);
    TCodestreamHeader siz;
    PELMORA_CHECK(ReadCodestreamHeader(*in->host, siz) && siz.Sound(), return nullptr);
    auto image = std::make_unique<hb_image>();
    image->x1 = siz.X1, image->y1 = siz.Y1, image->x0 = siz.X0, image->y0 = siz.Y0;
    tdx = siz.TileWidth, tdy = siz.TileHeight;
    image->comps.resize(siz.Components.size());
    for (size_t i = 0; i < siz.Components.size(); ++i) {
        const TSizComponent& from = siz.Components[i];
        hb_component& c = image->comps[i];
        c.prec = from.Precision;
        c.sgnd = from.Signed;
        c.dx = from.Dx, c.dy = from.Dy;
        c.x0 = CeilDiv(image->x0, c.dx), c.y0 = CeilDiv(image->y0, c.dy);
        c.width = siz.ComponentWidth(i), c.height = siz.ComponentHeight(i);
    }
    return image;
}

// A picture of one tile is decoded by the library straight into its own image,
// whose buffer is the tile's: no second full-size buffer exists while the
// tile is decoded. The samples move into the compact picture afterwards.
std::unique_ptr<hb_image> DecodeSingleTile(opj_codec_t* codec, tag_stream* in, opj_image_t& decoded,
                                           std::unique_ptr<hb_image> image, const Hook& hook) {
    hook.Progress(15);
    const bool stopped = hook.Stop();
    const bool ok = !stopped && opj_decode(codec, in->opj, &decoded);
    hook.Progress(15);
    if (!ok) {
        // What the library left behind belongs to no finished tile.
        for (OPJ_UINT32 i = 0; i < decoded.numcomps; ++i) {
            opj_image_data_free(decoded.comps[i].data);
            decoded.comps[i].data = nullptr;
        }
    }
    if (!image->Allocate()) {
        TCodecScope::Notef("error", "not enough memory for the image\n");
        return nullptr;
    }
    image->complete = ok;
    PELMORA_CHECK(ok, return image);
    image->tiles_decoded = 1;
    image->tiles_total = 1;
    const int threads = std::max(1, TCodecScope::Threads());
    for (size_t i = 0; i < image->comps.size(); ++i) {
        hb_component& c = image->comps[i];
        opj_image_comp_t& src = decoded.comps[i];
        if (!src.data || src.w != c.width || src.h != c.height) {
            image->complete = false;
            continue;
        }
        const size_t count = size_t(c.width) * c.height;
        const OPJ_INT32* from = src.data;
        const int bytes = c.BytesPerSample();
        uint8_t* to = c.data;
        // Large components are moved on all codec threads, in ranges.
        const size_t parts = std::min<size_t>(size_t(threads), count / kSamplesPerPart + 1);
        ParallelRanges(count, parts, [=](size_t, size_t begin, size_t end) {
            switch (bytes) {
            case 1:
                for (size_t k = begin; k < end; ++k)
                    to[k] = uint8_t(from[k]);
                break;
            case 2:
                for (size_t k = begin; k < end; ++k) {
                    const uint16_t v = uint16_t(from[k]);
                    std::memcpy(to + 2 * k, &v, 2);
                }
                break;
            default:
                std::memcpy(to + 4 * begin, from + begin, 4 * (end - begin));
            }
        });
        // Give each component's buffer back as soon as it has been moved.
        opj_image_data_free(src.data);
        src.data = nullptr;
    }
    return image;
}

std::unique_ptr<hb_image> Decode(tag_stream* in, const hb_jpdec_options& opts, const Hook& hook) {
    if (!in || !in->opj) return nullptr;
    if (in->length < 0) {
        TCodecScope::Notef("error", "the length of the stream is not known\n");
        return nullptr;
    }
    StopLend lend(in, hook.stop);

    std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(OPJ_CODEC_J2K));
    PELMORA_CHECK(codec, return nullptr);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    PELMORA_CHECK(opj_setup_decoder(codec.get(), &params), return nullptr);
    hook.Progress(10);

    opj_set_error_handler(codec.get(), ErrorHandler, TCodecScope::Current());
    opj_set_warning_handler(codec.get(), WarningHandler, TCodecScope::Current());
    opj_set_info_handler(codec.get(), opts.debug > 0 ? InfoHandler : nullptr, nullptr);
    // Tile by tile, and a truncated tile is an error rather than a partial tile.
    opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);
    opj_codec_set_threads(codec.get(), TCodecScope::Threads());
    hook.Progress(15);

    hook.Progress(15);
    if (hook.Stop()) return nullptr;
    opj_image_t* rawHeader = nullptr;
    std::unique_ptr<opj_image_t, ImageDeleter> header;
    std::unique_ptr<hb_image> image;
    uint32_t tdx = 0, tdy = 0, tiles = 0;
    int reduce = 0;
    if (opj_read_header(in->opj, codec.get(), &rawHeader)) {
        header.reset(rawHeader);
        image = ImageFromHeader(*header);
        int levels = 1;
        if (opj_codestream_info_v2_t* info = opj_get_cstr_info(codec.get())) {
            tdx = info->tdx, tdy = info->tdy, tiles = info->tw * info->th;
            if (info->m_default_tile_info.tccp_info && info->nbcomps > 0) {
                levels = 33;
                for (OPJ_UINT32 i = 0; i < info->nbcomps; ++i)
                    levels = std::min<int>(
                        levels, int(info->m_default_tile_info.tccp_info[i].numresolutions));
            }
            opj_destroy_cstr_info(&info);
        }
        if (image && opts.reduce > 0) {
            reduce = UsableReduction(*image, std::min(opts.reduce, levels - 1));
            if (reduce > 0 && !opj_set_decoded_resolution_factor(codec.get(), OPJ_UINT32(reduce))) {
                opj_set_decoded_resolution_factor(codec.get(), 0);
                reduce = 0;
            }
        }
    } else {
        if (rawHeader) opj_image_destroy(rawHeader);
        if (in->stopped) return nullptr; // stopped before the image header was taken in
        // The library wants the whole main header; a code-stream whose image
        // header is sound still gives a picture (of zeros) when what follows
        // is damaged or missing. Its level count is unknown; the picture is
        // reduced as asked.
        image = ImageFromSiz(in, tdx, tdy);
        if (image) {
            image->complete = false;
            reduce = UsableReduction(*image, opts.reduce);
        }
    }
    PELMORA_CHECK(image, return nullptr);
    if (tdx == 0 || tdy == 0) tdx = image->Width(), tdy = image->Height();
    if (reduce > 0) {
        ReduceImage(*image, reduce);
        tdx = CeilShift(tdx, reduce), tdy = CeilShift(tdy, reduce);
    }

    // Refuse pictures the memory cannot hold before allocating anything: the
    // picture itself, a 24-bit copy of it, and one tile at 4 bytes per sample.
    uint64_t tileBytes = 0;
    for (const auto& c : image->comps)
        tileBytes += uint64_t(CeilDiv(std::min(tdx, image->Width()), c.dx) + 1) *
                     uint64_t(CeilDiv(std::min(tdy, image->Height()), c.dy) + 1) * 4;
    const uint64_t need =
        image->StorageBytes() + uint64_t(image->Width()) * image->Height() * 3 + tileBytes;
    if (need > hb_memory_budget()) {
        TCodecScope::Notef("error",
                           "image of %u x %u with %zu components needs more memory than "
                           "is available\n",
                           image->Width(), image->Height(), image->comps.size());
        return nullptr;
    }
    if (image->complete && tiles == 1)
        return DecodeSingleTile(codec.get(), in, *header, std::move(image), hook);
    if (!image->Allocate()) {
        TCodecScope::Notef("error", "not enough memory for the image\n");
        return nullptr;
    }
    PELMORA_CHECK(image->complete, return image);

    // From here on the image is handed back whatever happens. It is complete
    // only when every tile arrived: the library also says "no more tiles" at
    // the end marker or the end of the data when some never came.
    image->complete = false;
    image->tiles_total = tiles;
    std::vector<bool> done(tiles, false);
    std::vector<uint8_t> tile;
    for (;;) {
        hook.Progress(15);
        if (hook.Stop()) break;
        OPJ_UINT32 index = 0, ncomps = 0;
        OPJ_UINT32 size = 0;
        OPJ_INT32 tx0 = 0, ty0 = 0, tx1 = 0, ty1 = 0;
        OPJ_BOOL more = OPJ_FALSE;
        if (!opj_read_tile_header(codec.get(), in->opj, &index, &size, &tx0, &ty0, &tx1, &ty1,
                                  &ncomps, &more))
            break;
        if (!more) {
            image->complete = tiles > 0 && image->tiles_decoded == tiles;
            break;
        }
        if (size > tileBytes + 64) {
            TCodecScope::Notef("error", "tile %u is larger than announced\n", index);
            break;
        }
        try {
            if (tile.size() < size) tile.resize(size);
        } catch (const std::bad_alloc&) {
            TCodecScope::Notef("error", "not enough memory for tile %u\n", index);
            break;
        }
        // The tile's data is in; decoding it reads only the marker after it,
        // which a stop must not fail, or the finished tile would be lost.
        in->stop = nullptr;
        const bool decoded = opj_decode_tile_data(codec.get(), index, tile.data(), size, in->opj);
        in->stop = hook.stop;
        if (!decoded) break;
        hook.Progress(15);
        // The library gives the tile's place at full resolution.
        if (!CopyTile(*image, tile, size, CeilShift(uint32_t(tx0), reduce),
                      CeilShift(uint32_t(ty0), reduce), CeilShift(uint32_t(tx1), reduce),
                      CeilShift(uint32_t(ty1), reduce))) {
            TCodecScope::Notef("error", "tile %u does not fit the image\n", index);
            break;
        }
        if (index < tiles && !done[index]) {
            done[index] = true;
            ++image->tiles_decoded;
        }
        hook.Progress(15);
    }
    return image;
}

// The driver's contract is a result, never an exception: what escapes the
// decode (memory, mostly) ends it with null.
std::unique_ptr<hb_image> Guarded(tag_stream* in, const char* options, const Hook& hook) {
    try {
        const hb_jpdec_options opts = hb_jpdec_parse_options(options ? options : "");
        hook.Progress(5);
        hook.Progress(5);
        return Decode(in, opts, hook);
    } catch (const std::bad_alloc&) {
        TCodecScope::Notef("error", "not enough memory to decode\n");
    } catch (const std::exception& e) {
        TCodecScope::Notef("error", "%s\n", e.what());
    }
    return nullptr;
}

} // namespace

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
                                        OnProgressMessager* Sink) {
    Hook hook{Sink, nullptr};
    auto image = Guarded(In, Options, hook);
    hook.Progress(75);
    hook.Progress(80);
    return image;
}

std::unique_ptr<hb_image> hb_jpc_decode_stop(tag_stream* In, const char* Options,
                                             hb_stop_test* Stop) {
    return Guarded(In, Options, Hook{nullptr, Stop});
}

} // namespace pelmora
