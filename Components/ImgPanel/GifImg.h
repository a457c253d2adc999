#pragma once
// Loader of GIF files (format ifGif) through giflib 5: an 8-bit palette
// buffer at the logical screen's size (no resampling), filled with the
// background colour, then the file's first image drawn into it at its offset
// (the first frame of an animation; the rest of the file is not read). Parts
// of the image outside the screen are dropped. The colour table always has
// 256 entries: the image's map (local, else global) followed by zeros, or a
// grey ramp when the file has no map at all.
//
// Codes: 110 (not a GIF file, or it cannot be opened), 8 (buffer), 30 (a
// record or line that cannot be read; a file that ends after its first image
// loads), 995 (abort). Events: ieStart (0, 0); for a plain image ieProgress
// (y - n, y) after every image row r that is a multiple of n =
// DisplayScanlines, y = the row's screen row; for an interlaced image
// ieProgress (0, DispHeight) after each of its four passes; ieComplete
// (DispHeight, DispHeight).
#include "Components/ImgPanel/Imgctrl.h"

namespace pelmora {

class TGifImg : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;
};

} // namespace pelmora
