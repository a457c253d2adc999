// The name space: drives, parsing, binding, enumeration, attributes, names,
// order and renaming, on temporary directory trees.
#include "Components/PkgFolder/ShellString.h"
#include "Components/PkgFolder/ShellWrappers.h"
#include "tests/support/ShellFixture.h"

#include <algorithm>
#include <chrono>
#include <thread>

using namespace pelmora;

namespace {

// Returns "<failed>" instead of throwing, so a failed lookup shows up as a mismatched name in the
// comparison. GetPointer is given the pidl so that an answer given as an offset can be read from
// that list.
std::string Name(IShellFolder* folder, LPCITEMIDLIST pidl, std::uint32_t flags = SHGDN_INFOLDER) {
    CShellString s;
    if (FAILED(folder->GetDisplayNameOf(pidl, flags, s.GetPointer(pidl)))) return "<failed>";
    return s.ToString();
}

// Names of a folder's items with the flags, in enumeration order.
std::vector<CShellPidl> Items(IShellFolder* folder, std::uint32_t flags) {
    std::vector<CShellPidl> items;
    SEnumIDListPtr e(folder, flags);
    // If enumeration cannot start, for example because the folder has gone, the result is empty.
    if (!e) return items;
    LPITEMIDLIST pidl = nullptr;
    ULONG got = 0;
    // Fetches one item per call until Next stops returning S_OK. Each pidl is attached to a
    // CShellPidl, which then owns it, so the fixture's leak check stays balanced.
    while (e->Next(1, &pidl, &got) == S_OK) {
        items.emplace_back();
        items.back().Attach(pidl);
    }
    return items;
}

std::vector<std::string> SortedNames(IShellFolder* folder, std::uint32_t flags) {
    auto items = Items(folder, flags);
    std::stable_sort(items.begin(), items.end(), [&](const CShellPidl& a, const CShellPidl& b) {
        // CompareIDs puts the order in the low 16 bits of its HRESULT. These are read as a signed
        // short, so a code of 0xFFFF means -1, a before b. stable_sort keeps enumeration order for
        // items that compare equal.
        return static_cast<std::int16_t>(HRESULT_CODE(folder->CompareIDs(0, a, b))) < 0;
    });
    std::vector<std::string> names;
    for (const auto& i : items)
        names.push_back(Name(folder, i));
    return names;
}

// SetUp records the live allocator blocks and folder objects, and TearDown demands the same
// counts. Locals are destroyed before TearDown runs, so every pidl and folder a test creates must
// be released by the end of its body.
class ShellLayer : public ::testing::Test {
protected:
    void SetUp() override {
        FBlocks = ShellAllocatorLiveBlocks();
        FFolders = ShellLiveFolders();
    }
    void TearDown() override {
        EXPECT_EQ(ShellAllocatorLiveBlocks(), FBlocks) << "allocator blocks leaked";
        EXPECT_EQ(ShellLiveFolders(), FFolders) << "folders leaked";
    }
    std::string Table() const {
        // The mount table uses the /proc/mounts format. It lists the root, proc and tmpfs, an ext4
        // drive and an nfs4 share inside the temporary tree, a device mounted onto a file, and a
        // vfat mount point with an escaped blank that does not exist.
        return "/dev/root / ext4 rw 0 0\n"
               "proc /proc proc rw 0 0\n"
               "tmpfs /dev/shm tmpfs rw 0 0\n"
               "/dev/sdz1 " +
               T.Path("drive") +
               " ext4 rw 0 0\n"
               "server:/share " +
               T.Path("nas") +
               " nfs4 rw 0 0\n"
               "/dev/sdz2 " +
               T.Path("bind.txt") +
               " ext4 rw 0 0\n"
               "/dev/sdz3 /media/pelmora-none/USB\\040STICK vfat rw 0 0\n";
    }
    // Test paths are built with T.Path, so every drive and file lives inside this temporary tree.
    TTempTree T;
    std::size_t FBlocks = 0;
    int FFolders = 0;
};

TEST_F(ShellLayer, DrivesComeFromTheMountTable) {
    T.Dir("drive");
    T.Dir("nas");
    T.File("bind.txt");
    // While env lives, the shell layer works from this tree and this mount table.
    TScopedShellEnv env(T, Table());
    // The root is labelled "File System" and each other drive by its last path component. proc,
    // tmpfs, the mount onto a file and the missing USB mount point are all left out.
    const auto drives = ShellDrives();
    std::vector<std::string> seen;
    for (const auto& d : drives)
        seen.push_back(d.Path + "|" + d.Label);
    // System mounts, bind-mounted files and missing local mount points are left out.
    EXPECT_EQ(seen, (std::vector<std::string>{"/|File System", T.Path("drive") + "|drive",
                                              T.Path("nas") + "|nas"}));
    // The kind comes from the mount that contains the path: nfs4 gives Network, the ext4 drive
    // gives Fixed, tmpfs gives Ram, and the vfat mount under /media gives Removable.
    EXPECT_EQ(ShellDriveKindOf(T.Path("nas/deep/file")), TDriveKind::Network);
    EXPECT_EQ(ShellDriveKindOf(T.Path("drive/x")), TDriveKind::Fixed);
    EXPECT_EQ(ShellDriveKindOf("/dev/shm/x"), TDriveKind::Ram);
    // The \040 in the table must be decoded to a blank, or the path with a real blank would match
    // nothing.
    EXPECT_EQ(ShellDriveKindOf("/media/pelmora-none/USB STICK/a"), TDriveKind::Removable)
        << "escaped blanks in the table";
    // "drivex" starts with the text "drive" but not with the whole component, so it falls to the
    // root mount, which is ext4 and so Fixed.
    EXPECT_EQ(ShellDriveKindOf(T.Path("drivex")), TDriveKind::Fixed) << "whole components";
    EXPECT_EQ(ShellDriveKindOf("relative"), TDriveKind::Unknown);
    // Only the exact mount point counts as a drive root, not a path below it.
    EXPECT_TRUE(ShellIsDriveRoot(T.Path("drive")));
    EXPECT_FALSE(ShellIsDriveRoot(T.Path("drive/x")));
}

TEST_F(ShellLayer, DesktopHoldsComputerHomeAndDesktop) {
    T.Dir("drive");
    TScopedShellEnv env(T, Table());
    SDesktopFolderPtr desktop;
    EXPECT_EQ(SortedNames(desktop, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::string>{"Computer", "Home"}));
    // The listing is built at enumeration time, so the new Desktop directory appears without
    // rebinding. The expected order Computer, Home, Desktop is not alphabetical.
    T.Dir("home/Desktop");
    EXPECT_EQ(SortedNames(desktop, SHCONTF_FOLDERS),
              (std::vector<std::string>{"Computer", "Home", "Desktop"}));
    // CSIDL_PROFILE resolves to the tree's home directory, which sets the home under which Desktop
    // was looked for.
    EXPECT_EQ(PidlToPath(CShellPidl(CSIDL_PROFILE)), T.Path("home"));
    EXPECT_EQ(PidlToPath(CShellPidl(CSIDL_DESKTOPDIRECTORY)), T.Path("home/Desktop"));
    EXPECT_EQ(PidlToPath(CShellPidl(CSIDL_DRIVES)), "") << "the computer is virtual";

    SShellFolderPtr computer(CShellPidl(CSIDL_DRIVES).Get());
    ASSERT_TRUE(computer);
    EXPECT_EQ(SortedNames(computer, SHCONTF_FOLDERS),
              (std::vector<std::string>{"File System", "drive", "nas"}))
        << "network mount points are never probed";
    auto drives = Items(computer, SHCONTF_FOLDERS);
    ASSERT_EQ(drives.size(), 3u);
    // attrs is both input and output: three bits are asked for, and CANRENAME comes back cleared
    // while FOLDER and FILESYSTEM remain.
    SFGAOF attrs = SFGAO_CANRENAME | SFGAO_FOLDER | SFGAO_FILESYSTEM;
    LPCITEMIDLIST one = drives[1];
    ASSERT_EQ(computer->GetAttributesOf(1, &one, &attrs), S_OK);
    EXPECT_EQ(attrs, SFGAO_FOLDER | SFGAO_FILESYSTEM) << "drives cannot be renamed";

    // Several lists give what they share; each folder answers for its own
    // records only.
    auto tops = Items(desktop, SHCONTF_FOLDERS);
    ASSERT_EQ(tops.size(), 3u);
    LPCITEMIDLIST allDrives[] = {drives[0], drives[1], drives[2]};
    LPCITEMIDLIST allTops[] = {tops[0], tops[1], tops[2]};
    LPCITEMIDLIST mixed[] = {drives[0], tops[0]};
    struct {
        IShellFolder* Folder;
        unsigned Count;
        LPCITEMIDLIST* Lists;
        HRESULT Result;
    } cases[] = {{computer.Get(), 3, allDrives, S_OK},
                 {desktop.Get(), 3, allTops, S_OK},
                 {computer.Get(), 2, mixed, E_INVALIDARG},
                 {desktop.Get(), 2, mixed, E_INVALIDARG},
                 {computer.Get(), 1, nullptr, E_INVALIDARG}};
    // Each case asks for FOLDER and CANRENAME. Lists that all belong to the folder succeed and
    // return only the bits every item shares. Here only FOLDER is shared, because neither drives
    // nor the desktop's items can be renamed. Mixing a drive record with a desktop record fails in
    // either folder, as does a null array.
    for (const auto& c : cases) {
        SFGAOF a = SFGAO_FOLDER | SFGAO_CANRENAME;
        EXPECT_EQ(c.Folder->GetAttributesOf(c.Count, c.Lists, &a), c.Result);
        if (c.Result == S_OK) {
            EXPECT_EQ(a, SFGAO_FOLDER);
        }
    }
}

TEST_F(ShellLayer, ParsingAndPaths) {
    T.File("drive/a/b/c.jp2");
    T.File("drive/a/b/\xff name.jp2"); // not UTF-8: kept as bytes
    TScopedShellEnv env(T, Table());
    // The second input resolves its "." and ".." by text alone, since drive/a/x does not exist,
    // and it drops doubled and trailing slashes. A missing path or a relative one yields no list
    // and an empty path.
    struct {
        std::string Input, Path;
    } cases[] = {
        {T.Path("drive/a/b/c.jp2"), T.Path("drive/a/b/c.jp2")},
        {T.Path("drive/a/./x/../b//"), T.Path("drive/a/b")},
        {T.Path("drive"), T.Path("drive")},
        {"/", "/"},
        {T.Path("drive/a/b/\xff name.jp2"), T.Path("drive/a/b/\xff name.jp2")},
        {T.Path("drive/a/missing"), ""},
        {"drive/a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Input);
        CShellPidl pidl(c.Input);
        // A parse failure leaves the wrapper empty, so it tests false.
        EXPECT_EQ(bool(pidl), !c.Path.empty());
        EXPECT_EQ(PidlToPath(pidl), c.Path);
    }
    // The list goes through the computer and the drive, one record per component.
    CShellPidl file(T.Path("drive/a/b/c.jp2"));
    SDesktopFolderPtr desktop;
    // SHGDN_INFOLDER gives only the last component, while SHGDN_FORPARSING rebuilds the full
    // absolute path from all the records.
    EXPECT_EQ(Name(desktop, file), "c.jp2");
    EXPECT_EQ(Name(desktop, file, SHGDN_FORPARSING), T.Path("drive/a/b/c.jp2"));
    CShellPidl owned;
    // PidlCopyParent returns a new block, and owned takes it over with Attach so that it is freed
    // at the end of the scope.
    owned.Attach(PidlCopyParent(file));
    EXPECT_EQ(PidlToPath(owned), T.Path("drive/a/b"));
    // Binding: folders bind, files do not.
    EXPECT_TRUE(SShellFolderPtr(owned.Get()));
    EXPECT_FALSE(SShellFolderPtr(file.Get()));
    // Equal lists compare equal through the desktop; a sibling does not.
    CShellPidl again(T.Path("drive/a/b/c.jp2"));
    // Two lists parsed separately compare equal (code 0), so CompareIDs compares contents, not
    // pointers.
    EXPECT_EQ(desktop->CompareIDs(0, file, again), S_OK);
    // A list compared with its own parent gives a nonzero code.
    EXPECT_NE(HRESULT_CODE(desktop->CompareIDs(0, file, owned)), 0);
}

TEST_F(ShellLayer, EnumerationFlags) {
    T.File("drive/f/.hidden.jp2");
    T.File("drive/f/file.jp2");
    T.Dir("drive/f/.git");
    T.Dir("drive/f/sub");
    // A symbolic link to a directory is listed as a folder, as the "link" entries in the cases
    // show.
    std::filesystem::create_directory_symlink(T.Path("drive/f/sub"), T.Path("drive/f/link"));
    TScopedShellEnv env(T, Table());
    SShellFolderPtr folder(CShellPidl(T.Path("drive/f")).Get());
    ASSERT_TRUE(folder);
    struct {
        std::uint32_t Flags;
        std::vector<std::string> Names;
    } cases[] = {
        {SHCONTF_FOLDERS, {"link", "sub"}},
        {SHCONTF_NONFOLDERS, {"file.jp2"}},
        {SHCONTF_FOLDERS | SHCONTF_INCLUDEHIDDEN, {".git", "link", "sub"}},
        {SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN,
         {".git", "link", "sub", ".hidden.jp2", "file.jp2"}},
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Flags);
        EXPECT_EQ(SortedNames(folder, c.Flags), c.Names);
    }
    // With flags of 0 the enumerator is still created; it simply yields nothing. The temporary
    // folder wrapper lives until the end of the full expression.
    EXPECT_FALSE(SEnumIDListPtr(SShellFolderPtr(CShellPidl(T.Path("drive")).Get()).Get(), 0) ==
                 nullptr);
    // A folder that went away cannot be listed.
    std::filesystem::remove_all(T.Path("drive/f"));
    EXPECT_FALSE(SEnumIDListPtr(folder, SHCONTF_FOLDERS));
}

TEST_F(ShellLayer, Attributes) {
    T.Dir("drive/f/withsub/inner");
    T.Dir("drive/f/empty");
    T.Dir("drive/f/.hid");
    T.File("drive/f/file.txt");
    std::filesystem::create_symlink(T.Path("drive/f/file.txt"), T.Path("drive/f/flink"));
    TScopedShellEnv env(T, Table());
    SShellFolderPtr folder(CShellPidl(T.Path("drive/f")).Get());
    ASSERT_TRUE(folder);
    // all asks for every attribute under test, so the result shows exactly which of them apply to
    // each item.
    const SFGAOF all = SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_LINK |
                       SFGAO_GHOSTED | SFGAO_HIDDEN | SFGAO_CANRENAME | SFGAO_FILESYSANCESTOR;
    const SFGAOF base = SFGAO_FILESYSTEM | SFGAO_CANRENAME;
    // Directories add FOLDER and FILESYSANCESTOR. HASSUBFOLDER appears only when a subdirectory
    // exists, and a leading dot adds both HIDDEN and GHOSTED.
    const SFGAOF dir = base | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
    struct {
        std::string Name;
        SFGAOF Expected;
    } cases[] = {
        {"withsub", dir | SFGAO_HASSUBFOLDER},
        {"empty", dir},
        {".hid", dir | SFGAO_HIDDEN | SFGAO_GHOSTED},
        {"file.txt", base},
        {"flink", base | SFGAO_LINK},
    };
    for (const auto& item :
         Items(folder, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN)) {
        const std::string name = Name(folder, item);
        for (const auto& c : cases)
            if (c.Name == name) {
                SCOPED_TRACE(name);
                SFGAOF a = all;
                LPCITEMIDLIST p = item;
                ASSERT_EQ(folder->GetAttributesOf(1, &p, &a), S_OK);
                EXPECT_EQ(a, c.Expected);
                SFGAOF only = SFGAO_FOLDER; // only what was asked for comes back
                ASSERT_EQ(folder->GetAttributesOf(1, &p, &only), S_OK);
                EXPECT_EQ(only, c.Expected & SFGAO_FOLDER);
            }
    }
}

TEST_F(ShellLayer, OrderIsFoldersFirstNaturalAndCaseInsensitive) {
    // Folders sort before files. Names compare without regard to case, and digit runs compare by
    // their numeric value, so beta9 comes before beta10 and a2.jp2 before a10.jp2. "A.jp2"
    // precedes "a.jp2" when the case is the only difference.
    for (const char* f : {"b.jp2", "A.jp2", "a10.jp2", "a2.jp2", "a.jp2", "img007", "img7x"})
        T.File(std::string("drive/s/") + f);
    for (const char* d : {"zeta", "Alpha", "beta10", "beta9"})
        T.Dir(std::string("drive/s/") + d);
    TScopedShellEnv env(T, Table());
    SShellFolderPtr folder(CShellPidl(T.Path("drive/s")).Get());
    EXPECT_EQ(SortedNames(folder, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::string>{"Alpha", "beta9", "beta10", "zeta", "A.jp2", "a.jp2",
                                        "a2.jp2", "a10.jp2", "b.jp2", "img007", "img7x"}));
    struct {
        const char *A, *B;
        int Sign;
    } names[] = {{"a", "a", 0},   {"A", "a", -1},     {"a2", "a10", -1}, {"a02", "a2", -1},
                 {"x", "X1", -1}, {"abc", "ABD", -1}, {"9", "10", -1},   {"b", "a9", 1},
                 {"", "a", -1},   {"a 1", "a 01", 1}};
    for (const auto& c : names) {
        SCOPED_TRACE(std::string(c.A) + " vs " + c.B);
        const int r = ShellCompareNames(c.A, c.B);
        // Only the sign of the result is compared, since ShellCompareNames may return any
        // magnitude.
        EXPECT_EQ((r > 0) - (r < 0), c.Sign);
        const int back = ShellCompareNames(c.B, c.A);
        EXPECT_EQ((back > 0) - (back < 0), -c.Sign);
    }
}

TEST_F(ShellLayer, RenameRules) {
    T.File("drive/r/old.jp2", "old");
    T.File("drive/r/taken.jp2", "taken");
    T.Dir("drive/r/dir/inner");
    T.Dir("drive/r/otherdir");
    TScopedShellEnv env(T, Table());
    SShellFolderPtr folder(CShellPidl(T.Path("drive/r")).Get());
    ASSERT_TRUE(folder);
    // Finds the listed item whose display name matches, or returns an empty pidl when there is
    // none.
    auto item = [&](const std::string& name) {
        for (auto& i : Items(folder, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS))
            if (Name(folder, i) == name) return i;
        return CShellPidl();
    };
    struct {
        std::string From, To;
        int Errno; // 0: success
    } cases[] = {
        {"old.jp2", "", EINVAL},
        {"old.jp2", ".", EINVAL},
        {"old.jp2", "..", EINVAL},
        {"old.jp2", "a/b", EINVAL},
        {"old.jp2", std::string("a\0b", 3), EINVAL},
        {"old.jp2", "taken.jp2", EEXIST},
        {"dir", "otherdir", EEXIST},
        {"dir", "taken.jp2", EEXIST},
        {"old.jp2", "old.jp2", 0},
        {"old.jp2", "new.jp2", 0},
        {"dir", "renamed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.From + " -> " + c.To);
        CShellPidl from = item(c.From);
        ASSERT_TRUE(from);
        LPITEMIDLIST out = nullptr;
        // On success, SetNameOf hands back a new list for the renamed item through out, and
        // renamed takes ownership of it.
        const HRESULT hr = folder->SetNameOf(from, c.To, SHGDN_INFOLDER, &out);
        CShellPidl renamed;
        renamed.Attach(out);
        if (c.Errno) {
            // ERRNO_FROM_HRESULT recovers the errno carried in the failure code. A failed rename
            // returns no list and leaves the source in place.
            EXPECT_EQ(ERRNO_FROM_HRESULT(hr), c.Errno);
            EXPECT_FALSE(renamed);
            EXPECT_TRUE(T.Exists("drive/r/" + c.From));
        } else {
            ASSERT_EQ(hr, S_OK);
            ASSERT_TRUE(renamed);
            EXPECT_EQ(Name(folder, renamed), c.To);
            EXPECT_TRUE(T.Exists("drive/r/" + c.To));
        }
    }
    // Nothing was replaced.
    EXPECT_EQ(T.Read("drive/r/taken.jp2"), "taken");
    // new.jp2 holds the old content, which shows the file was moved rather than created anew.
    EXPECT_EQ(T.Read("drive/r/new.jp2"), "old");
    EXPECT_TRUE(T.Exists("drive/r/otherdir"));
    EXPECT_TRUE(T.Exists("drive/r/renamed/inner"));
    EXPECT_FALSE(T.Exists("drive/r/old.jp2"));
    // Virtual items cannot be renamed.
    SDesktopFolderPtr desktop;
    CShellPidl computer(CSIDL_DRIVES);
    // SetNameOf on a virtual item must fail, even when the out pointer is null.
    EXPECT_TRUE(FAILED(desktop->SetNameOf(computer, "x", 0, nullptr)));
}

TEST_F(ShellLayer, NetworkDrivesWorkThroughTheTimeLimit) {
    T.File("nas/share/pic.jp2");
    TScopedShellEnv env(T, Table());
    CShellPidl pidl(T.Path("nas/share"));
    ASSERT_TRUE(pidl);
    SShellFolderPtr folder(pidl.Get());
    ASSERT_TRUE(folder);
    EXPECT_EQ(SortedNames(folder, SHCONTF_NONFOLDERS), (std::vector<std::string>{"pic.jp2"}));
    // Network folders are not probed for subfolders: they may have some.
    SShellFolderPtr top(CShellPidl(T.Path("nas")).Get());
    auto items = Items(top, SHCONTF_FOLDERS);
    ASSERT_EQ(items.size(), 1u);
    // Only HASSUBFOLDER is asked for. The share directory has no subdirectories, yet the bit is
    // reported because network items are not probed.
    SFGAOF a = SFGAO_HASSUBFOLDER;
    LPCITEMIDLIST p = items[0];
    ASSERT_EQ(top->GetAttributesOf(1, &p, &a), S_OK);
    EXPECT_EQ(a, SFGAO_HASSUBFOLDER);
}

TEST(ShellTimeLimit, OverrunningWorkIsLeftBehind) {
    // The flag lives in a shared_ptr captured by value, so the abandoned work can still write it
    // even if it finishes after the test's own locals have gone.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    // The 300 ms work overruns the 30 ms limit, so the call returns false without waiting for it.
    EXPECT_FALSE(ShellRunWithTimeLimit(
        [done] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            *done = true;
        },
        30));
    // Returning well before 300 ms shows that the caller was not held back by the overrunning
    // work.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_FALSE(*done);
    int value = 0;
    // Work that finishes within the limit makes the call return true, and its effect is visible
    // afterwards.
    EXPECT_TRUE(ShellRunWithTimeLimit([&value] { value = 7; }, 5000));
    EXPECT_EQ(value, 7);
    // Waits for the abandoned work to finish so that it does not outlive this test.
    while (!*done)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace
