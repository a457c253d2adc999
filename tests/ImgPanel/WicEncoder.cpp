/*
 * Produces files for the WIC decoder tests. A picture is turned into a luma plane and two
 * colour-difference planes, and each plane is run through a multi-level 5/3 wavelet scaled by the
 * header's factor and rounded to integers. Every plane is then coded bit plane by bit plane
 * through one shared QM arithmetic coder, and the header plus the terminated code form the file.
 * PlaneEncoder must visit nodes and choose contexts exactly as the decoder does, or the decoded
 * values drift. The generators at the end give flat, gradient and photo-like inputs.
 */
#include "tests/ImgPanel/WicEncoder.h"

#include "Components/ImgPanel/2dheap.h"
#include "Components/ImgPanel/Coder.h"
#include "Components/ImgPanel/WicFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

using namespace pelmora;

// Every context starts in state 0 with MPS 0.
QmEncoder::QmEncoder(int contexts)
    : FIndex(static_cast<std::size_t>(contexts), 0), FMps(static_cast<std::size_t>(contexts), 0) {}

void QmEncoder::Encode(int cx, int bit) {
    int& index = FIndex[static_cast<std::size_t>(cx)];
    int& mps = FMps[static_cast<std::size_t>(cx)];
    const QmState& s = QmStates[index];
    // A is the interval width and C its lower end; normally the MPS takes the lower A - Qe part
    // and the LPS the upper Qe part.
    const uint32_t qe = s.Qe;
    FA -= qe;
    if (bit == mps) {
        // An MPS that leaves A at or above 0x8000 needs no renormalization and keeps the context's
        // state; states change only on a renormalization.
        if (FA >= 0x8000) return;
        // Conditional exchange: when the MPS part is the smaller one it takes the upper part.
        if (qe > FA) {
            FC += FA;
            FA = qe;
        }
        index = s.NextMps;
    } else {
        if (qe > FA) {
            // Exchanged: the LPS takes the lower part, whose size is already in A.
        } else {
            FC += FA;
            FA = qe;
        }
        if (s.Switch) mps = 1 - mps;
        index = s.NextLps;
    }
    Renorm();
}

void QmEncoder::Renorm() {
    while (FA < 0x8000) {
        FA <<= 1;
        FC <<= 1;
        // Every eight shifts move one byte's worth of bits out of C.
        if (++FShifts == 8) FlushByte();
    }
}

void QmEncoder::FlushByte() {
    // C keeps 16 bits after a flush and at most eight shifts pass before the next one, so bits 16
    // and up are the next byte plus a possible carry.
    const uint64_t v = FC >> 16;
    FC &= 0xFFFF;
    FShifts = 0;
    if (v > 0xFF) {
        // Carry into the bytes already written.
        std::size_t i = FOut.size();
        // A carry turns trailing 0xFF bytes into 0 and increments the first byte before them that
        // is not 0xFF.
        while (i > 0 && ++FOut[i - 1] == 0)
            --i;
        if (i == 0) throw std::logic_error("carry out of the code");
    }
    FOut.push_back(static_cast<uint8_t>(v & 0xFF));
}

std::vector<uint8_t> QmEncoder::Finish() {
    // Any value in [C, C + A) decodes the same; A >= 0x8000, so rounding C up to a
    // multiple of 0x8000 stays inside and leaves the fewest non-zero bits.
    FC = (FC + 0x7FFF) & ~uint64_t{0x7FFF};
    // The shifts first complete the partial byte, then push out the two bytes held in C's low 16
    // bits.
    for (int left = (8 - FShifts) + 16; left > 0; --left) {
        FC <<= 1;
        if (++FShifts == 8) FlushByte();
    }
    while (!FOut.empty() && FOut.back() == 0)
        FOut.pop_back();
    std::vector<uint8_t> code;
    for (uint8_t b : FOut) {
        code.push_back(b);
        // A 0x00 after every 0xFF keeps the closing FF 02 pair from occurring inside the code.
        if (b == 0xFF) code.push_back(0x00);
    }
    code.push_back(0xFF);
    code.push_back(0x02);
    return code;
}

