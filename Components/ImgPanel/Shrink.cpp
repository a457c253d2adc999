// The box reduction (shrink_*): an integer reduction by a whole-pixel kernel
// for the WIC and PNG loaders. See Filters.h.
#include "Components/ImgPanel/Filters.h"
#include "platform/Check.h"

#include "Components/ImgPanel/Imgctrl.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace pelmora {

uint32_t shrink_weight(const shrink_state* s, unsigned k, unsigned j) {
    const int64_t c = s->n / 2;
    const int64_t m = std::llabs(int64_t(k) - c) + std::llabs(int64_t(j) - c);
    switch (s->kind) {
    case sctInverselyProport:
        return m + 1 >= 32 ? 0 : uint32_t(65535u >> (m + 1));
    case sctSquare:
        return uint32_t(65535 / (m + int64_t(s->n)));
    default:
        return 1;
    }
}

namespace {

// Source rows of the batch for output row `made`: n, or n - 1 while more than
// made x f rows are used, so that f rows go to each output row on average. Every
// later output row keeps at least one row, and the last one takes all that are
// left, so each source row is used exactly once.
int NextBatch(const shrink_state* s) {
    const int left = s->out_height - s->made; // this output row included
    const int remaining = s->src_height - s->consumed;
    if (left <= 0 || remaining <= 0) return 0;
    if (left == 1) return remaining;
    const bool ahead = s->made > 0 && double(s->consumed) > double(s->made) * s->factor;
    const int64_t want = ahead ? int64_t(s->n) - 1 : int64_t(s->n);
    return int(std::clamp<int64_t>(want, 1, int64_t(remaining) - (left - 1)));
}

// Rows the source buffer holds: the largest batch. Only the last batch can be
// larger than n. Before it, the rows used stay within one row of made x f, and
// out_height > height / f - 0.5, so fewer than 1.5 f + 1 rows are left for it.
int MaxBatch(const shrink_state* s) {
    const double last = std::floor(1.5 * s->factor) + 1;
    const double most = std::max(double(s->n), last);
    return most >= double(s->src_height) ? s->src_height : int(most);
}

} // namespace

bool shrink_init(shrink_state* s) {
    PELMORA_CHECK(s, return false);
    shrink_free(s);
    if (s->bits == 0) s->bits = 1;
    if (!dib_bits_valid(s->bits) || s->src_width <= 0 || s->src_height <= 0) return false;
    if (!std::isfinite(s->factor) || !(s->factor > 0)) return false;
    s->factor = std::max(s->factor, 1.0); // it only shrinks
    if (s->factor > double(INT_MAX)) return false;
    s->n = unsigned(std::ceil(s->factor));
    s->bytes_pp = s->bits / 8;
    s->out_width = std::max(1, int(s->src_width / s->factor + 0.5));
    s->out_height = std::max(1, int(s->src_height / s->factor + 0.5));
    s->consumed = 0;
    s->made = 0;
    const uint64_t srcStride = dib_stride(uint64_t(s->src_width), s->bits);
    const uint64_t outStride = dib_stride(uint64_t(s->out_width), s->bits);
    s->buf_rows = MaxBatch(s);
    if (srcStride * uint64_t(s->buf_rows) > VM_MAX_BYTES || outStride > VM_MAX_BYTES) return false;
    s->src_stride = size_t(srcStride);
    s->out_stride = size_t(outStride);
    s->src_buf = static_cast<uint8_t*>(vm_alloc(s->src_stride * size_t(s->buf_rows)));
    s->out_row = static_cast<uint8_t*>(vm_alloc(s->out_stride));
    if (!s->src_buf || !s->out_row) {
        shrink_free(s);
        return false;
    }
    s->fill = s->src_buf;
    s->batch = NextBatch(s);
    return true;
}

bool shrink_make_palette(shrink_state* s) {
    if (!s || s->bits > 8 || !s->colors) return false;
    if (s->palette) vm_free(s->palette);
    const size_t bytes = size_t(4) << s->bits;
    s->palette = static_cast<uint8_t*>(vm_alloc(bytes));
    PELMORA_CHECK(s->palette, return false);
    std::memcpy(s->palette, s->colors, bytes);
    return true;
}

namespace {

// The system palette's nearest entry: plain squared distance over the three
// colour bytes, lowest index on ties.
uint8_t NearestSystemIndex(const uint8_t* palette, int count, const uint8_t c[3]) {
    PELMORA_CHECK(palette, return 0);
    int best = 0;
    long bestDist = LONG_MAX;
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = palette + 4 * i;
        long dist = 0;
        for (int ch = 0; ch < 3; ++ch)
            dist += (long(e[ch]) - c[ch]) * (long(e[ch]) - c[ch]);
        if (dist < bestDist) {
            bestDist = dist;
            best = i;
        }
    }
    return uint8_t(best);
}

