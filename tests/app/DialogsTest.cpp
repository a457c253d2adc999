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

    // The typed path: the folder chosen, whether OK is on (a full path that does
    // not exist leaves it on: it offers to create it) and whether a note says
    // what the path is; the tree follows a folder that exists.
    T.Dir("home/docs");
    const struct {
        std::string typed;
        std::string chosen;
        bool ok;
        bool note;
    } typed[] = {
        {T.Path("drive/out/sub"), T.Path("drive/out/sub"), true, false},
        {T.Path("drive/out/sub") + "/", T.Path("drive/out/sub"), true, false},
        {"~", T.Path("home"), true, false},
        {" ~/docs/ ", T.Path("home/docs"), true, false},
        {T.Path("drive/out/none"), "", true, true},
        {"relative/path", "", false, true},
        {"", "", false, false},
    };
    for (const auto& c : typed) {
        dialog.PathEdit->clear();
        QTest::keyClicks(dialog.PathEdit, QString::fromStdString(c.typed));
        EXPECT_EQ(dialog.FDirectory, c.chosen) << c.typed;
        EXPECT_EQ(dialog.OKBtn->isEnabled(), c.ok) << c.typed;
        EXPECT_EQ(dialog.NewFolderBtn->isEnabled(), !c.chosen.empty()) << c.typed;
        EXPECT_EQ(dialog.PathNote->isVisible(), c.note) << c.typed;
        if (!c.chosen.empty()) {
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return dialog.DirTree->GetFolder() == c.chosen; }, 5000))
                << c.typed << " tree at " << dialog.DirTree->GetFolder();
            // The tree's change keeps what was typed.
            QTest::qWait(500);
            EXPECT_EQ(dialog.FDirectory, c.chosen) << c.typed;
        }
    }
    // OK on a folder that does not exist asks to create it: No keeps the
    // dialog open, Yes makes the folder (and its parents) and chooses it.
    std::vector<std::string> asked;
    bool create = false;
    dialog.AskCreate = [&](const std::string& path) {
        asked.push_back(path);
        return create;
    };
    const std::string fresh = T.Path("drive/out/made/deeper");
    dialog.PathEdit->clear();
    QTest::keyClicks(dialog.PathEdit, QString::fromStdString(fresh));
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(std::filesystem::exists(fresh));
    create = true;
    dialog.setResult(QDialog::Rejected);
    dialog.accept();
    EXPECT_EQ(asked, (std::vector<std::string>{fresh, fresh}));
    EXPECT_TRUE(std::filesystem::is_directory(fresh));
    EXPECT_EQ(dialog.FDirectory, fresh);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    dialog.show();
    Pump();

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
