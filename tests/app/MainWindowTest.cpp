// The main window: start, enabling rules, the selected-files list and its drops.
#include "tests/app/MainWindowFixture.h"

#include "Components/JPEG2000/Jpeg2000Check.h"
#include "app/Conversion.h"
#include "app/Preview.h"

#include <QHeaderView>
#include <QToolTip>
#include <QTreeWidget>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> Names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(p.substr(p.rfind('/') + 1));
    return out;
}

} // namespace

TEST(IsJp2Name, IsAContainmentTestOnTheExtension) {
    const struct {
        const char* path;
        bool ok;
    } cases[] = {{"/a/x.jp2", true}, {"/a/x.JP2", true},  {"/a/x.jp", true},
                 {"/a/x.J", true},   {"/a/x.", true},     {"/a/x.jp2x", false},
                 {"/a/x", false},    {"/a.jp2/x", false}, {"/a/x.p2", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsJp2Name(c.path), c.ok) << c.path;
}

TEST_F(MainWindow, StartsWithEveryButtonButAboutDisabled) {
    Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return In().FTExplorer->HasItems(); }, 3000));
    In().AppIdle();
    EXPECT_EQ(W->windowTitle(), QStringLiteral("JPEG 2000 to BMP format Converter"));
    EXPECT_EQ(W->size(), QSize(517, 316));
    EXPECT_FALSE(In().xGauge->isVisible());
    EXPECT_TRUE(In().IPPreview->ImageFile().empty());
    EXPECT_TRUE(In().IPPreview->IsReadyForPaint()); // the placeholder
    EXPECT_TRUE(In().AboutBtn->isEnabled());
    for (QToolButton* b : {In().PreviewBtn, In().btnCnvrt, In().SBTNAdd, In().SBTNAddAll,
                           In().SBTNUp, In().SBTNDown, In().SBTNRemove, In().SBTNRemoveAll})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_EQ(In().LVFiles->model()->headerData(0, Qt::Horizontal).toString(),
              QStringLiteral("Selected : 0"));
}

TEST_F(MainWindow, PickingAFolderThenAFileDrivesTheButtonsAndThePanel) {
    J2k("drive/pics/a.jp2");
    J2k("drive/pics/b.JP2");
    T.File("drive/pics/c.jp", "not read");
    T.File("drive/pics/d.jp2x", "not listed");
    T.Dir("drive/pics/sub.jp2");
    T.Dir("drive/empty");
    Open();
    Pick(T.Path("drive/pics"));
    std::vector<std::string> listed = Names(In().FFolderFiles);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a.jp2", "b.JP2", "c.jp"}));
    EXPECT_TRUE(In().SBTNAddAll->isEnabled());
    EXPECT_FALSE(In().SBTNAdd->isEnabled());
    EXPECT_FALSE(In().PreviewBtn->isEnabled());

    Pick(T.Path("drive/pics/a.jp2"));
    EXPECT_EQ(In().IPPreview->ImageFile(), T.Path("drive/pics/a.jp2"));
    EXPECT_TRUE(In().SBTNAdd->isEnabled());
    EXPECT_TRUE(In().PreviewBtn->isEnabled());
    EXPECT_EQ(In().FFolderFiles.size(), 3u); // the file's folder

    // A folder without .jp2 files: nothing to add, the panel back to the placeholder.
    Pick(T.Path("drive/empty"));
    EXPECT_FALSE(In().SBTNAddAll->isEnabled());
    EXPECT_TRUE(In().IPPreview->ImageFile().empty());
    EXPECT_FALSE(In().PreviewBtn->isEnabled());
}

