#pragma once
// The JPEG 2000 input/output component: decodes code-streams and JP2 files into 24-bit
// bitmaps (and encodes bitmaps into code-streams).
#include "Components/JPEG2000/Image_IO.h"
#include "platform/Streams.h"

#include <mutex>
#include <stop_token>

namespace pelmora {

class TJPEG2000_IO : public TImage_IO {
public:
    explicit TJPEG2000_IO(TComponent* Owner = nullptr);

    // Decodes the named file into Bitmap; returns the file's size, or 0 when
    // cancelled (LastCancelled() tells which, whatever the size).
    int LoadFromFileInTo(TBitmap* Bitmap, const std::string& FileName) override;
    // Encodes Bitmap into the named file, which is replaced only when the
    // encoding succeeds; returns the file's size, or 0 when cancelled.
    int SaveToFileFrom(TBitmap* Bitmap, const std::string& FileName) override;
    // Decodes the code-stream at Stream's position; returns the bytes it took,
    // or 0 when cancelled.
    virtual int LoadFromStreamInTo(TBitmap* Bitmap, TStream* Stream);
    // Writes the code-stream of Bitmap (made 24-bit) at Stream's position, at
    // most the bytes MaxBitPerPixel allows; returns the bytes written, or 0
    // when cancelled.
    virtual int SaveToStreamFrom(TBitmap* Bitmap, TStream* Stream);
    // The encoder driver's option string for a picture of that size.
    std::string EncoderOptions(int Width, int Height) const;

    void CProgressNoCancel(int PercentDone) { DoProgressNoCancel(PercentDone); }

    // From any thread: a running decode ends at its next tile, strip or read
    // and the load returns 0; otherwise as the base class's (the next report).
    // A caller with a stop token of its own ties it to this with a
    // std::stop_callback.
    void CancelOperation() override;

    // Whether the last decode got every tile of its code-stream. A damaged
    // code-stream still fills the bitmap with what could be decoded.
    bool LastDecodeComplete() const { return FLastComplete; }
    // Whether the last decode got not a single tile: the bitmap is all black.
    bool LastDecodeEmpty() const { return FLastEmpty; }
    // Whether the last load was ended by CancelOperation: the bitmap is then
    // no picture. Byte counts are no test for this (an empty file, a stream
    // left where it was).
    bool LastCancelled() const { return FLastCancelled; }

private:
    std::mutex FStopLock;
    std::stop_source FStop; // the running load's; a new one for each load
    bool FLastComplete = true;
    bool FLastEmpty = false;
    bool FLastCancelled = false;
};

} // namespace pelmora
