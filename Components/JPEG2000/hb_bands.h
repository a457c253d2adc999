#pragma once
// Decoding in horizontal bands: the decoders hand the picture over top to
// bottom, a band of rows at a time, so that the consumer converts and writes a
// band and the decoder frees it before the next one is made. The whole picture
// is never held. Two decoders speak this: the OpenJPEG driver (Part-1
// code-streams) and the OpenJPH driver (high-throughput code-streams).
#include "Components/JPEG2000/hb_image.h"

#include <cstdint>
#include <stop_token>

namespace pelmora {

struct hb_jpdec_options;
class TStream;

// The consumer of a band decode. Both calls come on the decoding thread.
class hb_band_sink {
public:
    virtual ~hb_band_sink() = default;
    // Before the decoder sets itself up for the picture: its area and
    // components as Begin will get them, without the tile counts. False
    // refuses the picture before anything is made for it, as a false Begin
    // does. A decoder that does not ask leaves the judgement to Begin.
    virtual bool Admits(const hb_image& picture) {
        (void)picture;
        return true;
    }
    // Once, before any band: the picture at the decoded resolution (area,
    // components with their sampling, precision and sign, colour model,
    // `reduced`, tiles_total), without storage. False: decode nothing more.
    virtual bool Begin(const hb_image& picture) = 0;
    // The next band, in order from the top: an image whose area is the whole
    // width and rows band.y0 .. band.y1 - 1 of the picture's area, and whose
    // components hold the samples of that area (each in its own coordinates:
    // c.y0 .. c.y0 + c.height - 1). Bands follow each other without gap or
    // overlap on the reference grid. Parts the decoder could not decode hold
    // zeros. The storage is the decoder's and lives only during the call.
    // False: decode nothing more (the result is then `stopped`).
    virtual bool Band(const hb_image& band) = 0;
};

struct hb_band_result {
    bool header = false;   // the picture's header was read and the sink asked (Admits, Begin)
    bool complete = false; // every band was delivered with every part decoded
    bool stopped = false;  // the stop token or the sink ended the decode
    uint32_t tiles_decoded = 0;
    uint32_t tiles_total = 0;
    uint32_t tiles_side_by_side = 0; // of the tiles decoded, those decoded several at once
};

// True when the code-stream at the stream's position is a high-throughput
// (Part 15) one, as the walk of its main header tells (MainHeader::ht). The
// stream's position is kept.
bool hb_is_ht_codestream(TStream& codestream);

// Part-1 code-streams through OpenJPEG (hb_jpdec.cpp). The stop token is
// looked at between tiles and strips and in the stream's reads.
hb_band_result hb_jpc_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                                   hb_band_sink& sink, std::stop_token stop);

// The one place that picks the decoder of a code-stream (the whole-picture
// decode of hb_jpc_decode goes through it too): OpenJPH for high-throughput
// ones it takes, areas of them cut out of the whole picture's bands; the
// OpenJPEG driver for the rest.
hb_band_result hb_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                               hb_band_sink& sink, std::stop_token stop);

// High-throughput code-streams through OpenJPH (hb_htdec.cpp). The stop token
// is looked at once per line.
hb_band_result hb_ht_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                                  hb_band_sink& sink, std::stop_token stop);

} // namespace pelmora
