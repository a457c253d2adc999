#include "fuzz/CraftedInputs.h"

namespace pelmora {

namespace {

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v >> 16);
    Put16(b, v & 0xFFFF);
}

void PutType(std::vector<uint8_t>& b, const char* type) {
    b.insert(b.end(), type, type + 4);
}

// A box: length, type, content.
void PutBox(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& content) {
    Put32(b, uint32_t(8 + content.size()));
    PutType(b, type);
    b.insert(b.end(), content.begin(), content.end());
}

} // namespace

std::vector<uint8_t> CraftCodestream(const TCraftedCodestream& layout) {
    const uint32_t tileWidth = layout.tileWidth ? layout.tileWidth : layout.width;
    const uint32_t tileHeight = layout.tileHeight ? layout.tileHeight : layout.height;
    std::vector<uint8_t> b = {0xFF, 0x4F};
    // SIZ: capabilities, area, its offset, tile size, tile offset, components.
    Put16(b, 0xFF51);
    Put16(b, 38 + 3 * uint32_t(layout.components));
    Put16(b, layout.ht ? 0x4000 : 0);
    Put32(b, layout.width), Put32(b, layout.height), Put32(b, 0), Put32(b, 0);
    Put32(b, tileWidth), Put32(b, tileHeight), Put32(b, 0), Put32(b, 0);
    Put16(b, layout.components);
    for (uint32_t c = 0; c < layout.components; ++c) {
        b.push_back(uint8_t(layout.precision - 1));
        b.push_back(1), b.push_back(1);
    }
    if (layout.ht) { // CAP: Part 15, one Ccap word
        Put16(b, 0xFF50);
        Put16(b, 8);
        Put32(b, 0x00020000);
        Put16(b, 0);
    }
    // COD: LRCP, one layer, no colour transform, 64 x 64 code-blocks, 5-3.
    Put16(b, 0xFF52);
    Put16(b, 12);
    b.push_back(0);
    b.push_back(0), Put16(b, 1), b.push_back(0);
    b.push_back(layout.levels), b.push_back(4), b.push_back(4);
    b.push_back(layout.ht ? 0x40 : 0), b.push_back(1);
    // QCD: no quantisation, two guard bits, an exponent per band.
    const uint32_t bands = 3 * uint32_t(layout.levels) + 1;
    Put16(b, 0xFF5C);
    Put16(b, 3 + bands);
    b.push_back(0x40);
    for (uint32_t i = 0; i < bands; ++i)
        b.push_back(uint8_t((layout.precision + 1) << 3));
    for (uint32_t t = 0; t < layout.emptyTileParts; ++t) {
        // SOT: tile t, 14 bytes with SOD, part 0 of 1; then SOD and no data.
        Put16(b, 0xFF90);
        Put16(b, 10);
        Put16(b, t);
        Put32(b, 14);
        b.push_back(0), b.push_back(1);
        Put16(b, 0xFF93);
    }
    if (layout.end) Put16(b, 0xFFD9);
    return b;
}

std::vector<uint8_t> WrapInJp2(const std::vector<uint8_t>& codestream,
                               const TCraftedCodestream& layout) {
    std::vector<uint8_t> b = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    std::vector<uint8_t> ftyp;
    PutType(ftyp, "jp2 "), Put32(ftyp, 0), PutType(ftyp, "jp2 ");
    PutBox(b, "ftyp", ftyp);
    std::vector<uint8_t> ihdr;
    Put32(ihdr, layout.height), Put32(ihdr, layout.width), Put16(ihdr, layout.components);
    ihdr.push_back(uint8_t(layout.precision - 1)), ihdr.push_back(7);
    ihdr.push_back(0), ihdr.push_back(0);
    std::vector<uint8_t> colr = {1, 0, 0};
    Put32(colr, layout.components == 1 ? 17 : 16);
    std::vector<uint8_t> jp2h;
    PutBox(jp2h, "ihdr", ihdr);
    PutBox(jp2h, "colr", colr);
    PutBox(b, "jp2h", jp2h);
    PutBox(b, "jp2c", codestream);
    return b;
}

std::vector<TCraftedInput> CraftedInputs() {
    std::vector<TCraftedInput> inputs;
    const auto add = [&](const char* name, const TCraftedCodestream& layout, bool jp2 = false) {
        const std::vector<uint8_t> codestream = CraftCodestream(layout);
        inputs.push_back({name, jp2 ? WrapInJp2(codestream, layout) : codestream});
    };
    TCraftedCodestream huge; // a BMP file of 120 GB, one empty tile-part
    huge.width = huge.height = 200000;
    huge.emptyTileParts = 1;
    huge.end = true;
    add("claim-huge.j2k", huge);
    add("claim-huge.jp2", huge, true);
    TCraftedCodestream wide = huge; // a BMP file of 18.6 GB, in five rows
    wide.width = 1240000000, wide.height = 5;
    add("claim-wide.j2k", wide);
    TCraftedCodestream wideHt = wide;
    wideHt.ht = true;
    add("claim-wide-ht.j2c", wideHt);
    TCraftedCodestream over = huge; // just past what a BMP file holds
    over.width = over.height = 37838;
    add("claim-over-bmp.j2k", over);
    TCraftedCodestream hugeHt = huge; // the same, high-throughput
    hugeHt.ht = true;
    add("claim-huge-ht.j2c", hugeHt);
    TCraftedCodestream tiles; // 255 x 257 tiles of one pixel, header only
    tiles.width = 255, tiles.height = 257;
    tiles.tileWidth = tiles.tileHeight = 1;
    tiles.components = 1;
    tiles.levels = 0;
    add("tiles-65535-header-only.j2k", tiles);
    add("tiles-65535-header-only.jp2", tiles, true);
    TCraftedCodestream tilesHt = tiles;
    tilesHt.ht = true;
    add("tiles-65535-header-only-ht.j2c", tilesHt);
    TCraftedCodestream many; // 16384 components, header only
    many.width = many.height = 256;
    many.components = 16384;
    many.levels = 1;
    add("components-16384-header-only.j2k", many);
    TCraftedCodestream manyTiles = many; // and in 16 tiles with empty parts
    manyTiles.tileWidth = manyTiles.tileHeight = 64;
    manyTiles.emptyTileParts = 16;
    manyTiles.end = true;
    add("components-16384-tiles-16.j2k", manyTiles);

    // A 24-bit BMP file of 100000 x 100000 pixels that ends after its headers.
    std::vector<uint8_t> bmp = {'B', 'M'};
    const auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bmp.push_back(uint8_t(v >> (8 * i)));
    };
    const auto le16 = [&](uint32_t v) {
        bmp.push_back(uint8_t(v)), bmp.push_back(uint8_t(v >> 8));
    };
    le32(54), le32(0), le32(54);              // file size (as written), reserved, bits
    le32(40), le32(100000), le32(100000);     // info header, width, height
    le16(1), le16(24), le32(0), le32(0);      // planes, bits, no compression, image size
    le32(2835), le32(2835), le32(0), le32(0); // resolution, colours
    inputs.push_back({"claim-huge.bmp", bmp});
    return inputs;
}

} // namespace pelmora
