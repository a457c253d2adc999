// The main window: start, enabling rules, the selected-files list and its drops.
#include "tests/app/MainWindowFixture.h"

#include <QHeaderView>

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
    ASSERT_TRUE(QTest::qWaitFor([&] { return W->FTExplorer->HasItems(); }, 3000));
    W->AppIdle();
    EXPECT_EQ(W->windowTitle(), QStringLiteral("JPEG 2000 to BMP format Converter"));
    EXPECT_EQ(W->size(), QSize(517, 316));
    EXPECT_FALSE(W->xGauge->isVisible());
    EXPECT_TRUE(W->IPPreview->ImageFile().empty());
    EXPECT_TRUE(W->IPPreview->IsReadyForPaint()); // the placeholder
    EXPECT_TRUE(W->AboutBtn->isEnabled());
    for (QToolButton* b : {W->PreviewBtn, W->btnCnvrt, W->SBTNAdd, W->SBTNAddAll, W->SBTNUp,
                           W->SBTNDown, W->SBTNRemove, W->SBTNRemoveAll})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_EQ(W->LVFiles->model()->headerData(0, Qt::Horizontal).toString(),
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
    std::vector<std::string> listed = Names(W->FFolderFiles);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a.jp2", "b.JP2", "c.jp"}));
    EXPECT_TRUE(W->SBTNAddAll->isEnabled());
    EXPECT_FALSE(W->SBTNAdd->isEnabled());
    EXPECT_FALSE(W->PreviewBtn->isEnabled());

    Pick(T.Path("drive/pics/a.jp2"));
    EXPECT_EQ(W->IPPreview->ImageFile(), T.Path("drive/pics/a.jp2"));
    EXPECT_TRUE(W->SBTNAdd->isEnabled());
    EXPECT_TRUE(W->PreviewBtn->isEnabled());
    EXPECT_EQ(W->FFolderFiles.size(), 3u); // the file's folder

    // A folder without .jp2 files: nothing to add, the panel back to the placeholder.
    Pick(T.Path("drive/empty"));
    EXPECT_FALSE(W->SBTNAddAll->isEnabled());
    EXPECT_TRUE(W->IPPreview->ImageFile().empty());
    EXPECT_FALSE(W->PreviewBtn->isEnabled());
}

TEST_F(MainWindow, OpenVerbSelectsTheFileInTheTree) {
    J2k("drive/pics/open.jp2");
    Open(T.Path("drive/pics/open.jp2"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !W->IPPreview->ImageFile().empty(); }, 5000));
    EXPECT_EQ(W->IPPreview->ImageFile(), T.Path("drive/pics/open.jp2"));
    // The panel decodes it and shows it at its own size (16 x 12) in place
    // of the placeholder.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return W->IPPreview->ImageRect().size() == QSize(16, 12); }, 5000))
        << W->IPPreview->ImageRect().width() << " x " << W->IPPreview->ImageRect().height();
    W->AppIdle();
    EXPECT_TRUE(W->SBTNAdd->isEnabled());
    EXPECT_TRUE(W->PreviewBtn->isEnabled());
}

class SelectedList : public MainWindow {
protected:
    void SetUp() override {
        MainWindow::SetUp();
        for (const char* n : {"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"})
            T.File(std::string("drive/l/") + n);
        Open();
        for (const char* n : {"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"})
            W->InsertFile(int(W->FFiles.size()), T.Path(std::string("drive/l/") + n));
    }
    std::vector<std::string> List() const { return Names(W->FFiles); }
    void SelectOnly(std::initializer_list<int> rows) {
        W->LVFiles->clearSelection();
        for (int r : rows)
            W->SelectRow(r, true);
        W->AppIdle();
    }
};

