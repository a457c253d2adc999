// The folder tree widget, offscreen, on temporary directory trees.
#include "Components/PkgFolder/FolderTree.h"
#include "tests/PkgFolder/TreeItems.h"
#include "tests/support/ShellFixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

using namespace pelmora;

namespace {

// True when the item draws an expand button, whether or not children exist yet; the tests use it
// to read whether the tree judged a folder to hold anything it would list.
bool HasButton(QTreeWidgetItem* item) {
    return item->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator;
}

// A tree with a recorder of its item events.
struct TTreeFixture {
    // Sized so that items get a layout and visual rects, which the progress bar test reads.
    TFolderTree Tree;
    // Each entry is "event:label", or "event:-" when the handler gets no item, kept in call order;
    // tests clear it right before the step they check.
    std::vector<std::string> Events;
    TTreeFixture() {
        Tree.resize(300, 400);
        // Builds one handler per event name; what is a string literal, so the captured pointer
        // stays valid for the fixture's life.
        auto record = [this](const char* what) {
            return [this, what](TFolderTree*, QTreeWidgetItem** node) {
                Events.push_back(std::string(what) + ":" + (node && *node ? Text(*node) : "-"));
            };
        };
        Tree.OnExpanding = record("expanding");
        Tree.OnExpanded = record("expanded");
        Tree.OnChanging = record("changing");
        Tree.OnChange = record("change");
    }
    // In root mode the entries of the root folder are top-level items, so they are children of
    // this invisible root.
    QTreeWidgetItem* Root() { return Tree.View()->invisibleRootItem(); }
    // Matches by prefix, so Count("change") would also count "changing"; callers pass "change:"
    // with the colon to count only the change event.
    int Count(const std::string& prefix) const {
        return static_cast<int>(
            std::count_if(Events.begin(), Events.end(), [&](const std::string& e) {
                return e.compare(0, prefix.size(), prefix) == 0;
            }));
    }
};

class FolderTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Four mount lines for the shell environment; the Computer test expects four children
        // built from them.
        FEnv = std::make_unique<TScopedShellEnv>(T, "/dev/root / ext4 rw 0 0\n/dev/sdz1 " +
                                                        T.Path("drive") +
                                                        " ext4 rw 0 0\n"
                                                        "server:/gone " +
                                                        T.Path("gone") +
                                                        " nfs4 rw 0 0\n"
                                                        "server:/empty " +
                                                        T.Path("netempty") + " nfs4 rw 0 0\n");
        // Only drive and netempty are created: the "gone" mount point never exists on disk, so
        // that drive cannot be read.
        T.Dir("drive");
        T.Dir("netempty");
    }
    TTempTree T;
    // Declared after T, so it is destroyed first, while the temporary tree it points into still
    // exists.
    std::unique_ptr<TScopedShellEnv> FEnv;
};

