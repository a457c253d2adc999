/*
 * Decodes a picture coded as wavelet coefficients. HB_zerotree_decode reads bit planes from an
 * entropy decoder into an integer matrix that holds a sign bit and a magnitude. It walks each tree
 * from a root in the coarsest band through HB_scandecode, while a heap2d map remembers the plane
 * in which each node turned significant. HB_convert_matrix_from_int turns that matrix into floats,
 * BRD5x3_IWT undoes the 5/3 wavelet level by level in place, and ColorFromFloatToInt rounds a
 * sample to a byte. All coefficient arrays are W by H, row-major with stride W.
 */
#include "Components/ImgPanel/2dheap.h"

#include "Components/ImgPanel/Coder.h"
#include "Components/ImgPanel/LoadError.h"
#include "platform/Event.h"
#include "platform/Exception.h"

#include <cmath>
#include <cstring>
#include <new>

namespace pelmora {

// Rows below 2*rh hold W>>L entries, and from there the width doubles each time y passes a further
// doubling of 2*rh. With W = H = 64 and L = 3, rows 0-15 hold 8, rows 16-31 hold 16 and rows 32-63
// hold 32.
int heap2d_row_width(int y, int W, int H, int L) {
    const int rw = W >> L;
    const int rh = H >> L;
    if (y < 2 * rh) return rw;
    int width = rw;
    for (int start = 2 * rh; start <= y; start *= 2)
        width *= 2;
    return width;
}

heap2d* heap2d_create(int W, int H, int L) {
    try {
        auto map = std::make_unique<heap2d>();
        map->Levels = L;
        map->Width = W;
        map->Height = H;
        std::size_t total = 0;
        // Two passes over the same widths: the first sizes Block once, the second points each Rows
        // entry into it; Block must not be resized afterwards, or those pointers dangle.
        for (int y = 0; y < H; ++y)
            total += static_cast<std::size_t>(heap2d_row_width(y, W, H, L));
        map->Block.assign(total, 0);
        map->Rows.resize(static_cast<std::size_t>(H));
        std::size_t offset = 0;
        for (int y = 0; y < H; ++y) {
            map->Rows[static_cast<std::size_t>(y)] = map->Block.data() + offset;
            offset += static_cast<std::size_t>(heap2d_row_width(y, W, H, L));
        }
        return map.release();
    } catch (const std::bad_alloc&) {
        throw Exception("MEM allocation failed");
    }
}

void heap2d_free(heap2d* map) {
    delete map;
}

// Each node starts with a continue flag; once a flag reads 0, Stop stays set, every later call
// returns false without decoding, and the loops in HB_zerotree_decode end.
bool HB_cdc(EntropyCodecData* ecd) {
    if (ecd->Stop) return false;
    if (ecd_decode(ecd, WicCtxContinue)) return true;
    ecd->Stop = 1;
    return false;
}

namespace {

constexpr uint32_t SignBit = 0x80000000u;

uint32_t magnitude(uint32_t v) {
    return v & ~SignBit;
}

// Refines a significant coefficient by one bit, or decodes whether an insignificant
// one becomes significant in context cx.
void update(uint32_t& v, uint32_t b, int cx, EntropyCodecData* ecd) {
    if (v != 0) {
        const uint32_t bit = ecd_decode(ecd, WicCtxRefine) ? b : 0;
        // Sets bit b to the decoded refinement bit, keeps the higher bits and the sign, and puts
        // b>>1 below it as the midpoint of what is still unknown. A value that turned significant
        // at b = 16 holds 24; at b = 8, a 1 makes it 28 and a 0 makes it 20.
        v = bit | (v & ~b) | (b >> 1);
    } else if (ecd_decode(ecd, cx)) {
        const uint32_t sign = ecd_decode(ecd, WicCtxSign) ? SignBit : 0;
        // Newly significant: the sign goes in the top bit, then b and the midpoint b>>1.
        v = sign | b | (b >> 1);
    }
}

struct MapOwner {
    void operator()(heap2d* map) const { heap2d_free(map); }
};

} // namespace

void HB_scandecode(uint32_t* matrix, int x, int y, heap2d* map, int P, int d, int py, int px,
                   int dw, int dh, EntropyCodecData* ecd) {
    const std::size_t W = static_cast<std::size_t>(map->Width);
    const uint32_t b = 1u << (P - 1);
    // The entry holds the bit plane in which this node turned significant, and 0 means not yet, so
    // a node stays significant for every lower plane.
    uint8_t& entry = map->at(y, x);
    if (!HB_cdc(ecd)) return;
    if (entry == 0) {
        // A child whose parent turned significant in this same plane uses a separate set of
        // contexts; both sets are offset by depth d.
        const int cx = d > 0 && map->at(py, px) == P ? WicCtxNodeParent + d : WicCtxNode + d;
        if (ecd_decode(ecd, cx)) {
            entry = static_cast<uint8_t>(P);
            if (entry > map->MaxEntry) map->MaxEntry = entry;
        }
    }
    // An insignificant node ends the descent: its whole subtree is skipped in this plane.
    if (entry == 0) return;

    if (d == 0) {
        update(matrix[static_cast<std::size_t>(y) * W + x], b, WicCtxRoot, ecd);
        const int rh = map->Height >> map->Levels;
        // A root (x, y) in the coarsest band leads to one depth-1 node at (x, y + rh) with offsets
        // rw and rh. There A is (x, y + rh), B is (x + rw, y + rh) and C is (x + rw, y).
        HB_scandecode(matrix, x, y + rh, map, P, 1, y, x, dw, dh, ecd);
        return;
    }

    uint32_t& A = matrix[static_cast<std::size_t>(y) * W + x];
    uint32_t& B = matrix[static_cast<std::size_t>(y) * W + x + dw];
    uint32_t& C = matrix[static_cast<std::size_t>(y - dh) * W + x + dw];
    // 2b is kept in 64 bits: at P = 32, b is 1 << 31, and doubling it in 32 bits would wrap to 0.
    // A magnitude of at least 2b turned significant in an earlier plane. B tests A against b, and
    // C tests A and B against b, because those were updated just above in this plane, so the order
    // A, B, C matters.
    const uint64_t b2 = 2 * uint64_t{b};
    update(A, b, (magnitude(B) >= b2 || magnitude(C) >= b2) ? WicCtxANear + d : WicCtxA + d, ecd);
    update(B, b, (magnitude(A) >= b || magnitude(C) >= b2) ? WicCtxBNear + d : WicCtxB + d, ecd);
    update(C, b, (magnitude(A) >= b || magnitude(B) >= b) ? WicCtxCNear + d : WicCtxC + d, ecd);

    // Children sit at twice the coordinates with twice the offsets; nodes in the lower half of the
    // picture have none.
    if (2 * y < map->Height) {
        for (int cy = 2 * y; cy <= 2 * y + 1; ++cy)
            for (int cx = 2 * x; cx <= 2 * x + 1; ++cx)
                HB_scandecode(matrix, cx, cy, map, P, d + 1, y, x, 2 * dw, 2 * dh, ecd);
    }
}

uint32_t* HB_zerotree_decode(int W, int H, int L, int P, EntropyCodecData* ecd, uint32_t* matrix) {
    ecd->Stop = 0;
    // update treats 0 as insignificant, so the matrix must start zeroed.
    std::memset(matrix, 0,
                static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * sizeof *matrix);
    // Freed on every way out of this function, an exception included.
    std::unique_ptr<heap2d, MapOwner> map(heap2d_create(W, H, L));
    const int rw = W >> L;
    const int rh = H >> L;
    // Bit planes run from P down to 1, with b = 1 << (P - 1); in each plane the roots are scanned
    // row by row and each tree depth first.
    for (; P > 0 && !ecd->Stop; --P) {
        for (int y = 0; y < rh && !ecd->Stop; ++y)
            for (int x = 0; x < rw && !ecd->Stop; ++x)
                HB_scandecode(matrix, x, y, map.get(), P, 0, 0, 0, rw, rh, ecd);
    }
    return matrix;
}

void HB_convert_matrix_from_int(float* dst, const uint32_t* src, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t v = src[i];
        // Sign and magnitude, not two's complement: 0x80000005 becomes -5.
        dst[i] = (v & SignBit) ? -static_cast<float>(magnitude(v)) : static_cast<float>(v);
    }
}

