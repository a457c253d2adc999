#include "Components/JPEG2000/PictureRows.h"
#include "platform/Check.h"

#include "platform/CodecScope.h"

#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/Parallel.h"
#include "platform/Exception.h"

#include <lcms2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace pelmora {

namespace {

const char* kColourModel = "Color Model is not supporting ";

// Rows below which a band is converted by one thread.
constexpr size_t kRowsPerPart = 64;

uint8_t Clamp8(float v) {
    return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// A palette value of the given depth (bits - 1, high bit for signed) brought
// to 8 bits the way component samples are.
uint8_t PaletteTo8(int32_t v, uint8_t depth) {
    const int prec = (depth & 0x7F) + 1;
    const int64_t offset = (depth & 0x80) ? int64_t(1) << (prec - 1) : 0;
    const int64_t max = (int64_t(1) << prec) - 1;
    const int64_t u = std::clamp<int64_t>(int64_t(v) + offset, 0, max);
    return prec == 8 ? uint8_t(u) : uint8_t(hb_scale_to_8(u, max));
}

[[noreturn]] void Unsupported() {
    throw EUnsupportedFormat(kColourModel);
}

// The file's ICC profile, or null when it cannot be read. A header with a
// rendering intent outside 0..3 is not a profile to trust (the reference
// decoder cannot use it either).
cmsHPROFILE OpenProfile(const Jp2Header& header) {
    cmsHPROFILE in = cmsOpenProfileFromMem(header.icc.data(), cmsUInt32Number(header.icc.size()));
    if (in && cmsGetHeaderRenderingIntent(in) > INTENT_ABSOLUTE_COLORIMETRIC) {
        cmsCloseProfile(in);
        in = nullptr;
    }
    return in;
}

// Whether the colour specification makes the colours cyan, magenta, yellow
// and black: the enumerated space or an ICC profile of that space.
bool CmykColours(const Jp2Header* header) {
    if (!header) return false;
    if (header->colourMethod == 1) return header->colourSpace == JP2_CS_CMYK;
    if (header->colourMethod != 2 && header->colourMethod != 3) return false;
    cmsHPROFILE in = OpenProfile(*header);
    const bool cmyk = in && cmsGetColorSpace(in) == cmsSigCmykData;
    if (in) cmsCloseProfile(in);
    return cmyk;
}

// The transform from a profile to sRGB, or null.
cmsHTRANSFORM ToSrgb(cmsHPROFILE in, cmsUInt32Number format) {
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t =
        out ? cmsCreateTransform(in, format, out, TYPE_RGB_8, INTENT_PERCEPTUAL, 0) : nullptr;
    if (out) cmsCloseProfile(out);
    return t;
}

} // namespace

// A channel of the picture: a component brought to 8 bits by the sample
// mapper, or a palette column looked up through a component's indices.
struct TPictureRows::Channel {
    size_t component = 0;
    std::unique_ptr<hb_sample_mapper> mapper; // direct channels
    std::vector<uint8_t> palette;             // palette channels: 8-bit value per entry
    std::vector<uint32_t> columns;            // palette channels: picture column -> sample
};

TPictureRows::TPictureRows(const hb_image& Image, const Jp2Header* Header) {
    Bind(Image, Header);
    ChooseConversion(Image, Header);
    if (FConversion == Conversion::Icc) FRgb.resize(size_t(FWidth) * 9);
}

void TPictureRows::Rebind(const hb_image& Band, const Jp2Header* Header) {
    FView.reset();
    FChannels.clear();
    FColours.clear();
    FAlpha = -1;
    FPremultiplied = false;
    Bind(Band, Header);
    if (FConversion == Conversion::Icc) FRgb.resize(size_t(FWidth) * 9);
}

void TPictureRows::Bind(const hb_image& Image, const Jp2Header* Header) {
    // Bitmaps and the panel's buffers count pixels in int.
    if (Image.Width() > uint32_t(INT_MAX) || Image.Height() > uint32_t(INT_MAX) ||
        Image.comps.empty())
        throw Exception("Error Of Stream decoding , internal of Image Power");

    // Size: when every component has the same sub-sampling the picture is
    // written at the components' size, as the reference decoder does, so a
    // file sub-sampled throughout is not blown up to the reference grid.
    // Components sampled differently (4:2:0 chroma) are placed on the
    // reference grid and the picture takes its size.
    const hb_component& first = Image.comps[0];
    bool uniform = first.dx != 1 || first.dy != 1;
    for (const auto& c : Image.comps)
        uniform = uniform && c.dx == first.dx && c.dy == first.dy;
    FPicture = &Image;
    if (uniform) {
        FView = std::make_unique<hb_image>();
        FView->x0 = first.x0, FView->y0 = first.y0;
        FView->x1 = first.x0 + first.width, FView->y1 = first.y0 + first.height;
        FView->color_model = Image.color_model;
        FView->comps = Image.comps; // the samples stay in Image
        for (auto& c : FView->comps)
            c.dx = c.dy = 1;
        FPicture = FView.get();
    }
    FWidth = int(FPicture->Width());
    FHeight = int(FPicture->Height());
    if (FWidth <= 0 || FHeight <= 0)
        throw Exception("Error Of Stream decoding , internal of Image Power");

    ChooseChannels(Image, Header);
    FPlanes.resize(size_t(FWidth) * 5);
}

TPictureRows::~TPictureRows() {
    if (FTransform) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(FTransform));
}

