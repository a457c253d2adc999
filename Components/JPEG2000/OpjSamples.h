#pragma once
// Moving samples out of OpenJPEG: the compact tiles of its tile API, the
// images of its whole and area decodes, and bands lent straight from its
// buffers. Only the driver's own files include this header.
#include "Components/JPEG2000/OpjLayout.h"

#include <cstddef>
#include <cstdint>

namespace pelmora {

// Stores a row of 4-byte samples as samples of `bytes` bytes (1, 2 or 4),
// keeping their low bits, as the library's own compact tiles hold them.
void StoreSamples(const uint8_t* from, uint8_t* to, size_t count, int bytes);

// Copies one decoded tile (components one after the other, each its tile
// region in the library's compact layout) into `to`; the tile's corners are
// given at the decoded resolution. Not clipped: the tile must lie inside `to`
// and fill `size` exactly. Clipped: only the part inside `to` is copied. False
// when the data does not have the expected shape; components before the
// failing one are copied.
bool CopyTile(hb_image& to, const uint8_t* data, size_t size, uint32_t tx0, uint32_t ty0,
              uint32_t tx1, uint32_t ty1, bool clipped = false);

// Copies a tile the library decoded into an image of its own (4 bytes a
// sample, each component's first sample given at full resolution) into the
// band. False when it does not fit there.
bool CopyDecodedTile(hb_image& band, const opj_image_t& tile, int reduce);

// The band of rows b0 .. b1 - 1 of a decoded area whose components lie in
// the library's buffers, lent without a copy (4 bytes a sample). `fits` is
// false when the buffers do not hold those rows.
hb_image LentBand(const TOpjLayout& layout, const opj_image_t& decoded, uint32_t b0, uint32_t b1,
                  bool& fits);

// Moves the samples of a decoded image into a compact picture of its area
// and components (its area set by the caller), and gives the library's
// buffers back. A component without samples stays at zero. False when there
// is no memory for the picture.
bool TakeSamples(opj_image_t& from, hb_image& to);

} // namespace pelmora
