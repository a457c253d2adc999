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
//
// When the coefficient (set before the load) or the display box tells that
// the picture is shown smaller, the code-stream is decoded at the smallest
// resolution level that still covers the shown size, and the resampler works
// from there: sizes, events and the buffer's size stay those of the full
// picture. PELMORA_FULL_RESOLUTION=1 in the environment turns this off.
#include "Components/ImgPanel/Imgctrl.h"

#include <cstdint>

namespace pelmora {

// Resolution levels to leave out for a Width x Height picture shown at Coeff,
// or, when Coeff is not above 0, fitted into BoxWidth x BoxHeight: the most
// levels n at which ceil(side / 2^n) still covers the shown side,
// ceil(side x coefficient), both ways. 0 at a coefficient of 1 or more, and
// when there is neither a coefficient nor a box. The decoder stops at the
// deepest level a code-stream has.
int J2kReduceLevels(uint32_t Width, uint32_t Height, unsigned BoxWidth, unsigned BoxHeight,
                    double Coeff);

class TJ2000Img : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;
};

} // namespace pelmora
