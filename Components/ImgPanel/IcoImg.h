#pragma once
// Loader of icon files (format ifIco): the first image of the directory at its
// own size and bit depth (1, 4, 8, 16, 24 or 32 bits), the colour (XOR) image
// only; 16-bit bit-field images are brought to 5-5-5.
// A width or height byte of 0 means 256 pixels. Images stored as PNG are
// refused.
//
// Codes: 110 (open), 30 (short directory header, no images, an image offset
// outside the file), 3002 (bit count, PNG image), 8 (buffers), 995 (abort).
// Events: ieStart (0, 0), ieComplete (0, height).
#include "Components/ImgPanel/Imgctrl.h"

namespace pelmora {

class TIcoImg : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;
    // Images in the file's directory.
    unsigned ImageCount() const { return FImageCount; }

protected:
    unsigned FImageCount = 0;
};

} // namespace pelmora
