#include "Components/ImgPanel/TiffImg.h"

#include "platform/Trace.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <tiffio.h>

namespace pelmora {

namespace {

// ---------------------------------------------------------------------------
// The library's view of the loader's file. Callbacks never let a C++
// exception into the library.

tsize_t ReadProc(thandle_t h, tdata_t buffer, tsize_t size) {
    return tsize_t(static_cast<TLoaderFile*>(h)->Read(buffer, int64_t(size)));
}
tsize_t WriteProc(thandle_t, tdata_t, tsize_t) {
    return 0;
}
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
    try {
        // SEEK_SET, SEEK_CUR and SEEK_END are the stream's origins 0, 1 and 2.
        return toff_t(static_cast<TLoaderFile*>(h)->Seek(int64_t(offset), whence));
    } catch (...) {
        return toff_t(-1);
    }
}
int CloseProc(thandle_t) {
    return 0; // the loader closes its file
}
toff_t SizeProc(thandle_t h) {
    return toff_t(static_cast<TLoaderFile*>(h)->Size());
}
int MapProc(thandle_t, tdata_t*, toff_t*) {
    return 0;
}
void UnmapProc(thandle_t, tdata_t, toff_t) {}

// Messages of this handle go to Trace only; 1 keeps them from the
// process-wide handlers (which print to the terminal).
int OnMessage(TIFF*, void*, const char* module, const char* format, va_list args) {
    if (TraceEnabled()) {
        char text[400];
        std::vsnprintf(text, sizeof text, format, args);
        Trace("tiff: %s: %s", module ? module : "", text);
    }
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// A zeroed block of count elements within the loaders' source cap, or 8.
template <class T> std::vector<T> Buffer(uint64_t count) {
    if (count == 0 || count > IMG_MAX_SOURCE_BYTES / sizeof(T)) Fail(IMG_ERR_NOMEMORY);
    try {
        return std::vector<T>(size_t(count));
    } catch (const std::bad_alloc&) {
        Fail(IMG_ERR_NOMEMORY);
    }
}

// A block for `bytes` of the file's data as stored: within the loaders' cap
// (8), and for uncompressed data no more than the whole file, where those
// bytes are read from (30).
std::vector<uint8_t> StoredBuffer(TIFF* tif, uint64_t bytes) {
    if (bytes == 0 || bytes > IMG_MAX_SOURCE_BYTES) Fail(IMG_ERR_NOMEMORY);
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const int64_t size = static_cast<TLoaderFile*>(TIFFClientdata(tif))->Size();
    if (compression == COMPRESSION_NONE && bytes > uint64_t(size)) Fail(IMG_ERR_READ);
    return Buffer<uint8_t>(bytes);
}

// ---------------------------------------------------------------------------
// Samples to 8-bit blue, green, red.

enum class Kind { Grey, GreyInverted, Palette, Rgb };

// Sample `index` of a row of bps-bit samples: bytes for 8, native 16-bit words
// for 16 (the library has put them in the machine's order), bit strings
// (first sample in the high bits) otherwise.
uint32_t SampleAt(const uint8_t* row, uint64_t index, int bps) {
    if (bps == 8) return row[index];
    if (bps == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * index, 2);
        return v;
    }
    uint64_t bit = index * uint64_t(bps);
    uint32_t v = 0;
    for (int i = 0; i < bps; ++i, ++bit)
        v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1);
    return v;
}

uint8_t To8(uint32_t v, int bps) {
    if (bps == 8) return uint8_t(v);
    const uint32_t max = (uint32_t(1) << bps) - 1;
    return uint8_t((uint64_t(v) * 255 + max / 2) / max);
}

// An 8-bit colour over white by alpha a of amax: straight colour is mixed
// with white, premultiplied colour already holds its share and gets white's.
uint8_t OnWhite(uint8_t c, uint32_t a, uint32_t amax, bool premultiplied) {
    if (a >= amax) return c;
    const uint64_t white = uint64_t(255) * (amax - a);
    if (premultiplied) return uint8_t(std::min<uint64_t>(255, c + (white + amax / 2) / amax));
    return uint8_t((uint64_t(c) * a + white + amax / 2) / amax);
}

