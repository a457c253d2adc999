// The folder tree following the disk: reports of its watcher, the refresh
// after the quiet period, mounts and unmounts under "Computer".
#include "Components/PkgFolder/FolderTree.h"
#include "tests/PkgFolder/TreeItems.h"
#include "tests/support/ShellFixture.h"

#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace pelmora;

namespace {

namespace fs = std::filesystem;

// A tree with short periods: watcher 50 ms, quiet 100 ms.
struct TFastTree {
    TFolderTree Tree;
    explicit TFastTree(int quiet = 100) {
        Tree.resize(300, 400);
        Tree.Watcher()->MinDelay = 10;
        Tree.Watcher()->SetWatchDelay(50);
        Tree.SetQuietDelay(quiet);
        Tree.SetDriveDelay(100);
    }
    QTreeWidgetItem* Root() { return Tree.View()->invisibleRootItem(); }
};

class FolderTreeRefresh : public ::testing::Test {
protected:
    void SetUp() override {
        FEnv = std::make_unique<TScopedShellEnv>(T, Table({}));
        T.Dir("drive");
    }
    // The mount table: the root, the test drive and the extra lines.
    std::string Table(const std::vector<std::string>& extra) const {
        std::string t = "/dev/root / ext4 rw 0 0\n/dev/sdz1 " + T.Path("drive") + " ext4 rw 0 0\n";
        for (const auto& line : extra)
            t += line + "\n";
        return t;
    }
    void WriteTable(const std::vector<std::string>& extra) const {
        std::ofstream(T.Path("mounts")) << Table(extra);
    }
    TTempTree T;
    std::unique_ptr<TScopedShellEnv> FEnv;
};

TEST_F(FolderTreeRefresh, RootModeFollowsTheDisk) {
    T.Dir("drive/r/a/b");
    T.Dir("drive/r/unlisted");
    TFastTree f;
    f.Tree.SetFiles(false);
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    ASSERT_EQ(f.Tree.Watcher()->WatchedPaths(), (std::vector<std::string>{T.Path("drive/r")}));
    ASSERT_TRUE(f.Tree.Watcher()->WaitStarted(2000));
    QTreeWidgetItem* a = Child(f.Root(), "a");
    f.Tree.ExpandItemNow(a);
    ASSERT_EQ(Labels(a), (std::vector<std::string>{"b"}));

    // Created, renamed and deleted folders, at the top and inside a listed folder.
    T.Dir("drive/r/0new");
    EXPECT_TRUE(WaitUntil([&] { return Child(f.Root(), "0new") != nullptr; }));
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"0new", "a", "unlisted"})) << "sorted";
    T.Dir("drive/r/a/c");
    fs::rename(T.Path("drive/r/a/b"), T.Path("drive/r/a/z"));
    EXPECT_TRUE(WaitUntil([&] {
        return Labels(a) == std::vector<std::string>{"c", "z"};
    })) << Labels(a).size();
    fs::remove(T.Path("drive/r/0new"));
    EXPECT_TRUE(WaitUntil([&] { return !Child(f.Root(), "0new"); }));
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"a", "unlisted"}));

    // A change in a folder never listed does nothing.
    const int applied = f.Tree.RefreshesApplied();
    T.Dir("drive/r/unlisted/inner");
    QTest::qWait(400);
    EXPECT_EQ(f.Tree.RefreshesApplied(), applied);

    // The F5 rebuild pauses and resumes the watch: changes are still followed.
    f.Tree.Refresh();
    Pump();
    EXPECT_EQ(f.Tree.Watcher()->RunningCount(), 1u);
    ASSERT_TRUE(f.Tree.Watcher()->WaitStarted(2000));
    T.Dir("drive/r/after-f5");
    EXPECT_TRUE(WaitUntil([&] { return Child(f.Root(), "after-f5") != nullptr; }));
}