void TPictureRows::ChooseChannels(const hb_image& image, const Jp2Header* header) {
    const size_t comps = image.comps.size();
    auto columnsOf = [&](const hb_component& c) {
        std::vector<uint32_t> columns(static_cast<size_t>(FWidth));
        const uint32_t dx = FView ? 1 : c.dx;
        for (uint32_t x = 0; x < uint32_t(FWidth); ++x) {
            const int64_t s = int64_t((FPicture->x0 + x) / dx) - c.x0;
            columns[x] = uint32_t(std::clamp<int64_t>(s, 0, int64_t(c.width) - 1));
        }
        return columns;
    };
    auto direct = [&](size_t k) {
        Channel ch;
        ch.component = k;
        ch.mapper = std::make_unique<hb_sample_mapper>(*FPicture, k);
        FChannels.push_back(std::move(ch));
    };

    if (header && header->hasPalette) {
        if (header->mapping.empty())
            throw Exception("JP2 file is damaged: the palette has no component mapping");
        const Jp2Palette& p = header->palette;
        for (const Jp2Mapping& m : header->mapping) {
            if (m.component >= comps || (m.type == 1 && m.column >= p.Columns()) || m.type > 1)
                throw Exception("JP2 file is damaged: the component mapping names what does "
                                "not exist");
            if (m.type == 0) {
                direct(m.component);
                continue;
            }
            Channel ch;
            ch.component = m.component;
            ch.palette.resize(p.entries);
            for (size_t e = 0; e < p.entries; ++e)
                ch.palette[e] = PaletteTo8(p.Value(e, m.column), p.depth[m.column]);
            ch.columns = columnsOf(FPicture->comps[m.component]);
            FChannels.push_back(std::move(ch));
        }
    } else {
        for (size_t k = 0; k < comps; ++k)
            direct(k);
    }

    const size_t n = FChannels.size();
    const bool cmyk = CmykColours(header);
    if (header && !header->channels.empty()) {
        int colour[4] = {-1, -1, -1, -1};
        const size_t colours = cmyk ? 4 : 3;
        std::vector<int> unnumbered; // colours for the whole picture: in channel order
        for (const Jp2Channel& c : header->channels) {
            if (c.channel >= n) continue;
            if (c.type == JP2_CHANNEL_COLOUR && c.assoc >= 1 && c.assoc <= colours) {
                if (colour[c.assoc - 1] < 0) colour[c.assoc - 1] = c.channel;
            } else if (c.type == JP2_CHANNEL_COLOUR && (c.assoc == 0 || c.assoc == 65535)) {
                unnumbered.push_back(c.channel);
            } else if ((c.type == JP2_CHANNEL_OPACITY || c.type == JP2_CHANNEL_PREMULTIPLIED) &&
                       FAlpha < 0) {
                FAlpha = c.channel;
                FPremultiplied = c.type == JP2_CHANNEL_PREMULTIPLIED;
            }
        }
        for (size_t k = 0; k < colours; ++k)
            if (colour[k] < 0 && !unnumbered.empty())
                colour[k] = unnumbered.front(), unnumbered.erase(unnumbered.begin());
        if (cmyk && colour[0] >= 0 && colour[1] >= 0 && colour[2] >= 0 && colour[3] >= 0)
            FColours = {colour[0], colour[1], colour[2], colour[3]};
        else if (cmyk)
            Unsupported();
        else if (colour[0] >= 0 && colour[1] >= 0 && colour[2] >= 0)
            FColours = {colour[0], colour[1], colour[2]};
        else if (colour[0] >= 0 && colour[1] < 0 && colour[2] < 0)
            FColours = {colour[0]};
        else
            Unsupported();
    } else if (cmyk) { // cyan, magenta, yellow, black, then alpha
        if (n != 4 && n != 5) Unsupported();
        FColours = {0, 1, 2, 3};
        if (n == 5) FAlpha = 4;
    } else if (n == 1 || n == 2) { // grey, then alpha
        FColours = {0};
        if (n == 2) FAlpha = 1;
    } else if (n == 3 || n == 4) { // colour, then alpha
        FColours = {0, 1, 2};
        if (n == 4) FAlpha = 3;
    } else {
        Unsupported();
    }
}

