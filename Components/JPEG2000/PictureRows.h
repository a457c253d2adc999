#pragma once
// From decoded JPEG 2000 components to 24-bit blue-green-red rows, for the
// JPEG 2000 component and the image panel's loader alike: grey, grey with
// alpha, colour, colour with alpha (composited on white), palettes, sYCC and
// e-sYCC, CMYK, and CIELab and ICC profiles (RGB, grey, CMYK, Lab) converted
// to sRGB with Little CMS.
#include "Components/JPEG2000/hb_image.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace pelmora {

struct Jp2Header;

class TPictureRows {
public:
    // Header describes the components of a JP2 file; null for a bare
    // code-stream. Raises EUnsupportedFormat "Color Model is not supporting "
    // when the components make no picture (an unknown colour space or ICC
    // profile space, too few components for the colour space, more than four
    // components, five for CMYK, without channel definitions naming the colours),
    // "Error Of Stream decoding , internal of Image Power" for a picture
    // larger than a bitmap can hold, and "JP2 file is damaged: <what>" for a
    // palette or mapping that does not fit the code-stream.
    TPictureRows(const hb_image& Image, const Jp2Header* Header);
    ~TPictureRows();
    TPictureRows(const TPictureRows&) = delete;
    TPictureRows& operator=(const TPictureRows&) = delete;

    // Points the rows at another band of the same picture (the same
    // components and colour boxes, other rows): the colour transform is kept,
    // so that a picture converted band by band builds it once.
    void Rebind(const hb_image& Band, const Jp2Header* Header);

    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    // Whether the picture has an alpha channel.
    bool HasAlpha() const { return FAlpha >= 0; }
    // With Keep, a picture with alpha comes out as blue, green, red and its
    // straight (not premultiplied) alpha, the colours not laid on white.
    void KeepAlpha(bool Keep) { FKeepAlpha = Keep; }
    // Bytes of a pixel in the rows: 4 when alpha is kept, else 3.
    int PixelBytes() const { return FKeepAlpha && FAlpha >= 0 ? 4 : 3; }
    // Writes picture row y (0 = top) as Width() pixels of PixelBytes():
    // blue-green-red, alpha laid on white, unless alpha is kept.
    void Row(int y, uint8_t* bgr);
    // Writes rows first .. last - 1, row y at top + y * stride, on up to
    // `threads` threads; the bytes are those Row writes.
    void Rows(int first, int last, uint8_t* top, ptrdiff_t stride, int threads);

private:
    enum class Conversion { None, Sycc, Esycc, Cmyk, Icc };
    struct Channel;

    void Bind(const hb_image& image, const Jp2Header* header);
    void ChooseChannels(const hb_image& image, const Jp2Header* header);
    void ChooseConversion(const hb_image& image, const Jp2Header* header);
    void MakeLabTables(const Jp2Header& header);
    // Row with the given scratch: 5 * Width() bytes of planes and, for the
    // colour transform, 9 * Width() bytes.
    void RowWith(int y, uint8_t* bgr, uint8_t* scratch, uint8_t* rgb) const;
    void ChannelRow(const Channel& c, uint32_t y, uint8_t* dst, ptrdiff_t step) const;

    std::unique_ptr<hb_image> FView; // the components at their own size, when all share it
    const hb_image* FPicture = nullptr;
    std::vector<Channel> FChannels;
    std::vector<int> FColours; // channel of each colour: 1 (grey), 3 or 4 (CMYK)
    int FAlpha = -1;
    bool FPremultiplied = false;
    bool FKeepAlpha = false;
    Conversion FConversion = Conversion::None;
    void* FTransform = nullptr; // Little CMS transform to sRGB
    int FTransformBytes = 0;    // bytes per pixel the transform takes
    // CIELab: each channel's 8-bit value as a 16-bit Lab encoding; empty for
    // the other colour spaces.
    std::vector<uint16_t> FLab;
    int FWidth = 0, FHeight = 0;
    std::vector<uint8_t> FPlanes; // one row per colour and alpha
    std::vector<uint8_t> FRgb;    // interleaved rows in and out of the colour transform
};

} // namespace pelmora
