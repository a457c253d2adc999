#include "tests/ImgPanel/LoaderFixture.h"

#include <openjpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

Picture RandomPicture(int width, int height, unsigned seed) {
    Picture p{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    std::mt19937 rng(seed);
    for (auto& b : p.bgr)
        b = uint8_t(rng());
    return p;
}

Picture FromDib(PDIB dib) {
    Picture p{dib_width(dib), dib_height(dib), {}};
    p.bgr.resize(size_t(p.width) * p.height * 3);
    for (int y = 0; y < p.height; ++y)
        std::copy_n(dib_row(dib, p.height - 1 - y), size_t(p.width) * 3, p.At(0, y));
    return p;
}

Picture Reference(const Picture& src, float scale, int filter) {
    const float support = filter_support(filter);
    const float s = std::min(scale, 1.0f);
    const float r = support / s;
    Picture out;
    out.width = std::max(1, int(double(float(src.width) * scale) + 0.99999));
    out.height = std::max(1, int(double(float(src.height) * scale) + 0.99999));
    out.bgr.resize(size_t(out.width) * out.height * 3);
    for (int y = 0; y < out.height; ++y) {
        const float fy = float(y) / scale;
        const int lo = std::max(0, int(std::trunc(fy - r)));
        const int hi = std::min(src.height - 1, int(double(fy + r) + 0.99999));
        for (int x = 0; x < out.width; ++x) {
            const float fx = float(x) / scale;
            const int left = std::max(0, int(std::trunc(fx - r)));
            const int right = std::min(src.width - 1, int(double(fx + r) + 0.99999));
            const float cx = fx * s, cy = fy * s;
            float sum[3] = {0, 0, 0}, sw = 0;
            for (int i = left; i <= right; ++i)
                for (int k = lo; k <= hi; ++k) {
                    const float dx = cx - float(i) * s, dy = cy - float(k) * s;
                    const float w = filter_weight(dx * dx + dy * dy, filter);
                    for (int c = 0; c < 3; ++c)
                        sum[c] += w * float(src.At(i, k)[c]);
                    sw += w;
                }
            for (int c = 0; c < 3; ++c) {
                const float v = sw == 0 ? 0 : sum[c] / sw;
                out.At(x, y)[c] = uint8_t(v <= 0 ? 0 : v >= 255 ? 255 : int(v));
            }
        }
    }
    return out;
}

void Recorder::Attach(TImgCtrl& loader) {
    loader.OnProgress = [this](TObject*, PDIB, int from, int to, TImgEvent e) {
        events.push_back({e, from, to});
    };
    loader.OnError = [this](TObject*, const std::string& text) { errors.push_back(text); };
}

namespace {

struct MemStream {
    std::vector<uint8_t> data;
};

OPJ_SIZE_T WriteFn(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* s = static_cast<MemStream*>(user);
    const auto* p = static_cast<const uint8_t*>(buffer);
    s->data.insert(s->data.end(), p, p + n);
    return n;
}
OPJ_OFF_T SkipFn(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<MemStream*>(user);
    s->data.resize(s->data.size() + size_t(n));
    return n;
}
OPJ_BOOL SeekFn(OPJ_OFF_T n, void* user) {
    auto* s = static_cast<MemStream*>(user);
    s->data.resize(size_t(n));
    return OPJ_TRUE;
}

} // namespace

std::vector<uint8_t> EncodeJ2k(const std::vector<J2kComponent>& comps, int width, int height,
                               int tile) {
    std::vector<opj_image_cmptparm_t> params(comps.size());
    for (size_t i = 0; i < comps.size(); ++i) {
        auto& p = params[i];
        p = {};
        p.dx = OPJ_UINT32(comps[i].dx);
        p.dy = OPJ_UINT32(comps[i].dy);
        p.w = OPJ_UINT32(comps[i].width);
        p.h = OPJ_UINT32(comps[i].height);
        p.prec = OPJ_UINT32(comps[i].prec);
        p.sgnd = comps[i].sgnd;
    }
    const OPJ_COLOR_SPACE space = comps.size() == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY;
    opj_image_t* image = opj_image_create(OPJ_UINT32(comps.size()), params.data(), space);
    image->x0 = image->y0 = 0;
    image->x1 = OPJ_UINT32(width);
    image->y1 = OPJ_UINT32(height);
    for (size_t i = 0; i < comps.size(); ++i)
        std::copy(comps[i].samples.begin(), comps[i].samples.end(), image->comps[i].data);

    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.tcp_rates[0] = 0; // lossless
    cp.cp_disto_alloc = 1;
    cp.numresolution = 3;
    cp.tcp_mct = comps.size() == 3 && comps[0].dx == 1 && comps[1].dx == 1 ? 1 : 0;
    if (tile > 0) {
        cp.tile_size_on = OPJ_TRUE;
        cp.cp_tdx = cp.cp_tdy = tile;
    }
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    MemStream mem;
    opj_stream_t* stream = opj_stream_default_create(OPJ_FALSE);
    opj_stream_set_user_data(stream, &mem, nullptr);
    opj_stream_set_write_function(stream, WriteFn);
    opj_stream_set_skip_function(stream, SkipFn);
    opj_stream_set_seek_function(stream, SeekFn);
    const bool ok = opj_setup_encoder(codec, &cp, image) &&
                    opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                    opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok) throw std::runtime_error("encoding failed");
    return mem.data;
}

std::vector<uint8_t> EncodeJ2k(const Picture& picture, int tile) {
    std::vector<J2kComponent> comps(3);
    for (int c = 0; c < 3; ++c) {
        auto& comp = comps[size_t(c)];
        comp.width = picture.width;
        comp.height = picture.height;
        comp.samples.resize(size_t(picture.width) * picture.height);
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                comp.samples[size_t(y) * picture.width + x] = picture.At(x, y)[2 - c];
    }
    return EncodeJ2k(comps, picture.width, picture.height, tile);
}

void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x);
    Put16(v, x >> 16);
}

std::string TestDataDir() {
    const char* env = std::getenv("PELMORA_TESTDATA");
    std::string dir = env && *env ? env : PELMORA_TESTDATA;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {};
    return dir;
}