unsigned PixelIndex(const uint8_t* row, int x, int bits) {
    switch (bits) {
    case 8:
        return row[x];
    case 4:
        return (x & 1) ? (row[x / 2] & 0x0F) : (row[x / 2] >> 4);
    default:
        return (row[x / 8] >> (7 - x % 8)) & 1;
    }
}

} // namespace

void shrink_line(shrink_state* s) {
    if (!s || !s->src_buf || !s->out_row) return;
    const int rows = s->batch;
    const int R = std::max(1, rows);
    const int fillRow =
        int((s->fill - s->src_buf) / std::ptrdiff_t(std::max<size_t>(s->src_stride, 1)));
    const int usable = std::min(R, s->buf_rows - fillRow);
    if (s->n == 1) {
        std::memcpy(s->out_row, s->fill, std::min(s->out_stride, s->src_stride));
    } else {
        const int cols = int(std::min<int64_t>(s->n, s->src_width));
        const int bits = s->bits;
        const int colorCount = 1 << std::min(bits, 8);
        for (int i = 0; i < s->out_width; ++i) {
            int64_t a = int64_t(double(i) * s->factor);
            if (a > s->src_width - cols) a = s->src_width - cols;
            if (a < 0) a = 0;
            // The kernel's weights; a kernel whose weights are all 0 (a far-off
            // centre) counts every pixel once.
            uint64_t wsum = 0;
            for (int k = 0; k < usable; ++k)
                for (int j = 0; j < cols; ++j)
                    wsum += shrink_weight(s, unsigned(k), unsigned(j));
            const bool plain = wsum == 0;
            if (plain) wsum = uint64_t(usable) * uint64_t(cols);
            uint64_t sum[4] = {0, 0, 0, 0};
            for (int k = 0; k < usable; ++k) {
                const uint8_t* row = s->fill + size_t(k) * s->src_stride;
                for (int j = 0; j < cols; ++j) {
                    const uint64_t w = plain ? 1 : shrink_weight(s, unsigned(k), unsigned(j));
                    const int x = int(a) + j;
                    if (bits >= 24) {
                        for (unsigned ch = 0; ch < s->bytes_pp; ++ch)
                            sum[ch] += w * row[size_t(x) * s->bytes_pp + ch];
                    } else if (bits == 16) {
                        const uint32_t v = row[2 * x] | (uint32_t(row[2 * x + 1]) << 8);
                        sum[0] += w * (v & 0x1F);
                        sum[1] += w * ((v >> 5) & 0x1F);
                        sum[2] += w * ((v >> 10) & 0x1F);
                    } else if (bits == 1) {
                        if (PixelIndex(row, x, 1)) sum[0] += w * 255;
                    } else {
                        const unsigned index = PixelIndex(row, x, bits);
                        if (s->colors && int(index) < colorCount) {
                            const uint8_t* e = s->colors + 4 * index;
                            for (int ch = 0; ch < 3; ++ch)
                                sum[ch] += w * e[ch];
                        }
                    }
                }
            }
            uint8_t* out = s->out_row;
            if (bits >= 24) {
                for (unsigned ch = 0; ch < s->bytes_pp; ++ch)
                    out[size_t(i) * s->bytes_pp + ch] = uint8_t(sum[ch] / wsum);
            } else if (bits == 16) {
                const uint32_t v = uint32_t(sum[0] / wsum) | (uint32_t(sum[1] / wsum) << 5) |
                                   (uint32_t(sum[2] / wsum) << 10);
                out[2 * i] = uint8_t(v);
                out[2 * i + 1] = uint8_t(v >> 8);
            } else if (bits == 1) {
                const uint8_t bit = uint8_t(0x80 >> (i % 8));
                if (sum[0] / wsum >= 170) {
                    out[i / 8] |= bit;
                } else {
                    out[i / 8] &= uint8_t(~bit);
                }
            } else {
                const uint8_t c[3] = {uint8_t(sum[0] / wsum), uint8_t(sum[1] / wsum),
                                      uint8_t(sum[2] / wsum)};
                const uint8_t* pal = s->palette ? s->palette : s->colors;
                const uint8_t index = NearestSystemIndex(pal, colorCount, c);
                if (bits == 8) {
                    out[i] = index;
                } else if (i & 1) {
                    out[i / 2] = uint8_t((out[i / 2] & 0xF0) | (index & 0x0F));
                } else {
                    out[i / 2] = uint8_t((out[i / 2] & 0x0F) | (index << 4));
                }
            }
        }
    }

    s->consumed += rows;
    s->made += 1;
    s->fill = s->src_buf;
    s->batch = NextBatch(s);
}

void shrink_free(shrink_state* s) {
    PELMORA_CHECK(s, return );
    vm_free(s->src_buf);
    vm_free(s->out_row);
    vm_free(s->palette);
    s->src_buf = s->out_row = s->palette = s->fill = nullptr;
}

} // namespace pelmora