// One level of 5/3 lifting: odd samples are predicted from their even neighbours into d, even
// samples are updated from d into s, and the line becomes s·q then d.
void Forward53Line(double* line, int n, double q) {
    const int half = n / 2;
    std::vector<double> e(static_cast<std::size_t>(half)), o(static_cast<std::size_t>(half));
    std::vector<double> s(static_cast<std::size_t>(half)), d(static_cast<std::size_t>(half));
    for (int i = 0; i < half; ++i) {
        e[i] = line[2 * i];
        o[i] = line[2 * i + 1];
    }
    if (half == 1) {
        // The decoder's two-sample rule: o = 0.75 (s + d), e = s - d / 2.
        d[0] = (4.0 * o[0] / 3.0 - e[0]) / 1.5;
        s[0] = e[0] + d[0] / 2;
    } else {
        for (int i = 0; i + 1 < half; ++i)
            d[i] = o[i] - (e[i] + e[i + 1]) / 2;
        // The last odd sample has no right even neighbour, so only its left one predicts it; s[0]
        // likewise counts d[0] twice.
        d[half - 1] = o[half - 1] - e[half - 1];
        s[0] = e[0] + d[0] / 2;
        for (int i = 1; i < half; ++i)
            s[i] = e[i] + (d[i - 1] + d[i]) / 4;
    }
    for (int i = 0; i < half; ++i) {
        // Only the low band is multiplied by q, so after rows and columns each level's LL block
        // carries q², the two mixed bands q, and HH none.
        line[i] = s[i] * q;
        line[half + i] = d[i];
    }
}

// Level l transforms the top-left (W >> l) by (H >> l) block, rows then columns, always with row
// stride W.
void Forward53(double* matrix, int W, int H, int L, double q) {
    std::vector<double> column(static_cast<std::size_t>(H));
    for (int l = 0; l < L; ++l) {
        const int w = W >> l;
        const int h = H >> l;
        for (int r = 0; r < h; ++r)
            Forward53Line(matrix + static_cast<std::size_t>(r) * W, w, q);
        for (int c = 0; c < w; ++c) {
            for (int r = 0; r < h; ++r)
                column[r] = matrix[static_cast<std::size_t>(r) * W + c];
            Forward53Line(column.data(), h, q);
            for (int r = 0; r < h; ++r)
                matrix[static_cast<std::size_t>(r) * W + c] = column[r];
        }
    }
}

// Counts the bits of the largest magnitude: 5 gives 3, all zeros give 0.
int BitPlanesOf(const std::vector<int32_t>& coefficients) {
    uint32_t largest = 0;
    for (int32_t v : coefficients)
        largest = std::max(largest, static_cast<uint32_t>(std::abs(v)));
    int bits = 0;
    while (largest >> bits)
        ++bits;
    return bits;
}

namespace {

// Mirrors the decoder's walk. Significance decisions come from the true coefficients;
// contexts and refinements from the values the decoder will hold (Current).
class PlaneEncoder {
public:
    PlaneEncoder(QmEncoder& coder, const std::vector<int32_t>& coefficients, int W, int H, int L,
                 long stopAfter)
        : FCoder(coder), FTrue(coefficients), FW(W), FH(H), FL(L), FRw(W >> L), FRh(H >> L),
          FBudget(stopAfter), FCurrent(static_cast<std::size_t>(W) * H, 0),
          FMap(static_cast<std::size_t>(W) * H, 0), FTreeMax(static_cast<std::size_t>(W) * H, 0) {
        // A node is named by its position below the roots and covers three coefficients: itself,
        // the one dw to its right, and the one dw right and dh up. Its children are the 2×2 block
        // at the doubled position with doubled offsets, down to depth FL. A root's maximum covers
        // itself and its one child node (x, y + FRh).
        for (int y = 0; y < FRh; ++y)
            for (int x = 0; x < FRw; ++x) {
                const uint32_t below = TreeMax(x, y + FRh, 1, FRw, FRh);
                Max(x, y) = std::max(Magnitude(x, y), below);
            }
    }

