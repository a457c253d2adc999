// Writes encoded sample WIC files into a folder, for the loader tool to show.
#include "Components/ImgPanel/Hbstream.h"
#include "platform/Exception.h"
#include "tests/ImgPanel/WicEncoder.h"

#include <cstdio>
#include <filesystem>

using namespace pelmora;

// Any argument count other than one folder prints the usage line and returns 2, which keeps it
// apart from the 1 returned when writing fails.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wic_samples <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    struct Sample {
        const char* Name;
        TestPicture Picture;
        WicEncodeOptions Options;
    };
    // The luminance plane stops after 2000 continue decisions coded as 1, while both colour planes
    // are coded in full, so this sample shows a coarser brightness picture.
    WicEncodeOptions cut;
    cut.StopAfter[0] = 2000;
    WicEncodeOptions five;
    five.Levels = 5;
    const Sample samples[] = {
        {"photo_640x480.wic", PhotoPicture(640, 480, 7), five},
        {"gradient_300x200.wic", GradientPicture(300, 200), {}},
        {"flat_64x64.wic", FlatPicture(64, 64, 40, 120, 200), {}},
        {"odd_333x251.wic", PhotoPicture(333, 251, 3), {}},
        {"cut_short_320x240.wic", PhotoPicture(320, 240, 5), cut},
    };
    // The byte stream reports its failures as Exception, and anything else arrives as
    // std::exception; either one prints the message and returns 1, and the files already written
    // stay in the folder.
    try {
        std::filesystem::create_directories(folder);
        for (const Sample& s : samples) {
            const WicEncoded enc = EncodeWic(s.Picture, s.Options);
            const std::string path = (folder / s.Name).string();
            HbstreamPtr out(hbs_open(path, hbsWrite));
            hbs_write(out.get(), enc.File.data(), enc.File.size());
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "wic_samples: %s\n", e.Message.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wic_samples: %s\n", e.what());
        return 1;
    }
    return 0;
}