void TPictureRows::ChooseConversion(const hb_image& image, const Jp2Header* header) {
    const bool colour = FColours.size() == 3;
    const int method = header ? header->colourMethod : 0;
    if (method == 1) {
        switch (header->colourSpace) {
        case JP2_CS_SRGB:
        case JP2_CS_GREY:
            return;
        case JP2_CS_SYCC:
            if (colour) FConversion = Conversion::Sycc;
            return;
        case JP2_CS_ESYCC:
            if (colour) FConversion = Conversion::Esycc;
            return;
        case JP2_CS_CMYK: // four colours, chosen with the channels
            FConversion = Conversion::Cmyk;
            return;
        case JP2_CS_CIELAB: {
            if (!colour) Unsupported();
            MakeLabTables(*header);
            cmsHPROFILE lab = cmsCreateLab4Profile(nullptr); // D50
            FTransform = lab ? ToSrgb(lab, TYPE_Lab_16) : nullptr;
            if (lab) cmsCloseProfile(lab);
            if (!FTransform) Unsupported();
            FTransformBytes = 6;
            FConversion = Conversion::Icc;
            return;
        }
        default: // the spaces we do not know
            Unsupported();
        }
    }
    if (method == 2 || method == 3) {
        cmsHPROFILE in = OpenProfile(*header);
        if (!in) {
            TCodecScope::Notef("warning",
                               "the ICC profile cannot be read; colours used as they are\n");
            return;
        }
        const cmsColorSpaceSignature space = cmsGetColorSpace(in);
        cmsUInt32Number format = 0;
        if (space == cmsSigRgbData && colour) format = TYPE_RGB_8, FTransformBytes = 3;
        if (space == cmsSigGrayData && FColours.size() == 1)
            format = TYPE_GRAY_8, FTransformBytes = 1;
        if (space == cmsSigCmykData && FColours.size() == 4)
            format = TYPE_CMYK_8, FTransformBytes = 4;
        if (space == cmsSigLabData && colour) format = TYPE_Lab_8, FTransformBytes = 3;
        if (format == 0) {
            cmsCloseProfile(in);
            if (space == cmsSigRgbData || space == cmsSigGrayData) {
                TCodecScope::Notef("warning", "the ICC profile does not fit the components\n");
                return;
            }
            Unsupported();
        }
        FTransform = ToSrgb(in, format);
        cmsCloseProfile(in);
        if (FTransform) {
            FConversion = Conversion::Icc;
            return;
        }
        // CMYK has no reading without its profile but the plain one.
        if (FColours.size() == 4) FConversion = Conversion::Cmyk;
        TCodecScope::Notef("warning", "the ICC profile cannot be used; colours used as they are\n");
        return;
    }
    // No colour specification: the code-stream's own, or sYCC when the
    // chroma is sampled more coarsely than the luma (4:2:2, 4:2:0).
    if (!colour) return;
    if (image.color_model == HB_CLR_YCC) {
        FConversion = Conversion::Sycc;
        return;
    }
    if (image.color_model == HB_CLR_OTHER) Unsupported();
    const hb_component& y = image.comps[FChannels[size_t(FColours[0])].component];
    const hb_component& cb = image.comps[FChannels[size_t(FColours[1])].component];
    const hb_component& cr = image.comps[FChannels[size_t(FColours[2])].component];
    if (cb.dx == cr.dx && cb.dy == cr.dy && (cb.dx != y.dx || cb.dy != y.dy) && y.dx == y.dy &&
        cb.dx >= y.dx && cb.dy >= y.dy)
        FConversion = Conversion::Sycc;
}

