// The JP2 box reader's own entry: the boxes of the input, a window over the
// code-stream they point at, and what they say about the components, applied
// to a small picture with as many components as the image header declares.
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/PictureRows.h"
#include "platform/Exception.h"

#include <algorithm>
#include <vector>

using namespace pelmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream file(std::vector<uint8_t>(data, data + size));
    Jp2Header header;
    try {
        header = ReadJp2Header(file);
    } catch (const Exception&) {
        return 0; // the reader's own answer
    }
    TStreamWindow window(file, header.codestreamStart, header.codestreamLength);
    uint8_t chunk[4096];
    while (window.Read(chunk, sizeof chunk) > 0) {
    }

    hb_image image;
    image.x1 = 5;
    image.y1 = 3;
    const size_t components = std::clamp<size_t>(header.components, 1, 16);
    for (size_t c = 0; c < components; ++c) {
        hb_component comp;
        comp.width = image.x1;
        comp.height = image.y1;
        image.comps.push_back(comp);
    }
    if (!image.Allocate()) return 0;
    for (size_t c = 0; c < components; ++c)
        for (uint32_t y = 0; y < image.y1; ++y)
            for (uint32_t x = 0; x < image.x1; ++x)
                image.comps[c].SetSample(x, y, int32_t((c * 77 + y * 31 + x * 13) & 255));
    try {
        TPictureRows rows(image, &header);
        std::vector<uint8_t> bgr(size_t(rows.Width()) * 3);
        for (int y = 0; y < rows.Height(); ++y)
            rows.Row(y, bgr.data());
    } catch (const Exception&) {
        // Boxes that do not fit the components are refused.
    }
    return 0;
}
