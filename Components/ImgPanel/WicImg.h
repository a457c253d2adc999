#pragma once
// Loader of WIC files: decodes the luminance plane and shows it in grey, then the two
// colour-difference planes, and turns the picture to colour band by band from the top.
//
// Not yet in a build target: it needs the loader base (TImgCtrl, PDIB) and the
// box-reduction resampler of Imgctrl.h / Filters.h.
#include "Imgctrl.h"
#include "WicFormat.h"

#include <functional>

class TEvent;
class ShrinkPass;

class TWicImg : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;

private:
    // Source pixel at matrix index i to blue, green, red.
    using TPixelFn = std::function<void(std::size_t i, uint8_t* bgr)>;
    // One pass over the picture through a box reduction, writing the display rows
    // top-down and reporting them.
    void RunPass(ShrinkPass& Shrink, const WicHeader& Header, const TPixelFn& Pixel);
    TEvent* AbortEvent();
};