TEST_F(FolderTree, RootModeListsFoldersFirstWithTheExtensionFilter) {
    // Mixed-case, shortened and unrelated extensions, a file with no extension and a dot-named
    // file, to probe both the filter and the hiding of dot names.
    for (const char* f :
         {"root/c.j", "root/b.jp", "root/a.JP2", "root/d.bmp", "root/README", "root/.h.jp2",
          "root/Alpha/x.jp2", "root/Alpha/skip.txt", "root/nomatch/readme.txt"})
        T.File(std::string("drive/") + f);
    for (const char* d : {"root/beta", "root/.hidden", "root/Alpha/inner", "root/onlyhidden/.sub"})
        T.Dir(std::string("drive/") + d);
    TTreeFixture f;
    f.Tree.SetHideFolders(false);
    // Given in upper case; the next line expects it read back lowercased.
    f.Tree.SetFilterExt("*.JP2");
    EXPECT_EQ(f.Tree.GetFilterExt(), "*.jp2");
    f.Tree.DoSetRoot(T.Path("drive/root"));
    f.Tree.show();
    Pump();
    // Folders first, then files whose extension occurs in the filter.
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"Alpha", "beta", "nomatch", "onlyhidden",
                                                          "a.JP2", "b.jp", "c.j"}));
    // Alpha holds both a folder and a matching file, so it gets a button.
    EXPECT_TRUE(HasButton(Child(f.Root(), "Alpha")));
    EXPECT_FALSE(HasButton(Child(f.Root(), "beta"))) << "an empty folder has no button";
    EXPECT_FALSE(HasButton(Child(f.Root(), "onlyhidden"))) << "hidden content is not listed";
    // nomatch holds only readme.txt, which the filter drops, so nothing would be listed under it.
    EXPECT_FALSE(HasButton(Child(f.Root(), "nomatch"))) << "only files the filter refuses";
    EXPECT_FALSE(HasButton(Child(f.Root(), "a.JP2")));

    // First expansion: the placeholder, then the sorted children once the
    // listing has run from the event loop.
    QTreeWidgetItem* alpha = Child(f.Root(), "Alpha");
    f.Events.clear();
    // The placeholder is added and "expanding" is reported at once, before any listing runs;
    // "expanded" only comes after the event loop runs.
    alpha->setExpanded(true);
    ASSERT_EQ(alpha->childCount(), 1);
    EXPECT_EQ(Text(alpha->child(0)), "Loading....");
    EXPECT_EQ(f.Events, (std::vector<std::string>{"expanding:Alpha"}));
    Pump();
    EXPECT_EQ(Labels(alpha), (std::vector<std::string>{"inner", "x.jp2"}));
    EXPECT_EQ(f.Events, (std::vector<std::string>{"expanding:Alpha", "expanded:Alpha"}));
    // Collapsing keeps the children; expanding again lists nothing.
    f.Events.clear();
    // The expected events show the collapse itself recorded as expanded:Alpha, and the second
    // expansion reports both events without a placeholder or a new listing.
    alpha->setExpanded(false);
    alpha->setExpanded(true);
    Pump();
    EXPECT_EQ(Labels(alpha), (std::vector<std::string>{"inner", "x.jp2"}));
    EXPECT_EQ(f.Events,
              (std::vector<std::string>{"expanded:Alpha", "expanding:Alpha", "expanded:Alpha"}));

    // Hidden items with HiddenFolders; the tree is listed afresh.
    f.Tree.SetHideFolders(true);
    Pump();
    EXPECT_EQ(Labels(f.Root()),
              (std::vector<std::string>{".hidden", "Alpha", "beta", "nomatch", "onlyhidden",
                                        ".h.jp2", "a.JP2", "b.jp", "c.j"}));
    EXPECT_TRUE(HasButton(Child(f.Root(), "onlyhidden")));
    // Files only with ShowFiles.
    f.Tree.SetFiles(false);
    Pump();
    EXPECT_EQ(Labels(f.Root()),
              (std::vector<std::string>{".hidden", "Alpha", "beta", "nomatch", "onlyhidden"}));
    EXPECT_FALSE(HasButton(Child(f.Root(), "nomatch"))) << "no subfolder";
}

