/*
 * Runs the WIC decode steps on bytes in memory. It reads the fixed-size header, throws if it is
 * invalid, opens the entropy decoder on the same stream, then decodes three planes in turn.
 * ToPicture turns those planes into BGR bytes, SignedOf reads a sign-magnitude word, and
 * WriteBytes saves a buffer.
 */
#include "tests/ImgPanel/WicTestUtil.h"

#include "Components/ImgPanel/2dheap.h"
#include "Components/ImgPanel/Coder.h"
#include "Components/ImgPanel/Hbstream.h"
#include "platform/Streams.h"

#include <fstream>
#include <stdexcept>

using namespace pelmora;

WicDecoded DecodeWic(const std::vector<uint8_t>& file, TEvent* abortEvent) {
    HbstreamPtr stream(hbs_open_stream(std::make_unique<TMemoryStream>(file), "memory", hbsRead));
    uint8_t bytes[WicHeaderSize];
    hbs_read(stream.get(), bytes, sizeof bytes);
    WicDecoded out;
    out.Header = wic_parse_header(bytes);
    if (!wic_header_valid(out.Header)) throw std::runtime_error("rejected header");
    EntropyCodecData ecd;
    ecd_open(stream.get(), WicContexts, &ecd);
    const std::size_t n = out.Header.Coefficients();
    std::vector<uint32_t> ints(n);
    // One scratch buffer serves all three planes. It is copied into Ints[k] after each plane, so
    // every plane keeps its own words.
    for (int k = 0; k < 3; ++k) {
        out.Planes[k].resize(n);
        wic_decode_plane(&ecd, out.Header, k, ints.data(), out.Planes[k].data(), abortEvent);
        out.Ints[k] = ints;
    }
    out.BytesRead = ecd.BytesRead;
    ecd_close(&ecd);
    return out;
}

TestPicture ToPicture(const WicDecoded& d) {
    TestPicture p{d.Header.Width, d.Header.Height, {}};
    p.Bgr.resize(static_cast<std::size_t>(p.Width) * p.Height * 3);
    for (int y = 0; y < p.Height; ++y)
        for (int x = 0; x < p.Width; ++x) {
            // Plane rows are MatrixWidth apart, while picture rows are Width*3 bytes apart, so
            // plane samples past Width are not converted.
            const std::size_t i = static_cast<std::size_t>(y) * d.Header.MatrixWidth + x;
            wic_ycc_to_bgr(d.Planes[0][i], d.Planes[1][i], d.Planes[2][i],
                           &p.Bgr[(static_cast<std::size_t>(y) * p.Width + x) * 3]);
        }
    return p;
}

int64_t SignedOf(uint32_t word) {
    // Bit 31 is the sign and the low 31 bits the magnitude. For example, 0x80000005 gives -5, and
    // 0x80000000 gives 0.
    const int64_t magnitude = word & 0x7FFFFFFFu;
    return (word & 0x80000000u) ? -magnitude : magnitude;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A single check after the write covers both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + path);
}
