/*
 * Loads the first image of an icon file as a DIB. It reads the 6-byte header (image count at
 * offset 4) and 16-byte directory entries, then uses the first entry's size bytes and its image
 * offset at bytes 12..15. At that offset it reads a 40-byte bitmap header, refusing PNG data and
 * unsupported bit counts. It then creates the DIB, reads the colour table and rows, and repacks
 * 16-bit bit-field pixels to 5-5-5. Every step runs inside RunLoad, and failures go through Fail
 * with an IMG_ERR code.
 */
#include "Components/ImgPanel/IcoImg.h"

#include "platform/BitField.h"
#include "platform/LittleEndian.h"

#include <cstring>

namespace pelmora {

namespace {

// Frees the directory block when the lambda is left, including when Fail throws.
struct VmBlock {
    void* p;
    ~VmBlock() { vm_free(p); }
};

} // namespace

void TIcoImg::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    RunLoad([&] {
        TLoaderFile file(FileName);
        uint8_t dir[6];
        file.ReadExact(dir, 6);
        // The count is read little-endian from bytes 4..5 of the header.
        FImageCount = GetLE16(dir + 4);
        if (FImageCount == 0) Fail(IMG_ERR_READ);

        // Directory entries; a short directory leaves zeros.
        VmBlock entries{vm_alloc(16 * size_t(FImageCount))};
        auto* e = static_cast<uint8_t*>(entries.p);
        if (!e) Fail(IMG_ERR_NOMEMORY);
        // Read, unlike ReadExact, accepts a short result; only the first entry is used below.
        file.Read(e, 16 * int64_t(FImageCount));

        // Widening to int64 keeps offset + 40 from wrapping; for example, 0xFFFFFFF0 + 40 is
        // simply larger than any real file size.
        const int64_t offset = int64_t(GetLE32(e + 12));
        if (offset + 40 > file.Size()) Fail(IMG_ERR_READ);
        file.Seek(offset, soBeginning);
        uint8_t header[40] = {};
        file.Read(header, 40);
        // These are the first four bytes of the PNG signature.
        if (header[0] == 0x89 && header[1] == 'P' && header[2] == 'N' && header[3] == 'G')
            Fail(IMG_ERR_BADBITMAP);

        // The bit count sits at byte 14 of the 40-byte bitmap header. The compression value at
        // byte 16 equal to 3 means bit fields.
        const int bits = header[14];
        if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
            Fail(IMG_ERR_BADBITMAP);
        // 16 bits: 5-5-5 as stored, or bit fields whose masks follow the header.
        const bool fields = bits == 16 && GetLE32(header + 16) == 3;
        TBitField red, green, blue;
        if (fields) {
            uint8_t masks[12] = {};
            // The masks are read straight after the 40-byte header, where the file position now
            // stands.
            file.Read(masks, 12);
            red.Set(GetLE32(masks));
            green.Set(GetLE32(masks + 4));
            blue.Set(GetLE32(masks + 8));
        }
        // A size byte of 0 stands for 256 pixels.
        const int width = e[0] ? e[0] : 256;
        // Width and height come from the directory entry's bytes 0 and 1, not from the bitmap
        // header.
        const int height = e[1] ? e[1] : 256;

        FDib = dib_create(width, height, bits);
        if (!FDib.load()) Fail(IMG_ERR_NOMEMORY);
        FHeight = FDispHeight = height;
        FWidth = FDispWidth = width;
        FBitCount = unsigned(bits);
        DoProgress(0, 0, ieStart);

        // Colour table and XOR rows; short data leaves zeros.
        if (bits <= 8) file.Read(dib_palette(FDib), int64_t(4) << bits);
        // Each row read fills a whole stride, padding included.
        const int stride = dib_row_bytes(FDib);
        for (int row = 0; row < height; ++row) {
            // Checked once per row, so an abort takes effect between rows.
            CheckAbort();
            uint8_t* line = dib_row(FDib, row);
            file.Read(line, stride);
            if (fields)
                for (int x = 0; x < width; ++x) {
                    const uint32_t v = GetLE16(line + 2 * x);
                    // Each component returned by Get is shifted right by 3 and packed at bits 10,
                    // 5 and 0. For example, a Get result of 255 becomes 31.
                    const uint32_t out = (uint32_t(red.Get(v)) >> 3 << 10) |
                                         (uint32_t(green.Get(v)) >> 3 << 5) |
                                         (uint32_t(blue.Get(v)) >> 3);
                    // The 5-5-5 value is written back in place, little-endian.
                    line[2 * x] = uint8_t(out);
                    line[2 * x + 1] = uint8_t(out >> 8);
                }
        }
        DoProgress(0, height, ieComplete);
        // The file name is recorded only after every row has been read.
        FFileName = FileName;
    });
}

} // namespace pelmora