TEST_F(MainWindow, OpenVerbSelectsTheFileInTheTree) {
    J2k("drive/pics/open.jp2");
    Open(T.Path("drive/pics/open.jp2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !In().IPPreview->ImageFile().empty(); }, 5000));
    EXPECT_EQ(In().IPPreview->ImageFile(), T.Path("drive/pics/open.jp2"));
    // The panel decodes it and shows it at its own size (16 x 12) in place
    // of the placeholder.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return In().IPPreview->ImageRect().size() == QSize(16, 12); }, 5000))
        << In().IPPreview->ImageRect().width() << " x " << In().IPPreview->ImageRect().height();
    In().AppIdle();
    EXPECT_TRUE(In().SBTNAdd->isEnabled());
    EXPECT_TRUE(In().PreviewBtn->isEnabled());
}

class SelectedList : public MainWindow {
protected:
    void SetUp() override {
        MainWindow::SetUp();
        for (const char* n : {"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"})
            T.File(std::string("drive/l/") + n);
        Open();
        for (const char* n : {"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"})
            In().InsertFile(int(In().FFiles.size()), T.Path(std::string("drive/l/") + n));
    }
    std::vector<std::string> List() const { return Names(In().FFiles); }
    void SelectOnly(std::initializer_list<int> rows) {
        In().LVFiles->clearSelection();
        for (int r : rows)
            In().SelectRow(r, true);
        In().AppIdle();
    }
};

TEST_F(SelectedList, InsertsOnlyExistingFilesOnceAtTheInsertionPoint) {
    ASSERT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"}));
    EXPECT_EQ(In().LVFiles->model()->headerData(0, Qt::Horizontal).toString(),
              QStringLiteral("Selected : 5"));
    EXPECT_EQ(
        In().LVFiles->model()->data(In().LVFiles->model()->index(0, 0), Qt::ToolTipRole),
        QStringLiteral("Full path : \"%1\"").arg(QString::fromStdString(T.Path("drive/l/f1.jp2"))));
    // The same path again, a folder and a missing file: nothing changes.
    In().InsertFile(0, T.Path("drive/l/f3.jp2"));
    In().InsertFile(0, T.Path("drive/l"));
    In().InsertFile(0, T.Path("drive/l/none.jp2"));
    EXPECT_EQ(In().FFiles.size(), 5u);
    // Another letter case is another file on Linux.
    T.File("drive/l/F3.jp2");
    In().InsertFile(In().InsertionPoint(), T.Path("drive/l/F3.jp2"));
    EXPECT_EQ(List().back(), "F3.jp2"); // nothing selected: the end
    // Add all skips what is listed and keeps the order of the rest.
    SelectOnly({2});
    In().InsertFiles(In().InsertionPoint(),
                     {T.Path("drive/l/f1.jp2"), T.Path("drive/l/x.jp2"), T.Path("drive/l/y.jp2")});
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "x.jp2", "y.jp2", "f3.jp2",
                                                "f4.jp2", "f5.jp2", "F3.jp2"}));
}

