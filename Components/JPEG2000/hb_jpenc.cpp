#include "Components/JPEG2000/hb_jpenc.h"
#include "Components/JPEG2000/hb_options.h"
#include "platform/Check.h"

#include "Components/JPEG2000/Image_IO.h"
#include "Components/JPEG2000/Tag_stream.h"

#include <openjpeg.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace pelmora {

namespace {

void ErrorHandler(const char* msg, void*) {
    std::fprintf(stderr, "error: %s", msg);
}
void WarningHandler(const char* msg, void*) {
    std::fprintf(stderr, "warning: %s", msg);
}
void InfoHandler(const char* msg, void*) {
    std::fprintf(stderr, "%s", msg);
}

struct CodecDeleter {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct ImageDeleter {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
struct StreamDeleter {
    void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};

struct Hook {
    OnProgressMessager* sink;
    void Progress(int p) const {
        if (sink) sink->Progress(p);
    }
};

// The code-stream of one attempt is made in memory, so that an attempt that
// comes out too long can be thrown away and made again.
struct MemoryOut {
    std::vector<uint8_t> data;
    uint64_t pos = 0;
};

OPJ_SIZE_T MemWrite(void* buffer, OPJ_SIZE_T count, void* user) {
    auto* m = static_cast<MemoryOut*>(user);
    try {
        if (m->pos + count > m->data.size()) m->data.resize(m->pos + count);
    } catch (...) {
        return OPJ_SIZE_T(-1);
    }
    std::memcpy(m->data.data() + m->pos, buffer, count);
    m->pos += count;
    return count;
}

OPJ_OFF_T MemSkip(OPJ_OFF_T count, void* user) {
    auto* m = static_cast<MemoryOut*>(user);
    if (count < 0 && uint64_t(-count) > m->pos) return -1;
    m->pos = uint64_t(int64_t(m->pos) + count);
    try {
        if (m->pos > m->data.size()) m->data.resize(m->pos);
    } catch (...) {
        return -1;
    }
    return count;
}

OPJ_BOOL MemSeek(OPJ_OFF_T pos, void* user) {
    auto* m = static_cast<MemoryOut*>(user);
    if (pos < 0) return OPJ_FALSE;
    m->pos = uint64_t(pos);
    try {
        if (m->pos > m->data.size()) m->data.resize(m->pos);
    } catch (...) {
        return OPJ_FALSE;
    }
    return OPJ_TRUE;
}

bool ParseInt(const std::string& s, int& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A rate as a fixed-point number with 14 fraction bits (truncated); false for
// text that is not a number.
bool ParseRate(const std::string& s, int64_t& out) {
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
    const double fixed = std::trunc(v * double(1 << HB_RATE_FRACBITS));
    out = fixed >= 0x1p62    ? int64_t(1) << 62
          : fixed <= -0x1p62 ? -(int64_t(1) << 62)
                             : int64_t(fixed);
    return true;
}

bool PowerOfTwoUpTo4096(int v) {
    return v >= 1 && v <= 4096 && (v & (v - 1)) == 0;
}

// OpenJPEG codes code blocks of 4 to 1024 samples a side; a side outside that
// range is brought to the nearest one it takes. Any pair the options allow
// (area up to 4096) stays within the library's area limit this way.
int LibraryCodeBlockSide(int v) {
    return std::clamp(v, 4, 1024);
}

// Removes the comment segment OpenJPEG always puts into the main header: the
// code-stream carries only the segments its coding needs, and the bytes stay
// within the budget.
void StripComments(std::vector<uint8_t>& cs) {
    size_t pos = 2; // behind SOC
    while (pos + 4 <= cs.size()) {
        const unsigned marker = unsigned(cs[pos]) << 8 | cs[pos + 1];
        if (marker == 0xFF90) return; // first SOT: end of the main header
        const size_t len = size_t(cs[pos + 2]) << 8 | cs[pos + 3];
        if (len < 2 || pos + 2 + len > cs.size()) return;
        if (marker == 0xFF64)
            cs.erase(cs.begin() + ptrdiff_t(pos), cs.begin() + ptrdiff_t(pos + 2 + len));
        else
            pos += 2 + len;
    }
}

// Bytes of the comment segment OpenJPEG writes for an empty comment.
constexpr double kEmptyComment = 6;

// Everything one OpenJPEG run needs besides its byte target.
struct Job {
    const hb_jpenc_options& opts;
    opj_image_t* header;    // the picture's shape, without samples
    const uint8_t* samples; // all components one after the other
    size_t sampleBytes;
    int levels;
    bool mct;
    uint64_t raw;
};

// Codes the picture once, the last layer limited to `target` bytes (0: no
// limit). False when the library fails.
bool EncodeOnce(const Job& job, uint64_t target, std::vector<uint8_t>& out) {
    const hb_jpenc_options& o = job.opts;
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = int(o.lyrrates.size()) + 1;
    p.cp_disto_alloc = 1;
    // OpenJPEG takes compression ratios (raw size / bytes up to that layer),
    // strictly falling from layer to layer; 0 leaves the last layer unlimited.
    // Earlier layers are kept below the ones after them, so that a layer rate
    // above the overall rate cannot lift the whole code-stream over its budget.
    const size_t last = o.lyrrates.size();
    // The library counts the comment segment it writes (an empty one, removed
    // again below) against its target.
    const double libTarget = double(target) + kEmptyComment;
    p.tcp_rates[last] = target == 0 ? 0.0f : float(double(job.raw) / libTarget);
    double limit = target == 0 ? double(job.raw) : libTarget;
    for (size_t j = last; j-- > 0;) {
        double bytes =
            o.rate > 0 && target > 0
                ? double(target) * double(o.lyrrates[j]) / double(o.rate)
                : double(job.raw) * double(o.lyrrates[j]) / double(1 << HB_RATE_FRACBITS);
        bytes = std::max(1.0, std::min(bytes, limit * 0.999));
        p.tcp_rates[j] = float(double(job.raw) / bytes);
        limit = bytes;
    }
    p.numresolution = job.levels;
    p.cblockw_init = LibraryCodeBlockSide(o.cblkwidth);
    p.cblockh_init = LibraryCodeBlockSide(o.cblkheight);
    p.mode = o.cblkstyle;
    p.irreversible = o.real ? 1 : 0;
    p.tcp_mct = job.mct ? 1 : 0;
    p.prog_order = o.rlcp ? OPJ_RLCP : OPJ_LRCP;
    char noComment[] = "";
    p.cp_comment = noComment;

    std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_compress(OPJ_CODEC_J2K));
    PELMORA_CHECK(codec, return false);
    opj_set_error_handler(codec.get(), ErrorHandler, nullptr);
    opj_set_warning_handler(codec.get(), WarningHandler, nullptr);
    opj_set_info_handler(codec.get(), o.debug > 0 ? InfoHandler : nullptr, nullptr);
    PELMORA_CHECK(opj_setup_encoder(codec.get(), &p, job.header), return false);
    opj_codec_set_threads(codec.get(), int(std::max(1u, std::thread::hardware_concurrency())));

    MemoryOut mem;
    std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(1 << 20, OPJ_FALSE));
    PELMORA_CHECK(stream, return false);
    opj_stream_set_user_data(stream.get(), &mem, nullptr);
    opj_stream_set_write_function(stream.get(), MemWrite);
    opj_stream_set_skip_function(stream.get(), MemSkip);
    opj_stream_set_seek_function(stream.get(), MemSeek);

