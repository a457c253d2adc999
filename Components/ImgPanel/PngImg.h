#pragma once
// Loader of PNG files (format ifPng) through libpng 1.6: 16-bit channels cut
// to 8, alpha composited on the file's background (or on white for colour and
// black for grey), gamma for a 2.2 screen, grey of 2 and 4 bits widened to 8,
// palette indices of 2 and 4 bits unpacked to bytes, colour rows in
// blue-green-red order. The buffer keeps the result's depth (1, 8 or 24 bits;
// grey and palette buffers carry their colour table) and is reduced by the box
// reduction to the display box: CalcDisplayCoeff on BoxWidth x BoxHeight, a
// tenth of the picture while the box is empty. Interlaced files are read
// whole (all passes) before the reduction runs, so every announced row is
// final.
//
// Codes: 110 (open, and every libpng failure), 8 (structures or buffers, an
// interlaced picture too large to hold), 11 (colour type other than 0, 2, 3, 4
// or 6), 995 (abort), 3000 (anything else). Events: ieStart (0, 0) with the
// buffer already made, ieProgress (m - n, m) for every output row count m that
// is a multiple of n = DisplayScanlines, ieComplete (DispHeight, DispHeight).
#include "Components/ImgPanel/Imgctrl.h"

namespace pelmora {

class TPNGImg : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;
};

} // namespace pelmora
