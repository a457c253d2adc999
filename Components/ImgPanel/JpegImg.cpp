#include "Components/ImgPanel/JpegImg.h"

#include "platform/Trace.h"

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace pelmora {

namespace {

// Scans a progressive file may have before it counts as hostile (every scan
// makes the decoder pass over the whole picture again).
constexpr int kMaxScans = 500;

// Everything the library touches, as plain C data: a fatal library error
// comes back by longjmp, which must not skip a C++ destructor.
struct JpegSession {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source_mgr src;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    TLoaderFile* file;
    TEvent* abort;
    bool aborted;
    bool started; // the source has handed out bytes
    JOCTET buffer[65536];
};

JpegSession* SessionOf(j_common_ptr c) {
    return static_cast<JpegSession*>(c->client_data);
}

void OnFatal(j_common_ptr c) {
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    Trace("jpeg: %s", text);
    std::longjmp(SessionOf(c)->jump, 1);
}

void OnMessage(j_common_ptr c) {
    if (!TraceEnabled()) return;
    char text[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, text);
    Trace("jpeg: %s", text);
}

// Called by the library during its long steps: stops an aborted load and a
// file with an unreasonable number of scans.
void OnDecoderProgress(j_common_ptr c) {
    JpegSession* s = SessionOf(c);
    if (s->abort->IsSet()) {
        s->aborted = true;
        std::longjmp(s->jump, 1);
    }
    if (s->cinfo.input_scan_number > kMaxScans) {
        Trace("jpeg: more than %d scans", kMaxScans);
        std::longjmp(s->jump, 1);
    }
}

// Data source over the loader's file. At the end of the data it inserts an
// end-of-image marker, as the library's own file source does.
void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr c) {
    JpegSession* s = SessionOf(reinterpret_cast<j_common_ptr>(c));
    int64_t n = s->file->Read(s->buffer, sizeof s->buffer);
    if (n <= 0) {
        if (!s->started) ERREXIT(c, JERR_INPUT_EMPTY);
        WARNMS(c, JWRN_JPEG_EOF);
        s->buffer[0] = 0xFF;
        s->buffer[1] = JPEG_EOI;
        n = 2;
    }
    s->src.next_input_byte = s->buffer;
    s->src.bytes_in_buffer = size_t(n);
    s->started = true;
    return TRUE;
}

void SkipInput(j_decompress_ptr c, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = c->src;
    while (count > long(src->bytes_in_buffer)) {
        count -= long(src->bytes_in_buffer);
        FillInput(c);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= size_t(count);
}

void TermSource(j_decompress_ptr) {}

// Runs one library step; false when the library failed (or was stopped) in
// it. Only library frames and the step itself lie between here and longjmp.
template <class Step> bool Guarded(JpegSession* s, Step step) {
    if (setjmp(s->jump)) return false;
    step();
    return true;
}

// Destroys the decompressor on every path.
struct SessionOwner {
    JpegSession* s;
    ~SessionOwner() { jpeg_destroy_decompress(&s->cinfo); }
};

// The decoder's grey levels as a colour table of 4-byte entries.
void BuildPalette(const jpeg_decompress_struct& cinfo, uint8_t* table) {
    for (int i = 0; i < cinfo.actual_number_of_colors && i < 256; ++i) {
        const uint8_t v = cinfo.colormap[0][i];
        table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = v;
    }
}

// Four ink bytes per pixel to blue, green, red. Adobe's files store the inks
// inverted (0 is full ink).
void CmykToBgr(const uint8_t* cmyk, uint8_t* bgr, int width, bool inverted) {
    for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        bgr[0] = uint8_t(y * k / 255);
        bgr[1] = uint8_t(m * k / 255);
        bgr[2] = uint8_t(c * k / 255);
    }
}

} // namespace

