/*
 * Builds and compares 24-bit test pictures for the loader tests: random fills, copies out of a
 * decoded buffer, and a brute-force resampling to check loader output against with MaxDiff.
 * Recorder routes a loader's progress and error callbacks into plain lists. The picture form of
 * EncodeJ2k splits the channels into components and hands them to the component form, which
 * describes them to the shared encoder.
 */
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
    // Each byte takes the low byte of one generator output, so a seed always gives the same
    // picture.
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
    // When shrinking, the window radius grows as 1/s in source pixels; e.g. support 2 at scale 0.5
    // gives r = 4.
    const float r = support / s;
    Picture out;
    // Rounds the scaled size up unless it is within 0.00001 of an integer, with 1 as the least;
    // e.g. width 10 at scale 0.25 gives 2.5 + 0.99999, truncated to 3.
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
            // Distances are multiplied by s, so when shrinking the filter sees them in
            // output-pixel units; the weight depends only on the squared radial distance.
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
                // A window of zero total weight yields 0; other averages are clamped and
                // truncated, not rounded.
                const float v = sw == 0 ? 0 : sum[c] / sw;
                out.At(x, y)[c] = uint8_t(v <= 0 ? 0 : v >= 255 ? 255 : int(v));
            }
        }
    }
    return out;
}

void Recorder::Attach(TImgCtrl& loader) {
    // Replaces any handlers the loader had; the lambdas keep this, so the Recorder must outlive
    // every load that fires them.
    loader.OnProgress = [this](TObject*, PDIB, int from, int to, TImgEvent e) {
        events.push_back({e, from, to});
    };
    loader.OnError = [this](TObject*, const std::string& text) { errors.push_back(text); };
}

// The components go through the shared encoder fixture; each holds its own samples.
std::vector<uint8_t> EncodeJ2k(const std::vector<J2kComponent>& comps, int width, int height,
                               int tile) {
    J2kParams layout;
    layout.width = width;
    layout.height = height;
    layout.comps.clear();
    for (const J2kComponent& c : comps) {
        // Each component must be ceil(width / dx) by ceil(height / dy); e.g. width 5 with dx 2
        // needs 3 columns.
        if (c.width != (width + c.dx - 1) / c.dx || c.height != (height + c.dy - 1) / c.dy)
            throw std::invalid_argument("component size does not follow its sub-sampling");
        layout.comps.push_back({c.prec, c.sgnd, c.dx, c.dy});
    }
    layout.tileWidth = layout.tileHeight = tile;
    // The sampler holds comps by reference, so it is usable only during the encode call below.
    layout.sample = [&comps](int c, int x, int y) {
        return comps[size_t(c)].samples[size_t(y) * size_t(comps[size_t(c)].width) + size_t(x)];
    };
    return EncodeJ2k(layout);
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

// Only the low 16 bits are written, low byte first; Put32 writes the low half, then the high half.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x);
    Put16(v, x >> 16);
}

int MaxDiff(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height) return -1;
    int worst = 0;
    for (size_t i = 0; i < a.bgr.size(); ++i)
        worst = std::max(worst, std::abs(int(a.bgr[i]) - int(b.bgr[i])));
    return worst;
}
