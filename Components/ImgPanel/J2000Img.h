#pragma once
// Loader of JPEG 2000 code-streams and JP2 files (format ifJ2k). Decodes the
// whole picture with the decoder driver, stopped by the loader's abort event,
// then builds the 24-bit buffer top row first through the Filters resampler.
//
// Codes: 110 when the file or the code-stream cannot be opened or decoded
// (also when aborted before the image header or for damaged JP2 boxes), 3000
// for components that make no picture (no ieStart), 8 for the buffer, 995 for an abort after the
// image header. Events: ieStart (0, 0), ieProgress (j - n, j) for every
// output row j that is a multiple of n = DisplayScanlines, ieComplete
// (DispHeight, DispHeight). A code-stream cut short shows black tiles.
#include "Imgctrl.h"

class TJ2000Img : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;
};
