/*
 * Decodes a PNG file with libpng row by row and feeds the rows to the box reduction (shrink_*),
 * whose output rows are copied into a DIB of the decoded depth. The header's colour type is peeked
 * first. libpng is then given transformations that leave 1-, 8- or 24-bit rows, and a grey ramp or
 * the palette becomes the colour table shared by the reduction and the DIB. Every libpng call runs
 * inside Guarded, so a library error jumps back to it and becomes a LoadError thrown from ordinary
 * C++ code. Interlaced pictures are decoded whole before reduction; the others are read straight
 * into the reduction's batch rows.
 */
#include "Components/ImgPanel/PngImg.h"

#include "platform/Trace.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>

namespace pelmora {

namespace {

// A libpng failure leaves by longjmp to the jump buffer armed in Guarded
// (returning would let libpng print the message itself).
void OnPngError(png_structp png, png_const_charp message) {
    // png_longjmp does not return: control reaches the setjmp of the Guarded call that armed this
    // png struct's jump buffer last.
    Trace("png: %s", message);
    png_longjmp(png, 1);
}
void OnPngWarning(png_structp, png_const_charp message) {
    Trace("png: %s", message);
}

void ReadFn(png_structp png, png_bytep data, png_size_t length) {
    auto* file = static_cast<TLoaderFile*>(png_get_io_ptr(png));
    // A short read raises a libpng error, so a truncated file ends with code 110 through whichever
    // Guarded step was reading.
    if (file->Read(data, int64_t(length)) != int64_t(length)) png_error(png, "file cut short");
}

// Runs one library step; false when libpng failed in it. Only library frames
// and the step itself (which holds no C++ objects) lie between here and the
// longjmp.
template <class Step> bool Guarded(png_structp png, Step step) {
    // setjmp returns nonzero only when OnPngError jumps back here, and the step's unfinished work
    // is abandoned.
    if (setjmp(png_jmpbuf(png))) return false;
    step();
    return true;
}

// Both library structures, destroyed on every path.
struct PngOwner {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // The info structure is handed over only once it exists, so a failure between the two create
    // calls still frees the read structure.
    ~PngOwner() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct ShrinkGuard {
    shrink_state* s;
    ~ShrinkGuard() { shrink_free(s); }
};

// What the header and the transformations give.
struct PngShape {
    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0, interlace = 0;
    int passes = 1;
    int outBits = 0;
    size_t rowBytes = 0;
    int paletteCount = 0;
    png_colorp palette = nullptr;
};

// The colour type byte of the header chunk, read ahead of the library so an
// unsupported type gets its own code (libpng would only fail).
int PeekColorType(TLoaderFile& file) {
    uint8_t head[26];
    const bool whole = file.Read(head, sizeof head) == int64_t(sizeof head);
    file.Seek(0, soBeginning);
    // The 8-byte signature and the chunk length come first, so the chunk type sits at bytes 12 to
    // 15 and the IHDR colour type at byte 25. The rewind lets libpng read from the start, and -1
    // passes the check below, leaving the failure to libpng.
    if (!whole || std::memcmp(head + 12, "IHDR", 4) != 0) return -1;
    return head[25];
}

} // namespace

void TPNGImg::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    shrink_state shrink;
    RunLoad([&] {
        ShrinkGuard shrinkGuard{&shrink};
        TLoaderFile file(FileName);
        const int peeked = PeekColorType(file);
        // Types 0, 2, 3, 4 and 6 go on; 1, 5 and anything above 6 end with 11.
        if (peeked == 1 || peeked == 5 || peeked > 6) Fail(IMG_ERR_BADFORMAT);

        PngOwner owner;
        owner.png =
            png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
        if (!owner.png) Fail(IMG_ERR_NOMEMORY);
        owner.info = png_create_info_struct(owner.png);
        if (!owner.info) Fail(IMG_ERR_NOMEMORY);
        png_structp png = owner.png;
        png_infop info = owner.info;
        png_set_read_fn(png, &file, ReadFn);

        PngShape shape;
        if (!Guarded(png, [png, info, &shape] {
                png_read_info(png, info);
                png_get_IHDR(png, info, &shape.width, &shape.height, &shape.depth, &shape.colorType,
                             &shape.interlace, nullptr, nullptr);
            }))
            Fail(IMG_ERR_OPEN);
        // Checked again on the header as libpng parsed it, since a peek of -1 let any type
        // through.
        const int type = shape.colorType;
        if (type != PNG_COLOR_TYPE_GRAY && type != PNG_COLOR_TYPE_RGB &&
            type != PNG_COLOR_TYPE_PALETTE && type != PNG_COLOR_TYPE_GRAY_ALPHA &&
            type != PNG_COLOR_TYPE_RGB_ALPHA)
            Fail(IMG_ERR_BADFORMAT);

        if (!Guarded(png, [png, info, &shape] {
                const int type = shape.colorType, depth = shape.depth;
                if (depth == 16) png_set_strip_16(png);
                if (type & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
                const bool grey = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA;
                // Grey of 1 bit stays 1 bit and grey of 8 stays 8; only 2 and 4 are widened, which
                // keeps the output at 1, 8 or 24 bits.
                if (grey && (depth == 2 || depth == 4)) {
                    png_set_expand_gray_1_2_4_to_8(png);
                    // libpng matches the transparent grey of widened pixels
                    // only as an alpha channel, which the composition removes.
                    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
                }
                if (type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA)
                    png_set_bgr(png);
                if (type == PNG_COLOR_TYPE_PALETTE && (depth == 2 || depth == 4))
                    png_set_packing(png);

                png_color_16p fileBackground = nullptr;
                if (png_get_bKGD(png, info, &fileBackground)) {
                    png_set_background(png, fileBackground, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
                } else {
                    png_color_16 white = {0, 255, 255, 255, 0}; // grey 0: black
                    png_set_background(png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
                }
                int intent = 0;
                double fileGamma = 0.45455;
                // fileGamma keeps 0.45455 when an sRGB chunk is present (gAMA is then not read) or
                // when neither chunk is; only a gAMA without sRGB replaces it.
                if (!png_get_sRGB(png, info, &intent) && !png_get_gAMA(png, info, &fileGamma))
                    fileGamma = 0.45455;
                png_set_gamma(png, 2.2, fileGamma);

                // libpng returns 7 for an Adam7-interlaced file and 1 otherwise.
                shape.passes = png_set_interlace_handling(png);
                png_read_update_info(png, info);
                // For example, 16-bit RGB with alpha is stripped to 8 bits and 3 channels, giving
                // 24; a 4-bit palette unpacked to bytes gives 8 x 1 = 8.
                shape.outBits = png_get_bit_depth(png, info) * png_get_channels(png, info);
                shape.rowBytes = png_get_rowbytes(png, info);
                if (type == PNG_COLOR_TYPE_PALETTE)
                    png_get_PLTE(png, info, &shape.palette, &shape.paletteCount);
            }))
            Fail(IMG_ERR_OPEN);

        const int bits = shape.outBits;
        if (bits != 1 && bits != 8 && bits != 24) Fail(IMG_ERR_UNKNOWN);
        FHeight = int(shape.height);
        FWidth = int(shape.width);
        FBitCount = unsigned(bits);

        // Colour table: a grey ramp over the output depth, or the palette.
        uint8_t table[256 * 4] = {};
        if (bits <= 8) {
            const int count = 1 << bits;
            if (type == PNG_COLOR_TYPE_PALETTE) {
                // Indices past the file's palette stay black, and every fourth byte stays 0.
                for (int j = 0; j < std::min(count, shape.paletteCount); ++j) {
                    table[4 * j] = shape.palette[j].blue;
                    table[4 * j + 1] = shape.palette[j].green;
                    table[4 * j + 2] = shape.palette[j].red;
                }
            } else {
                // A count of 2 gives 0 and 255; a count of 256 gives entry j the value j.
                for (int j = 0; j < count; ++j)
                    table[4 * j] = table[4 * j + 1] = table[4 * j + 2] =
                        uint8_t(j * 255 / (count - 1));
            }
        }

        FDisplayCoeff =
            double(CalcDisplayCoeff(FBoxWidth, FBoxHeight, unsigned(FWidth), unsigned(FHeight)));
        // A coeff of 0.25 gives factor 4, so shrink_init makes the output a quarter of each side,
        // rounded.
        shrink.factor = 1.0 / FDisplayCoeff;
        shrink.bits = uint8_t(bits);
        shrink.src_width = FWidth;
        shrink.src_height = FHeight;
        shrink.kind = FScaleType;
        shrink.colors = bits <= 8 ? table : nullptr;
        if (!shrink_init(&shrink)) Fail(IMG_ERR_NOMEMORY);
        // Rows are read straight into the reduction's rows.
        if (shape.rowBytes > shrink.src_stride) Fail(IMG_ERR_UNKNOWN);
        if (bits <= 8 && !shrink_make_palette(&shrink)) Fail(IMG_ERR_NOMEMORY);
        FDispHeight = shrink.out_height;
        FDispWidth = shrink.out_width;
        FDib = dib_create(FDispWidth, FDispHeight, bits);
        if (!FDib.load()) Fail(IMG_ERR_NOMEMORY);
        // 4 << bits bytes is 8 for 1 bit and 1024 for 8, the whole table.
        if (bits <= 8) std::memcpy(dib_palette(FDib), table, size_t(4) << bits);
        DoProgress(0, 0, ieStart);

        auto readRow = [png](uint8_t* row) {
            if (!Guarded(png, [png, row] { png_read_row(png, row, nullptr); })) Fail(IMG_ERR_OPEN);
        };
        // An interlaced picture is read whole first: each pass refines rows
        // that earlier passes began.
        std::vector<uint8_t> whole;
        if (shape.passes > 1) {
            const uint64_t bytes = uint64_t(shape.rowBytes) * shape.height;
            // The size is checked against the loaders' cap before allocating, so an oversized
            // interlaced picture ends with 8 rather than a failed resize.
            if (bytes > IMG_MAX_SOURCE_BYTES) Fail(IMG_ERR_NOMEMORY);
            whole.resize(size_t(bytes));
            // Each pass reads every row, and libpng lays that pass's pixels over what earlier
            // passes left in the same row.
            for (int pass = 0; pass < shape.passes; ++pass)
                for (png_uint_32 y = 0; y < shape.height; ++y) {
                    CheckAbort();
                    readRow(&whole[size_t(y) * shape.rowBytes]);
                }
        }

        const int band = BandRows();
        while (shrink.made < FDispHeight) {
            CheckAbort();
            // shrink.batch comes from NextBatch: the number of source rows this output row uses,
            // never more than the buffer holds.
            for (int k = 0; k < shrink.batch; ++k) {
                uint8_t* row = shrink.fill + size_t(k) * shrink.src_stride;
                if (whole.empty()) {
                    readRow(row);
                } else {
                    // consumed counts the source rows already used, so whole row consumed + k is
                    // the next unused one.
                    std::memcpy(row, &whole[size_t(shrink.consumed + k) * shape.rowBytes],
                                shape.rowBytes);
                }
            }
            shrink_line(&shrink);
            const int m = shrink.made;
            // made is now counted from 1: output row m goes to DIB row FDispHeight - m, so the
            // first row lands at index FDispHeight - 1 and the last at 0.
            std::memcpy(dib_row(FDib, FDispHeight - m), shrink.out_row,
                        std::min(shrink.out_stride, size_t(dib_row_bytes(FDib))));
            // With a band of 16, m = 16 reports (0, 16) and m = 32 reports (16, 32).
            if (m % band == 0) DoProgress(m - band, m, ieProgress);
        }
        // The reduction may leave the picture's last rows unread.
        if (whole.empty())
            for (int y = shrink.consumed; y < FHeight; ++y)
                readRow(shrink.src_buf);
        if (!Guarded(png, [png, info] { png_read_end(png, info); })) Fail(IMG_ERR_OPEN);
        DoProgress(FDispHeight, FDispHeight, ieComplete);
        // Reached only when no Fail has left the lambda, so a failed load does not set the name.
        FFileName = FileName;
    });
}

} // namespace pelmora