    PELMORA_CHECK(opj_start_compress(codec.get(), job.header, stream.get()), return false);
    // The samples are only read; the library copies them into its tile.
    if (!opj_write_tile(codec.get(), 0, const_cast<uint8_t*>(job.samples),
                        OPJ_UINT32(job.sampleBytes), stream.get())) {
        std::fprintf(stderr, "dotile failed\n");
        return false;
    }
    if (!opj_end_compress(codec.get(), stream.get())) {
        std::fprintf(stderr, "cannot write EOI marker\n");
        return false;
    }
    stream.reset(); // the library flushed it when it wrote EOI
    mem.data.resize(mem.pos);
    out.swap(mem.data);
    StripComments(out);
    return true;
}

// Codes the picture so that it takes at most `budget` bytes (no limit when
// `limited` is false). The library's own rate control aims at its target but
// may overshoot by a little; an attempt that comes out too long is made again
// with the target lowered by the excess and a margin that grows each time.
// A budget above the raw size first tries lossless coding.
bool EncodeWithinBudget(const Job& job, bool limited, uint64_t budget, std::vector<uint8_t>& out) {
    if (!limited) return EncodeOnce(job, 0, out);
    uint64_t target = budget >= job.raw ? 0 : budget;
    for (int attempt = 0; attempt < 8; ++attempt) {
        PELMORA_CHECK(EncodeOnce(job, target, out), return false);
        const uint64_t size = out.size();
        if (job.opts.debug > 0)
            std::fprintf(stderr, "maxlen=%08ld actuallen=%08ld\n", long(budget), long(size));
        if (size <= budget) return true;
        if (target == 0) { // the lossless code-stream is too long: aim at the budget itself
            target = std::min(budget, job.raw);
            continue;
        }
        const uint64_t step = (size - budget) + (uint64_t(16) << attempt);
        if (target <= step) break;
        target -= step;
    }
    std::fprintf(stderr, "cannot fit the code-stream into %llu bytes\n",
                 (unsigned long long)budget);
    return false;
}

} // namespace

hb_jpenc_options hb_jpenc_parse_options(const char* Options) {
    hb_jpenc_options o;
    hb_parse_options(Options, [&](const std::string& name, const std::string& value) {
        // A value that is not a number leaves the setting as it was (the check
        // below reports settings that cannot be used).
        int n = 0;
        if (name == "debug") {
            if (ParseInt(value, n)) o.debug = n;
        } else if (name == "cblkwidth") {
            o.cblkwidth = ParseInt(value, n) ? n : 0;
        } else if (name == "cblkheight") {
            o.cblkheight = ParseInt(value, n) ? n : 0;
        } else if (name == "nomct") {
            o.nomct = true;
        } else if (name == "mode") {
            if (value == "int")
                o.real = false;
            else if (value == "real")
                o.real = true;
            else
                std::fprintf(stderr, "ignoring invalid mode %s\n", value.c_str());
        } else if (name == "maxrlvls") {
            o.maxrlvls = ParseInt(value, n) ? n : 0;
        } else if (name == "rate") {
            int64_t r = 0;
            if (ParseRate(value, r)) o.rate = r > 0 ? r : -1;
        } else if (name == "lyrrates") {
            std::vector<int64_t> rates;
            bool good = !value.empty();
            for (size_t at = 0; good && at <= value.size();) {
                size_t comma = value.find(',', at);
                if (comma == std::string::npos) comma = value.size();
                int64_t r = 0;
                good = ParseRate(value.substr(at, comma - at), r) && r > 0;
                if (good) rates.push_back(r);
                at = comma + 1;
            }
            // OpenJPEG codes at most 100 layers.
            if (good && rates.size() < 100)
                o.lyrrates = std::move(rates);
            else
                std::fprintf(stderr, "warning: invalid lyrrates value ignored\n");
        } else if (name == "prg") {
            if (value == "lrcp")
                o.rlcp = false;
            else if (value == "rlcp")
                o.rlcp = true;
            else
                std::fprintf(stderr, "ignoring invalid progression order %s\n", value.c_str());
        } else if (name == "lazy") {
            o.cblkstyle |= HB_CBLK_LAZY;
        } else if (name == "termall") {
            o.cblkstyle |= HB_CBLK_TERMALL;
        } else if (name == "segsym") {
            o.cblkstyle |= HB_CBLK_SEGSYM;
        } else if (name == "vertcausal") {
            o.cblkstyle |= HB_CBLK_VERTCAUSAL;
        } else if (name == "resetprob") {
            o.cblkstyle |= HB_CBLK_RESETPROB;
        } else {
            std::fprintf(stderr, "warning: ignoring invalid option %s\n", name.c_str());
        }
    });
    return o;
}

bool hb_jpenc_check_options(const hb_jpenc_options& o) {
    if (o.real && o.rate <= 0) {
        std::fprintf(stderr, "cannot use real mode for lossless coding\n");
        return false;
    }
    if (!PowerOfTwoUpTo4096(o.cblkwidth)) {
        std::fprintf(stderr, "invalid code block width %d\n", o.cblkwidth);
        return false;
    }
    if (!PowerOfTwoUpTo4096(o.cblkheight)) {
        std::fprintf(stderr, "invalid code block height %d\n", o.cblkheight);
        return false;
    }
    if (o.cblkwidth * o.cblkheight > 4096) {
        std::fprintf(stderr, "code block size too large\n");
        return false;
    }
    if (o.maxrlvls < 1) {
        std::fprintf(stderr, "must be at least one resolution level\n");
        return false;
    }
    return true;
}

uint64_t hb_jpenc_raw_size(const hb_image& Image) {
    uint64_t bits = 0;
    for (const auto& c : Image.comps)
        bits += uint64_t(c.width) * c.height * uint64_t(c.prec);
    return bits / 8;
}

uint64_t hb_jpenc_budget(uint64_t RawSize, int64_t Rate) {
    if (Rate <= 0) return 0;
    const unsigned __int128 scaled = (static_cast<unsigned __int128>(RawSize) * uint64_t(Rate) +
                                      ((1u << HB_RATE_FRACBITS) - 1)) >>
                                     HB_RATE_FRACBITS;
    return scaled > UINT64_MAX ? UINT64_MAX : uint64_t(scaled);
}

int hb_jpenc_library_levels(int Levels, uint32_t side) {
    int fit = 1;
    while (fit < 32 && (uint64_t(1) << fit) <= side)
        ++fit; // floor(log2(side)) + 1
    return std::min(Levels, fit);
}

hb_jp2_resolution hb_jp2_resolution_of(uint32_t PixelsPerMetre) {
    // num = value * den / 10^exp must be a whole number below 2^16.
    uint64_t power = 1;
    for (int exp = 0; exp <= 9; ++exp, power *= 10)
        for (uint64_t den = 1; den <= 0xFFFF; ++den) {
            const uint64_t scaled = uint64_t(PixelsPerMetre) * den;
            if (scaled / power > 0xFFFF) break;
            if (scaled % power == 0) return {uint16_t(scaled / power), uint16_t(den), int8_t(exp)};
        }
    int exp = 0;
    uint64_t p = 1;
    while ((PixelsPerMetre + p / 2) / p > 0xFFFF)
        p *= 10, ++exp;
    return {uint16_t((PixelsPerMetre + p / 2) / p), 1, int8_t(exp)};
}

namespace {

void PutBE(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

void PutBox(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& content) {
    PutBE(out, uint32_t(8 + content.size()), 4);
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), content.begin(), content.end());
}

} // namespace

