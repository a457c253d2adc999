/*
 * Reads the SOC marker and SIZ segment at the start of a JPEG 2000 code-stream into a
 * TCodestreamHeader, and derives sizes from its fields. ReadCodestreamHeader reads the 42 fixed
 * bytes, then the three bytes for each component that Csiz announces, and passes the body from
 * Rsiz onward to ReadSizBody, which fills the fields. Sound, the size helpers and SetUpBytes only
 * read the filled header.
 */
#include "Components/JPEG2000/CodestreamHeader.h"

#include "Components/JPEG2000/hb_image.h"
#include "platform/Check.h"

namespace pelmora {

namespace {

constexpr int kFixedBytes = 42; // SOC, SIZ marker, Lsiz .. Csiz
constexpr uint32_t kMostComponents = 16384;

uint32_t Be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t Be32(const uint8_t* p) {
    return Be16(p) << 16 | Be16(p + 2);
}
uint32_t SampledSpan(uint32_t from, uint32_t to, uint32_t step) {
    const uint64_t d = step ? step : 1;
    // Computes ceil(to/step) - ceil(from/step) in 64 bits so that to + step - 1 cannot wrap. For
    // example, from 3, to 10 and step 4 give 3 - 1 = 2 samples.
    return uint32_t((uint64_t(to) + d - 1) / d - (uint64_t(from) + d - 1) / d);
}

} // namespace

bool TCodestreamHeader::Sound() const {
    // Lsiz counts itself and the 36 fixed body bytes, plus 3 per component, so three components
    // need 47.
    PELMORA_CHECK(Markers && Lsiz == 38 + 3 * Components.size(), return false);
    for (const TSizComponent& c : Components)
        PELMORA_CHECK(c.Precision <= 38 && c.Dx != 0 && c.Dy != 0, return false);
    return true;
}

uint32_t TCodestreamHeader::ComponentWidth(size_t c) const {
    return SampledSpan(X0, X1, Components[c].Dx);
}

uint32_t TCodestreamHeader::ComponentHeight(size_t c) const {
    return SampledSpan(Y0, Y1, Components[c].Dy);
}

uint64_t TCodestreamHeader::Tiles() const {
    // The tile grid must start at or before the image area, or the counts below could go negative.
    if (TileWidth == 0 || TileHeight == 0 || TileX0 > X0 || TileY0 > Y0) return 0;
    // For example, X1 1000, TileX0 0 and TileWidth 256 give 4 tiles across.
    const uint64_t across = (uint64_t(X1) - TileX0 + TileWidth - 1) / TileWidth;
    const uint64_t down = (uint64_t(Y1) - TileY0 + TileHeight - 1) / TileHeight;
    return across * down;
}

uint64_t TCodestreamHeader::SetUpBytes() const {
    // The library's coding parameters of a tile, and of each of its
    // components (measured on the version we build on, with some room).
    constexpr uint64_t kTileBytes = 5 << 10, kComponentBytes = 1280;
    const uint64_t tiles = Tiles();
    // UINT64_MAX makes any budget comparison fail.
    if (tiles == 0) return UINT64_MAX;
    return hb_mul_bytes(tiles, kTileBytes + kComponentBytes * Components.size());
}

bool ReadSizBody(const uint8_t* body, size_t size, TCodestreamHeader& header) {
    constexpr size_t kFixed = 36; // Rsiz .. Csiz
    PELMORA_CHECK(size >= kFixed, return false);
    header.X1 = Be32(body + 2), header.Y1 = Be32(body + 6);
    header.X0 = Be32(body + 10), header.Y0 = Be32(body + 14);
    header.TileWidth = Be32(body + 18), header.TileHeight = Be32(body + 22);
    header.TileX0 = Be32(body + 26), header.TileY0 = Be32(body + 30);
    const uint32_t count = Be16(body + 34);
    // The count is bounded first, so the 3 * count size check below cannot overflow.
    PELMORA_CHECK(count != 0 && count <= kMostComponents, return false);
    PELMORA_CHECK(header.X1 > header.X0 && header.Y1 > header.Y0, return false);
    PELMORA_CHECK(size >= kFixed + 3 * size_t(count), return false);
    header.Components.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* b = body + kFixed + 3 * size_t(i);
        TSizComponent& c = header.Components[i];
        c.Precision = (b[0] & 0x7F) + 1;
        c.Signed = (b[0] & 0x80) != 0;
        c.Dx = b[1], c.Dy = b[2];
    }
    return true;
}

bool ReadCodestreamHeader(TStream& stream, TCodestreamHeader& header) {
    uint8_t head[kFixedBytes];
    PELMORA_CHECK(stream.Read(head, kFixedBytes) == kFixedBytes, return false);
    header.Markers = Be16(head) == 0xFF4F && Be16(head + 2) == 0xFF51;
    header.Lsiz = Be16(head + 4);
    const uint32_t count = Be16(head + 40);
    // Holds the 36 bytes from Rsiz to Csiz; the component records are appended at offset 36.
    std::vector<uint8_t> body(head + 6, head + kFixedBytes);
    // An out-of-range count reads no more bytes and is rejected by ReadSizBody.
    if (count != 0 && count <= kMostComponents) {
        body.resize(body.size() + 3 * size_t(count));
        const int64_t more = int64_t(3 * size_t(count));
        PELMORA_CHECK(stream.Read(body.data() + kFixedBytes - 6, more) == more, return false);
    }
    return ReadSizBody(body.data(), body.size(), header);
}

} // namespace pelmora
