#pragma once
// The decoded picture the codec drivers hand over: components with their size,
// offset, sampling, precision and sign, samples stored compactly (1 byte up to 8
// bits, 2 bytes up to 16 bits, 4 bytes above), rows from the top.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace pelmora {

// Colour model codes.
enum : int {
    HB_CLR_UNKNOWN = 0,
    HB_CLR_GRAY = 1,
    HB_CLR_RGB = 2,
    HB_CLR_YCC = 3,
    HB_CLR_OTHER = 4
};

struct hb_component {
    uint32_t x0 = 0, y0 = 0;        // first sample, in this component's own coordinates
    uint32_t width = 0, height = 0; // sample count per row and row count
    uint32_t dx = 1, dy = 1;        // sub-sampling on the reference grid
    int prec = 8;
    bool sgnd = false;
    // Bytes each stored sample takes; 0: by precision (1 up to 8 bits, 2 up to
    // 16, 4 above). A band lent straight from a codec's buffers holds 4.
    int stored = 0;

    int BytesPerSample() const { return stored ? stored : prec <= 8 ? 1 : prec <= 16 ? 2 : 4; }
    size_t RowBytes() const { return size_t(width) * size_t(BytesPerSample()); }
    uint8_t* Row(uint32_t r) { return data + size_t(r) * RowBytes(); }
    const uint8_t* Row(uint32_t r) const { return data + size_t(r) * RowBytes(); }
    int32_t Sample(uint32_t x, uint32_t y) const;
    void SetSample(uint32_t x, uint32_t y, int32_t v);

    uint8_t* data = nullptr; // inside the image's storage
};

struct hb_image {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // image area on the reference grid
    int color_model = HB_CLR_UNKNOWN;
    std::vector<hb_component> comps;
    // False when the driver stopped before every tile was decoded (damaged,
    // cut-off or stopped code-stream); the missing tiles hold zeros.
    bool complete = true;
    // Tiles whose samples reached the picture; 0 means the picture is all zeros.
    uint32_t tiles_decoded = 0;
    // Tiles across times tiles down; 0 when the tiling is not known.
    uint32_t tiles_total = 0;
    // Resolution levels left out in decoding: the area and every component
    // are ceil(full / 2^reduced) on each side.
    int reduced = 0;

    uint32_t Width() const { return x1 - x0; }
    uint32_t Height() const { return y1 - y0; }
    // Allocates zeroed storage for every component, one block holding the
    // components one after the other; false when it cannot be had.
    bool Allocate();
    uint64_t StorageBytes() const;
    const uint8_t* Storage() const { return storage.get(); }

private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> storage;
};

// A value 0..max brought to 0..255: value * 255 / max, rounded to nearest
// (max is odd, so there is never a tie).
inline uint32_t hb_scale_to_8(int64_t value, int64_t max) {
    return uint32_t((value * 255 + max / 2) / max);
}

// Brings one component's samples to 8 bits for display or a 24-bit bitmap:
// signed samples are offset by 2^(prec-1), then the range 0..2^prec - 1 is
// scaled to 0..255 with rounding, deeper and shallower components alike.
// Sub-sampled components are
// placed by their sampling and offset; each picture pixel takes the nearest
// sample at or before it.
class hb_sample_mapper {
public:
    hb_sample_mapper(const hb_image& image, size_t comp);
    // Writes the values of picture row y (0 = top) to dst[0], dst[step], ...
    // for every column of the picture.
    void Row(uint32_t y, uint8_t* dst, ptrdiff_t step) const;
    uint8_t Convert(int32_t v) const;

private:
    const hb_image& FImage;
    const hb_component& FComp;
    std::vector<uint32_t> FColumns; // picture column -> sample index; empty when identity
    std::vector<uint8_t> FTable;    // offset sample -> 8 bits, for precisions up to 16
    int32_t FOffset = 0;
    int32_t FMax = 255;
};

// Byte counts that stop at UINT64_MAX rather than wrap, for sizes a header
// claims.
inline uint64_t hb_mul_bytes(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t hb_add_bytes(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Memory that a decode may take at most: half the physical memory.
uint64_t hb_memory_budget();
// A quarter of the physical memory: the default budget of a conversion.
uint64_t hb_default_conversion_memory();

// The picture's description (area, components, flags) without its samples.
hb_image hb_shape_of(const hb_image& picture);

// The deepest resolution reduction at most `wanted` (clamped to 0 .. 31) at
// which neither the picture's area nor any component becomes empty.
int hb_usable_reduction(const hb_image& image, int wanted);
// The area and every component n levels down, as OpenJPEG sizes them: every
// edge is ceil(edge / 2^n); `reduced` becomes n.
void hb_reduce_image(hb_image& image, int n);

} // namespace pelmora
