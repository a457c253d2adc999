#include "Components/JPEG2000/CodestreamScan.h"

#include "Components/JPEG2000/CodestreamHeader.h"
#include "platform/Check.h"

#include <algorithm>

namespace pelmora {

namespace {

constexpr uint16_t kSOC = 0xFF4F, kCAP = 0xFF50, kSIZ = 0xFF51, kCOD = 0xFF52, kCOC = 0xFF53,
                   kQCD = 0xFF5C, kPPM = 0xFF60, kSOT = 0xFF90, kEOC = 0xFFD9;
// The shortest and longest COD and QCD segments: the fixed fields; precinct
// sizes for 33 resolutions, two bytes for each of 97 sub-bands (32 levels).
// OpenJPH 0.9 reads longer ones into arrays of that size, past their end,
// and a shorter one as a huge one.
constexpr uint32_t kShortestCod = 12, kLongestCod = 12 + 33;
constexpr uint32_t kShortestQcd = 4, kLongestQcd = 3 + 2 * 97;
// A main header has a handful of marker segments; a long run is damage.
constexpr int kMostSegments = 4096;

uint32_t Be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t Be32(const uint8_t* p) {
    return Be16(p) << 16 | Be16(p + 2);
}
// Reads exactly count bytes at the stream's position; false on a short read
// or when the stream raises.
bool ReadExact(TStream& s, void* buffer, int64_t count) {
    try {
        return s.Read(buffer, count) == count;
    } catch (...) {
        return false;
    }
}

// Whether the default quantization (QCD body) gives a step for every
// sub-band of the default coding style's levels, in the form its wavelet
// needs (the irreversible one: one step per sub-band). OpenJPH 0.9 asserts
// both instead of refusing.
bool QuantizationFits(int levels, int transform, const std::vector<uint8_t>& qcd) {
    if (levels < 0 || qcd.empty()) return true; // missing: the library refuses it
    const size_t bands = 3 * size_t(levels) + 1, steps = qcd.size() - 1;
    switch (qcd[0] & 0x1F) {
    case 0:
        return transform == 1 && steps >= bands;
    case 1:
        return transform == 0 ? false : steps >= 2;
    case 2:
        return steps >= 2 * bands;
    default:
        return false;
    }
}

} // namespace

// Walks the main header's marker segments from the stream's position. With
// untilTiles false it ends at the first sign of a high-throughput code-stream.
MainHeader ScanMainHeader(TStream& s, bool untilTiles) {
    MainHeader h;
    int levels = -1, transform = -1;
    std::vector<uint8_t> quantization;
    std::vector<int> ownLevels; // by COC, for each component; -1: the default
    uint8_t head[4];
    PELMORA_CHECK(ReadExact(s, head, 2) && Be16(head) == kSOC, return h);
    h.soc = true;
    int64_t at = 2;
    for (int i = 0; i < kMostSegments; ++i) {
        if (!ReadExact(s, head, 2)) {
            h.cut = true;
            return h;
        }
        const uint32_t marker = Be16(head);
        // Markers FF30 to FF3F stand alone, without a segment.
        if (marker >= 0xFF30 && marker <= 0xFF3F) {
            at += 2;
            continue;
        }
        if (!ReadExact(s, head + 2, 2)) {
            h.cut = true;
            return h;
        }
        const uint32_t length = Be16(head + 2);
        if (marker == kSOT) {
            h.firstTilePart = at;
            h.sound = h.sound && QuantizationFits(levels, transform, quantization);
            if (levels >= 0) {
                h.levels = levels;
                for (const int own : ownLevels)
                    h.levels = std::min(h.levels, own < 0 ? levels : own);
            }
            return h;
        }
        if (marker < 0xFF00 || marker == kEOC || length < 2) {
            h.sound = false;
            return h;
        }
        std::vector<uint8_t> body(length - 2);
        if (!ReadExact(s, body.data(), int64_t(body.size()))) {
            h.cut = true;
            return h;
        }
        if (marker == kSIZ && at == 2) {
            h.siz.Markers = true;
            h.siz.Lsiz = length;
            h.sizRead = ReadSizBody(body.data(), body.size(), h.siz);
            if (h.sizRead) ownLevels.assign(h.siz.Components.size(), -1);
        }
        if (marker == kCOD && (length < kShortestCod || length > kLongestCod)) h.sound = false;
        if (marker == kQCD && (length < kShortestQcd || length > kLongestQcd)) h.sound = false;
        if (marker == kCOD && body.size() >= 10) levels = body[5], transform = body[9];
        if (marker == kQCD) quantization = body;
        if (marker == kCAP) h.ht = true;
        if (marker == kPPM) h.ppm = true;
        if (marker == kSIZ && body.size() >= 2 && (Be16(body.data()) & 0x4000)) h.ht = true;
        // Scod, SGcod (4 bytes), then levels, block width, block height, style.
        if (marker == kCOD && body.size() >= 9 && (body[8] & 0x40)) h.ht = true;
        // Ccoc (two bytes past 256 components), Scoc, then levels, block
        // width, block height, style.
        const size_t ccoc = ownLevels.size() > 256 ? 2 : 1;
        if (marker == kCOC && body.size() >= ccoc + 5) {
            const size_t c = ccoc == 2 ? Be16(body.data()) : body[0];
            if (c < ownLevels.size()) ownLevels[c] = body[ccoc + 1];
            if (body[ccoc + 4] & 0x40) h.ht = true;
        }
        if (h.ht && !untilTiles) return h;
        at += 2 + int64_t(length);
    }
    return h;
}

bool TClaims::Fit(uint64_t budget) const {
    // A set-up smaller than this is made even when no tile data follows (the
    // picture is then made, and is all zeros); and allowed past a budget
    // smaller than it.
    constexpr uint64_t kSmallSetUp = uint64_t(16) << 20;
    if (!read) return true;
    return setUp <= std::max(budget, uint64_t(64) << 20) && (tileData || setUp <= kSmallSetUp);
}

TClaims ClaimsOf(const MainHeader& main) {
    TClaims claims;
    const TCodestreamHeader& siz = main.siz;
    if (main.sizRead && siz.Sound() && siz.Tiles() > 0) {
        claims.tileData = !main.cut;
        claims.read = true;
        claims.tiles = siz.Tiles();
        claims.setUp = siz.SetUpBytes();
    }
    return claims;
}

MainHeader WalkMainHeader(TStream& s) {
    MainHeader main;
    try {
        const int64_t at = s.Position();
        main = ScanMainHeader(s, true);
        s.Seek(at, soBeginning);
    } catch (...) {
        main = {};
    }
    return main;
}

TClaims ReadClaims(TStream& s) {
    return ClaimsOf(WalkMainHeader(s));
}

TileCount CountTiles(TStream& s, int64_t start, int64_t firstTilePart, uint32_t tiles) {
    TileCount count;
    int64_t size = -1;
    try {
        size = s.Size() - start;
        s.Seek(start + firstTilePart, soBeginning);
    } catch (...) {
        return count;
    }
    PELMORA_CHECK(size > 0 && tiles > 0, return count);
    count.arrived.assign(tiles, false);
    std::vector<uint32_t> parts(tiles, 0), expected(tiles, 0);
    int64_t at = firstTilePart;
    bool ended = false, inTurn = true;
    for (;;) {
        uint8_t sot[12];
        if (at + 2 > size) break; // no end marker: what came is what there is
        if (!ReadExact(s, sot, 2)) break;
        if (Be16(sot) == kEOC) {
            ended = true;
            break;
        }
        if (Be16(sot) != kSOT || !ReadExact(s, sot + 2, 10)) break;
        const uint32_t index = Be16(sot + 4);
        const int64_t length = Be32(sot + 6);
        const int64_t end = length == 0 ? size : at + length;
        if (index >= tiles || end <= at + 12) break;
        count.arrived[index] = count.arrived[index] || at + 14 < size;
        if (end > size) break; // cut inside this tile-part
        inTurn = inTurn && length != 0 && sot[10] == parts[index] && sot[11] > sot[10] &&
                 (expected[index] == 0 || expected[index] == sot[11]);
        ++parts[index];
        if (sot[11] != 0) expected[index] = sot[11];
        at = end;
        if (length == 0) break;
        try {
            s.Seek(start + at, soBeginning);
        } catch (...) {
            break;
        }
    }
    bool all = true, allGiven = true;
    for (uint32_t t = 0; t < tiles; ++t) {
        if (parts[t] > 0) ++count.decoded;
        all = all && parts[t] > 0 && (expected[t] == 0 || parts[t] >= expected[t]);
        allGiven = allGiven && parts[t] == expected[t];
    }
    count.complete = all && (ended || at >= size);
    count.whole = all && allGiven && inTurn && ended;
    return count;
}

} // namespace pelmora
