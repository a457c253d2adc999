#pragma once
// Judging a picture from its headers alone, before anything is decoded or set
// up for it: the picture the image header (SIZ) describes, and whether its
// components make a picture TPictureRows can convert.
#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/hb_image.h"

namespace pelmora {

struct Jp2Header;

// The picture of a sound image header at full resolution, without samples:
// its area, and components as the codec sizes them; colour model unknown, as
// the codec leaves it for a code-stream.
hb_image PictureOfSiz(const TCodestreamHeader& Siz);

// Raises what TPictureRows raises for a picture of these components (colour
// space, count, precision, sign, sub-sampling), trying the layout on a
// picture of zeros a few pixels large. Sub-samplings whose common multiple
// passes 256 are not judged here.
void ProbePictureLayout(const hb_image& Shape, const Jp2Header* Header);

} // namespace pelmora
