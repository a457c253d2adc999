#pragma once
// Loader of WIC files (format ifWic): decodes the luminance plane and shows it
// in grey, then the two colour-difference planes, and turns the picture to
// colour band by band from the top. The buffer (24 bits) is made before
// ieStart at the size the display box gives (CalcDisplayCoeff on BoxWidth x
// BoxHeight; a tenth of the picture while the box is empty), through the box
// reduction.
//
// Codes: 3000 for a file the byte stream cannot open (shorter than 100 bytes
// included), an unusable header and every decoder failure; 8 for buffers;
// 995 for an abort. Events: ieStart (0, 0) with the buffer already made (a
// coefficient stored then is not used); then twice (grey pass, colour pass)
// ieProgress (m - n, m) for every output row count m that is a multiple of
// n = DisplayScanlines; the grey pass ends with ieProgress (0, DispHeight), the
// colour pass with the one ieComplete (DispHeight, DispHeight).
#include "Components/ImgPanel/Imgctrl.h"
#include "Components/ImgPanel/WicFormat.h"

#include <cstddef>
#include <functional>

namespace pelmora {

class ShrinkPass;

class TWicImg : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;

private:
    // Source pixel at matrix index i to blue, green, red.
    using TPixelFn = std::function<void(std::size_t i, uint8_t* bgr)>;
    // One pass over the picture through a box reduction, writing the display
    // rows top-down and reporting them.
    void RunPass(ShrinkPass& Shrink, const WicHeader& Header, const TPixelFn& Pixel);
};

} // namespace pelmora