TEST_F(SelectedList, InsertsOnlyExistingFilesOnceAtTheInsertionPoint) {
    ASSERT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"}));
    EXPECT_EQ(W->LVFiles->model()->headerData(0, Qt::Horizontal).toString(),
              QStringLiteral("Selected : 5"));
    EXPECT_EQ(
        W->LVFiles->model()->data(W->LVFiles->model()->index(0, 0), Qt::ToolTipRole),
        QStringLiteral("Full path : \"%1\"").arg(QString::fromStdString(T.Path("drive/l/f1.jp2"))));
    // The same path again, a folder and a missing file: nothing changes.
    W->InsertFile(0, T.Path("drive/l/f3.jp2"));
    W->InsertFile(0, T.Path("drive/l"));
    W->InsertFile(0, T.Path("drive/l/none.jp2"));
    EXPECT_EQ(W->FFiles.size(), 5u);
    // Another letter case is another file on Linux.
    T.File("drive/l/F3.jp2");
    W->InsertFile(W->InsertionPoint(), T.Path("drive/l/F3.jp2"));
    EXPECT_EQ(List().front(), "F3.jp2"); // nothing selected: the top
    // Add all skips what is listed and keeps the order of the rest.
    SelectOnly({2});
    W->InsertFiles(W->InsertionPoint(),
                   {T.Path("drive/l/f1.jp2"), T.Path("drive/l/x.jp2"), T.Path("drive/l/y.jp2")});
    EXPECT_EQ(List(), (std::vector<std::string>{"F3.jp2", "f1.jp2", "x.jp2", "y.jp2", "f2.jp2",
                                                "f3.jp2", "f4.jp2", "f5.jp2"}));
}

