/*
 * Encodes J2K code-streams with OpenJPEG from a chosen layout and sample function, and decodes
 * them back for reference values. Both directions use callback streams over a byte vector: Sink
 * collects the encoder's writes, and Source serves the decoder's reads. The rest are file helpers
 * and the lookup of the external test corpus folder.
 */
#include "tests/support/J2kFixture.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// A growable write target; pos can move back through seek, and later writes then overwrite.
struct Sink {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
};

OPJ_SIZE_T WriteFn(void* buf, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<Sink*>(user);
    // Writing past the current end enlarges the vector first.
    if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
    std::memcpy(s->bytes.data() + s->pos, buf, n);
    s->pos += n;
    return n;
}
// Skipping past the end extends the vector with zero bytes.
OPJ_OFF_T SkipFn(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<Sink*>(user);
    s->pos += size_t(n);
    if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
    return n;
}
// Only moves pos; a later write beyond the end grows the vector.
OPJ_BOOL SeekFn(OPJ_OFF_T n, void* user) {
    static_cast<Sink*>(user)->pos = size_t(n);
    return OPJ_TRUE;
}

struct Source {
    const std::vector<uint8_t>* bytes;
    size_t pos = 0;
};
OPJ_SIZE_T ReadFn(void* buf, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<Source*>(user);
    // The all-ones value is how OpenJPEG read callbacks signal end of stream.
    if (s->pos >= s->bytes->size()) return OPJ_SIZE_T(-1);
    // A read near the end returns only the bytes that remain.
    n = std::min(n, s->bytes->size() - s->pos);
    std::memcpy(buf, s->bytes->data() + s->pos, n);
    s->pos += n;
    return n;
}
OPJ_OFF_T RSkipFn(OPJ_OFF_T n, void* user) {
    static_cast<Source*>(user)->pos += size_t(n);
    return n;
}
OPJ_BOOL RSeekFn(OPJ_OFF_T n, void* user) {
    static_cast<Source*>(user)->pos = size_t(n);
    return OPJ_TRUE;
}

// Drops OpenJPEG's messages so tests stay quiet.
void Quiet(const char*, void*) {}

} // namespace

std::vector<uint8_t> EncodeJ2k(const J2kParams& layout) {
    std::vector<opj_image_cmptparm_t> params(layout.comps.size());
    for (size_t i = 0; i < layout.comps.size(); ++i) {
        auto& p = params[i];
        std::memset(&p, 0, sizeof p);
        p.dx = OPJ_UINT32(layout.comps[i].dx);
        p.dy = OPJ_UINT32(layout.comps[i].dy);
        // A component's origin and size come from rounding the grid bounds up by its sampling. For
        // example, x0 3, width 10 and dx 2 give origin (3+1)/2 = 2, end (13+1)/2 = 7, so w is 5.
        p.x0 = OPJ_UINT32((layout.x0 + layout.comps[i].dx - 1) / layout.comps[i].dx);
        p.y0 = OPJ_UINT32((layout.y0 + layout.comps[i].dy - 1) / layout.comps[i].dy);
        const int x1 = layout.x0 + layout.width, y1 = layout.y0 + layout.height;
        p.w = OPJ_UINT32((x1 + layout.comps[i].dx - 1) / layout.comps[i].dx) - p.x0;
        p.h = OPJ_UINT32((y1 + layout.comps[i].dy - 1) / layout.comps[i].dy) - p.y0;
        p.prec = OPJ_UINT32(layout.comps[i].prec);
        p.sgnd = layout.comps[i].sgnd;
    }
    // Three components are labelled sRGB; any other count has no colour space.
    const auto space = layout.comps.size() == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_UNSPECIFIED;
    opj_image_t* image = opj_image_create(OPJ_UINT32(params.size()), params.data(), space);
    if (!image) throw std::runtime_error("opj_image_create");
    // The image area is set on the reference grid after creation, beside the per-component
    // geometry.
    image->x0 = OPJ_UINT32(layout.x0);
    image->y0 = OPJ_UINT32(layout.y0);
    image->x1 = OPJ_UINT32(layout.x0 + layout.width);
    image->y1 = OPJ_UINT32(layout.y0 + layout.height);
    // Samples are stored row-major, with (x, y) counted from the component's first sample.
    for (size_t c = 0; c < params.size(); ++c)
        for (OPJ_UINT32 y = 0; y < params[c].h; ++y)
            for (OPJ_UINT32 x = 0; x < params[c].w; ++x)
                image->comps[c].data[y * params[c].w + x] = layout.sample(int(c), int(x), int(y));

    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    // At least one layer, even when layers is 0 or negative.
    cp.tcp_numlayers = std::max(layout.layers, 1);
    // Layers of falling compression ratios; the last is lossless (ratio 1).
    for (int i = 0; i < cp.tcp_numlayers; ++i)
        cp.tcp_rates[i] = cp.tcp_numlayers == 1 ? 0.0f : float(1 << 2 * (cp.tcp_numlayers - 1 - i));
    cp.cp_disto_alloc = 1;
    if (layout.precinct > 0) {
        // Bit 0x01 of the coding style turns on user precincts, with one size given for the top
        // level.
        cp.csty |= 0x01;
        cp.res_spec = 1;
        cp.prcw_init[0] = cp.prch_init[0] = layout.precinct;
    }
    // Bits 0x02 and 0x04 request SOP and EPH markers.
    if (layout.sopEph) cp.csty |= 0x02 | 0x04;
    if (layout.tilePartsBy) {
        cp.tp_on = 1;
        cp.tp_flag = layout.tilePartsBy;
    }
    cp.irreversible = layout.lossless ? 0 : 1;
    cp.numresolution = layout.resolutions;
    // The component transform is used only for three components at full resolution both ways.
    cp.tcp_mct = layout.comps.size() == 3 && layout.comps[0].dx == 1 && layout.comps[1].dx == 1 &&
                         layout.comps[2].dx == 1 && layout.comps[0].dy == 1 &&
                         layout.comps[1].dy == 1 && layout.comps[2].dy == 1
                     ? 1
                     : 0;
    cp.image_offset_x0 = OPJ_UINT32(layout.x0);
    cp.image_offset_y0 = OPJ_UINT32(layout.y0);
    if (layout.tileWidth > 0) {
        cp.tile_size_on = OPJ_TRUE;
        cp.cp_tdx = layout.tileWidth;
        cp.cp_tdy = layout.tileHeight;
        // A negative tile origin falls back to the image offset.
        cp.cp_tx0 = layout.tileX0 >= 0 ? layout.tileX0 : layout.x0;
        cp.cp_ty0 = layout.tileY0 >= 0 ? layout.tileY0 : layout.y0;
    }
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_set_warning_handler(codec, Quiet, nullptr);
    opj_set_info_handler(codec, Quiet, nullptr);
    Sink sink;
    // OPJ_FALSE makes an output stream.
    opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
    opj_stream_set_user_data(stream, &sink, nullptr);
    opj_stream_set_write_function(stream, WriteFn);
    opj_stream_set_skip_function(stream, SkipFn);
    opj_stream_set_seek_function(stream, SeekFn);
    const char* const plt[] = {"PLT=YES", nullptr};
    // The chain stops at the first failing step; the PLT option is requested only when plt is set.
    const bool ok = opj_setup_encoder(codec, &cp, image) &&
                    (!layout.plt || opj_encoder_set_extra_options(codec, plt)) &&
                    opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                    opj_end_compress(codec, stream);
    // All OpenJPEG objects are freed before any throw, whether encoding worked or not.
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok) throw std::runtime_error("OpenJPEG could not encode the fixture");
    return sink.bytes;
}