TEST_F(FolderTree, ShellModeOpensTheWayToDefPath) {
    T.File("drive/home/deep/er/pic.jp2");
    T.File("drive/home/deep/er/other.jp2");
    T.Dir("drive/home/unlisted/sub");
    // Points the Home node into the temporary tree, so the way to the target runs through listed
    // folders.
    setenv("HOME", T.Path("drive/home").c_str(), 1);
    TTreeFixture f;
    f.Tree.SetFilterExt("*.jp2");
    const std::string target = T.Path("drive/home/deep/er/pic.jp2");
    // Called before show: no item exists yet, but GetFolder already returns the requested path.
    f.Tree.SelectFolder(target);
    EXPECT_EQ(f.Tree.GetFolder(), target) << "reported before the tree exists";
    f.Tree.show();
    Pump();
    QTreeWidgetItem* top = f.Tree.TopItem();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(Text(top), "Desktop");
    // The desktop level holds folders only, whatever the properties say.
    EXPECT_EQ(Labels(top), (std::vector<std::string>{"Computer", "Home"}));
    QTreeWidgetItem* current = f.Tree.GetSelected();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(Text(current), "pic.jp2");
    EXPECT_EQ(PidlToPath(f.Tree.GetItemIDList(current)), target);
    // Every ancestor of the selected item was expanded on the way to it.
    for (QTreeWidgetItem* a = current->parent(); a; a = a->parent())
        EXPECT_TRUE(a->isExpanded());
    // The siblings are listed with the same filter.
    EXPECT_EQ(Labels(current->parent()), (std::vector<std::string>{"other.jp2", "pic.jp2"}));
    EXPECT_EQ(f.Tree.GetFolder(), target);
    // Lookups: listed paths are found without listing; unlisted ones are not.
    EXPECT_EQ(f.Tree.SFFindItem(CShellPidl(target)), current);
    EXPECT_EQ(f.Tree.SFFindItem(CShellPidl(T.Path("drive/home/unlisted/sub"))), nullptr);
    EXPECT_EQ(f.Tree.SFFindItem(CShellPidl(CSIDL_DESKTOP)), top);
    EXPECT_EQ(f.Tree.SFFindTreeItem(CShellPidl(CSIDL_DESKTOP)), top);
    TVITEMDATA* d = TFolderTree::GetItemData(current);
    TVITEMDATA* pd = TFolderTree::GetItemData(current->parent());
    ASSERT_TRUE(d && pd);
    // The same item is found from its parent with the parent's full pidl; with a null parent pidl
    // the lookup gives null.
    EXPECT_EQ(f.Tree.SFindItem(current->parent(), d->Folder, d->ItemPidl, pd->FullPidl), current);
    EXPECT_EQ(f.Tree.SFindItem(current->parent(), d->Folder, d->ItemPidl, nullptr), nullptr);
    // After the caret rests on a virtual folder, DefPath is its label.
    f.Tree.SetSelected(Child(top, "Computer"));
    // Called directly instead of waiting for the timer, so the pending selection is taken at once;
    // a virtual folder has no file path, so its label is reported.
    f.Tree.OnChangeTimer();
    EXPECT_EQ(f.Tree.GetFolder(), "Computer");
}

TEST_F(FolderTree, SelectionChangeIsReportedOnceAfterTheCaretRests) {
    for (const char* d : {"a", "b", "c", "d", "e", "f"})
        T.Dir(std::string("drive/r/") + d);
    TTreeFixture f;
    // A request of 100 reads back as 400, and 400 is the interval the timer uses later.
    f.Tree.SetDelay(100);
    EXPECT_EQ(f.Tree.GetChangeDelay(), 400);
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    // Firing the handler directly commits the initial selection of the first item without waiting.
    f.Tree.OnChangeTimer(); // the start selects the first item
    ASSERT_EQ(f.Tree.GetFolder(), T.Path("drive/r/a"));
    f.Events.clear();
    f.Tree.View()->setFocus();
    // Each Down key reports "changing" at once, but "change" waits for the timer.
    for (int k = 0; k < 5; ++k)
        QTest::keyClick(f.Tree.View(), Qt::Key_Down);
    EXPECT_EQ(f.Count("changing"), 5);
    EXPECT_EQ(f.Count("change:"), 0) << ::testing::PrintToString(f.Events);
    EXPECT_TRUE(f.Tree.ChangeTimer()->isActive());
    EXPECT_EQ(f.Tree.ChangeTimer()->interval(), 400);
    EXPECT_EQ(f.Tree.GetFolder(), T.Path("drive/r/a")) << "still the previous path while waiting";
    // The real timer reports the last move once, after the delay.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.Count("change:") > 0; }, 3000));
    EXPECT_EQ(f.Events.back(), "change:f");
    EXPECT_EQ(f.Count("change:"), 1);
    EXPECT_EQ(f.Tree.GetFolder(), T.Path("drive/r/f"));

    // A move whose item goes before the wait ends reports nothing.
    QTest::keyClick(f.Tree.View(), Qt::Key_Up);
    EXPECT_TRUE(f.Tree.ChangeTimer()->isActive());
    f.Events.clear();
    f.Tree.DeleteAllItems();
    f.Tree.OnChangeTimer();
    EXPECT_EQ(f.Count("change:"), 0);
}

