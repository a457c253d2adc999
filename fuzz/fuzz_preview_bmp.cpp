// The preview window's BMP reader.
#include "Bitmap.h"
#include "Exception.h"
#include "FuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = WriteInputFile(data, size);
    TBitmap bitmap;
    try {
        bitmap.LoadFromFile(path);
    } catch (const Exception&) {
    }
    return 0;
}
