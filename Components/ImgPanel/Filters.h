#pragma once
// The loaders' resamplers. Both work one output row at a time and hold only
// the source rows the next output row needs.
//
// Filters: a radial two-dimensional weighted filter with thirteen kernels
// (filter numbers 0..12), any scale, sources of 1, 4, 8, 16, 24 and 32 bits,
// output of 1, 4, 8, 16, 24 or 32 bits. Use:
//
//     filter_block b;                       // starting values
//     b.src_width = w; b.src_height = h; b.src_bits = 24; b.out_bits = 24;
//     b.scale_x = b.scale_y = coeff; b.filter = 12;
//     if (!filter_init(&b)) ...             // code 8
//     for (int y = 0; y < b.out_height; ++y) {
//         while (uint8_t* slot = filter_get_line(&b)) read_next_source_row(slot);
//         filter_process_block(&b, output_row(y));
//     }
//     filter_free(&b);                      // on every path
//
// Box reduction (shrink_*): an integer reduction by a whole-pixel kernel for
// the WIC and PNG loaders; it only shrinks and keeps the input's bit depth.
//
//     shrink_state s;                       // zeroed
//     s.factor = 1 / coeff; s.bits = bits; s.src_width = w; s.src_height = h;
//     s.kind = loader->ScaleType(); s.colors = table;   // table for <= 8 bits
//     if (!shrink_init(&s)) ...             // code 8
//     shrink_make_palette(&s);              // <= 8 bits
//     for (int y = 0; y < s.out_height; ++y) {
//         for (int r = 0; r < s.batch; ++r) read_next_source_row(s.fill + r * s.src_stride);
//         shrink_line(&s);
//         copy s.out_row (s.out_stride bytes) into the output
//     }
//     shrink_free(&s);                      // on every path
#include <cstddef>
#include <cstdint>

namespace pelmora {

// Weighting of the box reduction's kernel.
enum SCALETYPE : uint8_t {
    sctProport = 0,          // every pixel weighs 1
    sctInverselyProport = 1, // 65535 >> (m + 1), m = city-block distance from the centre
    sctSquare = 2,           // 65535 / (m + n)
};

struct filter_state;

// Parameter block of the Filters resampler. The loader fills the source and
// output description and the scale; filter_init writes the output size.
struct filter_block {
    // Colour table (4-byte entries: blue, green, red, reserved) of a source of
    // 8 bits or fewer, and the table palette output is matched against.
    // Indices at or above palette_count read as black.
    const uint8_t* palette = nullptr;
    int palette_count = 0;
    int src_height = 0;
    int src_width = 0;
    int out_height = 0; // written by filter_init
    int out_width = 0;  // written by filter_init
    uint8_t src_bits = 24;
    uint8_t out_bits = 24;
    float scale_x = 1.0f; // output size / source size
    float scale_y = 1.0f;
    filter_state* state = nullptr;
    uint8_t filter = 1; // 0..12; larger numbers are taken as 12
    // Bit fields (red, green, blue) of 16- and 32-bit sources. All zero: 5-5-5
    // for 16 bits, blue-green-red-x bytes for 32 bits.
    uint32_t src_masks[3] = {0, 0, 0};
};

// Makes the working state and writes out_width and out_height (each at
// least 1). False, with no state, for a null block, unusable sizes, bit
// counts or scale, or a row buffer that cannot be had.
bool filter_init(filter_block* b);
// The slot for the next source row the next output row needs (source order,
// first row first), or null when they are all there.
uint8_t* filter_get_line(filter_block* b);
// Makes the next output row into dst and moves on to the following one.
void filter_process_block(filter_block* b, uint8_t* dst);
// Releases the state; safe to call twice and on a block never initialised.
void filter_free(filter_block* b);

// Frees a filter block when the scope ends, on every path.
struct FilterGuard {
    filter_block* b;
    ~FilterGuard() { filter_free(b); }
};

// Kernel support radius of a filter number (1 for numbers without their own).
float filter_support(int filter);
// Weight of a source pixel at squared distance d from the centre.
float filter_weight(float d, int filter);
// Pixel x of a source row as blue, green, red, x.
void filter_read_pixel(const filter_block* b, const uint8_t* row, int x, uint8_t bgrx[4]);
// Stores blue, green, red, x at column x of an output row.
void filter_write_pixel(const filter_block* b, uint8_t* row, int x, const uint8_t bgrx[4]);
// The palette entry nearest to the colour by 59/30/11-weighted squared
// differences of the entry's first, second and third byte; the lowest index
// wins ties; 0 without a palette.
uint8_t get_nearest_palette_index(const filter_block* b, uint8_t blue, uint8_t green, uint8_t red);

// State of the box reduction. The loader fills factor, bits, src_width,
// src_height, kind and (for 8 bits or fewer) colors; shrink_init the rest.
struct shrink_state {
    double factor = 1.0; // source pixels per output pixel (1 / display scale), at least 1
    unsigned n = 0;      // kernel size: ceil(factor)
    uint8_t bits = 0;    // 1, 4, 8, 16, 24 or 32 (0 is taken as 1)
    unsigned bytes_pp = 0;
    int src_width = 0;
    int src_height = 0;
    int out_width = 0;  // trunc(src_width / factor + 0.5), at least 1
    int out_height = 0; // trunc(src_height / factor + 0.5), at least 1
    int consumed = 0;   // source rows used so far
    size_t src_stride = 0;
    int batch = 0; // source rows the loader writes at `fill` before the next shrink_line
    size_t out_stride = 0;
    int made = 0;                    // output rows made
    const uint8_t* colors = nullptr; // colour table, 2^bits 4-byte entries, for <= 8 bits
    uint8_t* fill = nullptr;         // where the next batch goes
    uint8_t* out_row = nullptr;      // the row shrink_line makes
    uint8_t* src_buf = nullptr;
    uint8_t* palette = nullptr; // made by shrink_make_palette: 2^bits 4-byte entries
    SCALETYPE kind = sctSquare;
    int buf_rows = 0; // rows the source buffer holds
};

// False for unusable sizes, bits or factor, or buffers that cannot be had.
bool shrink_init(shrink_state* s);
// Makes the next output row into out_row and sets up the next batch.
void shrink_line(shrink_state* s);
// For 8 bits or fewer with a colour table: the palette output indices are
// matched against (a byte-for-byte copy of the table). False otherwise.
bool shrink_make_palette(shrink_state* s);
// Releases the buffers and the palette; safe to call twice.
void shrink_free(shrink_state* s);
// Weight of kernel row k, column j (0..n-1).
uint32_t shrink_weight(const shrink_state* s, unsigned k, unsigned j);

} // namespace pelmora
