// The directory chooser, the splash and the About window.
#include "app/AboutFrm.h"
#include "app/DirDlg.h"
#include "app/Splash.h"
#include "tests/app/MainWindowFixture.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>

using namespace pelmora;

using DirectoryChooser = MainWindow;

TEST_F(DirectoryChooser, OkOnlyForAFolderOnDisk) {
    T.Dir("drive/out/sub");
    {
        TOKBottomDlg dialog(nullptr);
        dialog.FDirectory = T.Path("drive/out");
        dialog.OKBtn->setEnabled(false);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.OKBtn->isEnabled(); }, 5000));
        EXPECT_EQ(dialog.FDirectory, T.Path("drive/out"));
        // The desktop has no folder on disk: its label is never the result.
        dialog.DirTree->View()->setCurrentItem(dialog.DirTree->TopItem());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.OKBtn->isEnabled(); }, 5000));
        EXPECT_TRUE(dialog.FDirectory.empty());
    }
    {
        // An empty starting folder stays empty and OK stays off.
        TOKBottomDlg dialog(nullptr);
        dialog.OKBtn->setEnabled(false);
        dialog.show();
        QTest::qWait(600);
        EXPECT_TRUE(dialog.FDirectory.empty());
        EXPECT_FALSE(dialog.OKBtn->isEnabled());
        dialog.accept(); // refused without a folder
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Select directory"));
    }
}

TEST(Splash, StaysForTheMinimumTimeOnlyOnce) {
    QElapsedTimer clock;
    clock.start();
    ShowSplash();
    ASSERT_NE(FRMSplash, nullptr);
    EXPECT_EQ(FRMSplash->size(), QSize(520, 316));
    CloseSplash(300);
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(FRMSplash, nullptr);
    // Time already past: gone at once.
    ShowSplash();
    QTest::qWait(60);
    clock.restart();
    CloseSplash(50);
    EXPECT_LT(clock.elapsed(), 50);
    EXPECT_EQ(FRMSplash, nullptr);
}

TEST(About, AClickClosesOtherKeysDoNot) {
    TAboutForm about(nullptr);
    about.show();
    QTest::keyClick(&about, Qt::Key_Return);
    EXPECT_TRUE(about.isVisible());
    QTest::mouseClick(about.Image1, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    EXPECT_FALSE(about.isVisible());
    EXPECT_EQ(about.result(), QDialog::Accepted);
}
