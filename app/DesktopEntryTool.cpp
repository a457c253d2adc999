// Prints the desktop entry for the program installed at PATH; the install
// step writes it into the applications folder. The mark that lets
// --install-desktop-entry replace or remove its own entry is left out, so the
// program never replaces or removes what a package or an install put there.
#include "app/DesktopEntry.h"

#include <cstdio>
#include <sstream>
#include <string>

using namespace pelmora;

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] != '/') {
        std::fputs("usage: pelmora-desktop-entry /ABSOLUTE/PATH/TO/pelmora\n", stderr);
        return 2;
    }
    std::istringstream text(DesktopEntryText(argv[1]));
    for (std::string line; std::getline(text, line);)
        if (line.rfind("X-Pelmora-Generated=", 0) != 0) std::printf("%s\n", line.c_str());
    return 0;
}
