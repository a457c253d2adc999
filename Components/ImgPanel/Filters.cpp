/*
 * Resamples a source image one output row at a time with a radial weighted kernel. filter_init
 * sizes the output and allocates a filter_state with a small row buffer. For each output row,
 * filter_get_line hands the loader slots for the source rows that row's window needs until it
 * returns null; filter_process_block then writes the row and advances y, so the two calls must
 * alternate in that order. Kernel weights come from tables built once, indexed by 100 times the
 * squared distance. The pixel readers and writers convert between each supported bit depth and
 * blue, green, red, x bytes.
 */
#include "Components/ImgPanel/Filters.h"
#include "platform/Check.h"

#include "platform/BitField.h"

#include "Components/ImgPanel/Imgctrl.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace pelmora {

namespace {

constexpr double kPi = 3.14159265358979323846;

// x = 0 is given its limit 1, so the division never sees zero.
double Sinc(double x) {
    return x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
}

// f(r) of the tabulated kernels.
double Kernel(int filter, double r) {
    // r is a plain distance in kernel units, not squared. Numbers 0, 2 and any without a case give
    // 0 here, because filter_weight answers 0 and 2 without a table.
    switch (filter) {
    case 1:
        return 2 * r * r * r - 3 * r * r + 1;
    case 3:
    case 9:
        return 1 - r;
    case 4:
        return r <= 0.5 ? 0.75 - r * r : 0.5 * (r - 1.5) * (r - 1.5);
    case 5:
        if (r < 1) return r * r * r / 2 - r * r + 2.0 / 3;
        return (2 - r) * (2 - r) * (2 - r) / 6;
    case 6:
        return Sinc(r) * Sinc(r / 3);
    case 7:
        if (r < 1) return (7 * r * r * r - 12 * r * r + 16.0 / 3) / 6;
        return (-7 * r * r * r / 3 + 12 * r * r - 20 * r + 32.0 / 3) / 6;
    case 8:
        return std::exp(-r * r / 2) / std::sqrt(2 * kPi);
    case 10:
        return Sinc(r) * (0.54 + 0.46 * std::cos(2 * kPi * r));
    case 11:
        return 0.42 + 0.5 * std::cos(kPi * r) + 0.08 * std::cos(2 * kPi * r);
    case 12:
        return 1 / (1 + r);
    default:
        return 0;
    }
}

// Entry i holds f(sqrt(i / 100)) for i = 0 .. 100 x support^2.
struct KernelTables {
    std::array<std::vector<float>, 13> table;
    // Number 2 gets no table and slot 0 stays empty. Example: filter 12 (support 1) gets 101
    // entries, with entry 25 holding f(0.5) = 1 / 1.5; filter 8 (support 3) gets 901 entries.
    KernelTables() {
        for (int f = 1; f <= 12; ++f) {
            if (f == 2) continue;
            const double s = filter_support(f);
            const int last = int(100 * s * s);
            auto& t = table[f];
            t.resize(size_t(last) + 1);
            for (int i = 0; i <= last; ++i) {
                const double r = std::sqrt(i / 100.0);
                // The B-spline ends at entry 200 (d = 2).
                t[size_t(i)] = (f == 5 && i >= 200) ? 0.0f : float(Kernel(f, r));
            }
        }
    }
};

const KernelTables& Tables() {
    // Built on first use; a function-local static is initialised once, even with concurrent
    // callers.
    static const KernelTables tables;
    return tables;
}

// trunc(v) limited to [lo, hi]; v may be huge or NaN.
int ClampTrunc(double v, int lo, int hi) {
    // Negated so that NaN also goes to lo. Example: -3.7 with lo 0 gives 0, 12.9 with hi 9 gives
    // 9, and 4.8 gives 4.
    if (!(v > lo)) return lo;
    if (v >= hi) return hi;
    return int(v);
}

} // namespace

// While held > 0, first + held equals next_src: slot r holds source row first + r, which is the
// order the loader delivers rows in.
struct filter_state {
    int y = 0;
    size_t src_row_bytes = 0;
    // sx and sy are the scales capped at 1, so enlarging measures distance in source pixels while
    // shrinking widens the kernel. rx and ry are the support radius in source pixels.
    float sx = 1, sy = 1, rx = 1, ry = 1;
    uint8_t* rows = nullptr;
    int buf_rows = 0;
    int held = 0;     // rows held at the front of the buffer
    int first = 0;    // source row in slot 0
    int next_src = 0; // next source row the loader supplies
    int window_y = -1;
    int lo = 0, hi = 0; // window of row window_y
    bool masked = false;
    TBitField red, green, blue;
    std::vector<float> dy2; // per window row, remade for every output row
    std::vector<const uint8_t*> rowp;
};

