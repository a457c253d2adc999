// mainwin-shots OUTDIR PICTURES TARGET: drives the main window through the
// states worth looking at and saves a picture of the screen for each
// (start.png, folder.png, three.png, chooser.png, converting.png, about.png).
// Run it under a virtual X server; it is a tool for people, not a test.
#include "Components/PkgFolder/FolderTree.h"
#include "app/Addview_3.h"
#include "app/DirDlg.h"
#include "app/Splash.h"
#include "tests/app/MainWindowProbe.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>

using namespace pelmora;

namespace {
QString Out;
// QTest::qWait never lets the queue run dry, so the idle rules run here.
void Idle(TMainWindowProbe in) {
    in.AppIdle();
    QTest::qWait(300);
}
void Shot(const char* name) {
    const QString path = Out + "/" + name;
    if (!QGuiApplication::primaryScreen()->grabWindow(0).save(path))
        std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}
} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: mainwin-shots OUTDIR PICTURES TARGET\n");
        return 2;
    }
    Out = argv[1];
    const std::string pictures = argv[2], target = argv[3];
    TVWAdd3 w;
    TMainWindowProbe in(w);
    w.show();
    QTest::qWait(1500);
    Shot("start.png");

    in.FTExplorer->SelectFolder(pictures);
    QTest::qWait(1500);
    Idle(in);
    Shot("folder.png");

    const auto files = in.FFolderFiles;
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < 3 && k < int(sorted.size()); ++k)
        in.InsertFile(k, sorted[size_t(k)]);
    in.SelectRow(1, true);
    QTest::qWait(1500);
    Idle(in);
    Shot("three.png");

    {
        TOKBottomDlg chooser(&w);
        chooser.FDirectory = target;
        chooser.OKBtn->setEnabled(false);
        chooser.show();
        QTest::qWait(1500);
        Shot("chooser.png");
    }

    in.SBTNRemoveAllClick();
    in.InsertFiles(0, sorted);
    Idle(in);
    in.BrowseForFolder = [&](const std::string&) { return target; };
    in.AskReplace = [](const std::string&) { return TAnswer::Yes; };
    QTimer::singleShot(800, [] { Shot("converting.png"); });
    in.btnCnvrtClick();
    if (!QTest::qWaitFor([&] { return !w.Converting(); }, 120000))
        std::fprintf(stderr, "the conversion did not end\n");

    QTimer::singleShot(1000, [] {
        Shot("about.png");
        if (QWidget* about = QApplication::activeModalWidget()) about->close();
    });
    in.AboutBtnClick();
    return 0;
}
