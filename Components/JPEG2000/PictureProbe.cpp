/*
 * Builds a sample-less picture from the SIZ header, and tests a set of components by constructing
 * TPictureRows on a tiny allocated picture. This way the layout's exceptions surface before any
 * decoding or set-up.
 */
#include "Components/JPEG2000/PictureProbe.h"

#include "Components/JPEG2000/PictureRows.h"
#include "platform/Exception.h"

#include <algorithm>
#include <numeric>

namespace pelmora {

namespace {

// Rounds a / b up; the sum is taken in 64 bits so an `a` near UINT32_MAX cannot wrap. `b` must not
// be zero.
uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return uint32_t((uint64_t(a) + b - 1) / b);
}

} // namespace

hb_image PictureOfSiz(const TCodestreamHeader& Siz) {
    hb_image picture;
    picture.x0 = Siz.X0, picture.y0 = Siz.Y0, picture.x1 = Siz.X1, picture.y1 = Siz.Y1;
    picture.comps.resize(Siz.Components.size());
    for (size_t i = 0; i < picture.comps.size(); ++i) {
        const TSizComponent& s = Siz.Components[i];
        hb_component& c = picture.comps[i];
        // A sub-sampling of zero is taken as 1, which keeps CeilDiv from dividing by zero.
        c.dx = std::max<uint32_t>(s.Dx, 1), c.dy = std::max<uint32_t>(s.Dy, 1);
        c.prec = s.Precision, c.sgnd = s.Signed;
        // Extent by ceil(X / dx): for example X0 = 1, X1 = 10 and dx = 2 give x0 = 1 and width 5 -
        // 1 = 4.
        c.x0 = CeilDiv(Siz.X0, c.dx), c.width = CeilDiv(Siz.X1, c.dx) - c.x0;
        c.y0 = CeilDiv(Siz.Y0, c.dy), c.height = CeilDiv(Siz.Y1, c.dy) - c.y0;
    }
    return picture;
}

void ProbePictureLayout(const hb_image& Shape, const Jp2Header* Header) {
    uint32_t alignX = 1, alignY = 1;
    for (const hb_component& c : Shape.comps) {
        // The probe spans one full period of every sub-sampling, hence the least common multiple:
        // dx values 1, 2 and 4 give 4 columns. Past 256, no probe is made.
        alignX = std::lcm(alignX, std::max<uint32_t>(c.dx, 1));
        alignY = std::lcm(alignY, std::max<uint32_t>(c.dy, 1));
        if (alignX > 256 || alignY > 256) return;
    }
    hb_image probe;
    probe.color_model = Shape.color_model;
    probe.x0 = Shape.x0, probe.y0 = Shape.y0;
    // Clamped to the picture, and summed in 64 bits so x0 + alignX cannot wrap.
    probe.x1 = uint32_t(std::min<uint64_t>(Shape.x1, uint64_t(Shape.x0) + alignX));
    probe.y1 = uint32_t(std::min<uint64_t>(Shape.y1, uint64_t(Shape.y0) + alignY));
    probe.comps.resize(Shape.comps.size());
    for (size_t i = 0; i < probe.comps.size(); ++i) {
        const hb_component& s = Shape.comps[i];
        hb_component& c = probe.comps[i];
        c.dx = std::max<uint32_t>(s.dx, 1), c.dy = std::max<uint32_t>(s.dy, 1);
        c.prec = s.prec, c.sgnd = s.sgnd;
        c.x0 = CeilDiv(probe.x0, c.dx), c.y0 = CeilDiv(probe.y0, c.dy);
        // At least one sample per component, even where the probe is narrower than its
        // sub-sampling step.
        c.width = std::max<uint32_t>(CeilDiv(probe.x1, c.dx) - c.x0, 1);
        c.height = std::max<uint32_t>(CeilDiv(probe.y1, c.dy) - c.y0, 1);
    }
    if (!probe.Allocate()) throw Exception("not enough memory");
    // The construction is the test: whatever TPictureRows throws reaches the caller, and the
    // object is dropped at once.
    TPictureRows layout(probe, Header);
}

} // namespace pelmora
