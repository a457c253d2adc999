/*
 * Makes a PNG thumbnail of a JPEG 2000 file. MakeThumbnail reads the code-stream header to choose
 * how many resolution levels to drop, then decodes band by band into TThumbnailSink. The sink
 * turns each band's rows into 24-bit pixels and feeds them, row by row, through a scaling filter
 * into the output rows. Finish makes the output rows still owed, EncodePng writes the rows as an
 * in-memory PNG with red and blue swapped, and the file is written atomically. RunThumbnailCommand
 * parses the command's arguments and turns failures into exit codes.
 */
#include "app/Thumbnail.h"

#include "Components/ImgPanel/Filters.h"
#include "Components/ImgPanel/Imgctrl.h"
#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/J2kRegion.h"
#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "app/Conversion.h"
#include "platform/AtomicFile.h"
#include "platform/CodecScope.h"
#include "platform/Exception.h"

#include <png.h>

#include <csetjmp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <new>

namespace pelmora {

namespace {

// Mitchell-Netravali: sharp without ringing.
constexpr uint8_t kThumbnailFilter = 7;

// Converts the bands to 24-bit rows and scales them, row by row, into the
// thumbnail: only the filter's window of rows is ever held.
class TThumbnailSink : public hb_band_sink {
public:
    // Only the pointer to the boxes is kept, and it is used again on every band, so they must
    // outlive the sink.
    TThumbnailSink(const Jp2Header* boxes, int size) : FBoxes(boxes), FSize(size) {}
    ~TThumbnailSink() override { filter_free(&FFilter); }

    bool Begin(const hb_image& picture) override {
        try {
            FRows = std::make_unique<TPictureRows>(picture, FBoxes);
        } catch (const std::exception& e) {
            FError = e.what();
            return false;
        }
        const int longer = std::max(FRows->Width(), FRows->Height());
        FFilter.src_width = FRows->Width();
        FFilter.src_height = FRows->Height();
        FFilter.src_bits = FFilter.out_bits = 24;
        FFilter.filter = kThumbnailFilter;
        // Just under size / longer, so that the filter's rounding up never
        // passes size.
        const float scale = longer > FSize ? (float(FSize) - 0.001f) / float(longer) : 1.0f;
        FFilter.scale_x = FFilter.scale_y = scale;
        if (!filter_init(&FFilter)) {
            FError = "not enough memory for the thumbnail";
            return false;
        }
        FWidth = FFilter.out_width, FHeight = FFilter.out_height;
        FOutStride = size_t(dib_stride(uint64_t(FWidth), 24));
        // Zero-filled, so output rows that are never made stay black.
        FPixels.assign(FOutStride * size_t(FHeight), 0);
        return true;
    }

    // Before each source row is handed over, the filter makes output rows until it has a free
    // slot. Once every output row exists, no slot comes back and the remaining source rows are
    // dropped.
    bool Band(const hb_image& band) override {
        try {
            FRows->Rebind(band, FBoxes);
            for (int y = 0; y < FRows->Height(); ++y) {
                uint8_t* slot = nullptr;
                while (!(slot = filter_get_line(&FFilter)) && FDone < FHeight)
                    filter_process_block(&FFilter, Out(FDone++));
                if (slot) FRows->Row(y, slot); // rows past the last window are not needed
            }
            return true;
        } catch (const std::exception& e) {
            FError = e.what();
            return false;
        }
    }

    // The rows not made yet, from the source rows that came.
    void Finish() {
        // Used after a successful decode, to make the rows that still depend on the last window of
        // source rows.
        while (FDone < FHeight)
            filter_process_block(&FFilter, Out(FDone++));
    }

    const std::string& Error() const { return FError; }
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    // Row y, blue-green-red.
    const uint8_t* Row(int y) const { return FPixels.data() + size_t(y) * FOutStride; }

private:
    uint8_t* Out(int y) { return FPixels.data() + size_t(y) * FOutStride; }

