#pragma once
// Cutting an area out of a band decode, for the decoders that cannot decode an
// area themselves (high-throughput code-streams): the whole picture is decoded
// band by band and only the area's part of each band goes on.
#include "Components/JPEG2000/hb_bands.h"

#include <cstdint>

namespace pelmora {

class TBandCrop : public hb_band_sink {
public:
    // The area on the reference grid at full resolution, [x0, x1) x [y0, y1),
    // as hb_jpdec_options gives it; it is reduced as the picture is.
    TBandCrop(hb_band_sink& To, uint32_t X0, uint32_t Y0, uint32_t X1, uint32_t Y1);

    // Hands on the area's shape; false (and a note) when nothing of the
    // picture lies in the area.
    bool Begin(const hb_image& picture) override;
    bool Band(const hb_image& band) override;

private:
    hb_band_sink& FTo;
    uint32_t FX0, FY0, FX1, FY1;
    hb_image FArea; // the area's shape at the decoded resolution
};

} // namespace pelmora
