#pragma once
// The decoder driver: decodes a JPEG 2000 code-stream from an adapter stream
// tile by tile, reporting progress to a sink and looking at a stop token, and
// hands back the picture as far as it got. Never throws; notes go to stderr.
#include "Components/JPEG2000/hb_image.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

struct opj_image; // OpenJPEG's image header

namespace pelmora {

class OnProgressMessager;
struct tag_stream;

// Null when the main header is refused or not a single tile was decoded.
// Otherwise the image comes back with every finished tile and zeros elsewhere;
// its `complete` flag tells whether every tile was decoded.
// The picture is made when its first tile arrives; a main header the codec
// refuses gives null. A stop requested on Stop ends the decode: it is looked
// at between tiles, strips and bands, and in the stream's reads.
std::unique_ptr<hb_image> hb_jpc_decode(tag_stream* In, const char* Options,
                                        OnProgressMessager* Sink, std::stop_token Stop = {});

// The picture an OpenJPEG image header describes: area, colour model and
// components, without samples.
hb_image hb_picture_of_header(const opj_image& header);

// The colour model (HB_CLR_*) of an OpenJPEG colour space (OPJ_COLOR_SPACE).
int hb_color_model(int OpjColorSpace);

// Parsed option string of the decoder ("maxlyrs", "debug", "reduce").
struct hb_jpdec_options {
    int maxlyrs = -1;
    int debug = 0;
    // Resolution levels to leave out: the picture comes back at about
    // 1 / 2^reduce of its size in each direction. A code-stream with fewer
    // levels gives its smallest one.
    int reduce = 0;
    // Bytes the decode may hold; 0: hb_memory_budget(). A single tile larger
    // than this is decoded in strips of rows that fit.
    uint64_t memory = 0;
    // Band decodes only: an area of the reference grid, [area_x0, area_x1) x
    // [area_y0, area_y1) at full resolution, to decode instead of the whole
    // picture; it must lie inside the image area. The picture handed over is
    // that area, reduced by `reduce`, and only the code-blocks (and tiles)
    // that meet it are decoded. Empty (area_x1 <= area_x0): the whole picture.
    uint32_t area_x0 = 0, area_y0 = 0, area_x1 = 0, area_y1 = 0;
    bool HasArea() const { return area_x1 > area_x0 && area_y1 > area_y0; }
    // Band decodes of tiled pictures may decode several tiles at once, each
    // on a thread with a codec of its own, when the tile-parts are whole and
    // end with the code-stream. The host stream is then read from several
    // threads in turn and left wherever the last read left it.
    bool parallel_tiles = false;
};
// Unknown names write "warning: ignoring invalid option %s\n"; parsing stops
// quietly at the first malformed item.
hb_jpdec_options hb_jpdec_parse_options(const char* Options);

} // namespace pelmora