TEST_F(FolderTree, ADriveThatCannotBeReadIsNotChosen) {
    TTreeFixture f;
    f.Tree.show();
    Pump();
    QTreeWidgetItem* computer = Child(f.Tree.TopItem(), "Computer");
    ASSERT_NE(computer, nullptr);
    // Lists synchronously, unlike setExpanded, which leaves the listing queued.
    f.Tree.ExpandItemNow(computer);
    EXPECT_EQ(Labels(computer),
              (std::vector<std::string>{"File System", "drive", "gone", "netempty"}));
    // An empty drive that is not fixed shows collapsed again, with its button:
    // something may appear on it later.
    QTreeWidgetItem* netempty = Child(computer, "netempty");
    // netempty is a network mount with no entries: after expansion it holds nothing yet stays
    // collapsed with its button.
    f.Tree.ExpandItemNow(netempty);
    EXPECT_EQ(netempty->childCount(), 0);
    EXPECT_FALSE(netempty->isExpanded());
    EXPECT_TRUE(HasButton(netempty));
    f.Tree.SetSelected(Child(computer, "drive"));
    f.Tree.OnChangeTimer();
    EXPECT_EQ(f.Tree.GetFolder(), T.Path("drive"));
    f.Events.clear();
    // gone does not exist on disk: selecting it returns the caret to drive, reports no change and
    // keeps the previous folder.
    f.Tree.SetSelected(Child(computer, "gone"));
    f.Tree.OnChangeTimer();
    EXPECT_EQ(Text(f.Tree.GetSelected()), "drive") << "the caret springs back";
    EXPECT_EQ(f.Count("change:"), 0);
    EXPECT_EQ(f.Tree.GetFolder(), T.Path("drive"));
}

TEST_F(FolderTree, RenameInPlace) {
    T.File("drive/r/old.jp2", "data");
    T.File("drive/r/taken.jp2", "keep");
    T.File("drive/r/folder/inside.jp2");
    TTreeFixture f;
    std::vector<std::string> errors;
    f.Tree.OnRenameError = [&](TFolderTree*, const std::string& path, const std::string& name,
                               const std::string& message) {
        errors.push_back(path + "|" + name + "|" + message);
    };
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    QTreeWidgetItem* old = Child(f.Root(), "old.jp2");
    ASSERT_NE(old, nullptr);
    // Through the editor: its text is limited to 80 characters.
    f.Tree.View()->setCurrentItem(old);
    // Opens the view's QLineEdit editor on the item; its max length is the tree's label limit.
    f.Tree.View()->editItem(old);
    auto* editor = f.Tree.View()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->maxLength(), TFolderTree::MaxLabelLength);
    editor->setText("new.jp2");
    // Return commits the edit: the file is renamed on disk, the label and the item's path follow,
    // and a change for the new name is reported.
    QTest::keyClick(editor, Qt::Key_Return);
    Pump();
    EXPECT_TRUE(T.Exists("drive/r/new.jp2"));
    EXPECT_FALSE(T.Exists("drive/r/old.jp2"));
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"folder", "new.jp2", "taken.jp2"}));
    EXPECT_EQ(f.Tree.GetFolder(), T.Path("drive/r/new.jp2"));
    EXPECT_EQ(f.Events.back(), "change:new.jp2");
    QTreeWidgetItem* renamed = Child(f.Root(), "new.jp2");
    EXPECT_EQ(PidlToPath(f.Tree.GetItemIDList(renamed)), T.Path("drive/r/new.jp2"));

    // Refusals change nothing on disk and keep the label.
    struct {
        std::string Name, Reason;
    } refused[] = {{"taken.jp2", "already exists"},
                   {"", "not a valid"},
                   {"..", "not a valid"},
                   {"a/b", "not a valid"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.Name);
        errors.clear();
        // Each refusal returns false, calls OnRenameError once with path, name and message, and
        // leaves the label as it was.
        EXPECT_FALSE(f.Tree.EndLabelEdit(renamed, r.Name));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(r.Reason), std::string::npos) << errors[0];
        EXPECT_EQ(Text(renamed), "new.jp2");
    }
    // Neither file's contents changed, so no refused rename overwrote or moved anything.
    EXPECT_EQ(T.Read("drive/r/taken.jp2"), "keep");
    EXPECT_EQ(T.Read("drive/r/new.jp2"), "data");

    // A listed folder forgets its children and lists them under the new name.
    QTreeWidgetItem* folder = Child(f.Root(), "folder");
    f.Tree.ExpandItemNow(folder);
    ASSERT_EQ(Labels(folder), (std::vector<std::string>{"inside.jp2"}));
    // After the rename the folder's children are dropped, and the next expansion lists them from
    // the new path.
    ASSERT_TRUE(f.Tree.EndLabelEdit(folder, "zfolder"));
    EXPECT_EQ(folder->childCount(), 0);
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"zfolder", "new.jp2", "taken.jp2"}));
    f.Tree.ExpandItemNow(folder);
    ASSERT_EQ(folder->childCount(), 1);
    EXPECT_EQ(PidlToPath(f.Tree.GetItemIDList(folder->child(0))),
              T.Path("drive/r/zfolder/inside.jp2"));
}