TEST_F(FolderTreeRefresh, ABurstGivesOneRefreshAfterTheLastReport) {
    T.Dir("drive/r/pics");
    TFastTree f(300);
    f.Tree.SetFilterExt("*.jp2");
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    ASSERT_TRUE(f.Tree.Watcher()->WaitStarted(2000));
    QTreeWidgetItem* pics = Child(f.Root(), "pics");
    f.Tree.ExpandItemNow(pics);
    const int applied = f.Tree.RefreshesApplied();
    for (int k = 0; k < 1000; ++k)
        std::ofstream(T.Path("drive/r/pics/p" + std::to_string(k) + ".jp2")) << "x";
    EXPECT_TRUE(WaitUntil([&] { return pics->childCount() == 1000; }));
    QTest::qWait(500);
    EXPECT_EQ(f.Tree.RefreshesApplied(), applied + 1);
    EXPECT_EQ(Text(pics->child(2)), "p2.jp2") << "sorted";
}

TEST_F(FolderTreeRefresh, TheOnlySubfolderGoes) {
    T.Dir("drive/r/parent/only/deep");
    TFastTree f;
    f.Tree.SetFiles(false);
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    f.Tree.SelectFolder(T.Path("drive/r/parent/only/deep"));
    Pump();
    ASSERT_EQ(Text(f.Tree.GetSelected()), "deep");
    QTreeWidgetItem* parent = Child(f.Root(), "parent");
    ASSERT_TRUE(parent->isExpanded());

    fs::remove_all(T.Path("drive/r/parent/only"));
    f.Tree.DoRefreshDir(T.Path("drive/r")); // at once, on this thread
    EXPECT_EQ(parent->childCount(), 0);
    EXPECT_FALSE(parent->isExpanded());
    EXPECT_EQ(parent->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
    EXPECT_EQ(f.Tree.GetSelected(), parent) << "the caret moves out of what went";
    // A new subfolder brings the button back and lists afresh.
    T.Dir("drive/r/parent/again");
    f.Tree.DoRefreshDir(T.Path("drive/r"));
    EXPECT_EQ(parent->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    f.Tree.ExpandItemNow(parent);
    EXPECT_EQ(Labels(parent), (std::vector<std::string>{"again"}));
    // Paths that name no directory do nothing.
    f.Tree.DoRefreshDir("");
    f.Tree.DoRefreshDir(T.Path("drive/r/missing"));
}

TEST_F(FolderTreeRefresh, RefreshesAndListingsMeet) {
    T.Dir("drive/r/gone");
    T.Dir("drive/r/queued/inner");
    for (int k = 0; k < 300; ++k)
        T.File("drive/r/big/f" + std::to_string(k) + ".jp2", "");
    TFastTree f;
    f.Tree.ListingSliceMs = 0; // events after every item
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    std::vector<std::string> expanded;
    f.Tree.OnExpanded = [&](TFolderTree*, QTreeWidgetItem** node) {
        expanded.push_back(Text(*node));
    };

    // A refresh that arrives while a folder is listed waits for the listing,
    // then removes what went.
    bool seenDuring = false, goneDuring = true;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (seenDuring || !f.Tree.IsListing()) return;
        seenDuring = true;
        fs::remove(T.Path("drive/r/gone"));
        f.Tree.DoRefreshDir(T.Path("drive/r"));
        goneDuring = Child(f.Root(), "gone") == nullptr;
    });
    timer.start(0);
    QTreeWidgetItem* big = Child(f.Root(), "big");
    const int applied = f.Tree.RefreshesApplied();
    f.Tree.ExpandItemNow(big);
    timer.stop();
    ASSERT_TRUE(seenDuring);
    EXPECT_FALSE(goneDuring) << "not applied while the listing ran";
    EXPECT_EQ(big->childCount(), 300);
    EXPECT_TRUE(WaitUntil([&] { return f.Tree.RefreshesApplied() > applied; }));
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"big", "queued"}));
    EXPECT_EQ(big->childCount(), 300) << "the listed folder keeps its children";

    // A folder whose listing waits in the event queue goes with a refresh
    // before the listing runs: the listing is dropped.
    QTreeWidgetItem* queued = Child(f.Root(), "queued");
    expanded.clear();
    queued->setExpanded(true);
    ASSERT_NE(f.Tree.WaitItem(), nullptr);
    fs::remove_all(T.Path("drive/r/queued"));
    f.Tree.DoRefreshDir(T.Path("drive/r"));
    EXPECT_EQ(Child(f.Root(), "queued"), nullptr);
    EXPECT_EQ(f.Tree.WaitItem(), nullptr);
    Pump();
    EXPECT_TRUE(expanded.empty()) << expanded.front();
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"big"}));
}