std::vector<uint8_t> hb_jp2_wrap(const std::vector<uint8_t>& Codestream, uint32_t Width,
                                 uint32_t Height, uint16_t Components, int32_t PixelsPerMetreX,
                                 int32_t PixelsPerMetreY) {
    std::vector<uint8_t> header;
    std::vector<uint8_t> ihdr;
    PutBE(ihdr, Height, 4), PutBE(ihdr, Width, 4), PutBE(ihdr, Components, 2);
    ihdr.insert(ihdr.end(), {7, 7, 0, 0}); // 8 bits unsigned, JPEG 2000, colour known, no IPR
    PutBox(header, "ihdr", ihdr);
    PutBox(header, "colr", {1, 0, 0, 0, 0, 0, 16}); // enumerated sRGB
    if (PixelsPerMetreX > 0 && PixelsPerMetreY > 0) {
        const hb_jp2_resolution v = hb_jp2_resolution_of(uint32_t(PixelsPerMetreY));
        const hb_jp2_resolution h = hb_jp2_resolution_of(uint32_t(PixelsPerMetreX));
        std::vector<uint8_t> resc;
        PutBE(resc, v.num, 2), PutBE(resc, v.den, 2), PutBE(resc, h.num, 2), PutBE(resc, h.den, 2);
        resc.push_back(uint8_t(v.exp)), resc.push_back(uint8_t(h.exp));
        std::vector<uint8_t> res;
        PutBox(res, "resc", resc);
        PutBox(header, "res ", res);
    }
    std::vector<uint8_t> file = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    PutBox(file, "ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
    PutBox(file, "jp2h", header);
    // A code-stream beyond 4 GiB takes the 64-bit length.
    if (Codestream.size() + 8 > 0xFFFFFFFFu) {
        PutBE(file, 1, 4);
        file.insert(file.end(), {'j', 'p', '2', 'c'});
        const uint64_t length = Codestream.size() + 16;
        PutBE(file, uint32_t(length >> 32), 4), PutBE(file, uint32_t(length), 4);
        file.insert(file.end(), Codestream.begin(), Codestream.end());
    } else {
        PutBox(file, "jp2c", Codestream);
    }
    return file;
}

int hb_jpc_encode(hb_image* Image, tag_stream* Out, const char* Options, OnProgressMessager* Sink) {
    const Hook hook{Sink};
    hook.Progress(10);
    const hb_jpenc_options opts = hb_jpenc_parse_options(Options);
    PELMORA_CHECK(hb_jpenc_check_options(opts), return -1);
    if (!Image || !Out || Image->comps.empty() || Image->Width() == 0 || Image->Height() == 0) {
        std::fprintf(stderr, "read component failed\n");
        return -1;
    }
    hook.Progress(15);
    hook.Progress(15);

    // The picture's shape for the library; the samples go in through the tile.
    const size_t ncomps = Image->comps.size();
    std::vector<opj_image_cmptparm_t> parms(ncomps);
    uint32_t side = UINT32_MAX;
    bool sameSize = true;
    for (size_t i = 0; i < ncomps; ++i) {
        const hb_component& c = Image->comps[i];
        const uint32_t dx = std::max<uint32_t>(c.dx, 1), dy = std::max<uint32_t>(c.dy, 1);
        // The library derives each component's extent from the image area.
        const uint32_t w =
            uint32_t((uint64_t(Image->x1) + dx - 1) / dx - (uint64_t(Image->x0) + dx - 1) / dx);
        const uint32_t h =
            uint32_t((uint64_t(Image->y1) + dy - 1) / dy - (uint64_t(Image->y0) + dy - 1) / dy);
        if (w != c.width || h != c.height || !c.data || c.prec < 1 || c.prec > 31) {
            std::fprintf(stderr, "read component failed\n");
            return -1;
        }
        opj_image_cmptparm_t& p = parms[i];
        std::memset(&p, 0, sizeof p);
        p.dx = dx, p.dy = dy, p.w = w, p.h = h, p.x0 = Image->x0, p.y0 = Image->y0;
        p.prec = OPJ_UINT32(c.prec), p.sgnd = c.sgnd ? 1 : 0;
        side = std::min({side, w, h});
        sameSize = sameSize && w == Image->comps[0].width && h == Image->comps[0].height;
    }
    const OPJ_COLOR_SPACE space = Image->color_model == HB_CLR_RGB    ? OPJ_CLRSPC_SRGB
                                  : Image->color_model == HB_CLR_GRAY ? OPJ_CLRSPC_GRAY
                                                                      : OPJ_CLRSPC_UNSPECIFIED;
    std::unique_ptr<opj_image_t, ImageDeleter> header(
        opj_image_tile_create(OPJ_UINT32(ncomps), parms.data(), space));
    PELMORA_CHECK(header, return -1);
    header->x0 = Image->x0, header->y0 = Image->y0, header->x1 = Image->x1, header->y1 = Image->y1;

    // The colour transform needs three components of one size in RGB.
    const bool mct = !opts.nomct && ncomps == 3 && Image->color_model == HB_CLR_RGB && sameSize;
    // The library refuses levels whose lowest resolution would be empty (for
    // instance 10 levels on a 640 x 480 picture): it gets the most it takes.
    const int levels = hb_jpenc_library_levels(opts.maxrlvls, side);
    const uint64_t raw = hb_jpenc_raw_size(*Image);
    if (Image->StorageBytes() > UINT32_MAX) {
        std::fprintf(stderr, "read component failed\n");
        return -1;
    }
    hook.Progress(20);

    // The tile is the whole picture, and the picture's storage holds the
    // components one after the other: exactly the tile layout the library takes.
    Job job{opts, header.get(), Image->Storage(), size_t(Image->StorageBytes()), levels, mct, raw};
    hook.Progress(15);
    for (size_t i = 0; i < ncomps; ++i)
        hook.Progress(15);
    if (!job.samples) {
        std::fprintf(stderr, "read component failed\n");
        return -1;
    }
    for (size_t i = 0; i < ncomps; ++i)
        hook.Progress(15);
    // The library does the level shift, the transforms and the coding in one
    // call without reporting; the heartbeats of those steps are given around it.
    if (Sink) {
        for (const auto& c : Image->comps) {
            hook.Progress(25);
            for (uint32_t r = 0; r < c.height; ++r) {
                hook.Progress(30);
                for (uint32_t x = 0; x < c.width; ++x)
                    hook.Progress(30);
            }
        }
        const size_t bands = size_t(3 * (levels - 1) + 1);
        for (size_t i = 0; opts.real && i < ncomps; ++i)
            hook.Progress(30);
        for (size_t i = 0; i < ncomps; ++i)
            hook.Progress(30);
        for (size_t i = 0; i < ncomps * bands; ++i)
            hook.Progress(30);
    }

    std::vector<uint8_t> codestream;
    const bool limited = opts.rate > 0;
    PELMORA_CHECK(EncodeWithinBudget(job, limited, hb_jpenc_budget(raw, opts.rate), codestream),
                  return -1);
    hook.Progress(30); // tier-1 coding done
    for (size_t j = 0; j < opts.lyrrates.size(); ++j)
        hook.Progress(30);
    hook.Progress(80);
    hook.Progress(81);
    if (tag_stream_write(Out, codestream.data(), codestream.size()) != int64_t(codestream.size()))
        return -1;
    hook.Progress(82);
    hook.Progress(90);
    return 0;
}

} // namespace pelmora
