// The directory chooser, the splash and the About window.
#include "app/AboutFrm.h"
#include "app/DirDlg.h"
#include "app/Splash.h"
#include "tests/app/MainWindowFixture.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <filesystem>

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

// The chooser can grow from its designed size; its path field follows the tree
// and takes a typed folder; New Folder makes a folder in the chosen one and
// chooses it.
TEST_F(DirectoryChooser, PathFieldNewFolderAndSize) {
    T.Dir("drive/out/sub");
    TOKBottomDlg dialog(nullptr);
    EXPECT_EQ(dialog.minimumSize(), QSize(318, 306));
    EXPECT_GT(dialog.maximumWidth(), 318);
    dialog.FDirectory = T.Path("drive/out");
    dialog.OKBtn->setEnabled(false);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.OKBtn->isEnabled(); }, 5000));
    EXPECT_EQ(dialog.PathEdit->text().toStdString(), T.Path("drive/out"));
    dialog.resize(500, 450);
    (void)QTest::qWaitFor([&] { return dialog.DirTree->height() > 300; }, 2000);
    EXPECT_GT(dialog.DirTree->height(), 300);
    EXPECT_TRUE(dialog.rect().contains(dialog.CancelBtn->geometry()));

    const struct {
        std::string typed;
        std::string chosen; // empty: OK off
    } typed[] = {
        {T.Path("drive/out/sub"), T.Path("drive/out/sub")},
        {T.Path("drive/out/sub") + "/", T.Path("drive/out/sub")},
        {T.Path("drive/out/none"), ""},
        {"relative/path", ""},
        {"", ""},
    };
    for (const auto& c : typed) {
        dialog.PathEdit->clear();
        QTest::keyClicks(dialog.PathEdit, QString::fromStdString(c.typed));
        EXPECT_EQ(dialog.FDirectory, c.chosen) << c.typed;
        EXPECT_EQ(dialog.OKBtn->isEnabled(), !c.chosen.empty()) << c.typed;
    }

    dialog.PathEdit->clear();
    QTest::keyClicks(dialog.PathEdit, QString::fromStdString(T.Path("drive/out")));
    std::vector<std::string> names{"", "..", "Fresh"};
    dialog.AskFolderName = [&](const std::string& suggestion) {
        EXPECT_EQ(suggestion, "New Folder");
        const std::string name = names.front();
        names.erase(names.begin());
        return name;
    };
    dialog.NewFolderClick(); // no name: nothing
    EXPECT_EQ(dialog.FDirectory, T.Path("drive/out"));
    QTimer::singleShot(0, [] {
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
    dialog.NewFolderClick(); // refused name: a box, nothing made
    EXPECT_EQ(dialog.FDirectory, T.Path("drive/out"));
    dialog.NewFolderClick();
    EXPECT_TRUE(std::filesystem::is_directory(T.Path("drive/out/Fresh")));
    EXPECT_EQ(dialog.FDirectory, T.Path("drive/out/Fresh"));
    EXPECT_EQ(dialog.PathEdit->text().toStdString(), T.Path("drive/out/Fresh"));
    EXPECT_TRUE(dialog.OKBtn->isEnabled());
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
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
