#include "Components/JPEG2000/Jpeg2000_io.h"
#include "Components/JPEG2000/CodestreamScan.h"
#include "Components/JPEG2000/PictureProbe.h"

#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/PictureRows.h"
#include "Components/JPEG2000/Tag_stream.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "Components/JPEG2000/hb_jpenc.h"
#include "platform/AtomicFile.h"
#include "platform/CodecScope.h"
#include "platform/Exception.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <memory>

namespace pelmora {

namespace {
struct AdapterDeleter {
    void operator()(tag_stream* s) const { tag_stream_free(s); }
};
} // namespace

TJPEG2000_IO::TJPEG2000_IO(TComponent* Owner) : TImage_IO(Owner) {
    FFormatName = "JPEG2000";
    FHeaderSize = 164;
}

void TJPEG2000_IO::CancelOperation() {
    TImage_IO::CancelOperation();
    std::lock_guard lock(FStopLock);
    FStop.request_stop();
}

int TJPEG2000_IO::LoadFromStreamInTo(TBitmap* Bitmap, TStream* Stream) {
    FCancel = false;
    FLastCancelled = false;
    std::stop_token stop;
    {
        std::lock_guard lock(FStopLock);
        FStop = std::stop_source();
        stop = FStop.get_token();
    }
    if (!Bitmap) throw Exception("Bitmap is not existing");
    if (!Stream) throw Exception("Invalid Input Stream");
    const int64_t start = Stream->Position();
    J2000EncoderProgressMessager messager(this);
    try {
        // The adapter and the image are released on every path by their owners.
        DoOnProgress(0);
        // A JP2 file is read box by box; its code-stream box is then decoded
        // through a window on the stream, just as a bare code-stream is.
        uint8_t magic[12] = {};
        const int64_t got = Stream->Read(magic, sizeof magic);
        Stream->Seek(start, soBeginning);
        const bool boxed = got > 0 && IsJp2Signature(magic, size_t(got));
        Jp2Header header;
        std::unique_ptr<TStreamWindow> window;
        if (boxed) {
            header = ReadJp2Header(*Stream);
            window = std::make_unique<TStreamWindow>(*Stream, start + header.codestreamStart,
                                                     header.codestreamLength);
        }
        TStream* source = boxed ? static_cast<TStream*>(window.get()) : Stream;
        // Components that make no picture are refused from the image header,
        // before the codec sets anything up for them.
        if (const MainHeader main = WalkMainHeader(*source); main.sizRead && main.siz.Sound())
            ProbePictureLayout(PictureOfSiz(main.siz), boxed ? &header : nullptr);
        std::unique_ptr<tag_stream, AdapterDeleter> adapter(
            tag_stream_open(source, TAG_STREAM_READ | TAG_STREAM_BINARY));
        if (!adapter) throw Exception("Internal BUG , try to find Hollowbrook");
        if (!boxed && (got < 2 || magic[0] != 0xFF || magic[1] != 0x4F))
            throw Exception("Stream format is not a jpeg2000 code stream (part1)\n compartible "
                            "format by JASPER (C)");

        std::unique_ptr<hb_image> image = hb_jpc_decode(adapter.get(), "", &messager, stop);
        // A decode the cancel ended is no picture, whatever it holds.
        if (stop.stop_requested()) throw EAbort("Operation Terminated Outside Decoder");
        if (!image) throw Exception("Error Of Stream decoding , internal of Image Power");

        TPictureRows rows(*image, boxed ? &header : nullptr);
        FLastComplete = image->complete && !header.codestreamCut;
        FLastEmpty = image->tiles_decoded == 0;

        Bitmap->SetSize(0, 0);
        Bitmap->SetPixelFormat(TPixelFormat::pf24bit);
        Bitmap->SetSize(rows.Width(), rows.Height());
        // Three reports of 90 spread over the rows: the points where a cancel
        // is taken while the bitmap is filled. Report k comes before row
        // ceil(k * height / 3); the rows between two reports are converted
        // on all codec threads.
        const int64_t height = rows.Height();
        const ptrdiff_t stride = height > 1 ? Bitmap->ScanLine(1) - Bitmap->ScanLine(0) : 0;
        for (int64_t k = 0; k < 3; ++k) {
            const int64_t first = (k * height + 2) / 3;
            if (first >= height) break;
            DoOnProgress(90);
            const int64_t last = std::min(height, ((k + 1) * height + 2) / 3);
            rows.Rows(int(first), int(last), Bitmap->ScanLine(int(first)), stride,
                      TCodecScope::Threads());
        }
        image.reset();
        const int64_t result = Stream->Position() - start;
        adapter.reset();
        DoOnProgress(100);
        return int(result);
    } catch (const EAbort&) {
        FLastCancelled = true;
        return 0;
    }
}

int TJPEG2000_IO::LoadFromFileInTo(TBitmap* Bitmap, const std::string& FileName) {
    if (!FileExists(FileName)) throw Exception("File Dos not exist : " + FileName);
    TFileStream file(FileName, fmOpenRead | fmShareDenyRead);
    LoadFromStreamInTo(Bitmap, &file);
    if (FLastCancelled) return 0;
    return int(file.Size());
}

std::string TJPEG2000_IO::EncoderOptions(int Width, int Height) const {
    // Rate: the bit budget plus the header allowance spread over the picture,
    // per component.
    double rate = (FMaxBitPerPixel + double(FHeaderSize) / (double(Width) * double(Height))) / 3;
    if (!(rate >= 0.001)) rate = 0.001;
    // Resolution levels: the most (up to 30) for which 2^(L-2) lies below both sides.
    int levels = 30;
    while (levels > 1) {
        const double scale = std::ldexp(1.0, levels - 2);
        if (scale < Width && scale < Height) break;
        --levels;
    }
    // "%.15g" with "." whatever the locale.
    char number[64];
    const auto done =
        std::to_chars(number, number + sizeof number, rate, std::chars_format::general, 15);
    return "rate=" + std::string(number, done.ptr) + " maxrlvls=" + std::to_string(levels) +
           " cblkwidth=64 cblkheight=64 mode=int prg=lrcp";
}

int TJPEG2000_IO::SaveToStreamFrom(TBitmap* Bitmap, TStream* Stream) {
    if (!Bitmap) throw Exception("Bitmap is not existing");
    if (Bitmap->Width() == 0) throw Exception("Bitmap Width = 0, I can't compress it");
    if (Bitmap->Height() == 0) throw Exception("Bitmap Height = 0, I can't compress it");
    if (!Stream) throw Exception("Invalid Input Stream");
    const int64_t start = Stream->Position();
    FCancel = false;
    const int width = Bitmap->Width(), height = Bitmap->Height();
    const std::string options = EncoderOptions(width, height);

    J2000EncoderProgressMessager messager(this);
    try {
        // The adapter and the image are released on every path by their owners.
        DoOnProgress(0);
        std::unique_ptr<tag_stream, AdapterDeleter> adapter(
            tag_stream_open(Stream, TAG_STREAM_WRITE | TAG_STREAM_BINARY));
        if (!adapter) throw Exception("Can't Create Stream , Internal error by Hollowbrook");

        Bitmap->SetPixelFormat(TPixelFormat::pf24bit);
        auto image = std::make_unique<hb_image>();
        image->x1 = uint32_t(width), image->y1 = uint32_t(height);
        image->color_model = HB_CLR_RGB;
        image->comps.resize(3);
        for (auto& c : image->comps)
            c.width = uint32_t(width), c.height = uint32_t(height);
        if (image->StorageBytes() > hb_memory_budget() || !image->Allocate())
            throw Exception("Internal Error , Can,t Create Such Image, Kill the Developers");

        // Component 0 is red, stored third in each pixel.
        for (size_t i = 0; i < 3; ++i) {
            hb_component& c = image->comps[i];
            for (int r = 0; r < height; ++r) {
                DoProgressNoCancel(5);
                const uint8_t* src = Bitmap->ScanLine(r) + (2 - i);
                uint8_t* dst = c.Row(uint32_t(r));
                for (int x = 0; x < width; ++x)
                    dst[x] = src[3 * size_t(x)];
            }
        }
        DoOnProgress(10);

        if (hb_jpc_encode(image.get(), adapter.get(), options.c_str(), &messager) != 0)
            throw Exception("Internal Error , Can,t Export Image,\n Developers from ImagePower ");
        DoProgressNoCancel(95);
        image.reset();
        const int64_t result = Stream->Position() - start;
        adapter.reset();
        DoProgressNoCancel(100);
        return int(result);
    } catch (const EAbort&) {
        return 0;
    }
}

int TJPEG2000_IO::SaveToFileFrom(TBitmap* Bitmap, const std::string& FileName) {
    // The file is replaced only by a complete code-stream: a failure or a
    // cancel leaves an existing file as it was.
    struct Cancelled {};
    int64_t size = 0;
    try {
        WriteFileAtomically(FileName, [&](TStream& file) {
            if (SaveToStreamFrom(Bitmap, &file) == 0) throw Cancelled{};
            size = file.Size();
        });
    } catch (const Cancelled&) {
        return 0;
    }
    return int(size);
}

} // namespace pelmora