void TPictureRows::MakeLabTables(const Jp2Header& header) {
    // L, a and b are (v - offset) * range / (2^prec - 1), with the standard
    // ranges 100, 170, 200 and offsets 0, 2^(prec-1), 2^(prec-2) + 2^(prec-3)
    // unless the colour specification gives its own. The channel's 8-bit value
    // p stands for the sample p / 255 of the way through its range; the table
    // holds its 16-bit Lab encoding (L 0..100, a and b -128..128 over 0..65535).
    FLab.resize(3 * 256);
    for (size_t k = 0; k < 3; ++k) {
        const Channel& ch = FChannels[size_t(FColours[k])];
        int prec = 8;
        bool sgnd = false;
        if (ch.mapper) {
            const hb_component& comp = FPicture->comps[ch.component];
            prec = std::clamp(comp.prec, 1, 31);
            sgnd = comp.sgnd;
        }
        const double max = std::ldexp(1.0, prec) - 1;
        static const double kRange[3] = {100, 170, 200};
        const double defaultOffset[3] = {0, std::ldexp(1.0, prec - 1),
                                         std::ldexp(1.0, prec - 2) + std::ldexp(1.0, prec - 3)};
        const double range = header.labParams ? double(header.labRange[k]) : kRange[k];
        const double offset = header.labParams ? double(header.labOffset[k]) : defaultOffset[k];
        const double shift = sgnd ? std::ldexp(1.0, prec - 1) : 0;
        for (int p = 0; p < 256; ++p) {
            const double v = p / 255.0 * max - shift;
            const double value = (v - offset) * range / max;
            const double code = k == 0 ? value * 655.35 : (value + 128) * 257;
            FLab[k * 256 + size_t(p)] = uint16_t(std::clamp(std::lround(code), 0L, 65535L));
        }
    }
}

void TPictureRows::ChannelRow(const Channel& c, uint32_t y, uint8_t* dst, ptrdiff_t step) const {
    if (c.mapper) {
        c.mapper->Row(y, dst, step);
        return;
    }
    const hb_component& comp = FPicture->comps[c.component];
    if (comp.width == 0 || comp.height == 0) {
        for (int x = 0; x < FWidth; ++x)
            dst[x * step] = c.palette[0];
        return;
    }
    const uint32_t dy = FView ? 1 : comp.dy;
    const int64_t sr = int64_t((FPicture->y0 + y) / dy) - comp.y0;
    const uint32_t row = uint32_t(std::clamp<int64_t>(sr, 0, int64_t(comp.height) - 1));
    const int64_t last = int64_t(c.palette.size()) - 1;
    for (int x = 0; x < FWidth; ++x) {
        const int64_t i = std::clamp<int64_t>(comp.Sample(c.columns[size_t(x)], row), 0, last);
        dst[x * step] = c.palette[size_t(i)];
    }
}

void TPictureRows::Row(int y, uint8_t* bgr) {
    RowWith(y, bgr, FPlanes.data(), FRgb.data());
}

void TPictureRows::Rows(int first, int last, uint8_t* top, ptrdiff_t stride, int threads) {
    if (last <= first) return;
    const size_t count = size_t(last - first);
    // The colour transform runs on one thread; other rows are split in bands
    // of at least kRowsPerPart rows, one per thread, each with its own planes.
    size_t parts = FConversion == Conversion::Icc ? 1 : size_t(std::max(threads, 1));
    parts = std::min(parts, count / kRowsPerPart + 1);
    if (parts <= 1) {
        for (int y = first; y < last; ++y)
            Row(y, top + ptrdiff_t(y) * stride);
        return;
    }
    std::vector<std::vector<uint8_t>> planes(parts - 1, std::vector<uint8_t>(FPlanes.size()));
    ParallelRanges(count, parts, [&](size_t part, size_t begin, size_t end) {
        uint8_t* own = part == 0 ? FPlanes.data() : planes[part - 1].data();
        for (size_t k = begin; k < end; ++k) {
            const int y = first + int(k);
            RowWith(y, top + ptrdiff_t(y) * stride, own, nullptr);
        }
    });
}

