// pelmora-panel: shows one picture file in an image panel, as the main window
// does (DelayLoading 100, DisplayScanlines 20), in a window a person can size.
//   pelmora-panel [--size WxH] [--scale S] [--grab OUT.png [--band N]] FILE...
// Several files are requested one after another (only the last is loaded).
// --grab saves a picture of the window once the load has ended, then quits;
// with --band N, when the Nth band is reported (showing the bands before it).
#include "Components/ImgPanel/ImgPanel.h"

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace pelmora;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int width = 180, height = 209;
    double scale = -1.0;
    std::string grab;
    int band = 0;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--size") == 0 && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) width = 0;
        } else if (std::strcmp(arg, "--scale") == 0 && i + 1 < argc) {
            scale = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(arg, "--band") == 0 && i + 1 < argc) {
            band = std::atoi(argv[++i]);
        } else if (std::strcmp(arg, "--grab") == 0 && i + 1 < argc) {
            grab = argv[++i];
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.empty() || width <= 0 || height <= 0) {
        std::fprintf(stderr,
                     "usage: %s [--size WxH] [--scale S] [--grab OUT.png [--band N]] FILE...\n",
                     argv[0]);
        return 2;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("Image panel: ") +
                          QFile::decodeName(files.back().c_str()));
    auto* layout = new QVBoxLayout(&window);
    auto* panel = new TImgPanel(&window);
    panel->setMinimumSize(1, 1);
    panel->resize(width, height);
    panel->SetDelayLoading(100);
    panel->SetDisplayScanlines(20);
    panel->SetScale(scale);
    panel->setToolTip(
        QStringLiteral("Double click on the image to view image in the original size"));
    layout->addWidget(panel);
    window.resize(width + 2 * layout->contentsMargins().left(),
                  height + 2 * layout->contentsMargins().top());

    int status = 0;
    panel->OnErrorLoading = [](TObject*, const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
    };
    auto saveAndQuit = [&] {
        if (grab.empty()) return;
        // Lets the last band be painted first.
        QTimer::singleShot(200, &window, [&] {
            if (!window.grab().save(QFile::decodeName(grab.c_str()))) {
                std::fprintf(stderr, "cannot write %s\n", grab.c_str());
                status = 1;
            }
            app.quit();
        });
    };
    int bands = 0;
    panel->OnProgressLoading = [&](TObject*, PDIB, int, int, TImgEvent event) {
        if (band > 0 && event == ieProgress && ++bands == band && !grab.empty()) {
            window.grab().save(QFile::decodeName(grab.c_str()));
            app.quit();
        }
        if (event == ieComplete) saveAndQuit();
    };
    window.show();
    for (const std::string& file : files)
        panel->LoadFromFile(file);
    if (!grab.empty()) {
        // Errors and unknown formats end the load without ieComplete.
        QTimer* poll = new QTimer(&window);
        QObject::connect(poll, &QTimer::timeout, &window, [&, poll] {
            if (!panel->Loading() && panel->ErrorOccurred()) {
                poll->stop();
                saveAndQuit();
            }
        });
        poll->start(50);
    }
    const int rc = app.exec();
    if (panel->ErrorOccurred()) status = 1;
    return rc ? rc : status;
}
