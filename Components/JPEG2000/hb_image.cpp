/*
 * Keeps decoded pictures in memory and maps their samples to 8 bits. Each component's samples sit
 * in one zeroed block, at 1, 2 or 4 bytes each, and are read and written by that width. The
 * reduction helpers shrink the area and every component by ceil(edge / 2^n). hb_sample_mapper
 * builds its lookup table and column map once in its constructor; Row then finds the component row
 * under a picture row and converts each column. Allocate sets each component's data pointer from
 * the sizes at that moment, so it must run after any size change.
 */
#include "Components/JPEG2000/hb_image.h"
#include "platform/Check.h"

#include "platform/LargeBlock.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace pelmora {

// A signed 1- or 2-byte sample is sign-extended, so the byte 0xFF reads as -1 when signed and as
// 255 when not; 4-byte samples are read as they are.
int32_t hb_component::Sample(uint32_t x, uint32_t y) const {
    const uint8_t* p = Row(y);
    switch (BytesPerSample()) {
    case 1:
        return sgnd ? int32_t(int8_t(p[x])) : int32_t(p[x]);
    case 2: {
        uint16_t v;
        std::memcpy(&v, p + 2 * size_t(x), 2);
        return sgnd ? int32_t(int16_t(v)) : int32_t(v);
    }
    default: {
        int32_t v;
        std::memcpy(&v, p + 4 * size_t(x), 4);
        return v;
    }
    }
}

// Keeps only the low bytes of v, with no clamping, so a value outside the stored width wraps.
void hb_component::SetSample(uint32_t x, uint32_t y, int32_t v) {
    uint8_t* p = Row(y);
    switch (BytesPerSample()) {
    case 1:
        p[x] = uint8_t(v);
        break;
    case 2: {
        const uint16_t s = uint16_t(v);
        std::memcpy(p + 2 * size_t(x), &s, 2);
        break;
    }
    default:
        std::memcpy(p + 4 * size_t(x), &v, 4);
    }
}

uint64_t hb_image::StorageBytes() const {
    uint64_t total = 0;
    for (const auto& c : comps)
        total = hb_add_bytes(
            total, hb_mul_bytes(hb_mul_bytes(c.width, c.height), uint64_t(c.BytesPerSample())));
    return total;
}

// Lays the components out in the order of comps and points each one's data at its part. Reset
// frees any earlier block, which leaves earlier data pointers dangling.
bool hb_image::Allocate() {
    const uint64_t total = StorageBytes();
    // The sums saturate at UINT64_MAX, so an overflowing size lands here and is refused rather
    // than wrapping to a small block.
    if (total > uint64_t(SIZE_MAX)) return false;
    storage.reset(static_cast<uint8_t*>(CallocLarge(size_t(std::max<uint64_t>(total, 1)))));
    PELMORA_CHECK(storage, return false);
    uint8_t* at = storage.get();
    for (auto& c : comps) {
        c.data = at;
        at += uint64_t(c.width) * c.height * uint64_t(c.BytesPerSample());
    }
    return true;
}

uint64_t hb_memory_budget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // When sysconf cannot tell, the budget is 2 GiB.
    if (pages <= 0 || pageSize <= 0) return uint64_t(2) << 30;
    return uint64_t(pages) * uint64_t(pageSize) / 2;
}

namespace {

uint32_t CeilShift(uint32_t a, int n) {
    return uint32_t((uint64_t(a) + (uint64_t(1) << n) - 1) >> n);
}

} // namespace

// Walks down from `wanted` until nothing is empty, so the result is 0 when even one level empties
// something. Example: x0 = 5, x1 = 6 at n = 1 gives ceil(6/2) = ceil(5/2) = 3, an empty area.
int hb_usable_reduction(const hb_image& image, int wanted) {
    int n = std::clamp(wanted, 0, 31);
    for (; n > 0; --n) {
        bool empty = CeilShift(image.x1, n) <= CeilShift(image.x0, n) ||
                     CeilShift(image.y1, n) <= CeilShift(image.y0, n);
        for (const auto& c : image.comps)
            empty = empty || CeilShift(c.x0 + c.width, n) <= CeilShift(c.x0, n) ||
                    CeilShift(c.y0 + c.height, n) <= CeilShift(c.y0, n);
        if (!empty) break;
    }
    return n;
}

void hb_reduce_image(hb_image& image, int n) {
    image.x0 = CeilShift(image.x0, n), image.y0 = CeilShift(image.y0, n);
    image.x1 = CeilShift(image.x1, n), image.y1 = CeilShift(image.y1, n);
    for (auto& c : image.comps) {
        // The ends are taken before x0 and y0 change, because the new width depends on the old
        // start. Example: x0 = 3 and width 4 give end 7; at n = 1, x0 becomes 2 and width becomes
        // 4 - 2 = 2.
        const uint32_t cx1 = c.x0 + c.width, cy1 = c.y0 + c.height;
        c.x0 = CeilShift(c.x0, n), c.y0 = CeilShift(c.y0, n);
        c.width = CeilShift(cx1, n) - c.x0, c.height = CeilShift(cy1, n) - c.y0;
    }
    image.reduced = n;
}

uint64_t hb_default_conversion_memory() {
    return hb_memory_budget() / 2;
}

