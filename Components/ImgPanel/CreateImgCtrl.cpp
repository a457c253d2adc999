// The loader class of each format; one line per loader.
#include "BmpImg.h"
#include "IcoImg.h"
#include "Imgctrl.h"
#include "J2000Img.h"

std::unique_ptr<TImgCtrl> CreateImgCtrl(TImageFormat Format) {
    switch (Format) {
    case ifBmp:
        return std::make_unique<TBmpImg>();
    case ifIco:
        return std::make_unique<TIcoImg>();
    case ifJ2k:
        return std::make_unique<TJ2000Img>();
    default:
        return nullptr;
    }
}