    const Jp2Header* FBoxes;
    int FSize;
    std::unique_ptr<TPictureRows> FRows;
    filter_block FFilter;
    int FWidth = 0, FHeight = 0, FDone = 0;
    size_t FOutStride = 0;
    std::vector<uint8_t> FPixels;
    std::string FError;
};

// The PNG file of the thumbnail's rows, 8-bit RGB.
std::vector<uint8_t> EncodePng(const TThumbnailSink& thumb) {
    std::vector<uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) throw std::bad_alloc();
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> rgb(size_t(thumb.Width()) * 3);
    // libpng reports its failures by longjmp; nothing here owns memory across it
    // but the vectors, whose storage is released by their owners afterwards.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw Exception("the PNG file cannot be made");
    }
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t n) {
            // png_error is called after the catch block has ended, so its longjmp never leaves
            // from inside C++ exception handling.
            bool stored = true;
            try {
                auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
                out->insert(out->end(), data, data + n);
            } catch (const std::bad_alloc&) {
                stored = false;
            }
            if (!stored) png_error(p, "not enough memory");
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(thumb.Width()), png_uint_32(thumb.Height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < thumb.Height(); ++y) {
        const uint8_t* bgr = thumb.Row(y);
        for (int x = 0; x < thumb.Width(); ++x) {
            // The sink's rows are blue-green-red; PNG wants red-green-blue.
            rgb[3 * size_t(x)] = bgr[3 * x + 2];
            rgb[3 * size_t(x) + 1] = bgr[3 * x + 1];
            rgb[3 * size_t(x) + 2] = bgr[3 * x];
        }
        png_write_row(png, rgb.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

} // namespace

void MakeThumbnail(const std::string& input, const std::string& output, int size) {
    // One codec thread: the small levels a thumbnail decodes gain less from
    // threads than they cost in memory, and file managers make many at once.
    TCodecScope scope(1);
    TJ2kSource source(input);
    TStream& codestream = source.Codestream();
    // The level: the smallest whose longer side is still at least size.
    hb_jpdec_options options;
    {
        // Reading the header moves the stream, so the start is restored before the coding info is
        // read and before the decode begins.
        const int64_t start = codestream.Position();
        TCodestreamHeader siz;
        const bool read = ReadCodestreamHeader(codestream, siz) && siz.Sound();
        codestream.Seek(start, soBeginning);
        TJ2kCodingInfo coding;
        if (read && ReadJ2kCodingInfo(codestream, coding)) {
            const uint64_t longer = std::max(siz.Width(), siz.Height());
            // The level goes up while the next level's longer side, rounded up, is still at least
            // size, and never past the number of levels coded. Example: longer 5000, size 256, 5
            // levels gives 2500, 1250, 625 and 313, then 157 stops it, so reduce is 4. When the
            // header cannot be read, reduce keeps its default.
            while (options.reduce < coding.Levels &&
                   ((longer + (uint64_t(1) << (options.reduce + 1)) - 1) >> (options.reduce + 1)) >=
                       uint64_t(size))
                ++options.reduce;
        }
    }
    TThumbnailSink thumb(source.Boxes(), size);
    const hb_band_result r = hb_decode_bands(codestream, options, thumb, {});
    // An error from the sink is reported ahead of the damage check, since it says more about the
    // cause.
    if (!thumb.Error().empty()) throw Exception(thumb.Error());
    // A missing header, no tiles, an incomplete decode or a cut file all count as damage. The
    // first codec line starting with "error: " is added as the reason, without its trailing
    // newlines.
    if (!r.header || r.tiles_decoded == 0 || !r.complete || source.Cut()) {
        std::string why = "the file is damaged or cut short";
        for (const std::string& line : scope.Lines())
            if (line.rfind("error: ", 0) == 0) {
                why += " (" + line.substr(7) + ")";
                break;
            }
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        throw Exception(why);
    }
    // Only after a complete decode; a damaged file throws above and writes nothing.
    thumb.Finish();
    const std::vector<uint8_t> png = EncodePng(thumb);
    WriteFileAtomically(output,
                        [&](TStream& s) { s.WriteBuffer(png.data(), int64_t(png.size())); });
}

int RunThumbnailCommand(const std::vector<std::string>& args) {
    int size = 0;
    std::vector<std::string> files;
    // The arguments after "thumbnail" are read. "-s" with nothing after it leaves value empty,
    // which from_chars rejects. Every argument that is not an option is taken as a file, and a
    // repeated size keeps the last one.
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        if (a == "-s" || a == "--size") {
            if (i + 1 < args.size()) value = args[++i];
        } else if (a.rfind("--size=", 0) == 0) {
            value = a.substr(7);
        } else {
            files.push_back(a);
            continue;
        }
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
        if (ec != std::errc() || end != value.data() + value.size() || size < 1 || size > 4096) {
            std::fprintf(stderr, "pelmora: -s wants a size from 1 to 4096 pixels, not '%s'\n",
                         value.c_str());
            return 2;
        }
    }
    // A size and exactly two files, input then output, are required.
    if (size == 0 || files.size() != 2) {
        std::fputs("Usage: pelmora thumbnail -s SIZE INPUT OUTPUT\n", stderr);
        return 2;
    }
    try {
        MakeThumbnail(files[0], files[1], size);
        return 0;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "pelmora: %s: not enough memory\n", files[0].c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelmora: %s: %s\n", files[0].c_str(), e.what());
    }
    return 1;
}

} // namespace pelmora
