// The preview window's BMP reader.
#include "fuzz/FuzzCommon.h"
#include "platform/Bitmap.h"
#include "platform/Exception.h"

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = WriteInputFile(data, size);
    TBitmap bitmap;
    try {
        // The BMP reader loads by name through the in-memory file; an Exception is its own
        // refusal, while any other failure reaches the fuzzer.
        bitmap.LoadFromFile(path);
    } catch (const Exception&) {
    }
    return 0;
}