TEST_F(FolderTree, RenameRefusals) {
    T.File("drive/home/f.jp2");
    setenv("HOME", T.Path("drive/home").c_str(), 1);
    TTreeFixture f;
    f.Tree.show();
    Pump();
    QTreeWidgetItem* top = f.Tree.TopItem();
    QTreeWidgetItem* computer = Child(top, "Computer");
    f.Tree.ExpandItemNow(computer);
    QTreeWidgetItem* drive = Child(computer, "drive");
    f.Tree.ExpandItemNow(drive);
    QTreeWidgetItem* home = Child(drive, "home");
    ASSERT_NE(home, nullptr);
    // Refused for the top item, its direct children, drive roots and null; a folder below a drive
    // root may be edited unless the tree is read-only.
    EXPECT_FALSE(f.Tree.BeginLabelEdit(top)) << "the top item";
    EXPECT_FALSE(f.Tree.BeginLabelEdit(computer)) << "a child of the top item";
    EXPECT_FALSE(f.Tree.BeginLabelEdit(drive)) << "a drive root";
    EXPECT_FALSE(f.Tree.BeginLabelEdit(nullptr));
    EXPECT_TRUE(f.Tree.BeginLabelEdit(home));
    f.Tree.SetReadOnly(true);
    EXPECT_FALSE(f.Tree.BeginLabelEdit(home));
}

TEST_F(FolderTree, F5RebuildsAndSelectsThePathAgain) {
    T.Dir("drive/r/one/deep");
    TTreeFixture f;
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    f.Tree.SelectFolder(T.Path("drive/r/one/deep"));
    Pump();
    ASSERT_EQ(Text(f.Tree.GetSelected()), "deep");
    // Created after the first listing, so only a rebuild can show it.
    T.Dir("drive/r/added");
    f.Tree.View()->setFocus();
    // F5 rebuilds the root level, picking up "added", and selects the same deep path again.
    QTest::keyClick(f.Tree.View(), Qt::Key_F5);
    Pump();
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"added", "one"}));
    EXPECT_EQ(Text(f.Tree.GetSelected()), "deep");
    EXPECT_EQ(f.Tree.GetFolder(), T.Path("drive/r/one/deep"));
}