float filter_support(int filter) {
    switch (filter) {
    case 4:
        return 1.5f;
    case 5:
    case 7:
        return 2.0f;
    case 6:
    case 8:
        return 3.0f;
    default:
        return 1.0f;
    }
}

float filter_weight(float d, int filter) {
    if (filter == 0) return 1.0f;
    if (filter == 2) return d <= 1.0f ? 1.0f : 0.0f;
    if (filter < 0 || filter > 12) filter = 12;
    const float s = filter_support(filter);
    // Negated so that a NaN d gives 0. Example: filter 12 with d = 0.5 reads entry 50, about
    // f(0.707) = 0.586; the min guards rounding at the table's end.
    if (!(d <= s * s)) return 0.0f;
    const auto& t = Tables().table[size_t(filter)];
    const size_t i = size_t(100.0f * d);
    return t[std::min(i, t.size() - 1)];
}

uint8_t get_nearest_palette_index(const filter_block* b, uint8_t blue, uint8_t green, uint8_t red) {
    if (!b || !b->palette || b->palette_count <= 0) return 0;
    int best = 0;
    long bestDist = LONG_MAX;
    const int count = std::min(b->palette_count, 256);
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = b->palette + 4 * i;
        const long d0 = long(e[0]) - blue, d1 = long(e[1]) - green, d2 = long(e[2]) - red;
        // Blue, in the first byte, weighs most. Strict < keeps the lowest index on ties.
        const long dist = 59 * d0 * d0 + 30 * d1 * d1 + 11 * d2 * d2;
        if (dist < bestDist) {
            bestDist = dist;
            best = i;
        }
    }
    return uint8_t(best);
}

void filter_read_pixel(const filter_block* b, const uint8_t* row, int x, uint8_t px[4]) {
    auto entry = [&](unsigned index) {
        if (b->palette && int(index) < b->palette_count) {
            std::memcpy(px, b->palette + 4 * index, 4);
        } else {
            px[0] = px[1] = px[2] = px[3] = 0;
        }
    };
    switch (b->src_bits) {
    case 24:
        px[0] = row[3 * x];
        px[1] = row[3 * x + 1];
        px[2] = row[3 * x + 2];
        px[3] = 0;
        break;
    case 32:
        // With explicit masks, the fields come out of the little-endian word; without them, the
        // four bytes are copied as stored, x byte included.
        if (b->state && b->state->masked) {
            const uint8_t* p = row + 4 * size_t(x);
            const uint32_t v =
                p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
            px[0] = b->state->blue.Get(v);
            px[1] = b->state->green.Get(v);
            px[2] = b->state->red.Get(v);
            px[3] = 0;
        } else {
            std::memcpy(px, row + 4 * size_t(x), 4);
        }
        break;
    case 16: {
        const uint32_t v = row[2 * x] | (uint32_t(row[2 * x + 1]) << 8);
        // Once initialised, a 16-bit source always has bit fields (5-5-5 by default); without a
        // state the pixel is black.
        if (b->state) {
            px[0] = b->state->blue.Get(v);
            px[1] = b->state->green.Get(v);
            px[2] = b->state->red.Get(v);
        } else {
            px[0] = px[1] = px[2] = 0;
        }
        px[3] = 0;
        break;
    }
    case 8:
        entry(row[x]);
        break;
    case 4:
        // Even x is the high nibble; 1-bit rows put pixel 0 in the top bit.
        entry((x & 1) ? (row[x / 2] & 0x0F) : (row[x / 2] >> 4));
        break;
    case 1:
        entry((row[x / 8] >> (7 - x % 8)) & 1);
        break;
    default:
        px[0] = px[1] = px[2] = px[3] = 0;
        break;
    }
}

void filter_write_pixel(const filter_block* b, uint8_t* row, int x, const uint8_t px[4]) {
    switch (b->out_bits) {
    case 24:
        row[3 * x] = px[0];
        row[3 * x + 1] = px[1];
        row[3 * x + 2] = px[2];
        break;
    case 32:
        std::memcpy(row + 4 * size_t(x), px, 4);
        break;
    case 16: {
        const uint32_t v =
            (uint32_t(px[2] >> 3) << 10) | (uint32_t(px[1] >> 3) << 5) | (px[0] >> 3);
        row[2 * x] = uint8_t(v);
        row[2 * x + 1] = uint8_t(v >> 8);
        break;
    }
    case 8:
        row[x] = get_nearest_palette_index(b, px[0], px[1], px[2]);
        break;
    case 4: {
        const uint8_t i = get_nearest_palette_index(b, px[0], px[1], px[2]) & 0x0F;
        uint8_t& byte = row[x / 2];
        // Even x writes the whole byte with its low nibble cleared, and odd x keeps the high
        // nibble, so a row must be written left to right.
        byte = (x & 1) ? uint8_t((byte & 0xF0) | i) : uint8_t(i << 4);
        break;
    }
    case 1: {
        const uint8_t bit = uint8_t(0x80 >> (x % 8));
        if (get_nearest_palette_index(b, px[0], px[1], px[2]) != 0) {
            row[x / 8] |= bit;
        } else {
            row[x / 8] &= uint8_t(~bit);
        }
        break;
    }
    default:
        break;
    }
}

