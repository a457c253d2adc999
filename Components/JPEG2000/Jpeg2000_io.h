#pragma once
// The JPEG 2000 input/output component: decodes bare code-streams into 24-bit
// bitmaps (and encodes bitmaps into code-streams).
#include "Image_IO.h"
#include "Streams.h"

class TJPEG2000_IO : public TImage_IO {
public:
    explicit TJPEG2000_IO(TComponent* Owner = nullptr);

    // Decodes the named file into Bitmap; returns the file's size.
    int LoadFromFileInTo(TBitmap* Bitmap, const std::string& FileName) override;
    int SaveToFileFrom(TBitmap* Bitmap, const std::string& FileName) override;
    // Decodes the code-stream at Stream's position; returns the bytes it took,
    // or 0 when cancelled.
    virtual int LoadFromStreamInTo(TBitmap* Bitmap, TStream* Stream);
    virtual int SaveToStreamFrom(TBitmap* Bitmap, TStream* Stream);

    void CProgressNoCancel(int PercentDone) { DoProgressNoCancel(PercentDone); }

    // Whether the last decode got every tile of its code-stream. A damaged
    // code-stream still fills the bitmap with what could be decoded.
    bool LastDecodeComplete() const { return FLastComplete; }

private:
    bool FLastComplete = true;
};
