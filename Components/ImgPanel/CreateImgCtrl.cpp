// The loader class of each format; one line per loader.
#include "Components/ImgPanel/BmpImg.h"
#include "Components/ImgPanel/GifImg.h"
#include "Components/ImgPanel/IcoImg.h"
#include "Components/ImgPanel/Imgctrl.h"
#include "Components/ImgPanel/J2000Img.h"
#include "Components/ImgPanel/JpegImg.h"
#include "Components/ImgPanel/PngImg.h"
#include "Components/ImgPanel/TiffImg.h"
#include "Components/ImgPanel/WicImg.h"

namespace pelmora {

// Returns a new loader for the format, owned by the caller through the unique_ptr.
std::unique_ptr<TImgCtrl> CreateImgCtrl(TImageFormat Format) {
    switch (Format) {
    case ifBmp:
        return std::make_unique<TBmpImg>();
    case ifJpeg:
        return std::make_unique<TJpegImg>();
    case ifGif:
        return std::make_unique<TGifImg>();
    case ifPng:
        return std::make_unique<TPNGImg>();
    case ifTiff:
        return std::make_unique<TTiffImg>();
    case ifIco:
        return std::make_unique<TIcoImg>();
    case ifJ2k:
        return std::make_unique<TJ2000Img>();
    case ifWic:
        return std::make_unique<TWicImg>();
    // Any other value gives null, so callers must check the result before use.
    default:
        return nullptr;
    }
}

} // namespace pelmora
