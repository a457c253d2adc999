// The loader class of each format; one line per loader.
#include "BmpImg.h"
#include "GifImg.h"
#include "IcoImg.h"
#include "Imgctrl.h"
#include "J2000Img.h"
#include "JpegImg.h"
#include "PngImg.h"
#include "TiffImg.h"
#include "WicImg.h"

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
    default:
        return nullptr;
    }
}