TEST_F(SelectedList, UpDownAndTheHeaderClick) {
    SelectOnly({1, 3});
    EXPECT_TRUE(W->SBTNUp->isEnabled());
    W->SBTNUpClick();
    EXPECT_EQ(List(), (std::vector<std::string>{"f2.jp2", "f1.jp2", "f4.jp2", "f3.jp2", "f5.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{0, 2}));
    W->AppIdle();
    EXPECT_FALSE(W->SBTNUp->isEnabled());
    W->SBTNDownClick();
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{1, 3}));

    // The last row selected: Down is off although row 1 could move.
    SelectOnly({1, 4});
    EXPECT_FALSE(W->SBTNDown->isEnabled());
    EXPECT_EQ(W->LastSelectedIndex(), 4);

    // Reversal keeps the selected row positions.
    W->LVFiles->horizontalHeader()->sectionClicked(0);
    EXPECT_EQ(List(), (std::vector<std::string>{"f5.jp2", "f4.jp2", "f3.jp2", "f2.jp2", "f1.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{1, 4}));
    W->LVFilesColumnClick();
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"}));
}

TEST_F(SelectedList, RemovingSelectsTheNextRowAndLoadsIt) {
    SelectOnly({3, 4});
    W->SBTNRemoveClick();
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{2}));
    EXPECT_EQ(W->LVFiles->currentIndex().row(), 2);
    EXPECT_EQ(W->IPPreview->ImageFile(), T.Path("drive/l/f3.jp2"));

    SelectOnly({0});
    W->LVFilesKeyUp(Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(List(), (std::vector<std::string>{"f2.jp2", "f3.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{0}));

    W->LVFilesKeyUp(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(Selected(), (std::vector<int>{0, 1}));
    W->AppIdle();
    W->SBTNRemoveClick();
    EXPECT_TRUE(W->FFiles.empty());
    EXPECT_TRUE(Selected().empty());
    W->AppIdle();
    EXPECT_FALSE(W->SBTNRemoveAll->isEnabled());
    EXPECT_FALSE(W->btnCnvrt->isEnabled());
}

TEST_F(SelectedList, ShellDropsInsideTheListInReverseOrder) {
    for (const char* n : {"d1.jp2", "d2.JP2", "d3.jp2", "x.jp2x", "x.bmp", "d4.jp"})
        T.File(std::string("drive/d/") + n);
    std::vector<std::string> dropped;
    for (const char* n : {"d1.jp2", "d2.JP2", "x.jp2x", "d3.jp2", "x.bmp", "d4.jp"})
        dropped.push_back(T.Path(std::string("drive/d/") + n));
    SelectOnly({3});
    const QRect list = W->LVFiles->geometry();
    W->OnDropFiles(list.topLeft() - QPoint(1, 0), dropped); // just outside
    EXPECT_EQ(W->FFiles.size(), 5u);
    W->OnDropFiles(list.bottomRight() + QPoint(1, 1), dropped); // right and bottom edges count
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "d3.jp2", "d2.JP2",
                                                "d1.jp2", "f4.jp2", "f5.jp2"}));
}

TEST_F(SelectedList, DragsInsideTheListAndFromTheTree) {
    // A row dropped onto itself stays where it is.
    SelectOnly({2});
    auto self = W->LVFilesStartDrag();
    const QRect row2 = W->LVFiles->visualRect(W->LVFiles->model()->index(2, 0));
    W->LVFilesDragDrop(self.get(), row2.center());
    EXPECT_EQ(List(), (std::vector<std::string>{"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"}));

    // Rows 1 and 2 dropped on row 4 go after it.
    SelectOnly({0, 1});
    auto two = W->LVFilesStartDrag();
    EXPECT_TRUE(W->LVFilesDragOver(two.get()));
    const QRect row3 = W->LVFiles->visualRect(W->LVFiles->model()->index(3, 0));
    W->LVFilesDragDrop(two.get(), row3.center());
    EXPECT_EQ(List(), (std::vector<std::string>{"f3.jp2", "f4.jp2", "f1.jp2", "f2.jp2", "f5.jp2"}));
    EXPECT_EQ(Selected(), (std::vector<int>{2}));

    // A tree folder dropped on empty space: its files at the top.
    T.File("drive/t/t1.jp2");
    TDragObjectTree folder(W->FTExplorer, W.get());
    folder.FPath = T.Path("drive/t");
    EXPECT_TRUE(W->LVFilesDragOver(&folder));
    EXPECT_FALSE(W->IPPreviewDragOver(&folder));
    W->LVFilesDragDrop(&folder, QPoint(5, W->LVFiles->viewport()->height() - 2));
    EXPECT_EQ(List().front(), "t1.jp2");

    // A tree file dropped on the panel loads it.
    TDragObjectTree file(W->FTExplorer, W.get());
    file.FPath = T.Path("drive/t/t1.jp2");
    EXPECT_TRUE(W->IPPreviewDragOver(&file));
    W->IPPreviewDragDrop(&file);
    EXPECT_EQ(W->IPPreview->ImageFile(), file.FPath);
}

TEST_F(MainWindow, DragScrollMovesTheTreeOneItemPerTick) {
    for (int k = 0; k < 40; ++k)
        T.Dir("drive/many/d" + std::to_string(100 + k));
    Open();
    Pick(T.Path("drive/many"));
    QTreeWidget* view = W->FTExplorer->View();
    W->FTExplorer->SelectFolder(T.Path("drive/many/d100"));
    Pump();
    view->scrollToItem(view->currentItem(), QAbstractItemView::PositionAtTop);
    QTreeWidgetItem* top = view->itemAt(0, 0);
    ASSERT_TRUE(top);
    QCursor::setPos(W->FTExplorer->mapToGlobal(QPoint(40, W->FTExplorer->height() - 4)));
    if (W->FTExplorer->mapFromGlobal(QCursor::pos()).y() != W->FTExplorer->height() - 4)
        GTEST_SKIP() << "this platform does not move the cursor";
    W->OnDragScroll(W->FTExplorer, nullptr);
    EXPECT_EQ(view->itemAt(0, 0), view->itemBelow(top));
    QCursor::setPos(W->FTExplorer->mapToGlobal(QPoint(40, 4)));
    W->OnDragScroll(W->FTExplorer, nullptr);
    EXPECT_EQ(view->itemAt(0, 0), top);
    // In the middle nothing moves.
    QCursor::setPos(W->FTExplorer->mapToGlobal(QPoint(40, 100)));
    W->OnDragScroll(W->FTExplorer, nullptr);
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
    W->SBTNAddAllClick();
    EXPECT_EQ(Names(W->FFiles),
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
    W->FTExplorer->OnChange = [](TFolderTree*, QTreeWidgetItem**) {};
    for (int round = 0; round < 10; ++round) {
        W->ProbeTreePath(T.Path("drive/one"));
        W->ProbeTreePath(T.Path("drive/two/b.jp2"));
        EXPECT_TRUE(W->Probing());
        EXPECT_TRUE(W->FFolderFiles.empty()); // nothing stale meanwhile
        ASSERT_TRUE(QTest::qWaitFor([&] { return !W->Probing(); }, 5000));
        Pump();
        EXPECT_EQ(Names(W->FFolderFiles), (std::vector<std::string>{"b.jp2", "c.jp2"}));
        EXPECT_EQ(W->IPPreview->ImageFile(), T.Path("drive/two/b.jp2"));
    }
}

// A name on the command line that is not there is said once in a box after
// the window shows; the window goes on. Other notices are shown once each.
TEST_F(MainWindow, NoticesAreShownOnceAfterTheWindowShows) {
    std::vector<std::string> messages;
    W = std::make_unique<TVWAdd3>(T.Path("drive/nothere.jp2"));
    W->ShowMessage = [&](const std::string& text, const std::string& caption) {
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
    W->PreviewMessage = [&](QWidget*, const std::string& text) { told.push_back(text); };
    ASSERT_TRUE(W->PreviewBtn->isEnabled());
    W->PreviewBtn->click();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind(T.Path("drive/bad/broken.jp2") + ": ", 0), 0u) << told[0];
}