    void Run(int P) {
        // Planes run from P down to 1, each visiting every root in raster order; once the walk
        // stops, no further decisions are coded.
        for (; P > 0 && !FStopped; --P)
            for (int y = 0; y < FRh && !FStopped; ++y)
                for (int x = 0; x < FRw && !FStopped; ++x)
                    Scan(x, y, P, 0, 0, 0, FRw, FRh);
    }

private:
    std::size_t At(int x, int y) const { return static_cast<std::size_t>(y) * FW + x; }
    uint32_t& Max(int x, int y) { return FTreeMax[At(x, y)]; }
    uint32_t Magnitude(int x, int y) const {
        return static_cast<uint32_t>(std::abs(FTrue[At(x, y)]));
    }

    // Stores each node's subtree maximum as it goes, so Scan tests significance at any depth with
    // one lookup.
    uint32_t TreeMax(int x, int y, int d, int dw, int dh) {
        uint32_t m = std::max({Magnitude(x, y), Magnitude(x + dw, y), Magnitude(x + dw, y - dh)});
        if (d < FL)
            for (int cy = 2 * y; cy <= 2 * y + 1; ++cy)
                for (int cx = 2 * x; cx <= 2 * x + 1; ++cx)
                    m = std::max(m, TreeMax(cx, cy, d + 1, 2 * dw, 2 * dh));
        Max(x, y) = m;
        return m;
    }

    void Coefficient(int x, int y, uint32_t b, int cx) {
        uint32_t& v = FCurrent[At(x, y)];
        const int32_t t = FTrue[At(x, y)];
        const uint32_t mag = static_cast<uint32_t>(std::abs(t));
        // Bit b of the true magnitude replaces last plane's midpoint guess, and b/2 becomes the
        // new midpoint; e.g. 13 found at b = 8 reads 12, then 14, then 13.
        if (v != 0) {
            const int bit = (mag & b) != 0;
            FCoder.Encode(WicCtxRefine, bit);
            v = (bit ? b : 0) | (v & ~b) | (b >> 1);
        } else {
            // A coefficient not yet significant is below 2b, so this decision is exactly bit b.
            const int significant = mag >= b;
            FCoder.Encode(cx, significant);
            if (significant) {
                FCoder.Encode(WicCtxSign, t < 0);
                // The sign goes in the top bit and the magnitude starts at 1.5 b.
                v = (t < 0 ? 0x80000000u : 0) | b | (b >> 1);
            }
        }
    }

    uint32_t CurrentMagnitude(int x, int y) const { return FCurrent[At(x, y)] & 0x7FFFFFFFu; }