// How the samples of one layout make pixels.
struct Layout {
    Kind kind = Kind::Grey;
    int bps = 8;
    int spp = 1;                 // samples per pixel as stored
    bool separate = false;       // one plane per sample
    std::vector<uint8_t> colors; // palette: 3 bytes (blue, green, red) per index
    int alpha = -1;              // sample holding alpha, -1 for none
    bool premultiplied = false;  // the colour samples are already multiplied by alpha

    // n pixels from rows of the planes (one plane when contiguous) to
    // blue-green-red at bgr.
    void Convert(const uint8_t* const* planes, int n, uint8_t* bgr) const {
        for (int x = 0; x < n; ++x, bgr += 3) {
            const uint64_t p = uint64_t(x);
            auto sample = [&](int c) {
                return separate ? SampleAt(planes[c], p, bps)
                                : SampleAt(planes[0], p * uint64_t(spp) + uint64_t(c), bps);
            };
            switch (kind) {
            case Kind::Grey:
            case Kind::GreyInverted: {
                uint8_t g = To8(sample(0), bps);
                if (kind == Kind::GreyInverted) g = uint8_t(255 - g);
                bgr[0] = bgr[1] = bgr[2] = g;
                break;
            }
            case Kind::Palette: {
                const uint64_t i = sample(0);
                if (3 * i + 3 <= colors.size()) {
                    std::memcpy(bgr, &colors[size_t(3 * i)], 3);
                } else {
                    bgr[0] = bgr[1] = bgr[2] = 0;
                }
                break;
            }
            case Kind::Rgb:
                bgr[2] = To8(sample(0), bps);
                bgr[1] = To8(sample(1), bps);
                bgr[0] = To8(sample(2), bps);
                break;
            }
            if (alpha >= 0) {
                const uint32_t amax = bps >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << bps) - 1;
                const uint32_t a = sample(alpha);
                for (int c = 0; c < 3; ++c)
                    bgr[c] = OnWhite(bgr[c], a, amax, premultiplied);
            }
        }
    }
};