bool filter_init(filter_block* b) {
    PELMORA_CHECK(b, return false);
    // Any earlier state is released first, so a reused block starts over.
    filter_free(b);
    if (b->src_width <= 0 || b->src_height <= 0) return false;
    if (!dib_bits_valid(b->src_bits) || !dib_bits_valid(b->out_bits)) return false;
    if (!(std::isfinite(b->scale_x) && b->scale_x > 0 && std::isfinite(b->scale_y) &&
          b->scale_y > 0))
        return false;
    // Keeps Weigher's table lookup inside the 13 slots.
    if (b->filter > 12) b->filter = 12;

    // Output size: trunc(size x scale + 0.99999), at least 1; huge results are refused.
    const double ow = double(float(b->src_width) * b->scale_x) + 0.99999;
    const double oh = double(float(b->src_height) * b->scale_y) + 0.99999;
    if (!(ow < double(INT_MAX)) || !(oh < double(INT_MAX))) return false;
    // Example: width 100 at scale 0.333 gives 33.3 + 0.99999, which is 34 columns.
    b->out_width = std::max(1, int(ow));
    b->out_height = std::max(1, int(oh));

    auto st = std::make_unique<filter_state>();
    const float support = filter_support(b->filter);
    st->sx = std::min(b->scale_x, 1.0f);
    st->sy = std::min(b->scale_y, 1.0f);
    // Example: scale 0.25 with support 1 gives rx = 4 source pixels on each side.
    st->rx = support / st->sx;
    st->ry = support / st->sy;
    const uint64_t rowBytes = dib_stride(uint64_t(b->src_width), b->src_bits);
    // 2 x trunc(ry + 2) rows, never more than the source has.
    const double wanted = 2.0 * std::trunc(double(st->ry) + 2.0);
    // Example: ry = 4 gives 2 x 6 = 12 rows, or the whole source if it has only 10.
    st->buf_rows = wanted >= double(b->src_height) ? b->src_height : std::max(1, int(wanted));
    const uint64_t bytes = rowBytes * uint64_t(st->buf_rows);
    if (rowBytes > VM_MAX_BYTES || bytes > VM_MAX_BYTES) return false;
    st->src_row_bytes = size_t(rowBytes);
    st->rows = static_cast<uint8_t*>(vm_alloc(size_t(bytes)));
    PELMORA_CHECK(st->rows, return false);

    if (b->src_bits == 16 || b->src_bits == 32) {
        uint32_t r = b->src_masks[0], g = b->src_masks[1], bl = b->src_masks[2];
        st->masked = r || g || bl;
        // Only 16-bit sources get a default layout; an unmasked 32-bit source is read byte for
        // byte.
        if (!st->masked && b->src_bits == 16) r = 0x7C00, g = 0x03E0, bl = 0x001F;
        st->red.Set(r);
        st->green.Set(g);
        st->blue.Set(bl);
    }
    // The block takes ownership only on success; every earlier return frees the state through the
    // unique_ptr.
    b->state = st.release();
    return true;
}

namespace {

// Source rows lo..hi that output row y needs, limited to the buffer.
void Window(const filter_block* b, const filter_state* st, int y, int& lo, int& hi) {
    // fy is the output row's position in source rows; lo is rounded down and hi up. Example: y 10,
    // scale 0.5, support 1 gives ry 2, fy 20 and rows 18..22.
    const float fy = float(y) / b->scale_y;
    lo = ClampTrunc(double(fy - st->ry), 0, b->src_height - 1);
    hi = ClampTrunc(double(fy + st->ry) + 0.99999, 0, b->src_height - 1);
    if (hi < lo) hi = lo;
    hi = std::min(hi, lo + st->buf_rows - 1);
}

// Keeps the held rows that the window of the current row still needs.
void Arrange(filter_block* b, filter_state* st) {
    // Runs once per output row, whichever call comes first.
    if (st->window_y == st->y) return;
    Window(b, st, st->y, st->lo, st->hi);
    // Rows below lo are dropped, and the rest move to slot 0, so slot r still holds source row
    // first + r.
    const int drop = st->lo - st->first;
    if (st->held > 0 && drop > 0) {
        if (drop >= st->held) {
            st->held = 0;
        } else {
            std::memmove(st->rows, st->rows + size_t(drop) * st->src_row_bytes,
                         size_t(st->held - drop) * st->src_row_bytes);
            st->held -= drop;
            st->first += drop;
        }
    }
    // With nothing held, the buffer restarts at lo, or at next_src if the loader is already past
    // lo.
    if (st->held == 0) st->first = std::max(st->lo, st->next_src);
    st->window_y = st->y;
}

} // namespace