void TPictureRows::RowWith(int y, uint8_t* bgr, uint8_t* scratch, uint8_t* rgb) const {
    const size_t w = size_t(FWidth);
    const uint32_t row = uint32_t(y);
    // Plain colour or grey: straight into the row.
    if (FAlpha < 0 && FConversion == Conversion::None) {
        if (FColours.size() == 3) {
            for (int k = 0; k < 3; ++k) // red is stored third
                ChannelRow(FChannels[size_t(FColours[size_t(k)])], row, bgr + (2 - k), 3);
        } else {
            ChannelRow(FChannels[size_t(FColours[0])], row, bgr, 3);
            for (size_t x = 0; x < w; ++x)
                bgr[3 * x + 1] = bgr[3 * x + 2] = bgr[3 * x];
        }
        return;
    }

    uint8_t* planes[5] = {scratch, scratch + w, scratch + 2 * w, scratch + 3 * w, scratch + 4 * w};
    const size_t colours = FColours.size();
    for (size_t k = 0; k < colours; ++k)
        ChannelRow(FChannels[size_t(FColours[k])], row, planes[k], 1);
    if (colours == 1) {
        std::copy_n(planes[0], w, planes[1]);
        std::copy_n(planes[0], w, planes[2]);
    }
    uint8_t* alpha = planes[4];
    if (FAlpha >= 0) ChannelRow(FChannels[size_t(FAlpha)], row, alpha, 1);
    uint8_t *r = planes[0], *g = planes[1], *b = planes[2];

    if (FAlpha >= 0 && FPremultiplied) { // back to straight colour before any conversion
        for (size_t x = 0; x < w; ++x) {
            const unsigned a = alpha[x];
            for (size_t k = 0; k < std::max<size_t>(colours, 3); ++k)
                planes[k][x] = a ? uint8_t(std::min(255u, (planes[k][x] * 255u + a / 2) / a)) : 0;
        }
    }

    switch (FConversion) {
    case Conversion::None:
        break;
    case Conversion::Sycc:
        for (size_t x = 0; x < w; ++x) {
            const float Y = r[x], cb = float(g[x]) - 128.f, cr = float(b[x]) - 128.f;
            r[x] = Clamp8(Y + 1.402f * cr);
            g[x] = Clamp8(Y - 0.344136f * cb - 0.714136f * cr);
            b[x] = Clamp8(Y + 1.772f * cb);
        }
        break;
    case Conversion::Esycc:
        for (size_t x = 0; x < w; ++x) {
            const float Y = r[x], cb = float(g[x]) - 128.f, cr = float(b[x]) - 128.f;
            r[x] = Clamp8(Y - 0.0000368f * cb + 1.40199f * cr);
            g[x] = Clamp8(1.0003f * Y - 0.344125f * cb - 0.7141128f * cr);
            b[x] = Clamp8(0.999823f * Y + 1.77204f * cb - 0.000008f * cr);
        }
        break;
    case Conversion::Cmyk: // no ink is white; full black ink is black
        for (size_t x = 0; x < w; ++x) {
            const unsigned k = 255u - planes[3][x];
            for (uint8_t* p : {r, g, b})
                p[x] = uint8_t(((255u - p[x]) * k + 127u) / 255u);
        }
        break;
    case Conversion::Icc: {
        cmsHTRANSFORM transform = static_cast<cmsHTRANSFORM>(FTransform);
        uint8_t* out = rgb + 6 * w;
        if (!FLab.empty()) {
            uint16_t* in = reinterpret_cast<uint16_t*>(rgb);
            for (size_t x = 0; x < w; ++x)
                for (size_t k = 0; k < 3; ++k)
                    in[3 * x + k] = FLab[k * 256 + planes[k][x]];
            cmsDoTransform(transform, in, out, cmsUInt32Number(w));
        } else if (FTransformBytes == 1) {
            cmsDoTransform(transform, r, out, cmsUInt32Number(w));
        } else {
            const size_t n = size_t(FTransformBytes);
            for (size_t x = 0; x < w; ++x)
                for (size_t k = 0; k < n; ++k)
                    rgb[n * x + k] = planes[k][x];
            cmsDoTransform(transform, rgb, out, cmsUInt32Number(w));
        }
        for (size_t x = 0; x < w; ++x)
            r[x] = out[3 * x], g[x] = out[3 * x + 1], b[x] = out[3 * x + 2];
        break;
    }
    }

    if (FAlpha >= 0 && FKeepAlpha) {
        for (size_t x = 0; x < w; ++x)
            bgr[4 * x] = b[x], bgr[4 * x + 1] = g[x], bgr[4 * x + 2] = r[x],
                    bgr[4 * x + 3] = alpha[x];
        return;
    }
    if (FAlpha >= 0) { // composited on white
        for (size_t x = 0; x < w; ++x) {
            const unsigned a = alpha[x];
            for (uint8_t* p : {r, g, b})
                p[x] = uint8_t((p[x] * a + 255u * (255u - a) + 127u) / 255u);
        }
    }
    for (size_t x = 0; x < w; ++x)
        bgr[3 * x] = b[x], bgr[3 * x + 1] = g[x], bgr[3 * x + 2] = r[x];
}

} // namespace pelmora
