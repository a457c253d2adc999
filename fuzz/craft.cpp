// Writes the crafted inputs (CraftedInputs.h) into a folder, for the fuzz
// regression folders and the benchmarks.
//   pelmora-craft FOLDER [NAME...]   (no names: all of them)
#include "fuzz/CraftedInputs.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [NAME...]\n", argv[0]);
        return 2;
    }
    int written = 0;
    for (const pelmora::TCraftedInput& input : pelmora::CraftedInputs()) {
        bool wanted = argc == 2;
        for (int i = 2; i < argc; ++i)
            wanted = wanted || input.name == argv[i];
        if (!wanted) continue;
        const std::string path = std::string(argv[1]) + "/" + input.name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(input.bytes.data(), 1, input.bytes.size(), f) != input.bytes.size() ||
            std::fclose(f) != 0) {
            std::perror(path.c_str());
            return 1;
        }
        std::printf("%s %zu bytes\n", path.c_str(), input.bytes.size());
        ++written;
    }
    return written > 0 ? 0 : 1;
}
