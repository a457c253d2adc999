/*
 * Decodes the picture in one codec call, whole or over the requested area, then hands it over band
 * by band through LentBand views of the codec's own samples. It then frees those samples and sends
 * any rows not yet given as zeros.
 */
#include "Components/JPEG2000/OpjWholeDecode.h"

#include "Components/JPEG2000/OpjDecoder.h"
#include "Components/JPEG2000/OpjSamples.h"

namespace pelmora {

void TOpjWholeDecode::Run() {
    TOpjDecoder& d = FDecoder;
    hb_band_result& result = d.Result();
    const TOpjLayout& layout = d.Layout();
    TOpjSession& session = d.Session();
    d.Hook().Progress(15);
    if (d.Hook().Stop()) {
        result.stopped = true;
        return;
    }
    // An area decode reads only the tiles and code-blocks that meet it.
    const bool ok = d.Options().HasArea()
                        ? session.DecodeArea(layout.X0, layout.Y0, layout.X1, layout.Y1)
                        : session.Decode();
    d.Hook().Progress(15);
    // A stop of the input is reported as a stop, not an error; in either case no band is given.
    if (!ok || d.In()->stopped) {
        result.stopped = d.In()->stopped;
        return; // nothing of the tile arrived
    }
    result.tiles_decoded = 1;
    // Complete only when the input did not run out; a short stream still yields whatever bands the
    // codec made.
    result.complete = !d.In()->ranOut;
    const hb_image& picture = layout.picture;
    for (uint32_t b0 = picture.y0; b0 < picture.y1;) {
        const uint32_t b1 = layout.NextBoundary(b0, kSliceRows);
        bool fits = false;
        const hb_image band = LentBand(layout, *session.Header(), b0, b1, fits);
        if (!fits) {
            TCodecScope::Notef("error", "the decoded tile does not fit the image\n");
            result.complete = false;
            break;
        }
        // A refused band ends the decode at once, without freeing the samples or giving zeros.
        if (!d.Give(band)) return;
        b0 = b1;
    }
    session.FreeSamples();
    // Rows from the next unsent row on, such as those after a band that did not fit, go out as
    // zeros.
    d.GiveZeros(d.NextRow());
}

} // namespace pelmora
