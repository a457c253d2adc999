// The JPEG 2000 component's stream entry: bare code-streams and, through the
// same entry, files in the boxed JP2 layout. Pictures of any claimed size go
// through: the fuzzer's memory limit (-rss_limit_mb) catches a decode that
// takes memory the file does not justify.
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "platform/Exception.h"

#include <vector>

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream stream(std::vector<uint8_t>(data, data + size));
    TJPEG2000_IO io;
    TBitmap bitmap;
    try {
        io.LoadFromStreamInTo(&bitmap, &stream);
    } catch (const Exception&) {
        // The component's own failures are its answer.
    }
    return 0;
}
