// What a decode may take for what a file claims: each crafted code-stream is
// decoded in a child process whose address space may grow only by its row's
// bound, so a decode that allocates for the claim fails the row.
#include "Components/JPEG2000/J2kRegion.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "platform/CodecScope.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace pelmora;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true; // the sanitizer reserves terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v);
}

struct TClaim {
    uint32_t width = 1, height = 1;
    uint32_t tileWidth = 0, tileHeight = 0; // 0: one tile
    uint32_t comps = 1;
    uint32_t levels = 0;
    bool ht = false;
    bool tileParts = true;   // else the main header alone
    uint32_t extraBytes = 0; // zero bytes after each tile's empty packets
};

// A code-stream by hand: 8-bit components, one layer, 64 x 64 code-blocks, no
// quantization; each tile one tile-part of empty packets (one zero byte each).
std::vector<uint8_t> Codestream(const TClaim& c) {
    const uint32_t tw = c.tileWidth ? c.tileWidth : c.width;
    const uint32_t th = c.tileHeight ? c.tileHeight : c.height;
    std::vector<uint8_t> b = {0xFF, 0x4F, 0xFF, 0x51};
    Put16(b, 38 + 3 * c.comps);
    Put16(b, c.ht ? 0x4000 : 0);
    for (uint32_t v : {c.width, c.height, 0u, 0u, tw, th, 0u, 0u})
        Put32(b, v);
    Put16(b, c.comps);
    for (uint32_t i = 0; i < c.comps; ++i)
        b.insert(b.end(), {0x07, 0x01, 0x01});
    if (c.ht) b.insert(b.end(), {0xFF, 0x50, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00});
    b.insert(b.end(), {0xFF, 0x52, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, uint8_t(c.levels),
                       0x04, 0x04, uint8_t(c.ht ? 0x40 : 0), 0x01});
    b.insert(b.end(), {0xFF, 0x5C});
    Put16(b, 3 + 3 * c.levels + 1);
    b.push_back(0x40);
    b.insert(b.end(), 3 * c.levels + 1, 0x48);
    if (!c.tileParts) return b;
    const uint64_t tiles = uint64_t((c.width + tw - 1) / tw) * ((c.height + th - 1) / th);
    const uint32_t packets = c.comps * (c.levels + 1);
    for (uint64_t t = 0; t < tiles; ++t) {
        b.insert(b.end(), {0xFF, 0x90, 0x00, 0x0A});
        Put16(b, uint32_t(t));
        Put32(b, 14 + packets + c.extraBytes);
        b.insert(b.end(), {0x00, 0x01, 0xFF, 0x93});
        b.insert(b.end(), packets + c.extraBytes, 0x00);
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// Takes the bands and forgets them, as a writer that streams them out.
class Discard : public hb_band_sink {
public:
    bool Begin(const hb_image&) override { return true; }
    bool Band(const hb_image&) override { return true; }
};

// Pages the process has mapped and has resident, in KiB.
void Pages(uint64_t& mappedKb, uint64_t& residentKb) {
    std::ifstream statm("/proc/self/statm");
    uint64_t mapped = 0, resident = 0;
    statm >> mapped >> resident;
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE)) / 1024;
    mappedKb = mapped * page, residentKb = resident * page;
}

struct TChild {
    bool exited = false; // else it died
    int decoded = -1;    // tiles decoded, as it reported them
    uint64_t grewKb = 0; // its peak resident size past its size before the decode
};

