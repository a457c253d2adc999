#pragma once
// The encoder driver: codes a picture as a bare JPEG 2000 code-stream (one tile)
// with OpenJPEG and never writes more than the byte budget its "rate" option
// sets. Never throws; returns 0 or -1 and writes its notes to stderr.
#include "Components/JPEG2000/hb_image.h"

#include <cstdint>
#include <vector>

namespace pelmora {

class OnProgressMessager;
struct tag_stream;

// Rates are kept as fixed-point numbers with 14 fraction bits.
constexpr int HB_RATE_FRACBITS = 14;

// Code-block style bits, as they appear in the COD marker segment.
enum : int {
    HB_CBLK_LAZY = 0x01,
    HB_CBLK_RESETPROB = 0x02,
    HB_CBLK_TERMALL = 0x04,
    HB_CBLK_VERTCAUSAL = 0x08,
    HB_CBLK_SEGSYM = 0x20,
};

// Parsed option string of the encoder.
struct hb_jpenc_options {
    int debug = 0;
    int cblkwidth = 64;
    int cblkheight = 64;
    bool nomct = false;
    bool real = false; // "mode=real": irreversible 9/7 wavelet and colour transform
    int maxrlvls = 6;
    int64_t rate = -1;             // fixed point; negative when no positive rate was given
    std::vector<int64_t> lyrrates; // fixed point, for the layers before the last
    bool rlcp = false;             // progression order; lrcp otherwise
    int cblkstyle = 0;
};

// Items are name=value or a bare name, separated by white space; parsing stops
// quietly at the first malformed item. Bad names and values write warnings.
hb_jpenc_options hb_jpenc_parse_options(const char* Options);

// Checks the options against what the coder allows; writes the reason and
// returns false when they cannot be used.
bool hb_jpenc_check_options(const hb_jpenc_options& Options);

// Bytes the fixed-point rate allows for a picture: the raw size times the rate,
// rounded up. The raw size is the sum over the components of
// width x height x precision / 8.
uint64_t hb_jpenc_raw_size(const hb_image& Image);
uint64_t hb_jpenc_budget(uint64_t RawSize, int64_t Rate);

// Resolution levels OpenJPEG accepts for a picture whose smaller side is
// `side`: it refuses levels whose lowest resolution would be empty.
int hb_jpenc_library_levels(int Levels, uint32_t side);

// A resolution in grid points per metre as the JP2 resolution boxes store
// it: num / den * 10^exp, with 16-bit numerator and denominator.
struct hb_jp2_resolution {
    uint16_t num = 0, den = 1;
    int8_t exp = 0;
};
// The exact form when there is one, else the nearest with den 1.
hb_jp2_resolution hb_jp2_resolution_of(uint32_t PixelsPerMetre);

// A JP2 file around the code-stream of an 8-bit unsigned sRGB picture:
// signature, file type, header (image header, enumerated sRGB colour and,
// when both are above 0, the capture resolution) and the code-stream box.
std::vector<uint8_t> hb_jp2_wrap(const std::vector<uint8_t>& Codestream, uint32_t Width,
                                 uint32_t Height, uint16_t Components, int32_t PixelsPerMetreX,
                                 int32_t PixelsPerMetreY);

// Writes the code-stream of Image to Out. Each component's sample store is
// released as soon as it has been taken over. Returns 0 on success, -1 on
// failure; Out is neither closed nor freed.
int hb_jpc_encode(hb_image* Image, tag_stream* Out, const char* Options, OnProgressMessager* Sink);

} // namespace pelmora