void BRD5x3_1D_IWT_EVEN(float* line, int n, float q) {
    const int half = n / 2;
    // The interleaved result overwrites both halves, so it is built in a scratch copy.
    thread_local std::vector<float> scratch;
    // thread_local keeps one buffer per thread, reused from line to line. n is taken as even: the
    // first half holds low-pass samples and the second high-pass ones.
    scratch.resize(static_cast<std::size_t>(n));
    float* e = scratch.data();
    float* o = e + half;
    float* s = line;
    const float* d = line + half;
    for (int i = 0; i < half; ++i)
        s[i] = s[i] / q;
    // At the left edge the missing d[-1] is taken as d[0], so the two quarters become one half.
    e[0] = s[0] - d[0] * 0.5f;
    for (int i = 1; i < half; ++i)
        e[i] = s[i] - (d[i - 1] + d[i]) * 0.25f;
    for (int i = 0; i + 1 < half; ++i)
        o[i] = (e[i] + e[i + 1]) * 0.5f + d[i];
    const float t = half >= 2 ? d[half - 2] : s[0];
    o[half - 1] = d[half - 1] + s[half - 1] - (d[half - 1] + t) * 0.25f;
    for (int i = 0; i < half; ++i) {
        line[2 * i] = e[i];
        line[2 * i + 1] = o[i];
    }
}