    void Scan(int x, int y, int P, int d, int py, int px, int dw, int dh) {
        if (FStopped) return;
        // Each visit first codes a continue decision; at zero budget a 0 ends the whole walk. A
        // negative budget is never decremented, so it never runs out.
        if (FBudget == 0) {
            FCoder.Encode(WicCtxContinue, 0);
            FStopped = true;
            return;
        }
        FCoder.Encode(WicCtxContinue, 1);
        if (FBudget > 0) --FBudget;
        const uint32_t b = 1u << (P - 1);
        uint8_t& entry = FMap[At(x, y)];
        // FMap holds the plane in which a node's subtree became significant, 0 before; a node
        // whose parent turned significant in this same plane uses the parent contexts.
        if (entry == 0) {
            const int cx = d > 0 && FMap[At(px, py)] == P ? WicCtxNodeParent + d : WicCtxNode + d;
            const int significant = Max(x, y) >= b;
            FCoder.Encode(cx, significant);
            if (significant) entry = static_cast<uint8_t>(P);
        }
        if (entry == 0) return;
        // A root has one child node, and the root itself is passed on as that child's parent.
        if (d == 0) {
            Coefficient(x, y, b, WicCtxRoot);
            Scan(x, y + FRh, P, 1, y, x, dw, dh);
            return;
        }
        const uint64_t b2 = 2 * uint64_t{b};
        // A neighbour coded later in this visit counts as near only if significant from an earlier
        // plane (at least 2b); one coded earlier counts from b, matching what the decoder holds.
        Coefficient(x, y, b,
                    CurrentMagnitude(x + dw, y) >= b2 || CurrentMagnitude(x + dw, y - dh) >= b2
                        ? WicCtxANear + d
                        : WicCtxA + d);
        Coefficient(x + dw, y, b,
                    CurrentMagnitude(x, y) >= b || CurrentMagnitude(x + dw, y - dh) >= b2
                        ? WicCtxBNear + d
                        : WicCtxB + d);
        Coefficient(x + dw, y - dh, b,
                    CurrentMagnitude(x, y) >= b || CurrentMagnitude(x + dw, y) >= b
                        ? WicCtxCNear + d
                        : WicCtxC + d);
        // Children are visited only while their rows start inside the matrix.
        if (2 * y < FH)
            for (int cy = 2 * y; cy <= 2 * y + 1; ++cy)
                for (int cx = 2 * x; cx <= 2 * x + 1; ++cx)
                    Scan(cx, cy, P, d + 1, y, x, 2 * dw, 2 * dh);
    }

    QmEncoder& FCoder;
    const std::vector<int32_t>& FTrue;
    int FW, FH, FL, FRw, FRh;
    long FBudget;
    bool FStopped = false;
    std::vector<uint32_t> FCurrent;
    std::vector<uint8_t> FMap; // indexed by node position, independent of the packed map
    std::vector<uint32_t> FTreeMax;
};

// E.g. v = 100 with L = 3 gives 104.
int RoundUp(int v, int L) {
    const int unit = 1 << L;
    return (v + unit - 1) / unit * unit;
}

} // namespace

void EncodePlane(QmEncoder& coder, const std::vector<int32_t>& coefficients, int W, int H, int L,
                 int P, long stopAfter) {
    // Each plane gets a fresh walker but the same coder, so the three components follow each other
    // in one code stream.
    PlaneEncoder(coder, coefficients, W, H, L, stopAfter).Run(P);
}

