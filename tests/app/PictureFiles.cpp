/*
 * Writes the tests' picture files from a pixel function. WriteBmp fills a TBitmap row by row and
 * saves it. WriteJ2k fills three 8-bit sRGB planes and codes them with OpenJPEG as a single-layer
 * code-stream. Pattern gives each pixel a colour from its coordinates.
 */
#include "tests/app/PictureFiles.h"

#include "platform/Bitmap.h"

#include <openjpeg.h>

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

using namespace pelmora;

Rgb Pattern(int x, int y) {
    // The values wrap modulo 256; for example (2,3) gives r=13, g=22, b=195.
    return {uint8_t(x * 5 + 3), uint8_t(y * 7 + 1), uint8_t(200 - (x + y) % 50)};
}

void WriteBmp(const std::string& path, int width, int height, const PixelFn& pixel) {
    TBitmap bitmap;
    bitmap.SetSize(width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < width; ++x) {
            const Rgb c = pixel(x, y);
            // Scan lines hold three bytes per pixel with blue first, so the colour is stored
            // reversed.
            row[3 * x] = c.b;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.r;
        }
    }
    bitmap.SaveToFile(path);
}

void WriteJ2k(const std::string& path, int width, int height, const PixelFn& pixel) {
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.tcp_rates[0] = 0; // lossless
    parameters.cp_disto_alloc = 1;
    parameters.numresolution = 3;

    opj_image_cmptparm_t components[3] = {};
    for (auto& c : components) {
        c.dx = c.dy = 1;
        c.w = OPJ_UINT32(width);
        c.h = OPJ_UINT32(height);
        c.prec = 8;
        c.sgnd = 0;
    }
    opj_image_t* image = opj_image_create(3, components, OPJ_CLRSPC_SRGB);
    if (!image) throw std::runtime_error("opj_image_create failed");
    image->x1 = OPJ_UINT32(width);
    image->y1 = OPJ_UINT32(height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb c = pixel(x, y);
            // Each plane is row-major, so pixel (x,y) sits at y*width+x.
            image->comps[0].data[y * width + x] = c.r;
            image->comps[1].data[y * width + x] = c.g;
            image->comps[2].data[y * width + x] = c.b;
        }

    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_stream_t* stream = nullptr;
    // Each step runs only after the previous one succeeded. The stream, codec and image are
    // released on every path before any throw.
    bool ok = codec && opj_setup_encoder(codec, &parameters, image);
    if (ok) stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
    ok = ok && stream && opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
         opj_end_compress(codec, stream);
    if (stream) opj_stream_destroy(stream);
    if (codec) opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok) throw std::runtime_error("encoding " + path + " failed");
}