uint8_t* filter_get_line(filter_block* b) {
    if (!b || !b->state) return nullptr;
    filter_state* st = b->state;
    Arrange(b, st);
    if (st->held == 0 && st->next_src < st->first) {
        // Rows no window needs: the loader still reads them, into a slot that is
        // overwritten next.
        ++st->next_src;
        return st->rows;
    }
    // Hands out the next slot while the window lacks rows, the buffer has room and the source has
    // rows left; the loader writes source row next_src there.
    if (st->first + st->held <= st->hi && st->held < st->buf_rows && st->next_src < b->src_height) {
        uint8_t* slot = st->rows + size_t(st->held) * st->src_row_bytes;
        ++st->held;
        ++st->next_src;
        return slot;
    }
    return nullptr;
}

namespace {

// filter_weight with the kernel's table looked up once per row.
struct Weigher {
    int filter;
    const float* table = nullptr;
    size_t last = 0;
    float limit = 0;
    explicit Weigher(int f) : filter(f) {
        if (filter == 0 || filter == 2) return;
        const auto& t = Tables().table[size_t(filter)];
        table = t.data();
        last = t.size() - 1;
        const float s = filter_support(filter);
        limit = s * s;
    }
    float operator()(float d) const {
        if (filter == 0) return 1.0f;
        if (filter == 2) return d <= 1.0f ? 1.0f : 0.0f;
        if (!(d <= limit)) return 0.0f;
        return table[std::min(size_t(100.0f * d), last)];
    }
};

} // namespace

void filter_process_block(filter_block* b, uint8_t* dst) {
    if (!b || !b->state || !dst) return;
    filter_state* st = b->state;
    Arrange(b, st);
    const int rows = st->held; // the rows the loader supplied, from st->first on
    const float fy = float(st->y) / b->scale_y;
    // Both cy and the row positions are multiplied by sy, so distances are in kernel units. When
    // shrinking by 0.5, a row 2 source rows from fy lies at distance 1, the edge of support 1.
    const float cy = fy * st->sy;
    const Weigher weight(b->filter);
    const bool fast24 = b->src_bits == 24;
    // Per row of the window: the squared vertical distance and the row itself.
    st->dy2.resize(size_t(rows));
    st->rowp.resize(size_t(rows));
    for (int r = 0; r < rows; ++r) {
        const float dy = cy - float(st->first + r) * st->sy;
        st->dy2[size_t(r)] = dy * dy;
        st->rowp[size_t(r)] = st->rows + size_t(r) * st->src_row_bytes;
    }
    for (int x = 0; x < b->out_width; ++x) {
        const float fx = float(x) / b->scale_x;
        const int left = ClampTrunc(double(fx - st->rx), 0, b->src_width - 1);
        const int right =
            std::max(left, ClampTrunc(double(fx + st->rx) + 0.99999, 0, b->src_width - 1));
        const float cx = fx * st->sx;
        float sb = 0, sg = 0, sr = 0, sw = 0;
        for (int i = left; i <= right; ++i) {
            const float dx = cx - float(i) * st->sx;
            const float dx2 = dx * dx;
            for (int r = 0; r < rows; ++r) {
                // The weight depends on the squared radial distance, so the kernel is circular:
                // corners of the box outside the support add nothing.
                const float w = weight(dx2 + st->dy2[size_t(r)]);
                if (w == 0.0f) continue; // adds nothing to any sum
                const uint8_t* row = st->rowp[size_t(r)];
                uint8_t px[4];
                if (fast24) {
                    px[0] = row[3 * i], px[1] = row[3 * i + 1], px[2] = row[3 * i + 2];
                } else {
                    filter_read_pixel(b, row, i, px);
                }
                sb += w * float(px[0]);
                sg += w * float(px[1]);
                sr += w * float(px[2]);
                sw += w;
            }
        }
        // Kernels with negative lobes can leave 0..255; a zero weight sum gives black.
        auto channel = [sw](float sum) -> uint8_t {
            if (sw == 0.0f) return 0;
            const float v = sum / sw;
            if (!(v > 0.0f)) return 0;
            if (v >= 255.0f) return 255;
            return uint8_t(int(v));
        };
        const uint8_t out[4] = {channel(sb), channel(sg), channel(sr), 0};
        filter_write_pixel(b, dst, x, out);
    }
    // The next filter_get_line computes this new row's window.
    ++st->y;
}

void filter_free(filter_block* b) {
    if (!b || !b->state) return;
    // rows came from vm_alloc in filter_init. state is set to null, so a second call does nothing.
    vm_free(b->state->rows);
    delete b->state;
    b->state = nullptr;
}

} // namespace pelmora
