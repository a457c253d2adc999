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
    bool header = false;   // the picture's header was read and Begin was called
    bool complete = false; // every band was delivered with every part decoded
    bool stopped = false;  // the stop token or the sink ended the decode
    uint32_t tiles_decoded = 0;
    uint32_t tiles_total = 0;
    uint32_t tiles_side_by_side = 0; // of the tiles decoded, those decoded several at once
};

// True when the code-stream at the stream's position is a high-throughput
// (Part 15) one: a CAP marker in the main header, Rsiz bit 14, or the HT bit of
// the default code-block style. The stream's position is kept.
bool hb_is_ht_codestream(TStream& codestream);

// Part-1 code-streams through OpenJPEG (hb_jpdec.cpp). The stop token is
// looked at between tiles and strips and in the stream's reads.
hb_band_result hb_jpc_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                                   hb_band_sink& sink, std::stop_token stop);

// The one place that picks the decoder of a code-stream: the OpenJPEG driver
// for now, which decodes high-throughput ones whole.
hb_band_result hb_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                               hb_band_sink& sink, std::stop_token stop);

// High-throughput code-streams through OpenJPH (hb_htdec.cpp). The stop token
// is looked at once per line.
hb_band_result hb_ht_decode_bands(TStream& codestream, const hb_jpdec_options& options,
                                  hb_band_sink& sink, std::stop_token stop);

} // namespace pelmora
