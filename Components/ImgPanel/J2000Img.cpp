#include "J2000Img.h"

#include "Exception.h"
#include "Tag_stream.h"
#include "hb_image.h"
#include "hb_jpdec.h"

#include <memory>
#include <vector>

namespace {

struct AdapterDeleter {
    void operator()(tag_stream* s) const { tag_stream_free(s); }
};

// The driver's stop test: the abort event, never waited on.
int AbortTest(hb_stop_test* t) {
    auto* event = static_cast<TEvent*>(t->data);
    return event && event->IsSet() ? 1 : 0;
}

struct FilterGuard {
    filter_block* b;
    ~FilterGuard() { filter_free(b); }
};

} // namespace

void TJ2000Img::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    filter_block block;
    block.scale_x = block.scale_y = 1.0f;
    block.filter = 1;
    RunLoad([&] {
        FilterGuard guard{&block};
        TLoaderFile file(FileName);
        std::unique_ptr<tag_stream, AdapterDeleter> stream(
            tag_stream_open(&file, TAG_STREAM_READ | TAG_STREAM_BINARY));
        if (!stream) Fail(IMG_ERR_OPEN);
        tag_stream_seek(stream.get(), 0, soBeginning);

        hb_stop_test stop;
        stop.data = &FAbortEvent;
        stop.test = AbortTest;
        std::unique_ptr<hb_image> image = hb_jpc_decode_stop(stream.get(), "", &stop);
        if (!image) Fail(IMG_ERR_OPEN);

        if (image->color_model == HB_CLR_UNKNOWN) image->color_model = HB_CLR_RGB;
        if (image->color_model != HB_CLR_RGB || image->comps.size() != 3)
            throw Exception("Color Model is not supporting ");

        // The picture's own size: every component is brought to it by the sample
        // mapper (depth, sign and sub-sampling), as the JPEG 2000 component does.
        FHeight = int(image->Height());
        FWidth = int(image->Width());
        FBitCount = 24;
        DoProgress(0, 0, ieStart);

        const float coeff = float(CheckedDisplayCoeff());
        block.src_height = FHeight;
        block.src_width = FWidth;
        block.scale_x = block.scale_y = coeff;
        block.filter = uint8_t(FFilterType > 12 ? 12 : FFilterType);
        block.src_bits = 24;
        block.out_bits = 24;
        if (!filter_init(&block)) Fail(IMG_ERR_NOMEMORY);
        FDispHeight = block.out_height;
        FDispWidth = block.out_width;
        FDib = dib_create(FDispWidth, FDispHeight, 24);
        if (!FDib.load()) Fail(IMG_ERR_NOMEMORY);

        const std::vector<hb_sample_mapper> mappers = {
            hb_sample_mapper(*image, 0), hb_sample_mapper(*image, 1), hb_sample_mapper(*image, 2)};
        const int band = DisplayScanlines();
        uint32_t sourceRow = 0;
        for (int j = 0; j < FDispHeight; ++j) {
            while (uint8_t* slot = filter_get_line(&block)) {
                for (int k = 0; k < 3; ++k) {
                    CheckAbort();
                    // Component 0 is red, stored third in each pixel.
                    mappers[size_t(k)].Row(sourceRow, slot + (2 - k), 3);
                }
                ++sourceRow;
            }
            // The buffer is bottom-up: the top picture row is stored last.
            filter_process_block(&block, dib_row(FDib, FDispHeight - 1 - j));
            if (j % band == 0) DoProgress(j - band, j, ieProgress);
        }
        DoProgress(FDispHeight, FDispHeight, ieComplete);
        FFileName = FileName;
    });
}