WicEncoded EncodeWic(const TestPicture& picture, const WicEncodeOptions& options) {
    const int L = options.Levels;
    WicEncoded result;
    // A matrix size of zero means the picture size rounded up to a multiple of 2^L.
    const int W = options.MatrixWidth ? options.MatrixWidth : RoundUp(picture.Width, L);
    const int H = options.MatrixHeight ? options.MatrixHeight : RoundUp(picture.Height, L);
    result.MatrixWidth = W;
    result.MatrixHeight = H;

    // Colour transform, padding the matrix by repeating the last column and row.
    std::vector<double> planes[3];
    for (auto& p : planes)
        p.assign(static_cast<std::size_t>(W) * H, 0.0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Clamping the source coordinates repeats the last column and row into the padding.
            const int sx = std::min(x, picture.Width - 1);
            const int sy = std::min(y, picture.Height - 1);
            const uint8_t* px =
                &picture.Bgr[(static_cast<std::size_t>(sy) * picture.Width + sx) * 3];
            const double b = px[0], g = px[1], r = px[2];
            // BT.601 luma; plane 1 holds (R - Y) / 1.402 and plane 2 (B - Y) / 1.772.
            const double lum = 0.299 * r + 0.587 * g + 0.114 * b;
            const std::size_t i = static_cast<std::size_t>(y) * W + x;
            planes[0][i] = lum;
            planes[1][i] = (r - lum) / 1.402;
            planes[2][i] = (b - lum) / 1.772;
        }

    WicHeader header;
    header.Signature = WicSignature;
    header.Width = static_cast<uint16_t>(picture.Width);
    header.Height = static_cast<uint16_t>(picture.Height);
    header.MatrixWidth = static_cast<uint16_t>(W);
    header.MatrixHeight = static_cast<uint16_t>(H);
    header.Scale = static_cast<uint32_t>(std::lround(options.Scale * 65536.0));
    header.Levels = static_cast<uint8_t>(L);
    // q comes from the rounded 16.16 value, so the coefficients use exactly the factor the header
    // stores; e.g. Scale 0.5 becomes 32768 and q 0.5.
    const double q = header.Scale / 65536.0;

    QmEncoder coder(WicContexts);
    for (int k = 0; k < 3; ++k) {
        Forward53(planes[k].data(), W, H, L, q);
        auto& ints = result.Coefficients[k];
        ints.resize(planes[k].size());
        for (std::size_t i = 0; i < ints.size(); ++i)
            ints[i] = static_cast<int32_t>(std::lround(planes[k][i]));
        result.BitPlanes[k] = BitPlanesOf(ints);
        header.BitPlanes[k] = static_cast<uint8_t>(result.BitPlanes[k]);
        EncodePlane(coder, ints, W, H, L, result.BitPlanes[k], options.StopAfter[k]);
    }

    // The header is written only after coding, since it carries each plane's bit-plane count.
    uint8_t bytes[WicHeaderSize];
    wic_write_header(header, bytes);
    result.File.assign(bytes, bytes + WicHeaderSize);
    const auto code = coder.Finish();
    result.File.insert(result.File.end(), code.begin(), code.end());
    // Short files are padded with zero bytes up to MinFileSize.
    if (result.File.size() < options.MinFileSize) result.File.resize(options.MinFileSize, 0);
    return result;
}

TestPicture FlatPicture(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
    TestPicture p{width, height, {}};
    for (int i = 0; i < width * height; ++i)
        p.Bgr.insert(p.Bgr.end(), {b, g, r});
    return p;
}

TestPicture GradientPicture(int width, int height) {
    TestPicture p{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // A side of 1 gives a zero ramp; e.g. width 3 gives blue 0, 127, 255, and red is the
            // mean of blue and green.
            const int fx = width > 1 ? 255 * x / (width - 1) : 0;
            const int fy = height > 1 ? 255 * y / (height - 1) : 0;
            p.Bgr.push_back(static_cast<uint8_t>(fx));
            p.Bgr.push_back(static_cast<uint8_t>(fy));
            p.Bgr.push_back(static_cast<uint8_t>((fx + fy) / 2));
        }
    return p;
}

TestPicture PhotoPicture(int width, int height, uint32_t seed) {
    // Smooth shading, a few hard-edged discs and a little noise.
    TestPicture p{width, height, {}};
    // xorshift stays at zero forever from a zero state, so seed 0 becomes 1.
    uint32_t state = seed ? seed : 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    struct Disc {
        double x, y, r;
        uint8_t c[3];
    };
    std::vector<Disc> discs;
    for (int i = 0; i < 6; ++i) {
        Disc d{};
        d.x = next() % std::max(width, 1);
        d.y = next() % std::max(height, 1);
        // Radii are at least 2, with the random part bounded by a third of the smaller side, at
        // least 2.
        d.r = 2 + next() % std::max(2, std::min(width, height) / 3);
        for (auto& c : d.c)
            c = static_cast<uint8_t>(next());
        discs.push_back(d);
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double c[3] = {128 + 80 * std::sin(x * 0.05), 128 + 80 * std::cos(y * 0.07),
                           128 + 60 * std::sin((x + y) * 0.03)};
            // Later discs paint over earlier ones.
            for (const auto& d : discs)
                if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r)
                    for (int k = 0; k < 3; ++k)
                        c[k] = d.c[k];
            for (double& v : c) {
                // Noise of -4 to 4 is added before clamping; c[0] is pushed first, so it becomes
                // blue.
                v += static_cast<int>(next() % 9) - 4;
                p.Bgr.push_back(static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)));
            }
        }
    return p;
}