namespace {

void checkAbort(TEvent* abortEvent) {
    // Checked once per column and per row, so an abort is seen within one line of the transform.
    if (abortEvent != nullptr && abortEvent->IsSet()) Fail(IMG_ERR_ABORTED);
}

} // namespace

void BRD5x3_IWT(float* matrix, int W, int H, int L, float q, TEvent* abortEvent) {
    std::vector<float> column;
    try {
        column.resize(static_cast<std::size_t>(W) + static_cast<std::size_t>(H));
    } catch (const std::bad_alloc&) {
        throw Exception("MEM allocation failed");
    }
    const std::size_t stride = static_cast<std::size_t>(W);
    // Coarsest level first: with W = 512 and L = 3 the passes cover 128, 256 and then 512 columns.
    // At each level the columns are transformed before the rows, on the top-left w by h region
    // only.
    for (int l = L - 1; l >= 0; --l) {
        const int h = H >> l;
        const int w = W >> l;
        for (int c = 0; c < w; ++c) {
            checkAbort(abortEvent);
            for (int r = 0; r < h; ++r)
                column[static_cast<std::size_t>(r)] = matrix[r * stride + c];
            BRD5x3_1D_IWT_EVEN(column.data(), h, q);
            for (int r = 0; r < h; ++r)
                matrix[r * stride + c] = column[static_cast<std::size_t>(r)];
        }
        for (int r = 0; r < h; ++r) {
            checkAbort(abortEvent);
            BRD5x3_1D_IWT_EVEN(matrix + r * stride, w, q);
        }
    }
}

uint8_t ColorFromFloatToInt(float x) {
    // Rounds half up by adding 0.5 and truncating: 3.6 gives 4, -0.4 gives 0.1 and then 0, and
    // anything at or above 255 gives 255.
    const float t = std::trunc(static_cast<float>(x + 0.5));
    if (!(t > 0.0f)) return 0; // also NaN
    if (t >= 255.0f) return 255;
    return static_cast<uint8_t>(t);
}

} // namespace pelmora
