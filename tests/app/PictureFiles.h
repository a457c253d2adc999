#pragma once
// Picture files made by the tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

using PixelFn = std::function<Rgb(int x, int y)>;

// A 24-bit BMP file written through TBitmap.
void WriteBmp(const std::string& path, int width, int height, const PixelFn& pixel);
// A bare, losslessly coded JPEG 2000 code-stream with three 8-bit components.
void WriteJ2k(const std::string& path, int width, int height, const PixelFn& pixel);
// A recognisable pattern: red follows x, green follows y.
Rgb Pattern(int x, int y);
