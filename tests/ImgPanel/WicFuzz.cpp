// Mutation fuzzer for the WIC decoding core: damages encoded files (code bytes, cuts,
// header fields) and decodes them the way the loader does. Run it in the sanitizer build:
//   wic_fuzz <seconds> [<folder for inputs that escape with an unexpected exception>]
#include "platform/Exception.h"
#include "tests/ImgPanel/WicEncoder.h"
#include "tests/ImgPanel/WicTestUtil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

using namespace pelmora;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string keep = argc > 2 ? argv[2] : "";
    WicEncodeOptions five;
    five.Levels = 5;
    WicEncodeOptions one;
    one.Levels = 1;
    const WicEncoded seeds[] = {
        EncodeWic(PhotoPicture(48, 32, 1), {}),
        EncodeWic(PhotoPicture(33, 17, 2), five),
        EncodeWic(GradientPicture(20, 12), one),
    };
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long runs = 0, failures = 0, rejected = 0, odd = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<uint8_t> file = seeds[next() % 3].File;
        const int edits = 1 + static_cast<int>(next() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (next() % 6) {
            case 0: // a header byte, but keep the matrix small enough to decode quickly
                file[next() % 24] = static_cast<uint8_t>(next());
                break;
            case 1: // cut the file
                file.resize(24 + next() % (file.size() - 23));
                break;
            case 2: // escape bytes
                file[24 + next() % (file.size() - 24)] = 0xFF;
                break;
            default:
                file[24 + next() % (file.size() - 24)] = static_cast<uint8_t>(next());
            }
            if (file.size() <= 24) file.resize(25, 0);
        }
        if (file.size() >= 16 &&
            size_t(file[12] | file[13] << 8) * size_t(file[14] | file[15] << 8) > (1u << 18))
            continue;
        ++runs;
        try {
            DecodeWic(file);
        } catch (const Exception&) {
            ++failures;
        } catch (const std::runtime_error&) {
            ++rejected;
        } catch (...) {
            ++odd;
            if (!keep.empty()) {
                std::filesystem::create_directories(keep);
                WriteBytes(keep + "/odd_" + std::to_string(runs) + ".wic", file);
            }
        }
    }
    std::printf("runs %ld, failed %ld, rejected %ld, unexpected %ld\n", runs, failures, rejected,
                odd);
    return odd == 0 ? 0 : 1;
}