hb_sample_mapper::hb_sample_mapper(const hb_image& image, size_t comp)
    : FImage(image), FComp(image.comps.at(comp)) {
    // Clamping to 1..31 keeps the shifts within 32 bits. Example: 12-bit signed gives an offset of
    // 2048 and a max of 4095, so the table has 4096 entries and -2048 maps to 0.
    const int prec = std::clamp(FComp.prec, 1, 31);
    FOffset = FComp.sgnd ? int32_t(1u << (prec - 1)) : 0;
    FMax = int32_t((1u << prec) - 1);
    // 8-bit unsigned samples need no table because they pass through unchanged.
    if (prec <= 16 && !(prec == 8 && !FComp.sgnd)) {
        FTable.resize(size_t(FMax) + 1);
        for (int32_t v = 0; v <= FMax; ++v)
            FTable[size_t(v)] = Convert(v - FOffset);
    }
    // Column map, unless picture columns and samples coincide.
    const uint32_t first = FImage.x0 / FComp.dx;
    if (FComp.dx != 1 || first != FComp.x0 || FComp.width != FImage.Width()) {
        FColumns.resize(FImage.Width());
        for (uint32_t x = 0; x < FImage.Width(); ++x) {
            // Picture column x takes sample floor((x0 + x) / dx) - comp.x0, clamped to the
            // component. Example: dx = 2, picture x0 = 1, comp.x0 = 1: column 0 gives -1, clamped
            // to 0.
            const int64_t s = int64_t((FImage.x0 + x) / FComp.dx) - FComp.x0;
            FColumns[x] = uint32_t(std::clamp<int64_t>(s, 0, int64_t(FComp.width) - 1));
        }
    }
}

uint8_t hb_sample_mapper::Convert(int32_t v) const {
    const int prec = std::clamp(FComp.prec, 1, 31);
    const int64_t u = std::clamp<int64_t>(int64_t(v) + FOffset, 0, FMax);
    // At 8 bits the offset value is already 0..255; this holds for signed samples too.
    if (prec == 8) return uint8_t(u);
    return uint8_t(hb_scale_to_8(u, FMax));
}

void hb_sample_mapper::Row(uint32_t y, uint8_t* dst, ptrdiff_t step) const {
    const uint32_t width = FImage.Width();
    if (FComp.width == 0 || FComp.height == 0) {
        for (uint32_t x = 0; x < width; ++x)
            dst[x * step] = 0;
        return;
    }
    // The row is clamped like the columns, so rows outside the component repeat its first or last
    // row.
    const int64_t sr = int64_t((FImage.y0 + y) / FComp.dy) - FComp.y0;
    const uint32_t row = uint32_t(std::clamp<int64_t>(sr, 0, int64_t(FComp.height) - 1));
    const uint8_t* src = FComp.Row(row);
    const int bytes = FComp.BytesPerSample();

    if (FColumns.empty() && bytes == 1 && FTable.empty()) { // 8-bit unsigned, aligned
        for (uint32_t x = 0; x < width; ++x)
            dst[x * step] = src[x];
        return;
    }
    // 4-byte samples without a column map take the table or the plain clamp. Only precisions above
    // 16 other than 255 fall through to the general loop.
    if (FColumns.empty() && bytes == 4) {
        // The decoder's own 4-byte samples, column for column: the common case,
        // kept free of per-sample branches.
        const auto sample = [src](uint32_t x) {
            int32_t v;
            std::memcpy(&v, src + 4 * size_t(x), 4);
            return v;
        };
        if (!FTable.empty()) {
            for (uint32_t x = 0; x < width; ++x)
                dst[x * step] = FTable[size_t(
                    std::clamp(int64_t(sample(x)) + FOffset, int64_t(0), int64_t(FMax)))];
            return;
        }
        if (FMax == 255) { // 8-bit unsigned
            for (uint32_t x = 0; x < width; ++x)
                dst[x * step] = uint8_t(std::clamp(sample(x), 0, 255));
            return;
        }
    }
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t sx = FColumns.empty() ? x : FColumns[x];
        int32_t v;
        if (bytes == 1) {
            v = FComp.sgnd ? int32_t(int8_t(src[sx])) : int32_t(src[sx]);
        } else if (bytes == 2) {
            uint16_t s;
            std::memcpy(&s, src + 2 * size_t(sx), 2);
            v = FComp.sgnd ? int32_t(int16_t(s)) : int32_t(s);
        } else {
            std::memcpy(&v, src + 4 * size_t(sx), 4);
        }
        if (!FTable.empty()) {
            const int64_t i = std::clamp<int64_t>(int64_t(v) + FOffset, 0, FMax);
            dst[x * step] = FTable[size_t(i)];
        } else {
            dst[x * step] = Convert(v);
        }
    }
}

// Clearing `stored` makes a later Allocate size samples by precision.
hb_image hb_shape_of(const hb_image& picture) {
    hb_image shape;
    shape.x0 = picture.x0, shape.y0 = picture.y0, shape.x1 = picture.x1, shape.y1 = picture.y1;
    shape.color_model = picture.color_model;
    shape.reduced = picture.reduced;
    shape.tiles_total = picture.tiles_total;
    shape.tiles_decoded = picture.tiles_decoded;
    shape.complete = picture.complete;
    shape.comps = picture.comps;
    for (auto& c : shape.comps)
        c.data = nullptr, c.stored = 0;
    return shape;
}

} // namespace pelmora
