// Converts files one after another, either in this process or each in a
// decode process, for bench/sandbox.sh:
//   pelmora-bench-sandbox inprocess|child FILE...
// Each FILE.jp2 becomes FILE.bmp beside it. Prints the failures, if any.
#include "app/CommandLine.h"
#include "app/Conversion.h"
#include "platform/Paths.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    using namespace pelmora;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s inprocess|child FILE...\n", argv[0]);
        return 2;
    }
    const bool child = std::string(argv[1]) == "child";
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string source = argv[i];
        const std::string output = BmpFileName(source, FolderPart(source));
        TConvertedFile file =
            child ? ConvertJ2kFile(source, output) : ConvertJ2kFileInProcess(source, output);
        TConversionRun run;
        try {
            run.Commit(run.Plan(source, FolderPart(source)), file);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", source.c_str(), e.what());
            ++failed;
        }
    }
    return failed ? 1 : 0;
}
