/*
 * Builds lossless high-throughput code-streams in memory with OpenJPH, and wraps any code-stream
 * in a JP2 file. Both encoders follow the same steps: set the size and coding parameters, write
 * the headers into a memory file, push sample lines through exchange, then flush and copy the
 * written bytes out. Each exchange call hands back the next line buffer to fill. The loops supply
 * lines in the order the codestream takes them. That order is row-interleaved when the components
 * are sampled alike, and one whole component after another when they are planar.
 */
#include "tests/support/HtFixture.h"

// OpenJPH's headers need its architecture header first.
#include <openjph/ojph_arch.h>

#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_params.h>

#include <algorithm>
#include <string>

std::vector<uint8_t> EncodeHtRgb(int width, int height,
                                 const std::function<int(int c, int x, int y)>& sample) {
    // One tile covering the whole image, with three decomposition levels, 32x32 code-blocks, RPCL
    // order and the reversible colour transform.
    ojph::codestream code;
    ojph::param_siz siz = code.access_siz();
    siz.set_image_extent(ojph::point(ojph::ui32(width), ojph::ui32(height)));
    siz.set_image_offset(ojph::point(0, 0));
    siz.set_tile_offset(ojph::point(0, 0));
    siz.set_num_components(3);
    for (ojph::ui32 c = 0; c < 3; ++c)
        siz.set_component(c, ojph::point(1, 1), 8, false);
    siz.set_tile_size(ojph::size(ojph::ui32(width), ojph::ui32(height)));
    ojph::param_cod cod = code.access_cod();
    cod.set_num_decomposition(3);
    cod.set_block_dims(32, 32);
    cod.set_progression_order("RPCL");
    cod.set_color_transform(true);
    cod.set_reversible(true);
    // Non-planar, so each image row takes the lines of components 0, 1 and 2 in turn, as the loop
    // below supplies them.
    code.set_planar(false);
    ojph::mem_outfile out;
    out.open();
    code.write_headers(&out);
    ojph::ui32 next = 0;
    // Passing nullptr gives the first buffer to fill without sending a line.
    ojph::line_buf* line = code.exchange(nullptr, next);
    for (int y = 0; y < height; ++y)
        for (int c = 0; c < 3; ++c) {
            for (int x = 0; x < width; ++x)
                line->i32[x] = sample(c, x, y);
            line = code.exchange(line, next);
        }
    code.flush();
    // The bytes are taken after flush and before close; tell() gives how many were written.
    std::vector<uint8_t> bytes(out.get_data(), out.get_data() + out.tell());
    code.close();
    return bytes;
}

std::vector<uint8_t> EncodeHtLayout(const THtLayout& l,
                                    const std::function<int(int c, int x, int y)>& sample) {
    // The first component may be sub-sampled differently from the others; both directions use the
    // same step.
    const auto step = [&](int c) { return ojph::ui32(c == 0 ? l.firstStep : l.step); };
    // A single component is always alike, whatever the steps.
    const bool alike = l.firstStep == l.step || l.components == 1;
    // The extent is the far corner on the reference grid, not a size. For example, x0 5 and width
    // 64 give x1 69.
    const ojph::ui32 x1 = ojph::ui32(l.x0 + l.width), y1 = ojph::ui32(l.y0 + l.height);
    ojph::codestream code;
    ojph::param_siz siz = code.access_siz();
    siz.set_image_extent(ojph::point(x1, y1));
    siz.set_image_offset(ojph::point(ojph::ui32(l.x0), ojph::ui32(l.y0)));
    siz.set_tile_offset(ojph::point(0, 0));
    siz.set_num_components(ojph::ui32(l.components));
    for (int c = 0; c < l.components; ++c)
        siz.set_component(ojph::ui32(c), ojph::point(step(c), step(c)), ojph::ui32(l.precision),
                          false);
    // With tile 0 a single tile reaches from the grid origin to (x1, y1).
    siz.set_tile_size(l.tile ? ojph::size(ojph::ui32(l.tile), ojph::ui32(l.tile))
                             : ojph::size(x1, y1));
    ojph::param_cod cod = code.access_cod();
    cod.set_num_decomposition(ojph::ui32(l.levels));
    cod.set_block_dims(32, 32);
    cod.set_progression_order("RPCL");
    // The colour transform needs three components on the same sampling.
    cod.set_color_transform(l.components == 3 && alike);
    cod.set_reversible(true);
    // Components sampled differently go one after the other.
    code.set_planar(!alike);
    ojph::mem_outfile out;
    out.open();
    code.write_headers(&out);
    ojph::ui32 next = 0;
    ojph::line_buf* line = code.exchange(nullptr, next);
    // Counts a component's samples in [from, to) on the grid as ceil(to/step) - ceil(from/step).
    // For example, from 5, to 69 and step 2 give 35 - 3 = 32.
    const auto samples = [&](int c, ojph::ui32 from, ojph::ui32 to) {
        return int((to + step(c) - 1) / step(c) - (from + step(c) - 1) / step(c));
    };
    // Fills one row of component c, with x counted from that component's first sample, and sends
    // it.
    const auto put = [&](int c, int y) {
        for (int x = 0; x < samples(c, ojph::ui32(l.x0), x1); ++x)
            line->i32[x] = sample(c, x, y);
        line = code.exchange(line, next);
    };
    if (alike) {
        // With alike sampling every component has the same row count as component 0.
        for (int y = 0; y < samples(0, ojph::ui32(l.y0), y1); ++y)
            for (int c = 0; c < l.components; ++c)
                put(c, y);
    } else {
        for (int c = 0; c < l.components; ++c)
            for (int y = 0; y < samples(c, ojph::ui32(l.y0), y1); ++y)
                put(c, y);
    }
    code.flush();
    std::vector<uint8_t> bytes(out.get_data(), out.get_data() + out.tell());
    code.close();
    return bytes;
}

namespace {

// Writes big-endian, so 0x0102 becomes 00 00 01 02.
void Put32(std::vector<uint8_t>& to, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        to.push_back(uint8_t(v >> shift));
}

// The box length counts the 8 header bytes, length and four-character type, plus the content.
// Seven bytes of content give a length of 15.
std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> b;
    Put32(b, uint32_t(8 + content.size()));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

} // namespace

std::vector<uint8_t> WrapInJp2(const std::vector<uint8_t>& codestream, int width, int height,
                               bool highThroughput) {
    // The brand is both the major brand and the one entry of the compatibility list, with a zero
    // between them.
    const char* brand = highThroughput ? "jph " : "jp2 ";
    std::vector<uint8_t> ftyp(brand, brand + 4);
    Put32(ftyp, 0);
    ftyp.insert(ftyp.end(), brand, brand + 4);
    std::vector<uint8_t> ihdr;
    // Height comes before width, each as four big-endian bytes.
    Put32(ihdr, uint32_t(height));
    Put32(ihdr, uint32_t(width));
    ihdr.insert(ihdr.end(), {0, 3, 7, 7, 0, 0});
    std::vector<uint8_t> header = Box("ihdr", ihdr);
    const std::vector<uint8_t> colr = Box("colr", {1, 0, 0, 0, 0, 0, 16});
    header.insert(header.end(), colr.begin(), colr.end());
    // The signature box comes first, then the file type, header and code-stream boxes, in that
    // order.
    std::vector<uint8_t> file = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    for (const auto& b : {Box("ftyp", ftyp), Box("jp2h", header), Box("jp2c", codestream)})
        file.insert(file.end(), b.begin(), b.end());
    return file;
}
