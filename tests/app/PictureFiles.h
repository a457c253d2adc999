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

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return (FPath / name).string(); }

private:
    std::filesystem::path FPath;
};

// A 24-bit BMP file written through TBitmap.
void WriteBmp(const std::string& path, int width, int height, const PixelFn& pixel);
// A bare, losslessly coded JPEG 2000 code-stream with three 8-bit components.
void WriteJ2k(const std::string& path, int width, int height, const PixelFn& pixel);
// A recognisable pattern: red follows x, green follows y.
Rgb Pattern(int x, int y);
