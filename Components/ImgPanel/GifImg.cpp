#include "Components/ImgPanel/GifImg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gif_lib.h>

namespace pelmora {

namespace {

int ReadFn(GifFileType* gif, GifByteType* buffer, int count) {
    return int(static_cast<TLoaderFile*>(gif->UserData)->Read(buffer, count));
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// Colour table of the buffer: the map's colours, zeros after them; a grey
// ramp without a map. The entry count stays 256, so rows never move.
void SetColors(PDIB dib, const ColorMapObject* map) {
    RGBQUAD* table = dib_palette(dib);
    for (int i = 0; i < 256; ++i) {
        if (!map) {
            table[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
        } else if (i < map->ColorCount && map->Colors) {
            const GifColorType& c = map->Colors[i];
            table[i] = {c.Blue, c.Green, c.Red, 0};
        } else {
            table[i] = {0, 0, 0, 0};
        }
    }
}

// Most pixels that size bytes of GIF data can paint. Every LZW code is at
// least 3 bits wide and stands for a string of at most 4096 indices (the
// table's size), so no byte paints more than 8 / 3 * 4096 pixels.
uint64_t MostPixels(int64_t size) {
    return uint64_t(std::max<int64_t>(size, 0)) * 8 * 4096 / 3;
}

} // namespace

void TGifImg::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    RunLoad([&] {
        TLoaderFile file(FileName);
        int error = 0;
        std::unique_ptr<GifFileType, GifCloser> handle(DGifOpen(&file, ReadFn, &error));
        if (!handle) Fail(IMG_ERR_OPEN);
        GifFileType* gif = handle.get();

        const int sw = gif->SWidth, sh = gif->SHeight;
        // The whole screen is made and filled before any image is read: a
        // screen larger than this file's data could paint is refused first.
        if (uint64_t(sw) * uint64_t(sh) > MostPixels(file.Size())) Fail(IMG_ERR_NOMEMORY);
        FDib = dib_create(sw, sh, 8);
        if (!FDib.load()) Fail(IMG_ERR_NOMEMORY);
        FWidth = FDispWidth = sw;
        FHeight = FDispHeight = sh;
        FBitCount = 8;
        SetColors(FDib, gif->SColorMap);
        if (gif->SBackGroundColor != 0)
            std::memset(dib_bits(FDib), gif->SBackGroundColor,
                        size_t(dib_row_bytes(FDib)) * size_t(sh));
        DoProgress(0, 0, ieStart);

        const int band = BandRows();
        std::vector<GifPixelType> line;
        bool anyImage = false;
        for (;;) {
            GifRecordType type;
            if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
                if (!anyImage) Fail(IMG_ERR_READ);
                break; // a file cut short after an image shows what it has
            }
            if (type == TERMINATE_RECORD_TYPE) break;
            if (type == EXTENSION_RECORD_TYPE) {
                int code = 0;
                GifByteType* block = nullptr;
                if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) Fail(IMG_ERR_READ);
                while (block)
                    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) Fail(IMG_ERR_READ);
                continue;
            }
            if (type != IMAGE_DESC_RECORD_TYPE) continue;
            if (DGifGetImageDesc(gif) == GIF_ERROR) Fail(IMG_ERR_READ);
            anyImage = true;
            const GifImageDesc& desc = gif->Image;
            SetColors(FDib, desc.ColorMap ? desc.ColorMap : gif->SColorMap);
            const int w = desc.Width, h = desc.Height;
            if (w <= 0 || h <= 0) break;
            line.assign(size_t(w), 0);
            // The part of each line that lies inside the screen.
            const int x0 = std::clamp(desc.Left, 0, sw), x1 = std::clamp(desc.Left + w, 0, sw);
            auto readLine = [&](int r) {
                CheckAbort();
                if (DGifGetLine(gif, line.data(), w) == GIF_ERROR) Fail(IMG_ERR_READ);
                const int y = desc.Top + r;
                if (y < 0 || y >= sh || x1 <= x0) return;
                std::memcpy(dib_row(FDib, sh - 1 - y) + x0, line.data() + (x0 - desc.Left),
                            size_t(x1 - x0));
            };
            if (desc.Interlace) {
                static const int first[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
                for (int pass = 0; pass < 4; ++pass) {
                    for (int r = first[pass]; r < h; r += step[pass])
                        readLine(r);
                    DoProgress(0, FDispHeight, ieProgress);
                }
            } else {
                for (int r = 0; r < h; ++r) {
                    readLine(r);
                    if (r % band == 0) DoProgress(desc.Top + r - band, desc.Top + r, ieProgress);
                }
            }
            // The first image is the picture: an animation's later frames
            // would be drawn over it with nothing to play them.
            break;
        }
        DoProgress(FDispHeight, FDispHeight, ieComplete);
        FFileName = FileName;
    });
}

} // namespace pelmora