TEST_F(FolderTree, RootDirThatIsNoDirectoryGivesTheShellTree) {
    T.File("drive/file.jp2");
    // Both a missing path and a regular file fall back to the shell tree, while GetRootDir still
    // returns the value passed.
    for (const std::string& root : {T.Path("drive/missing"), T.Path("drive/file.jp2")}) {
        SCOPED_TRACE(root);
        TTreeFixture f;
        f.Tree.DoSetRoot(root);
        f.Tree.show();
        Pump();
        ASSERT_NE(f.Tree.TopItem(), nullptr);
        EXPECT_EQ(Text(f.Tree.TopItem()), "Desktop");
        EXPECT_EQ(f.Tree.GetRootDir(), root);
    }
}

TEST_F(FolderTree, RootItemLabelModes) {
    T.Dir("drive/r/sub");
    TTreeFixture f;
    f.Tree.show();
    Pump();
    // Added as an extra root item in shell mode with each flag combination in turn.
    const CShellPidl sub(T.Path("drive/r/sub"));
    struct {
        int Flags;
        std::string Label;
    } cases[] = {{0, "sub"},
                 {TVITEMDATA_LABEL_PATH, T.Path("drive/r/")},
                 {TVITEMDATA_LABEL_PATH | TVITEMDATA_LABEL_NORMAL, T.Path("drive/r/sub")},
                 {TVITEMDATA_LABEL_NORMAL, "sub"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        QTreeWidgetItem* item = f.Tree.AddRootItem(sub, c.Flags);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(Text(item), c.Label);
        EXPECT_EQ(TFolderTree::GetItemData(item)->Flags, c.Flags);
        EXPECT_EQ(PidlToPath(f.Tree.GetItemIDList(item)), T.Path("drive/r/sub"));
    }
}

TEST_F(FolderTree, RootModeLookupComparesWholeComponents) {
    // a and ab share a prefix; a lookup that compared text prefixes would descend into a.
    T.Dir("drive/r/a/x");
    T.Dir("drive/r/ab/x");
    TTreeFixture f;
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    // Finding ab/x lists only the folders on its way; a stays unlisted.
    QTreeWidgetItem* found = f.Tree.SFindNoRoot(CShellPidl(T.Path("drive/r/ab/x")).Detach());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(PidlToPath(f.Tree.GetItemIDList(found)), T.Path("drive/r/ab/x"));
    EXPECT_EQ(Child(f.Root(), "a")->childCount(), 0) << "a is not on the way to ab/x";
    // A path above the root, and a null pidl, give null.
    EXPECT_EQ(f.Tree.SFindNoRoot(CShellPidl(T.Path("drive")).Detach()), nullptr);
    EXPECT_EQ(f.Tree.SFindNoRoot(nullptr), nullptr);
}

TEST_F(FolderTree, LongListingStaysResponsiveAndSurvivesARebuild) {
    T.Dir("drive/r/big");
    for (int k = 0; k < 3000; ++k)
        T.File("drive/r/big/f" + std::to_string(k) + ".jp2", "");
    TTreeFixture f;
    f.Tree.ListingSliceMs = 0; // events after every item
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    int ticks = 0;
    bool rebuilt = false;
    // Zero-interval timer: it runs whenever the listing yields to the event loop; the first tick
    // during the listing asks for a rebuild.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!f.Tree.IsListing()) return;
        ++ticks;
        if (!rebuilt) { // F5 while the folder is listed
            rebuilt = true;
            f.Tree.Refresh();
        }
    });
    timer.start(0);
    f.Tree.ExpandItemNow(Child(f.Root(), "big"));
    Pump();
    EXPECT_GT(ticks, 0) << "events were handled while listing";
    ASSERT_TRUE(rebuilt);
    // The aborted listing added nothing; the rebuilt tree is whole.
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"big"}));
    QTreeWidgetItem* big = Child(f.Root(), "big");
    timer.stop();
    f.Tree.ExpandItemNow(big);
    // With the timer stopped the listing completes: all 3000 files, in natural order, so f2 comes
    // right after f1 instead of after f19.
    EXPECT_EQ(big->childCount(), 3000);
    EXPECT_EQ(Text(big->child(1)), "f1.jp2");
    EXPECT_EQ(Text(big->child(2)), "f2.jp2") << "natural order";
}