TEST_F(SelectedList, UpDownAndTheHeaderClick) {
    SelectOnly({1, 3});
    EXPECT_TRUE(In().SBTNUp->isEnabled());
    In().SBTNUpClick();
    EXPECT_EQ(List(), (std::vector<std::string>{"f2.jp2", "f1.jp2", "f4.jp2", "f3.jp2", "f5.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{0, 2}));
    In().AppIdle();
    EXPECT_FALSE(In().SBTNUp->isEnabled());
    In().SBTNDownClick();
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{1, 3}));

    // The last row selected: Down is off although row 1 could move.
    SelectOnly({1, 4});
    EXPECT_FALSE(In().SBTNDown->isEnabled());
    EXPECT_EQ(In().LastSelectedIndex(), 4);

    // The selection goes with its files when the order is reversed.
    In().LVFiles->horizontalHeader()->sectionClicked(0);
    EXPECT_EQ(List(), (std::vector<std::string>{"f5.jp2", "f4.jp2", "f3.jp2", "f2.jp2", "f1.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{0, 3}));
    In().LVFilesColumnClick();
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"}));
}

TEST_F(SelectedList, RemovingSelectsTheNextRowAndLoadsIt) {
    SelectOnly({3, 4});
    In().SBTNRemoveClick();
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{2}));
    EXPECT_EQ(In().LVFiles->currentIndex().row(), 2);
    EXPECT_EQ(In().IPPreview->ImageFile(), T.Path("drive/l/f3.jp2"));

    SelectOnly({0});
    In().LVFilesKeyUp(Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(List(), (std::vector<std::string>{"f2.jp2", "f3.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{0}));

    In().LVFilesKeyUp(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(Selected(), (std::vector<int>{0, 1}));
    In().AppIdle();
    In().SBTNRemoveClick();
    EXPECT_TRUE(In().FFiles.empty());
    EXPECT_TRUE(Selected().empty());
    In().AppIdle();
    EXPECT_FALSE(In().SBTNRemoveAll->isEnabled());
    EXPECT_FALSE(In().btnCnvrt->isEnabled());
}

TEST_F(SelectedList, ShellDropsInsideTheListInTheirOrder) {
    for (const char* n : {"d1.jp2", "d2.JP2", "d3.jp2", "x.jp2x", "x.bmp", "d4.jp"})
        T.File(std::string("drive/d/") + n);
    std::vector<std::string> dropped;
    for (const char* n : {"d1.jp2", "d2.JP2", "x.jp2x", "d3.jp2", "x.bmp", "d4.jp"})
        dropped.push_back(T.Path(std::string("drive/d/") + n));
    SelectOnly({3});
    const QRect list = In().LVFiles->geometry();
    In().OnDropFiles(list.topLeft() - QPoint(1, 0), dropped); // just outside
    EXPECT_EQ(In().FFiles.size(), 5u);
    In().OnDropFiles(list.bottomRight() + QPoint(1, 1), dropped); // right and bottom edges count
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "d1.jp2", "d2.JP2",
                                                "d3.jp2", "f4.jp2", "f5.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{3, 4, 5})); // the rows dropped
}

// Add appends when nothing is selected and inserts before the first selected
// row otherwise; the selection then is the rows added, so that a Remove right
// after takes only those. Picking a file already listed changes nothing.
TEST_F(SelectedList, AddAndAddAllSelectTheRowsTheyAdd) {
    for (const char* n : {"a1.jp2", "a2.jp2", "a3.jp2"})
        T.File(std::string("drive/a/") + n);
    const struct {
        std::vector<int> selected;
        bool all; // Add all of drive/a, or Add of drive/a/a2.jp2
        std::vector<std::string> list;
        std::vector<int> after;
    } cases[] = {
        {{}, false, {"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2", "a2.jp2"}, {5}},
        {{1, 3}, false, {"f1.jp2", "a2.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"}, {1}},
        {{},
         true,
         {"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2", "a1.jp2", "a2.jp2", "a3.jp2"},
         {5, 6, 7}},
        {{2},
         true,
         {"f1.jp2", "f2.jp2", "a1.jp2", "a2.jp2", "a3.jp2", "f3.jp2", "f4.jp2", "f5.jp2"},
         {2, 3, 4}},
    };
    const auto original = In().FFiles;
    std::string picked;
    for (const auto& c : cases) {
        In().SBTNRemoveAllClick();
        for (const std::string& f : original)
            In().InsertFile(int(In().FFiles.size()), f);
        const std::string pick = c.all ? T.Path("drive/a") : T.Path("drive/a/a2.jp2");
        if (pick != picked) Pick(pick);
        picked = pick;
        SelectOnly({});
        for (int r : c.selected)
            In().SelectRow(r, true);
        In().AppIdle();
        if (c.all)
            In().SBTNAddAllClick();
        else
            In().SBTNAddClick();
        EXPECT_EQ(List(), c.list);
        EXPECT_EQ(Selected(), c.after);
        In().AppIdle();
        In().SBTNRemoveClick();
        EXPECT_EQ(List().size(), 5u);
        for (const std::string& name : List())
            EXPECT_EQ(name[0], 'f') << name;
    }
}

TEST_F(SelectedList, DragsInsideTheListAndFromTheTree) {
    // A row dropped onto itself stays where it is.
    SelectOnly({2});
    auto self = In().LVFilesStartDrag();
    const QRect row2 = In().LVFiles->visualRect(In().LVFiles->model()->index(2, 0));
    In().LVFilesDragDrop(self.get(), row2.center());
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"}));

    // Rows 1 and 2 dropped on row 4 go after it.
    SelectOnly({0, 1});
    auto two = In().LVFilesStartDrag();
    EXPECT_TRUE(In().LVFilesDragOver(two.get()));
    const QRect row3 = In().LVFiles->visualRect(In().LVFiles->model()->index(3, 0));
    In().LVFilesDragDrop(two.get(), row3.center());
    EXPECT_EQ(List(), (std::vector<std::string>{"f3.jp2", "f4.jp2", "f1.jp2", "f2.jp2", "f5.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{2}));

    // A tree folder dropped on empty space: its files at the top.
    T.File("drive/t/t1.jp2");
    TDragObjectTree folder(In().FTExplorer, W.get());
    folder.FPath = T.Path("drive/t");
    EXPECT_TRUE(In().LVFilesDragOver(&folder));
    EXPECT_FALSE(In().IPPreviewDragOver(&folder));
    In().LVFilesDragDrop(&folder, QPoint(5, In().LVFiles->viewport()->height() - 2));
    EXPECT_EQ(List().front(), "t1.jp2");

    // A tree file dropped on the panel loads it.
    TDragObjectTree file(In().FTExplorer, W.get());
    file.FPath = T.Path("drive/t/t1.jp2");
    EXPECT_TRUE(In().IPPreviewDragOver(&file));
    In().IPPreviewDragDrop(&file);
    EXPECT_EQ(In().IPPreview->ImageFile(), file.FPath);
}

TEST_F(MainWindow, DragScrollMovesTheTreeOneItemPerTick) {
    for (int k = 0; k < 40; ++k)
        T.Dir("drive/many/d" + std::to_string(100 + k));
    Open();
    Pick(T.Path("drive/many"));
    QTreeWidget* view = In().FTExplorer->View();
    In().FTExplorer->SelectFolder(T.Path("drive/many/d100"));
    Pump();
    view->scrollToItem(view->currentItem(), QAbstractItemView::PositionAtTop);
    QTreeWidgetItem* top = view->itemAt(0, 0);
    ASSERT_TRUE(top);
    QCursor::setPos(In().FTExplorer->mapToGlobal(QPoint(40, In().FTExplorer->height() - 4)));
    if (In().FTExplorer->mapFromGlobal(QCursor::pos()).y() != In().FTExplorer->height() - 4)
        GTEST_SKIP() << "this platform does not move the cursor";
    In().OnDragScroll(In().FTExplorer, nullptr);
    EXPECT_EQ(view->itemAt(0, 0), view->itemBelow(top));
    QCursor::setPos(In().FTExplorer->mapToGlobal(QPoint(40, 4)));
    In().OnDragScroll(In().FTExplorer, nullptr);
    EXPECT_EQ(view->itemAt(0, 0), top);
    // In the middle nothing moves.
    QCursor::setPos(In().FTExplorer->mapToGlobal(QPoint(40, 100)));
    In().OnDragScroll(In().FTExplorer, nullptr);
    EXPECT_EQ(view->itemAt(0, 0), top);
}

// "Add all" takes the folder's files in the tree's order: natural and without
// regard to letter case, whatever order the directory holds them in.
TEST_F(MainWindow, AddAllListsFilesInTheTreesOrder) {
    for (const char* n :
         {"img098.jp2", "IMG076.jp2", "img080.JP2", "img9.jp2", "b.jp2", "A.jp2", "img100.jp2"})
        T.File(std::string("drive/order/") + n);
    Open();
    Pick(T.Path("drive/order"));
    In().SBTNAddAllClick();
    EXPECT_EQ(Names(In().FFiles),
              (std::vector<std::string>{"A.jp2", "b.jp2", "img9.jp2", "IMG076.jp2", "img080.JP2",
                                        "img098.jp2", "img100.jp2"}));
}

// Only the answer to the latest tree change counts.
TEST_F(MainWindow, TheLatestTreeChangeWins) {
    J2k("drive/one/a.jp2");
    J2k("drive/two/b.jp2");
    J2k("drive/two/c.jp2");
    Open();
    // Only the changes made here: the tree's own selection is not followed.
    In().FTExplorer->OnChange = [](TFolderTree*, QTreeWidgetItem**) {};
    for (int round = 0; round < 10; ++round) {
        In().ProbeTreePath(T.Path("drive/one"));
        In().ProbeTreePath(T.Path("drive/two/b.jp2"));
        EXPECT_TRUE(In().Probing());
        EXPECT_TRUE(In().FFolderFiles.empty()); // nothing stale meanwhile
        ASSERT_TRUE(QTest::qWaitFor([&] { return !In().Probing(); }, 5000));
        Pump();
        EXPECT_EQ(Names(In().FFolderFiles), (std::vector<std::string>{"b.jp2", "c.jp2"}));
        EXPECT_EQ(In().IPPreview->ImageFile(), T.Path("drive/two/b.jp2"));
    }
}

// A name on the command line that is not there is said once in a box after
// the window shows; the window goes on. Other notices are shown once each.
TEST_F(MainWindow, NoticesAreShownOnceAfterTheWindowShows) {
    std::vector<std::string> messages;
    W = std::make_unique<TVWAdd3>(T.Path("drive/nothere.jp2"));
    In().ShowMessage = [&](const std::string& text, const std::string& caption) {
        messages.push_back(caption + "|" + text);
    };
    W->ShowNoticeOnce("Settings cannot be written");
    W->ShowNoticeOnce("Settings cannot be written");
    EXPECT_TRUE(messages.empty());
    W->show();
    Pump();
    EXPECT_EQ(messages, (std::vector<std::string>{"|Settings cannot be written",
                                                  "|" + T.Path("drive/nothere.jp2") +
                                                      ": the file does not exist"}));
    W->ShowNoticeOnce("Settings cannot be written");
    W->ShowNoticeOnce("Another");
    Pump();
    EXPECT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages.back(), "|Another");
    EXPECT_TRUE(W->isVisible());
}

// The Preview button tells why a file cannot be shown.
TEST_F(MainWindow, PreviewTellsWhyItCannotShowAFile) {
    T.File("drive/bad/broken.jp2", "no code-stream here");
    Open();
    Pick(T.Path("drive/bad/broken.jp2"));
    std::vector<std::string> told;
    In().PreviewMessage = [&](QWidget*, const std::string& text) { told.push_back(text); };
    ASSERT_TRUE(In().PreviewBtn->isEnabled());
    In().PreviewBtn->click();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind(T.Path("drive/bad/broken.jp2") + ": ", 0), 0u) << told[0];
}

// A double click on the panel with no file in it (the placeholder, a panel
// emptied by choosing a folder, or one that gave up on an unknown format) does
// nothing: there is nothing to preview.
TEST_F(MainWindow, ADoubleClickOnAPanelWithoutAFileDoesNothing) {
    J2k("drive/pics/a.jp2");
    T.File("drive/pics/unknown.jp2", "no code-stream here");
    Open();
    std::vector<std::string> told;
    In().PreviewMessage = [&](QWidget*, const std::string& text) { told.push_back(text); };
    const auto doubleClick = [&](const char* state) {
        QTest::mouseDClick(In().IPPreview, Qt::LeftButton, Qt::NoModifier,
                           In().IPPreview->rect().center());
        Pump();
        EXPECT_TRUE(told.empty()) << state << ": " << (told.empty() ? "" : told[0]);
    };
    doubleClick("placeholder");
    Pick(T.Path("drive/pics/a.jp2"));
    Pick(T.Path("drive/pics"));
    ASSERT_TRUE(In().IPPreview->ImageFile().empty());
    doubleClick("folder chosen");
    Pick(T.Path("drive/pics/unknown.jp2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return In().IPPreview->ImageFile().empty(); }, 5000));
    doubleClick("unsupported");
}

// Tab and Shift+Tab leave the list; Home and End go to the first and last
// row; Enter and a double click open the row's file in the preview, which
// here tells that the file has gone.
TEST_F(SelectedList, KeysOfTheList) {
    In().AppIdle();
    W->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(W.get()));
    In().LVFiles->setFocus();
    ASSERT_TRUE(In().LVFiles->hasFocus());
    QTest::keyClick(In().LVFiles, Qt::Key_Tab);
    EXPECT_FALSE(In().LVFiles->hasFocus());
    // The list's buttons come next.
    EXPECT_TRUE(QApplication::focusWidget() == In().SBTNRemove ||
                QApplication::focusWidget() == In().SBTNRemoveAll)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                        : "none");
    In().LVFiles->setFocus();
    QTest::keyClick(In().LVFiles, Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_FALSE(In().LVFiles->hasFocus());
    EXPECT_NE(QApplication::focusWidget(), nullptr);

    In().LVFiles->setFocus();
    SelectOnly({2});
    QTest::keyClick(In().LVFiles, Qt::Key_End);
    EXPECT_EQ(Selected(), (std::vector<int>{4}));
    QTest::keyClick(In().LVFiles, Qt::Key_Home);
    EXPECT_EQ(Selected(), (std::vector<int>{0}));
    QTest::keyClick(In().LVFiles, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(Selected(), (std::vector<int>{0, 1, 2, 3, 4}));

    std::vector<std::string> told;
    In().PreviewMessage = [&](QWidget*, const std::string& text) { told.push_back(text); };
    std::filesystem::remove(T.Path("drive/l/f2.jp2"));
    std::filesystem::remove(T.Path("drive/l/f4.jp2"));
    SelectOnly({1});
    In().LVFiles->selectionModel()->setCurrentIndex(In().LVFiles->model()->index(1, 0),
                                                    QItemSelectionModel::NoUpdate);
    QTest::keyClick(In().LVFiles, Qt::Key_Return);
    const QRect row4 = In().LVFiles->visualRect(In().LVFiles->model()->index(3, 0));
    QTest::mouseDClick(In().LVFiles->viewport(), Qt::LeftButton, Qt::NoModifier, row4.center());
    EXPECT_EQ(told, (std::vector<std::string>{"no such file: " + T.Path("drive/l/f2.jp2"),
                                              "no such file: " + T.Path("drive/l/f4.jp2")}));
}

// Preview and Convert have mnemonics apart from the list's Alt+D, A, M and R,
// and every button can take the focus.
TEST_F(MainWindow, ButtonsTakeTheFocusAndHaveDistinctMnemonics) {
    Open();
    std::set<QChar> keys;
    for (QToolButton* b : W->findChildren<QToolButton*>()) {
        EXPECT_NE(b->focusPolicy() & Qt::TabFocus, 0) << b->text().toStdString();
        const QString text = b->text();
        const qsizetype amp = text.indexOf(QLatin1Char('&'));
        if (amp >= 0 && amp + 1 < text.size()) {
            EXPECT_TRUE(keys.insert(text[amp + 1].toLower()).second) << text.toStdString();
        }
    }
    for (QToolButton* b : {In().PreviewBtn, In().btnCnvrt})
        EXPECT_TRUE(b->text().contains(QLatin1Char('&'))) << b->text().toStdString();
    EXPECT_EQ(keys.size(), 6u);
}

// A right click in the tree moves neither the selection nor the panel: the
// tree has no context menu here.
TEST_F(MainWindow, ARightClickInTheTreeKeepsTheSelection) {
    J2k("drive/pics/a.jp2");
    J2k("drive/pics/b.jp2");
    Open();
    Pick(T.Path("drive/pics/a.jp2"));
    QTreeWidget* view = In().FTExplorer->View();
    QTreeWidgetItem* current = view->currentItem();
    ASSERT_NE(current, nullptr);
    QTreeWidgetItem* other = view->itemBelow(current);
    ASSERT_NE(other, nullptr);
    QTest::mouseClick(view->viewport(), Qt::RightButton, Qt::NoModifier,
                      view->visualItemRect(other).center());
    QTest::qWait(In().FTExplorer->GetChangeDelay() + 100);
    EXPECT_EQ(view->currentItem(), current);
    EXPECT_EQ(In().FTExplorer->GetFolder(), T.Path("drive/pics/a.jp2"));
    EXPECT_EQ(In().IPPreview->ImageFile(), T.Path("drive/pics/a.jp2"));
}

// The tree's hint shows over its items too, not only over empty space.
TEST_F(MainWindow, TheTreesHintShowsOverItems) {
    J2k("drive/pics/a.jp2");
    Open();
    Pick(T.Path("drive/pics/a.jp2"));
    QTreeWidget* view = In().FTExplorer->View();
    ASSERT_NE(view->currentItem(), nullptr);
    const QPoint at = view->visualItemRect(view->currentItem()).topLeft() + QPoint(30, 3);
    QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &help);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Select folder contained JP2 file"));
    QToolTip::hideText();
}

// The panel, the preview and Convert give one reason for one file: the
// operating system's when it cannot be opened, what it holds when it is not
// JPEG 2000, the decoder's when it is damaged. The list marks the rows Convert
// will refuse as they are added.
TEST_F(MainWindow, OneReasonForOneFile) {
    T.Dir("drive/in");
    T.File("drive/in/picture.jp2", std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a PNG");
    std::vector<uint8_t> damaged = EncodeJ2k(J2kParams{});
    damaged.resize(60); // the main header cut short
    WriteFileBytes(T.Path("drive/in/damaged.jp2"), damaged);
    J2k("drive/in/locked.jp2");
    ::chmod(T.Path("drive/in/locked.jp2").c_str(), 0);
    const bool root = ::geteuid() == 0; // permissions do not hold for root
    const struct {
        const char* file;
        const char* reason;
        bool markedWhenAdded;
    } cases[] = {
        {"missing.jp2", "No such file or directory", false},
        {"picture.jp2", "not a JPEG 2000 file but a PNG picture", true},
        {"damaged.jp2", "the code-stream's main header cannot be read", false},
        {"locked.jp2", "Permission denied", true},
    };
    Open();
    for (const auto& c : cases) {
        if (root && std::string(c.file) == "locked.jp2") continue;
        const std::string path = T.Path(std::string("drive/in/") + c.file);
        TConvertedFile converted = ConvertJ2kFile(path, T.Path("drive/out.bmp"));
        std::string convert = converted.Error;
        AddReason(convert, DecoderReason(converted.Notes));
        EXPECT_NE(convert.find(c.reason), std::string::npos) << c.file << ": " << convert;
        const std::string preview = LoadPreviewPicture(path, nullptr).Error;
        EXPECT_NE(preview.find(c.reason), std::string::npos) << c.file << ": " << preview;
        TImgPanel panel;
        panel.resize(180, 209);
        panel.show();
        panel.LoadFromFile(path);
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel.ErrorOccurred(); }, 10000)) << c.file;
        EXPECT_NE(panel.ErrorMsg().find(c.reason), std::string::npos)
            << c.file << ": " << panel.ErrorMsg();
        // Rows of files Convert will refuse by their content or their access
        // carry the reason as they are added.
        if (std::string(c.file) == "missing.jp2") continue;
        In().SBTNRemoveAllClick();
        In().InsertFile(0, path);
        const QModelIndex row = In().LVFiles->model()->index(0, 0);
        if (c.markedWhenAdded) {
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return !row.data(Qt::DecorationRole).isNull(); }, 5000))
                << c.file;
            EXPECT_TRUE(row.data(Qt::ToolTipRole).toString().contains(c.reason)) << c.file;
        } else {
            QTest::qWait(200);
            EXPECT_TRUE(row.data(Qt::DecorationRole).isNull()) << c.file;
        }
    }
}