TEST_F(FolderTreeRefresh, ANewFilterDropsOnlyWhatLeftTheDisk) {
    // Files listed under one filter stay after the filter changes; a refresh
    // removes only what went from the disk and adds only what the new filter
    // lets through, at the top level and inside a listed folder.
    T.Dir("drive/r/sub");
    for (const char* name : {"a.png", "b.txt", "c.jp2", "sub/x.png", "sub/y.txt"})
        T.File(std::string("drive/r/") + name);
    TFastTree f;
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    QTreeWidgetItem* sub = Child(f.Root(), "sub");
    ASSERT_NE(sub, nullptr);
    f.Tree.ExpandItemNow(sub);
    ASSERT_EQ(Labels(f.Root()), (std::vector<std::string>{"sub", "a.png", "b.txt", "c.jp2"}));
    ASSERT_EQ(Labels(sub), (std::vector<std::string>{"x.png", "y.txt"}));

    f.Tree.SetFilterExt("*.txt");
    fs::remove(T.Path("drive/r/c.jp2"));
    fs::remove(T.Path("drive/r/sub/y.txt"));
    for (const char* name : {"d.png", "e.txt", "sub/z.txt", "sub/w.png"})
        T.File(std::string("drive/r/") + name);
    f.Tree.DoRefreshDir(T.Path("drive/r"));
    EXPECT_EQ(Labels(f.Root()), (std::vector<std::string>{"sub", "a.png", "b.txt", "e.txt"}));
    EXPECT_EQ(Labels(sub), (std::vector<std::string>{"x.png", "z.txt"}));
}

TEST_F(FolderTreeRefresh, MountsAndUnmountsUnderComputer) {
    T.Dir("usb/stick");
    T.Dir("share");
    TFastTree f;
    f.Tree.show();
    Pump();
    QTreeWidgetItem* computer = Child(f.Tree.TopItem(), "Computer");
    ASSERT_NE(computer, nullptr);
    f.Tree.ExpandItemNow(computer);
    const auto before = Labels(computer);
    EXPECT_EQ(before, (std::vector<std::string>{"File System", "drive"}));
    const auto watched = f.Tree.Watcher()->WatchedPaths();
    EXPECT_EQ(watched, (std::vector<std::string>{"/", T.Path("drive")}));

    // A loop-mounted image and a network share arrive.
    WriteTable({"/dev/loop7 " + T.Path("usb") + " ext4 rw 0 0",
                "server:/share " + T.Path("share") + " nfs4 rw 0 0"});
    EXPECT_TRUE(WaitUntil([&] { return computer->childCount() == 4; }));
    EXPECT_NE(Child(computer, "usb"), nullptr);
    EXPECT_NE(Child(computer, "share"), nullptr);
    EXPECT_EQ(f.Tree.Watcher()->WatchedPaths(),
              (std::vector<std::string>{"/", T.Path("drive"), T.Path("usb"), T.Path("share")}));

    // The selected drive is unmounted: its item goes, the caret moves to Computer.
    f.Tree.ExpandItemNow(Child(computer, "usb"));
    f.Tree.SetSelected(Child(Child(computer, "usb"), "stick"));
    WriteTable({"server:/share " + T.Path("share") + " nfs4 rw 0 0"});
    EXPECT_TRUE(WaitUntil([&] { return Child(computer, "usb") == nullptr; }));
    EXPECT_EQ(f.Tree.GetSelected(), computer);
    EXPECT_EQ(f.Tree.Watcher()->WatchedPaths(),
              (std::vector<std::string>{"/", T.Path("drive"), T.Path("share")}));
    WriteTable({});
    EXPECT_TRUE(WaitUntil([&] { return Labels(computer) == before; }));
}

