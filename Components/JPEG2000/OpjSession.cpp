/*
 * Wraps one OpenJPEG codec, the adapter it reads through and the main header it reads. Calls go in
 * order: Use or Own sets the input, then MakeCodec, ReadHeader, optionally SetReduce, then
 * DecodeArea, Decode or a NextTile loop. The decode calls need the codec, header and input already
 * in place.
 */
#include "Components/JPEG2000/OpjSession.h"

#include <new>
#include <utility>

namespace pelmora {

void TOpjSession::Use(tag_stream* in) {
    FIn = in;
}

// FOwned keeps the adapter alive while FIn points into it.
void TOpjSession::Own(TAdapterPtr in) {
    FOwned = std::move(in);
    FIn = FOwned.get();
}

TAdapterPtr TOpjSession::Again() const {
    TAdapterPtr again;
    // This adapter is first seeked back to its start; the new one opens over the same host and
    // mode, bounded to the same length when this one is.
    if (FIn && tag_stream_seek(FIn, FIn->start, soBeginning) >= 0)
        again.reset(tag_stream_open(FIn->host, FIn->mode, FIn->bounded ? FIn->length : -1));
    return again;
}

void TOpjSession::Close() {
    FHeader.reset();
    FCodec.reset();
}

bool TOpjSession::MakeCodec(bool strict, int threads, const TOpjMessages& messages) {
    // The header is dropped first, so it is never paired with the new codec.
    FHeader.reset();
    FCodec = MakeOpjCodec(strict, threads, messages);
    return FCodec != nullptr;
}

bool TOpjSession::ReadHeader() {
    opj_image_t* raw = nullptr;
    const bool read = FIn && FCodec && opj_read_header(FIn->opj, FCodec.get(), &raw);
    // raw is taken over whatever the read returns, so anything left there is owned by FHeader.
    FHeader.reset(raw);
    return read && FHeader;
}

bool TOpjSession::SetReduce(int levels) {
    return opj_set_decoded_resolution_factor(FCodec.get(), OPJ_UINT32(levels));
}

bool TOpjSession::DecodeArea(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    // The && skips decoding when the codec refuses the area.
    return opj_set_decode_area(FCodec.get(), FHeader.get(), OPJ_INT32(x0), OPJ_INT32(y0),
                               OPJ_INT32(x1), OPJ_INT32(y1)) &&
           opj_decode(FCodec.get(), FIn->opj, FHeader.get());
}

bool TOpjSession::Decode() {
    return opj_decode(FCodec.get(), FIn->opj, FHeader.get());
}

void TOpjSession::FreeSamples() {
    if (FHeader) FreeOpjSamples(*FHeader);
}

TOpjSession::TStep TOpjSession::NextTile(std::vector<uint8_t>& data, TOpjTile& tile, uint32_t tiles,
                                         uint64_t most) {
    OPJ_UINT32 ncomps = 0;
    OPJ_BOOL more = OPJ_FALSE;
    if (!opj_read_tile_header(FCodec.get(), FIn->opj, &tile.index, &tile.size, &tile.x0, &tile.y0,
                              &tile.x1, &tile.y1, &ncomps, &more))
        return TStep::Failed;
    if (!more) return TStep::End;
    // Index and size are checked before the buffer grows, so a tile header cannot make it allocate
    // past most.
    if (tile.index >= tiles || tile.size > most) return TStep::TooLarge;
    try {
        // The buffer only grows, so it is reused between tiles; a failed resize is reported as
        // NoMemory rather than thrown.
        if (data.size() < tile.size) data.resize(tile.size);
    } catch (const std::bad_alloc&) {
        return TStep::NoMemory;
    }
    // The tile's data is in; decoding it reads only the marker after it,
    // which a stop must not fail, or the finished tile would be lost.
    const std::stop_token stop = std::exchange(FIn->stop, {});
    const bool decoded =
        opj_decode_tile_data(FCodec.get(), tile.index, data.data(), tile.size, FIn->opj);
    // The stop token is restored right after, so later reads still honour it.
    FIn->stop = stop;
    return decoded ? TStep::Tile : TStep::Failed;
}

} // namespace pelmora
