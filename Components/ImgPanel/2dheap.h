#pragma once
// Zerotree decoding of one WIC coefficient plane and the inverse 5/3 wavelet.
//
// A plane is a W x H matrix of 32-bit sign-magnitude words (bit 31: negative) after L
// dyadic levels; rw = W >> L and rh = H >> L give the low band. A tree's root is a
// low-band position; a node of depth d >= 1 at (y, x) with dh <= y < 2dh, x < dw
// (dw = rw << (d - 1), dh = rh << (d - 1)) stands for the three coefficients
// A (y, x), B (y, x + dw) and C (y - dh, x + dw).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pelmora {

class TEvent;
struct EntropyCodecData;

// Contexts of the arithmetic decoder used by one plane.
enum : int {
    WicCtxSign = 0,
    WicCtxContinue = 1,
    WicCtxRefine = 2,
    WicCtxNode = 3,        // + depth; WicCtxNodeParent + depth when the parent just became
    WicCtxNodeParent = 19, //   significant in this bit plane
    WicCtxA = 35,          // + depth; WicCtxANear when |B| >= 2b or |C| >= 2b
    WicCtxANear = 51,
    WicCtxB = 67, // WicCtxBNear when |A| >= b or |C| >= 2b
    WicCtxBNear = 83,
    WicCtxC = 99, // WicCtxCNear when |A| >= b or |B| >= b
    WicCtxCNear = 115,
    WicCtxRoot = 131,
    WicContexts = 132,
};
constexpr int WicMaxLevels = 15;

// Significance map: one byte per tree node, 0 until the node's tree becomes significant,
// then the bit plane at which it did. Rows 0 .. 2rh - 1 are rw bytes wide; rows
// rh * 2^k .. rh * 2^(k+1) - 1 (k >= 1) are rw * 2^k wide, one entry per node.
struct heap2d {
    std::vector<uint8_t> Block;
    std::vector<uint8_t*> Rows;
    int Levels = 0;
    int Width = 0;
    int Height = 0;
    uint8_t MaxEntry = 0;

    uint8_t& at(int y, int x) { return Rows[static_cast<std::size_t>(y)][x]; }
};

// Bytes of map row y of a W x H matrix after L levels.
int heap2d_row_width(int y, int W, int H, int L);
// A zeroed map; raises "MEM allocation failed" when it cannot be had.
heap2d* heap2d_create(int W, int H, int L);
void heap2d_free(heap2d* map);

// Decodes one plane of P bit planes into matrix (W * H words, cleared first) and
// returns it. The decoder's stop flag is cleared first; decoder errors pass on.
uint32_t* HB_zerotree_decode(int W, int H, int L, int P, EntropyCodecData* ecd, uint32_t* matrix);
// Visits node (y, x) of depth d and its descendants in bit plane P.
void HB_scandecode(uint32_t* matrix, int x, int y, heap2d* map, int P, int d, int py, int px,
                   int dw, int dh, EntropyCodecData* ecd);
// The continue decision: false once the stop flag is set or a 0 is decoded (which sets it).
bool HB_cdc(EntropyCodecData* ecd);

// Sign-magnitude words to floats.
void HB_convert_matrix_from_int(float* dst, const uint32_t* src, std::size_t count);
// In-place inverse transform of L levels with low-band scale q. Checks abortEvent (may be
// null) once per column and row of every level and fails with IMG_ERR_ABORTED (a
// LoadError) when it is set.
void BRD5x3_IWT(float* matrix, int W, int H, int L, float q, TEvent* abortEvent);
// One-dimensional inverse of an even-length line (n >= 2), low half first.
void BRD5x3_1D_IWT_EVEN(float* line, int n, float q);
// Rounds to the nearest byte value, clamping to 0..255 (NaN gives 0).
uint8_t ColorFromFloatToInt(float x);

} // namespace pelmora