// The colour map as blue-green-red-x entries. A map whose values all fit in
// 8 bits is taken as it stands; otherwise each value is scaled from 16 bits.
std::vector<uint8_t> ColorMap(TIFF* tif, int bps) {
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (bps > 16 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return {};
    const size_t count = size_t(1) << bps;
    bool wide = false;
    for (size_t i = 0; i < count; ++i)
        wide = wide || r[i] > 255 || g[i] > 255 || b[i] > 255;
    std::vector<uint8_t> out(4 * count);
    auto v = [wide](uint16_t x) { return uint8_t(wide ? uint32_t(x) * 255 / 65535 : x); };
    for (size_t i = 0; i < count; ++i) {
        out[4 * i] = v(b[i]);
        out[4 * i + 1] = v(g[i]);
        out[4 * i + 2] = v(r[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Row sources: each hands out the picture's rows in order, as the resampler
// asks for them.

class RowSource {
public:
    virtual ~RowSource() = default;
    // Writes source row n (rows come in increasing order) into slot.
    virtual void Row(uint32_t n, uint8_t* slot) = 0;
};

// One scan line at a time, as the file stores it (1, 4, 8, 24 or 32 bits per
// pixel), for the resampler to read at those bits.
class ScanlineRows : public RowSource {
public:
    ScanlineRows(TIFF* tif, size_t slotBytes) : FTif(tif), FSlotBytes(slotBytes) {
        FLine = StoredBuffer(tif, uint64_t(TIFFScanlineSize64(tif)));
    }
    void Row(uint32_t n, uint8_t* slot) override {
        if (TIFFReadScanline(FTif, FLine.data(), n, 0) < 0) Fail(IMG_ERR_READ);
        std::memcpy(slot, FLine.data(), std::min(FSlotBytes, FLine.size()));
    }

private:
    TIFF* FTif;
    size_t FSlotBytes;
    std::vector<uint8_t> FLine;
};

// A band of rows at a time (a scan line, a strip of every plane, or a row of
// tiles), brought to 24-bit blue-green-red rows.
class ChunkRows : public RowSource {
public:
    ChunkRows(TIFF* tif, Layout layout, uint32_t width, uint32_t height)
        : FTif(tif), FLayout(std::move(layout)), FWidth(width), FHeight(height) {
        FTiled = TIFFIsTiled(tif);
        FPlanes = FLayout.separate ? FLayout.spp : 1;
        uint64_t chunk;
        if (FTiled) {
            uint32_t tw = 0, th = 0;
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
            if (tw == 0 || th == 0) Fail(IMG_ERR_UNKNOWN);
            FStep = tw;
            FBand = th;
            chunk = uint64_t(TIFFTileSize64(tif));
            FChunkRowBytes = uint64_t(TIFFTileRowSize64(tif));
        } else if (!FLayout.separate) {
            // Contiguous strips: a scan line at a time, however long the strip.
            FScanlines = true;
            FStep = width;
            FBand = 1;
            chunk = FChunkRowBytes = uint64_t(TIFFScanlineSize64(tif));
        } else {
            uint32_t rps = 0;
            TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
            FStep = width;
            FBand = std::max<uint32_t>(1, std::min(rps, height));
            chunk = uint64_t(TIFFStripSize64(tif));
            FChunkRowBytes = uint64_t(TIFFScanlineSize64(tif));
        }
        // Every row of a chunk must lie inside it.
        if (FChunkRowBytes == 0 || chunk < FChunkRowBytes * std::min(FBand, height))
            Fail(IMG_ERR_UNKNOWN);
        if (chunk > IMG_MAX_SOURCE_BYTES / uint64_t(FPlanes)) Fail(IMG_ERR_NOMEMORY);
        FChunk = StoredBuffer(tif, chunk * uint64_t(FPlanes));
        FChunkBytes = chunk;
        FRows = Buffer<uint8_t>(uint64_t(width) * 3 * std::min(FBand, height));
    }

    void Row(uint32_t n, uint8_t* slot) override {
        if (!FLoaded || n < FFirst || n - FFirst >= FBand) Load(n / FBand * FBand);
        std::memcpy(slot, &FRows[size_t(n - FFirst) * FWidth * 3], size_t(FWidth) * 3);
    }

private:
    void Load(uint32_t first) {
        FFirst = first;
        FLoaded = true;
        const uint32_t rows = std::min(FBand, FHeight - first);
        for (uint32_t x0 = 0; x0 < FWidth; x0 += FStep) {
            const uint8_t* planes[16] = {};
            for (int p = 0; p < FPlanes; ++p) {
                uint8_t* at = &FChunk[size_t(p) * FChunkBytes];
                const tmsize_t got =
                    FScanlines ? (TIFFReadScanline(FTif, at, first, 0) < 0 ? -1 : 1)
                    : FTiled
                        ? TIFFReadEncodedTile(FTif,
                                              TIFFComputeTile(FTif, x0, first, 0, uint16_t(p)), at,
                                              tmsize_t(FChunkBytes))
                        : TIFFReadEncodedStrip(FTif, TIFFComputeStrip(FTif, first, uint16_t(p)), at,
                                               tmsize_t(FChunkBytes));
                if (got < 0) Fail(IMG_ERR_READ);
                planes[p] = at;
            }
            const int n = int(std::min(FStep, FWidth - x0));
            for (uint32_t r = 0; r < rows; ++r) {
                const uint8_t* rowPlanes[16] = {};
                for (int p = 0; p < FPlanes; ++p)
                    rowPlanes[p] = planes[p] + size_t(r) * FChunkRowBytes;
                FLayout.Convert(rowPlanes, n, &FRows[(size_t(r) * FWidth + x0) * 3]);
            }
        }
    }

    TIFF* FTif;
    Layout FLayout;
    uint32_t FWidth, FHeight;
    bool FTiled = false;
    bool FScanlines = false;
    int FPlanes = 1;
    uint32_t FStep = 1; // columns per chunk
    uint32_t FBand = 1; // rows per chunk
    uint64_t FChunkBytes = 0;
    uint64_t FChunkRowBytes = 0;
    std::vector<uint8_t> FChunk; // one strip or tile per plane
    std::vector<uint8_t> FRows;  // the band as blue-green-red rows
    uint32_t FFirst = 0;
    bool FLoaded = false;
};

// libtiff's RGBA reading, a band at a time, rows in the file's order.
class RgbaRows : public RowSource {
public:
    RgbaRows(TIFF* tif, uint32_t width, uint32_t height) : FWidth(width), FHeight(height) {
        char message[1024] = "";
        if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&FImage, tif, 0, message)) {
            Trace("tiff: %s", message);
            Fail(IMG_ERR_UNKNOWN);
        }
        FBegun = true;
        FImage.req_orientation = FImage.orientation;
        uint32_t band = 0;
        if (TIFFIsTiled(tif)) {
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &band);
        } else {
            TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
        }
        FBand = std::max<uint32_t>(1, std::min(band, height));
        FRaster = Buffer<uint32_t>(uint64_t(width) * FBand);
    }
    ~RgbaRows() override {
        if (FBegun) TIFFRGBAImageEnd(&FImage);
    }
    RgbaRows(const RgbaRows&) = delete;
    RgbaRows& operator=(const RgbaRows&) = delete;

    void Row(uint32_t n, uint8_t* slot) override {
        if (!FLoaded || n < FFirst || n - FFirst >= FBand) {
            FFirst = n / FBand * FBand;
            FLoaded = true;
            FImage.row_offset = int(FFirst);
            FImage.col_offset = 0;
            if (!TIFFRGBAImageGet(&FImage, FRaster.data(), FWidth,
                                  std::min(FBand, FHeight - FFirst)))
                Fail(IMG_ERR_READ);
        }
        const uint32_t* p = &FRaster[size_t(n - FFirst) * FWidth];
        // The library hands colour with alpha premultiplied (it multiplies
        // unassociated alpha in); without alpha its alpha byte is 255.
        for (uint32_t x = 0; x < FWidth; ++x, slot += 3) {
            const uint32_t a = FImage.alpha ? TIFFGetA(p[x]) : 255;
            slot[0] = OnWhite(uint8_t(TIFFGetB(p[x])), a, 255, true);
            slot[1] = OnWhite(uint8_t(TIFFGetG(p[x])), a, 255, true);
            slot[2] = OnWhite(uint8_t(TIFFGetR(p[x])), a, 255, true);
        }
    }

private:
    TIFFRGBAImage FImage{};
    bool FBegun = false;
    uint32_t FWidth, FHeight;
    uint32_t FBand = 1;
    std::vector<uint32_t> FRaster;
    uint32_t FFirst = 0;
    bool FLoaded = false;
};

// The picture as the Orientation tag says it is seen: the whole stored
// picture (24-bit rows from the inner source) is held, and each shown row is
// gathered from it. Values 5 to 8 swap width and height.
class OrientedRows : public RowSource {
public:
    OrientedRows(std::unique_ptr<RowSource> inner, uint16_t orientation, uint32_t width,
                 uint32_t height, std::function<void()> checkAbort)
        : FInner(std::move(inner)), FWidth(width), FHeight(height),
          FCheckAbort(std::move(checkAbort)) {
        FTranspose = orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
        switch (orientation) {
        case ORIENTATION_TOPRIGHT:
            FFlipColumns = true;
            break;
        case ORIENTATION_BOTRIGHT:
            FFlipColumns = FFlipRows = true;
            break;
        case ORIENTATION_BOTLEFT:
            FFlipRows = true;
            break;
        case ORIENTATION_RIGHTTOP:
            FFlipRows = true;
            break;
        case ORIENTATION_RIGHTBOT:
            FFlipRows = FFlipColumns = true;
            break;
        case ORIENTATION_LEFTBOT:
            FFlipColumns = true;
            break;
        default:
            break;
        }
        FWhole = Buffer<uint8_t>(uint64_t(width) * height * 3);
    }
    // Width and height as shown.
    static void Shown(uint16_t orientation, uint32_t& width, uint32_t& height) {
        if (orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT)
            std::swap(width, height);
    }

    void Row(uint32_t n, uint8_t* slot) override {
        if (!FLoaded) {
            for (uint32_t r = 0; r < FHeight; ++r) {
                FCheckAbort();
                FInner->Row(r, &FWhole[size_t(r) * FWidth * 3]);
            }
            FLoaded = true;
        }
        // Shown pixel (x, n) is stored pixel (column c, row r).
        const uint32_t shownWidth = FTranspose ? FHeight : FWidth;
        for (uint32_t x = 0; x < shownWidth; ++x, slot += 3) {
            uint32_t c, r;
            if (FTranspose) {
                r = FFlipRows ? FHeight - 1 - x : x;
                c = FFlipColumns ? FWidth - 1 - n : n;
            } else {
                c = FFlipColumns ? FWidth - 1 - x : x;
                r = FFlipRows ? FHeight - 1 - n : n;
            }
            std::memcpy(slot, &FWhole[(size_t(r) * FWidth + c) * 3], 3);
        }
    }

private:
    std::unique_ptr<RowSource> FInner;
    uint32_t FWidth, FHeight; // as stored
    std::function<void()> FCheckAbort;
    bool FTranspose = false;
    bool FFlipRows = false;    // stored rows run from the far side
    bool FFlipColumns = false; // stored columns run from the far side
    std::vector<uint8_t> FWhole;
    bool FLoaded = false;
};

} // namespace

void TTiffImg::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    FCompression = FBitsPerSample = FSamplesPerPixel = FPhotometric = 0;
    FPalette.clear();
    RunFilteredLoad(FileName, [&](TLoaderFile& file, filter_block& block) {
        std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
        if (!options) Fail(IMG_ERR_NOMEMORY);
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnMessage, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnMessage, nullptr);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(IMG_MAX_SOURCE_BYTES));
        // "m": the library reads through the callbacks, never maps the file.
        std::unique_ptr<TIFF, TiffCloser> handle(
            TIFFClientOpenExt("", "rm", &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                              MapProc, UnmapProc, options.get()));
        if (!handle) Fail(IMG_ERR_TIFFDIR);
        TIFF* tif = handle.get();
        if (!TIFFSetDirectory(tif, 0)) Fail(IMG_ERR_TIFFDIR);

        uint32_t width = 0, height = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &FSamplesPerPixel);
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &FBitsPerSample);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &FCompression);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &FPhotometric);
        if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) Fail(IMG_ERR_UNKNOWN);
        uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
        if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
            orientation = ORIENTATION_TOPLEFT;
        const bool oriented = orientation != ORIENTATION_TOPLEFT;
        uint32_t shownWidth = width, shownHeight = height;
        OrientedRows::Shown(orientation, shownWidth, shownHeight);
        FHeight = int(shownHeight);
        FWidth = int(shownWidth);
        unsigned bits = unsigned(FSamplesPerPixel) * FBitsPerSample;
        if (FSamplesPerPixel == 0) bits = FBitsPerSample;
        if (bits == 0) bits = 1;
        FBitCount = bits;
        DoProgress(0, 0, ieStart);

        uint16_t planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
        const int bps = FBitsPerSample ? FBitsPerSample : 1;
        const int spp = FSamplesPerPixel ? FSamplesPerPixel : 1;
        bool rgb = FPhotometric == PHOTOMETRIC_RGB;
        if (FCompression == COMPRESSION_JPEG && FPhotometric == PHOTOMETRIC_YCBCR) {
            // The codec converts to red, green, blue (up-sampling as needed).
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            rgb = true;
        }
        const bool tiled = TIFFIsTiled(tif);
        const bool contig = planar == PLANARCONFIG_CONTIG || spp == 1;
        const bool plain = format == SAMPLEFORMAT_UINT && FCompression != COMPRESSION_OJPEG;
        const bool palette = FPhotometric == PHOTOMETRIC_PALETTE;
        const bool grey =
            FPhotometric == PHOTOMETRIC_MINISWHITE || FPhotometric == PHOTOMETRIC_MINISBLACK;
        // The first extra sample that is alpha, after the colour samples.
        int alpha = -1;
        bool premultiplied = false;
        uint16_t extraCount = 0;
        const uint16_t* extraTypes = nullptr;
        if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraTypes) {
            const int colours = rgb ? 3 : (grey || palette) ? 1 : spp;
            for (int k = 0; k < extraCount && alpha < 0; ++k)
                if (extraTypes[k] == EXTRASAMPLE_ASSOCALPHA ||
                    extraTypes[k] == EXTRASAMPLE_UNASSALPHA) {
                    if (colours + k < spp) alpha = colours + k;
                    premultiplied = extraTypes[k] == EXTRASAMPLE_ASSOCALPHA;
                }
        }
        // Scan lines the resampler reads as they are stored.
        const bool scanlines = plain && !tiled && contig && alpha < 0 && !oriented &&
                               ((spp == 1 && (bps == 1 || bps == 4 || bps == 8) && !rgb) ||
                                (rgb && bps == 8 && (spp == 3 || spp == 4)));
        // Chunks of unsigned samples of any depth up to 16 bits.
        const bool chunks =
            !scanlines && plain && bps <= 16 && spp <= 16 && (grey || palette || (rgb && spp >= 3));

        const float coeff = float(CheckedDisplayCoeff());
        block.src_width = FWidth;
        block.src_height = FHeight;
        block.scale_x = block.scale_y = coeff;
        block.filter = uint8_t(FFilterType > 12 ? 12 : FFilterType);
        block.src_bits = uint8_t(scanlines ? bits : 24);
        block.out_bits = 24;

        std::unique_ptr<RowSource> rows;
        if (scanlines) {
            if (bits <= 8) {
                // 2^bits entries: the file's map for palette images, otherwise
                // a grey ramp over the depth (0 is white for MinIsWhite).
                const size_t count = size_t(1) << bits;
                FPalette.assign(4 * count, 0);
                if (palette) {
                    const std::vector<uint8_t> map = ColorMap(tif, bps);
                    if (map.size() == 4 * count)
                        std::memcpy(FPalette.data(), map.data(), map.size());
                } else {
                    for (size_t i = 0; i < count; ++i) {
                        uint8_t v = uint8_t(i * 255 / (count - 1));
                        if (FPhotometric == PHOTOMETRIC_MINISWHITE) v = uint8_t(255 - v);
                        FPalette[4 * i] = FPalette[4 * i + 1] = FPalette[4 * i + 2] = v;
                    }
                }
                block.palette = FPalette.data();
                block.palette_count = int(count);
            }
            const size_t slot = size_t((uint64_t(width) * bits + 31) / 32 * 4);
            rows = std::make_unique<ScanlineRows>(tif, slot);
        } else if (chunks) {
            Layout layout;
            layout.kind = palette                                  ? Kind::Palette
                          : rgb                                    ? Kind::Rgb
                          : FPhotometric == PHOTOMETRIC_MINISWHITE ? Kind::GreyInverted
                                                                   : Kind::Grey;
            layout.bps = bps;
            layout.spp = spp;
            layout.separate = !contig;
            layout.alpha = alpha;
            layout.premultiplied = premultiplied;
            if (palette) {
                const std::vector<uint8_t> map = ColorMap(tif, bps);
                for (size_t i = 0; i + 4 <= map.size(); i += 4)
                    layout.colors.insert(layout.colors.end(), &map[i], &map[i] + 3);
            }
            rows = std::make_unique<ChunkRows>(tif, std::move(layout), width, height);
        } else {
            rows = std::make_unique<RgbaRows>(tif, width, height);
        }
        if (oriented)
            rows = std::make_unique<OrientedRows>(std::move(rows), orientation, width, height,
                                                  [this] { CheckAbort(); });

        MakeFilteredDib(block);

        // Colour scan lines arrive red first (JPEG-compressed ones too: the
        // codec is asked for RGB).
        const bool swap = scanlines && bits > 8;
        const int band = BandRows();
        uint32_t n = 0;
        for (int i = 0; i < FDispHeight; ++i) {
            CheckAbort();
            while (uint8_t* slot = filter_get_line(&block))
                rows->Row(n++, slot);
            uint8_t* out = dib_row(FDib, FDispHeight - 1 - i);
            filter_process_block(&block, out);
            if (swap) swap_rgb(out, size_t(FDispWidth) * 3);
            if (i % band == 0) DoProgress(i - band, i, ieProgress);
        }
        DoProgress(FDispHeight, FDispHeight, ieComplete);
        FFileName = FileName;
    });
}

} // namespace pelmora
