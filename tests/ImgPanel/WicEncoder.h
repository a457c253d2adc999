#pragma once
// A WIC encoder for tests and sample files: forward 5/3 transform with the low-band
// scale, colour transform, zerotree coding that visits nodes in the decoder's order with
// its contexts, and a QM arithmetic encoder with FF stuffing and the FF 02 end marker.
#include <cstdint>
#include <string>
#include <vector>

// QM arithmetic encoder over the decoder's probability table.
class QmEncoder {
public:
    explicit QmEncoder(int contexts);
    void Encode(int cx, int bit);
    // Ends the code: the shortest byte string (zeros assumed after it) inside the final
    // interval, FF bytes stuffed with 00, then FF 02.
    std::vector<uint8_t> Finish();

private:
    void Renorm();
    void FlushByte();

    std::vector<int> FIndex;
    std::vector<int> FMps;
    uint32_t FA = 0x10000;
    uint64_t FC = 0;
    int FShifts = 0; // bits shifted into C since the last byte left
    std::vector<uint8_t> FOut;
};

// One-dimensional forward 5/3 of an even line (n >= 2); the low half is multiplied by q.
void Forward53Line(double* line, int n, double q);
// In-place forward transform of L levels of a W x H matrix.
void Forward53(double* matrix, int W, int H, int L, double q);

// A picture in blue-green-red bytes, top row first, no padding.
struct TestPicture {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Bgr;
};

struct WicEncodeOptions {
    int Levels = 3;
    double Scale = 2.0;  // low-band scale q
    int MatrixWidth = 0; // 0: the picture size rounded up to a multiple of 2^L
    int MatrixHeight = 0;
    // Per plane: number of continue decisions coded as 1 before a 0 stops the plane; -1 none.
    long StopAfter[3] = {-1, -1, -1};
    // Pads the file with zeros after the end marker to at least this size.
    std::size_t MinFileSize = 100;
};

struct WicEncoded {
    std::vector<uint8_t> File;
    // Quantised coefficients per plane, as signed integers, W * H each.
    std::vector<int32_t> Coefficients[3];
    int MatrixWidth = 0;
    int MatrixHeight = 0;
    int BitPlanes[3] = {};
};

// Zerotree codes one plane of signed coefficients with P bit planes.
void EncodePlane(QmEncoder& coder, const std::vector<int32_t>& coefficients, int W, int H, int L,
                 int P, long stopAfter);
// Bits needed for the largest magnitude (0 for an all-zero plane).
int BitPlanesOf(const std::vector<int32_t>& coefficients);

WicEncoded EncodeWic(const TestPicture& picture, const WicEncodeOptions& options);

// Test pictures.
TestPicture FlatPicture(int width, int height, uint8_t b, uint8_t g, uint8_t r);
TestPicture GradientPicture(int width, int height);
TestPicture PhotoPicture(int width, int height, uint32_t seed);