TEST_F(FolderTreeRefresh, RemovableMediaAreAppliedAfterTheDriveDelay) {
    T.Dir("usb");
    TFastTree f;
    f.Tree.SetDriveDelay(300);
    // The mount source says which mounts are removable media.
    f.Tree.MountSource = [&] {
        auto drives = ShellDrives();
        for (auto& d : drives)
            if (d.Path == T.Path("usb")) d.Kind = TDriveKind::Removable;
        return drives;
    };
    f.Tree.show();
    Pump();
    QTreeWidgetItem* computer = Child(f.Tree.TopItem(), "Computer");
    f.Tree.ExpandItemNow(computer);
    const auto before = Labels(computer);

    WriteTable({"/dev/sdx1 " + T.Path("usb") + " vfat rw 0 0"});
    ASSERT_TRUE(WaitUntil([&] { return f.Tree.DriveTimer()->isActive(); }));
    EXPECT_EQ(Child(computer, "usb"), nullptr) << "not before the drive delay";
    EXPECT_TRUE(WaitUntil([&] { return Child(computer, "usb") != nullptr; }));
    EXPECT_EQ(f.Tree.Watcher()->WatchedPaths(), (std::vector<std::string>{"/", T.Path("drive")}))
        << "removable media are not watched";

    // Removed and inserted again within the delay: one update, the medium stays.
    WriteTable({});
    ASSERT_TRUE(WaitUntil([&] { return f.Tree.DriveTimer()->isActive(); }));
    WriteTable({"/dev/sdx1 " + T.Path("usb") + " vfat rw 0 0"});
    EXPECT_TRUE(WaitUntil([&] { return !f.Tree.DriveTimer()->isActive(); }));
    EXPECT_NE(Child(computer, "usb"), nullptr);
    WriteTable({});
    QTest::qWait(50);
    EXPECT_NE(Child(computer, "usb"), nullptr) << "still within the delay";
    EXPECT_TRUE(WaitUntil([&] { return Labels(computer) == before; }));
}