TEST_F(FolderTree, DeletingTheTreeDuringAListingIsSafe) {
    T.Dir("drive/r/big");
    for (int k = 0; k < 100; ++k)
        T.File("drive/r/big/f" + std::to_string(k) + ".jp2", "");
    // On the heap so the timer can destroy the whole fixture while ExpandItemNow is still running.
    auto* f = new TTreeFixture;
    f->Tree.ListingSliceMs = 0;
    f->Tree.DoSetRoot(T.Path("drive/r"));
    f->Tree.show();
    Pump();
    bool deleted = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!deleted && f->Tree.IsListing()) {
            deleted = true;
            delete f;
        }
    });
    timer.start(0);
    QTreeWidgetItem* big = Child(f->Tree.View()->invisibleRootItem(), "big");
    f->Tree.ExpandItemNow(big); // returns without touching the tree once it is gone
    EXPECT_TRUE(deleted);
    // Reached only if the timer never fired during the listing.
    if (!deleted) delete f;
}

TEST(FolderTreeProgress, WidthCurve) {
    struct {
        int Total, Count, Width;
    } cases[] = {{0, 0, 0},
                 {0, 1, 8},
                 {0, 2, 16},
                 {0, 3, 23},
                 {0, 5, 34},
                 {0, 10, 47},
                 {0, 15, 49},
                 {0, 100000, 50},
                 {0, 2000000000, 50},
                 {1, 1, 50},
                 {10, 5, 25},
                 {3, 7, 50},
                 {1000000000, 999999999, 49}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Total) + "/" + std::to_string(c.Count));
        EXPECT_EQ(TFolderTree::ProgressWidth(c.Total, c.Count), c.Width);
    }
}

TEST_F(FolderTree, PlaceholderShowsTheProgressBar) {
    T.Dir("drive/r/sub/x");
    TTreeFixture f;
    // Animation on, so a progress bar is drawn beside the placeholder's label.
    f.Tree.Animation = true;
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    QTreeWidgetItem* sub = Child(f.Root(), "sub");
    sub->setExpanded(true); // the listing waits in the event queue
    ASSERT_EQ(f.Tree.WaitItem(), sub->child(0));
    // 5 of 10 gives a width of 25, which is the count of progress-coloured pixels expected below.
    f.Tree.SetPopulationCount(10, 5);
    const QRect row = f.Tree.View()->visualItemRect(sub->child(0));
    const QImage image = f.Tree.View()->viewport()->grab().toImage();
    // Somewhere right of the label the bar is filled with the progress colour.
    int filled = 0;
    // Scans the placeholder's row from its left edge to 120 pixels past its right edge, at the
    // row's vertical centre.
    for (int x = row.left(); x < row.right() + 120 && x < image.width(); ++x)
        filled += image.pixelColor(x, row.center().y()) == QColor(0x00, 0x80, 0xC0);
    EXPECT_EQ(filled, 25);
    // Grabbing again repaints, so with Animation off no pixel in that span has the progress
    // colour.
    f.Tree.Animation = false; // nothing is drawn beside the label
    const QImage plain = f.Tree.View()->viewport()->grab().toImage();
    for (int x = row.left(); x < row.right() + 120 && x < plain.width(); ++x)
        EXPECT_NE(plain.pixelColor(x, row.center().y()), QColor(0x00, 0x80, 0xC0));
    // Only now does the queued listing run; the placeholder is gone and the real child is shown.
    Pump();
    EXPECT_EQ(f.Tree.WaitItem(), nullptr);
    EXPECT_EQ(Labels(sub), (std::vector<std::string>{"x"}));
}

} // namespace