// On any failure ok stays false and the width, height and component list stay empty.
J2kReference DecodeJ2kReference(const std::vector<uint8_t>& codestream, int reduce) {
    J2kReference ref;
    Source src{&codestream};
    opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_TRUE);
    opj_stream_set_user_data(stream, &src, nullptr);
    // The length lets OpenJPEG know where the data ends.
    opj_stream_set_user_data_length(stream, codestream.size());
    opj_stream_set_read_function(stream, ReadFn);
    opj_stream_set_skip_function(stream, RSkipFn);
    opj_stream_set_seek_function(stream, RSeekFn);
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_set_warning_handler(codec, Quiet, nullptr);
    opj_set_error_handler(codec, Quiet, nullptr);
    opj_dparameters_t dp;
    opj_set_default_decoder_parameters(&dp);
    opj_image_t* image = nullptr;
    if (opj_setup_decoder(codec, &dp) && opj_read_header(stream, codec, &image) &&
        (reduce == 0 || opj_set_decoded_resolution_factor(codec, OPJ_UINT32(reduce))) &&
        opj_decode(codec, stream, image) && opj_end_decompress(codec, stream)) {
        ref.ok = true;
        ref.width = int(image->x1 - image->x0);
        ref.height = int(image->y1 - image->y0);
        for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
            const auto& s = image->comps[c];
            ref.comps.push_back({int(s.w), int(s.h), int(s.dx), int(s.dy), int(s.x0), int(s.y0),
                                 int(s.prec), s.sgnd != 0,
                                 std::vector<int32_t>(s.data, s.data + size_t(s.w) * s.h)});
        }
    }
    if (image) opj_image_destroy(image);
    opj_destroy_codec(codec);
    opj_stream_destroy(stream);
    return ref;
}

// A missing or unreadable file gives an empty vector.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A non-empty PELMORA_TESTDATA wins over the compile-time default. Either result is returned only
// if it names an existing folder.
std::string TestDataDir() {
    std::string dir;
    if (const char* env = std::getenv("PELMORA_TESTDATA"); env && *env) dir = env;
#ifdef PELMORA_TESTDATA_DEFAULT
    else
        dir = PELMORA_TESTDATA_DEFAULT;
#endif
    return !dir.empty() && std::filesystem::is_directory(dir) ? dir : std::string();
}
