#pragma once
// The main window on a temporary directory tree with its own home folder and
// mount table, offscreen.
#include "Components/Gauge/xGauge.h"
#include "Components/PkgFolder/FolderTree.h"
#include "app/Addview_3.h"
#include "tests/app/MainWindowProbe.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/ShellFixture.h"

#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <memory>

using namespace pelmora;

inline void Pump() {
    for (int k = 0; k < 5; ++k)
        QCoreApplication::processEvents();
}

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        FEnv = std::make_unique<TScopedShellEnv>(T, "/dev/root / ext4 rw 0 0\n/dev/sdz1 " +
                                                        T.Path("drive") + " ext4 rw 0 0\n");
        T.Dir("drive");
    }
    void TearDown() override {
        W.reset();
        FEnv.reset();
    }
    // A small three-component code-stream at rel.
    void J2k(const std::string& rel, int shade = 0) {
        J2kParams layout;
        layout.width = 16, layout.height = 12, layout.resolutions = 2;
        layout.sample = [shade](int c, int x, int y) {
            return (x * 9 + y * 5 + c * 60 + shade) & 255;
        };
        T.Dir(rel.substr(0, rel.rfind('/')));
        WriteFileBytes(T.Path(rel), EncodeJ2k(layout));
    }
    // At the designed size unless FDesignedSize is off (then as the window
    // places itself).
    void Open(const std::string& openPath = {}) {
        W = std::make_unique<TVWAdd3>(openPath);
        if (FDesignedSize) W->resize(517, 316);
        W->show();
        Pump();
    }
    // Selects a path in the tree and waits for the tree to report it.
    void Pick(const std::string& path) {
        In().FTExplorer->SelectFolder(path);
        FChanged = false;
        auto previous = In().FTExplorer->OnChange;
        // A change still on its way for an earlier path does not count.
        In().FTExplorer->OnChange = [this, previous, path](TFolderTree* s, QTreeWidgetItem** n) {
            previous(s, n);
            FChanged = FChanged || s->GetFolder() == path;
        };
        // The change is looked into on a worker; wait for its answer too.
        ASSERT_TRUE(QTest::qWaitFor([this] { return FChanged && !In().Probing(); }, 5000)) << path;
        In().FTExplorer->OnChange = previous;
        In().AppIdle();
    }
    std::vector<int> Selected() const { return In().SelectedRows(); }
    // The window's insides (see MainWindowProbe.h).
    TMainWindowProbe In() const { return TMainWindowProbe(*W); }

    TTempTree T;
    std::unique_ptr<TScopedShellEnv> FEnv;
    std::unique_ptr<TVWAdd3> W;
    bool FChanged = false;
    bool FDesignedSize = true;
};