// A real mount: a file-system image mounted through a loop device, followed
// through the system's mount table. Skips where mounting is not permitted.
TEST(FolderTreeMounts, ALoopMountedImageComesAndGoes) {
    TTempTree t;
    const char* saved = std::getenv("PELMORA_MOUNTS");
    const std::string keep = saved ? saved : "";
    unsetenv("PELMORA_MOUNTS");
    struct TRestore {
        bool Had;
        std::string Value;
        ~TRestore() {
            if (Had) setenv("PELMORA_MOUNTS", Value.c_str(), 1);
        }
    } restore{saved != nullptr, keep};
    t.Dir("imgdrive");
    const std::string image = t.Path("image.ext4"), point = t.Path("imgdrive");
    if (geteuid() != 0 ||
        std::system(("mkfs.ext4 -q -F " + image + " 2M >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no image can be made or mounted here";
    TFolderTree tree;
    tree.resize(300, 400);
    tree.Watcher()->MinDelay = 10;
    tree.Watcher()->SetWatchDelay(50);
    tree.show();
    Pump();
    QTreeWidgetItem* computer = Child(tree.TopItem(), "Computer");
    ASSERT_NE(computer, nullptr);
    tree.ExpandItemNow(computer);
    ASSERT_EQ(Child(computer, "imgdrive"), nullptr);
    if (std::system(("mount -o loop " + image + " " + point + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mounting is not permitted";
    struct TUnmount {
        std::string Point;
        bool Mounted = true;
        ~TUnmount() {
            if (Mounted) (void)!std::system(("umount " + Point + " >/dev/null 2>&1").c_str());
        }
    } unmount{point};
    EXPECT_TRUE(WaitUntil([&] { return Child(computer, "imgdrive") != nullptr; }));
    const auto watched = tree.Watcher()->WatchedPaths();
    EXPECT_NE(std::find(watched.begin(), watched.end(), point), watched.end());
    tree.SetSelected(Child(computer, "imgdrive"));
    ASSERT_EQ(std::system(("umount " + point).c_str()), 0);
    unmount.Mounted = false;
    EXPECT_TRUE(WaitUntil([&] { return Child(computer, "imgdrive") == nullptr; }));
    EXPECT_EQ(tree.GetSelected(), computer);
}

TEST_F(FolderTreeRefresh, EveryItemShowingAFolderIsUpdated) {
    // The home folder is reached from the desktop and through its drive.
    T.Dir("drive/home/docs");
    setenv("HOME", T.Path("drive/home").c_str(), 1);
    TFastTree f;
    f.Tree.SetFiles(false);
    f.Tree.show();
    Pump();
    QTreeWidgetItem* home = Child(f.Tree.TopItem(), "Home");
    ASSERT_NE(home, nullptr);
    f.Tree.ExpandItemNow(home);
    f.Tree.SelectFolder(T.Path("drive/home/docs"));
    Pump();
    QTreeWidgetItem* viaDrive = Child(Child(Child(f.Tree.TopItem(), "Computer"), "drive"), "home");
    ASSERT_NE(viaDrive, nullptr);
    ASSERT_NE(viaDrive, home);
    T.Dir("drive/home/added");
    f.Tree.DoRefreshDir(T.Path("drive"));
    EXPECT_EQ(Labels(home), (std::vector<std::string>{"added", "docs"}));
    EXPECT_EQ(Labels(viaDrive), (std::vector<std::string>{"added", "docs"}));
    // The new items carry the lists of the item they were added under.
    EXPECT_EQ(PidlToPath(f.Tree.GetItemIDList(Child(home, "added"))), T.Path("drive/home/added"));
    EXPECT_EQ(PidlToPath(f.Tree.GetItemIDList(Child(viaDrive, "added"))),
              T.Path("drive/home/added"));
}

TEST_F(FolderTreeRefresh, BackToShellModeWatchesTheDrivesAgain) {
    T.Dir("drive/r");
    TFastTree f;
    f.Tree.DoSetRoot(T.Path("drive/r"));
    f.Tree.show();
    Pump();
    EXPECT_EQ(f.Tree.Watcher()->WatchedPaths(), (std::vector<std::string>{T.Path("drive/r")}));
    f.Tree.DoSetRoot("");
    Pump();
    EXPECT_EQ(f.Tree.Watcher()->WatchedPaths(), (std::vector<std::string>{"/", T.Path("drive")}));
    EXPECT_EQ(f.Tree.Watcher()->RunningCount(), 2u);
}

TEST_F(FolderTreeRefresh, TearDownWithReportsPending) {
    T.Dir("drive/r/a");
    auto f = std::make_unique<TFastTree>(20);
    f->Tree.DoSetRoot(T.Path("drive/r"));
    f->Tree.show();
    Pump();
    ASSERT_TRUE(f->Tree.Watcher()->WaitStarted(2000));
    f->Tree.ExpandItemNow(Child(f->Root(), "a"));
    for (int k = 0; k < 20; ++k)
        T.Dir("drive/r/a/" + std::to_string(k));
    QTest::qWait(80); // a report is on its way, a refresh may be running
    QElapsedTimer t;
    t.start();
    f.reset();
    EXPECT_LT(t.elapsed(), 400) << "no fixed waits per thread at the end";
    Pump(); // queued work for the tree is dropped with it
}

} // namespace
