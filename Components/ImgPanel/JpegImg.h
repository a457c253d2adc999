#pragma once
// Loader of JPEG files (format ifJpeg) through libjpeg-turbo, one scan line at
// a time into the Filters resampler, which writes a 24-bit buffer at
// DisplayCoeff. Colour sources are decoded straight to blue-green-red rows;
// grey sources are quantised to 236 levels and read as 8-bit indices with the
// decoder's grey table; CMYK and YCCK sources (Adobe's inverted inks too) are
// converted to blue-green-red in a scratch row.
//
// Codes: 110 (open), 8 (buffers), 995 (abort, also during the decoder's own
// work), 3000 (every library failure: its message goes to Trace). A file cut
// short shows its missing rows grey, as the library's own file source does.
// Events: ieStart (0, 0), ieProgress (i - n, i) for every output row i that is
// a multiple of n = DisplayScanlines, ieComplete (0, 0).
#include "Components/ImgPanel/Imgctrl.h"

namespace pelmora {

class TJpegImg : public TImgCtrl {
public:
    void LoadFromFile(const std::string& FileName) override;
};

} // namespace pelmora
