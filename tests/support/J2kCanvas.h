#pragma once
// Code-streams of huge pictures that are cheap to make: one tile is encoded
// with OpenJPEG and its data stands for tiles of a much larger canvas.
#include "tests/support/J2kFixture.h"

#include <cstdint>
#include <vector>

// A Width x Height picture in tiles of tile.width x tile.height (tile: one
// tile, no image offset). The encoded tile becomes tile 0, and with Fill also
// every other tile that lies wholly inside the picture; the tiles at the right
// and bottom edges (and all others without Fill) have no data and decode black.
std::vector<uint8_t> J2kCanvas(const J2kParams& tile, uint32_t Width, uint32_t Height, bool Fill);
