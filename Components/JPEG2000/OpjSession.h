#pragma once
// One OpenJPEG codec reading one code-stream: the adapter it reads through,
// the codec set up as every decode here wants it, its main header, and the
// calls every decode makes of it (reduction, area, whole decode, the tile
// loop). The OpenJPEG driver and the region decoder both decode through it.
#include "Components/JPEG2000/OpjCodec.h"
#include "Components/JPEG2000/Tag_stream.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pelmora {

struct TAdapterFree {
    void operator()(tag_stream* s) const { tag_stream_free(s); }
};
using TAdapterPtr = std::unique_ptr<tag_stream, TAdapterFree>;

// Where a tile of the tile API lies on the reference grid at full resolution.
struct TOpjTile {
    OPJ_UINT32 index = 0, size = 0;
    OPJ_INT32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class TOpjSession {
public:
    TOpjSession() = default;
    TOpjSession(const TOpjSession&) = delete;
    TOpjSession& operator=(const TOpjSession&) = delete;

    // Reads through an adapter the caller keeps, or through one of its own.
    void Use(tag_stream* in);
    void Own(TAdapterPtr in);
    // A fresh adapter over the same code-stream, from its start. Null when
    // the host cannot go back there.
    TAdapterPtr Again() const;
    // Lets the header and the codec go (the adapter stays).
    void Close();

    // Makes the codec. strict: a tile cut short fails rather than decoding
    // what there is; threads: the library's own (1 or less: none).
    bool MakeCodec(bool strict, int threads, const TOpjMessages& messages);
    // Reads the main header; false when the codec refuses it.
    bool ReadHeader();
    // Leaves `levels` resolution levels out of every decode; false when the
    // codec refuses (it then decodes at full resolution).
    bool SetReduce(int levels);
    // Decodes the area [x0, x1) x [y0, y1) of the reference grid at full
    // resolution into the header's components.
    bool DecodeArea(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);
    // Decodes what the codec was set to (the whole picture, unless an area).
    bool Decode();
    // Gives the header's samples back to the library.
    void FreeSamples();

    // The tile API: the next tile in code-stream order, its data in `data`
    // (compact, components one after the other). A stop does not fail the
    // reading of the marker after the tile's data, so a tile read whole is
    // never lost to it.
    enum class TStep {
        Tile,     // a tile arrived
        End,      // no tile is left
        Failed,   // the codec failed on the tile's header or data
        TooLarge, // an index past `tiles` or data past `most` bytes
        NoMemory, // no memory for the tile's data
    };
    TStep NextTile(std::vector<uint8_t>& data, TOpjTile& tile, uint32_t tiles, uint64_t most);

    tag_stream* In() const { return FIn; }
    opj_codec_t* Codec() const { return FCodec.get(); }
    opj_image_t* Header() const { return FHeader.get(); }

private:
    TAdapterPtr FOwned;
    tag_stream* FIn = nullptr;
    TOpjCodecPtr FCodec;
    TOpjImagePtr FHeader;
};

} // namespace pelmora
