#include "Jpeg2000_io.h"

#include "Exception.h"
#include "Tag_stream.h"
#include "hb_jpdec.h"

#include <memory>

namespace {
struct AdapterDeleter {
    void operator()(tag_stream* s) const { tag_stream_free(s); }
};
} // namespace

TJPEG2000_IO::TJPEG2000_IO(TComponent* Owner) : TImage_IO(Owner) {
    FFormatName = "JPEG2000";
    FHeaderSize = 164;
}

int TJPEG2000_IO::LoadFromStreamInTo(TBitmap* Bitmap, TStream* Stream) {
    FCancel = false;
    if (!Bitmap) throw Exception("Bitmap is not existing");
    if (!Stream) throw Exception("Invalid Input Stream");
    const int64_t start = Stream->Position();
    J2000EncoderProgressMessager messager(this);
    try {
        // The adapter and the image are released on every path by their owners.
        DoOnProgress(0);
        std::unique_ptr<tag_stream, AdapterDeleter> adapter(
            tag_stream_open(Stream, TAG_STREAM_READ | TAG_STREAM_BINARY));
        if (!adapter) throw Exception("Internal BUG , try to find Hollowbrook");

        uint8_t magic[2] = {};
        const int64_t got = tag_stream_read(adapter.get(), magic, 2);
        if (got > 0) tag_stream_seek(adapter.get(), -got, soCurrent);
        if (got != 2 || magic[0] != 0xFF || magic[1] != 0x4F)
            throw Exception("Stream format is not a jpeg2000 code stream (part1)\n compartible "
                            "format by JASPER (C)");

        std::unique_ptr<hb_image> image = hb_jpc_decode(adapter.get(), "", &messager);
        if (!image) throw Exception("Error Of Stream decoding , internal of Image Power");

        if (image->color_model == HB_CLR_UNKNOWN) image->color_model = HB_CLR_RGB;
        if (image->color_model != HB_CLR_RGB || image->comps.size() != 3)
            throw Exception("Color Model is not supporting ");
        FLastComplete = image->complete;

        Bitmap->SetSize(0, 0);
        Bitmap->SetPixelFormat(TPixelFormat::pf24bit);
        Bitmap->SetSize(int(image->Width()), int(image->Height()));
        for (size_t i = 0; i < 3; ++i) {
            DoOnProgress(90);
            // Component 0 is red, stored third in each pixel.
            const hb_sample_mapper mapper(*image, i);
            for (int r = 0; r < Bitmap->Height(); ++r)
                mapper.Row(uint32_t(r), Bitmap->ScanLine(r) + (2 - i), 3);
        }
        image.reset();
        const int64_t result = Stream->Position() - start;
        adapter.reset();
        DoOnProgress(100);
        return int(result);
    } catch (const EAbort&) {
        return 0;
    }
}

int TJPEG2000_IO::LoadFromFileInTo(TBitmap* Bitmap, const std::string& FileName) {
    if (!FileExists(FileName)) throw Exception("File Dos not exist : " + FileName);
    TFileStream file(FileName, fmOpenRead | fmShareDenyRead);
    LoadFromStreamInTo(Bitmap, &file);
    return int(file.Size());
}

int TJPEG2000_IO::SaveToStreamFrom(TBitmap*, TStream*) {
    throw Exception("JPEG 2000 encoding is not available in this build");
}

int TJPEG2000_IO::SaveToFileFrom(TBitmap*, const std::string&) {
    throw Exception("JPEG 2000 encoding is not available in this build");
}
