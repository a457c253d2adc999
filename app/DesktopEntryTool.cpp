// Prints the desktop entry (or with --thumbnailer the thumbnailer entry) for
// the program installed at PATH; the install step writes it into the
// applications (thumbnailers) folder. The mark that lets
// --install-desktop-entry replace or remove its own entry is left out, so the
// program never replaces or removes what a package or an install put there.
#include "app/DesktopEntry.h"

#include <cstdio>
#include <sstream>
#include <string>

using namespace pelmora;

int main(int argc, char** argv) {
    // pelmora-desktop-entry [--thumbnailer] /ABSOLUTE/PATH/TO/pelmora
    const bool thumbnailer = argc == 3 && std::string(argv[1]) == "--thumbnailer";
    if (argc != 2 + (thumbnailer ? 1 : 0) || argv[argc - 1][0] != '/') {
        std::fputs("usage: pelmora-desktop-entry [--thumbnailer] /ABSOLUTE/PATH/TO/pelmora\n",
                   stderr);
        return 2;
    }
    const std::string program = argv[argc - 1];
    std::istringstream text(thumbnailer ? ThumbnailerText(program) : DesktopEntryText(program));
    for (std::string line; std::getline(text, line);)
        if (line.rfind("X-Pelmora-Generated=", 0) != 0) std::printf("%s\n", line.c_str());
    return 0;
}