void TJpegImg::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    RunFilteredLoad(FileName, [&](TLoaderFile& file, filter_block& block) {
        auto session = std::make_unique<JpegSession>();
        JpegSession* s = session.get();
        std::memset(s, 0, sizeof *s);
        s->file = &file;
        s->abort = &FAbortEvent;
        s->cinfo.err = jpeg_std_error(&s->err);
        s->err.error_exit = OnFatal;
        s->err.output_message = OnMessage;
        s->cinfo.client_data = s;
        SessionOwner owner{s};
        auto fail = [s] { Fail(s->aborted ? IMG_ERR_ABORTED : IMG_ERR_UNKNOWN); };
        if (!Guarded(s, [s] { jpeg_create_decompress(&s->cinfo); })) fail();
        // Larger working memory (the coefficients of a progressive picture)
        // fails instead of being taken.
        s->cinfo.mem->max_memory_to_use = long(IMG_MAX_SOURCE_BYTES);
        s->src.init_source = InitSource;
        s->src.fill_input_buffer = FillInput;
        s->src.skip_input_data = SkipInput;
        s->src.resync_to_restart = jpeg_resync_to_restart;
        s->src.term_source = TermSource;
        s->cinfo.src = &s->src;
        s->progress.progress_monitor = OnDecoderProgress;
        s->cinfo.progress = &s->progress;
        if (!Guarded(s, [s] { jpeg_read_header(&s->cinfo, TRUE); })) fail();

        jpeg_decompress_struct& cinfo = s->cinfo;
        FHeight = int(cinfo.image_height);
        FWidth = int(cinfo.image_width);
        cinfo.scale_num = 1;
        cinfo.scale_denom = 1;
        const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
        const bool inks = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        if (grey) {
            cinfo.quantize_colors = TRUE;
            cinfo.desired_number_of_colors = 236;
            FBitCount = 8;
        } else {
            cinfo.out_color_space = inks ? JCS_CMYK : JCS_EXT_BGR;
            FBitCount = 24;
        }
        DoProgress(0, 0, ieStart);
        if (!Guarded(s, [s] { jpeg_start_decompress(&s->cinfo); })) fail();
        // What the decoder delivers decides how rows are read.
        const int components = grey ? 1 : inks ? 4 : 3;
        if (cinfo.output_components != components || cinfo.output_width == 0 ||
            cinfo.output_height == 0)
            Fail(IMG_ERR_UNKNOWN);

        const float coeff = float(CheckedDisplayCoeff());
        block.src_width = int(cinfo.output_width);
        block.src_height = int(cinfo.output_height);
        block.scale_x = block.scale_y = coeff;
        block.filter = uint8_t(FFilterType > 12 ? 12 : FFilterType);
        block.src_bits = uint8_t(FBitCount);
        block.out_bits = 24;
        MakeFilteredDib(block);

        uint8_t table[256 * 4] = {};
        if (cinfo.quantize_colors && cinfo.colormap) {
            BuildPalette(cinfo, table);
            block.palette = table;
            block.palette_count = 256;
        }
        std::vector<uint8_t> scratch;
        if (inks) scratch.resize(size_t(cinfo.output_width) * 4);
        const bool inverted = cinfo.saw_Adobe_marker;

        const int band = BandRows();
        for (int i = 0; i < FDispHeight; ++i) {
            CheckAbort();
            while (uint8_t* slot = filter_get_line(&block)) {
                JSAMPROW row = inks ? scratch.data() : slot;
                JDIMENSION got = 0;
                if (!Guarded(s, [s, &row, &got] { got = jpeg_read_scanlines(&s->cinfo, &row, 1); }))
                    fail();
                if (got != 1) Fail(IMG_ERR_UNKNOWN);
                if (inks) CmykToBgr(scratch.data(), slot, int(cinfo.output_width), inverted);
            }
            const auto t0 = std::chrono::steady_clock::now();
            filter_process_block(&block, dib_row(FDib, FDispHeight - 1 - i));
            Trace("processed : %d", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - t0)
                                            .count()));
            if (i % band == 0) DoProgress(i - band, i, ieProgress);
        }
        DoProgress(0, 0, ieComplete);
        FFileName = FileName;
    });
}

} // namespace pelmora