// Decodes bytes as a conversion does (tiles side by side allowed, two
// threads) in a child process, and measures how far it grew. Its address
// space may grow by 2 GiB at most, so that a decode gone wrong cannot take
// the machine.
TChild InChild(const std::function<uint64_t()>& work) {
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(pipe[0]);
        uint64_t mappedKb = 0, residentKb = 0;
        Pages(mappedKb, residentKb);
        const rlim_t limit = (mappedKb + (uint64_t(2) << 20)) * 1024;
        const rlimit r = {limit, limit};
        setrlimit(RLIMIT_AS, &r);
        const uint64_t report[2] = {work(), residentKb};
        if (::write(pipe[1], report, sizeof report) != sizeof report) _exit(3);
        _exit(0);
    }
    ::close(pipe[1]);
    TChild child;
    int status = 0;
    rusage usage{};
    EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
    uint64_t report[2] = {};
    child.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                   ::read(pipe[0], report, sizeof report) == sizeof report;
    ::close(pipe[0]);
    if (child.exited) {
        child.decoded = int(report[0]);
        child.grewKb = uint64_t(usage.ru_maxrss) > report[1] ? usage.ru_maxrss - report[1] : 0;
    }
    return child;
}

TChild DecodeInChild(const std::vector<uint8_t>& bytes, uint64_t memory) {
    return InChild([&] {
        TMemoryStream stream(bytes);
        hb_jpdec_options options;
        options.memory = memory;
        options.parallel_tiles = true;
        Discard sink;
        TCodecScope scope(2);
        return uint64_t(hb_decode_bands(stream, options, sink, {}).tiles_decoded);
    });
}

TEST(DecodeLimits, ClaimsCostWhatTheDataHolds) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under the sanitizer";
    constexpr uint64_t MiB = uint64_t(1) << 20;
    struct Row {
        const char* name;
        TClaim claim;
        uint64_t memory; // the decode's budget
        uint64_t bound;  // what it may take (its peak resident size, past where it began)
        int decoded;     // tiles decoded; -1: none and no picture
    };
    TClaim headerOnly;
    headerOnly.width = 65535, headerOnly.tileWidth = headerOnly.tileHeight = 1;
    headerOnly.tileParts = false;
    TClaim headerOnlyHt = headerOnly;
    headerOnlyHt.ht = true;
    TClaim manyTiles = headerOnly;
    manyTiles.width = 16384, manyTiles.tileParts = true;
    TClaim bigTile;
    bigTile.width = bigTile.height = 40000, bigTile.comps = 3, bigTile.levels = 5;
    TClaim smallTile = bigTile;
    smallTile.width = 4000, smallTile.height = 3000;
    const Row rows[] = {
        {"main header alone, 65535 tiles", headerOnly, 0, 32 * MiB, 0},
        {"main header alone, 65535 tiles, high-throughput", headerOnlyHt, 0, 32 * MiB, 0},
        // Side by side, each worker's codec would hold every tile's header.
        {"16384 tiles of 1 x 1", manyTiles, 0, 240 * MiB, 16384},
        // Its code-blocks alone would take more than the budget.
        {"one tile of 40000 x 40000 x 3, budget 512 MiB", bigTile, 512 * MiB, 64 * MiB, 0},
        {"one tile of 4000 x 3000 x 3, budget 96 MiB", smallTile, 96 * MiB, 96 * MiB, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TChild child = DecodeInChild(Codestream(row.claim), row.memory);
        ASSERT_TRUE(child.exited) << "the decode died";
        EXPECT_EQ(child.decoded, row.decoded);
        EXPECT_LE(child.grewKb * 1024, row.bound) << child.grewKb << " KiB";
    }
}

// The panel's loader and the preview read the coding parameters first.
TEST(DecodeLimits, CodingInfoOfAClaimWithoutDataIsRefusedCheaply) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under the sanitizer";
    TClaim claim;
    claim.width = 65535, claim.tileWidth = claim.tileHeight = 1, claim.tileParts = false;
    const std::vector<uint8_t> bytes = Codestream(claim);
    const TChild child = InChild([&] {
        TMemoryStream stream(bytes);
        TJ2kCodingInfo info;
        return uint64_t(ReadJ2kCodingInfo(stream, info));
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.decoded, 0);
    EXPECT_LE(child.grewKb, uint64_t(32) << 10);
}

} // namespace
