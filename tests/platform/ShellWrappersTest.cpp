// The owning wrappers and the ID-list arithmetic.
#include "Components/PkgFolder/ShellWrappers.h"
#include "Components/PkgFolder/ShellString.h"
#include "tests/support/ShellFixture.h"

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

using namespace pelmora;

namespace {

using TRecords = std::optional<std::vector<std::string>>;
// Null stands for a null list pointer, unlike an empty vector, which is a list holding only its
// two-byte terminator.
const TRecords Null = std::nullopt;

// A list from the task allocator with one record per string (its data bytes);
// extra adds unused bytes to the block.
LPITEMIDLIST MakeList(const TRecords& records, std::size_t extra = 0) {
    // Each record is a 2-byte little-endian size that counts itself, followed by the data, so "AB"
    // becomes 04 00 'A' 'B'. The block comes from the task allocator, so PidlFree and GetSize
    // apply to it.
    if (!records) return nullptr;
    std::string bytes;
    for (const auto& r : *records) {
        const std::size_t cb = r.size() + 2;
        bytes.push_back(static_cast<char>(cb & 0xFF));
        bytes.push_back(static_cast<char>(cb >> 8));
        bytes += r;
    }
    bytes.append(2 + extra, '\0');
    SMallocPtr malloc;
    void* p = malloc->Alloc(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    return static_cast<LPITEMIDLIST>(p);
}

TRecords Decode(LPCITEMIDLIST pidl) {
    if (!pidl) return Null;
    std::vector<std::string> out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(pidl);
    // Walks the records until a size field of zero, so the list must end with a terminator.
    while (const std::uint16_t cb = static_cast<std::uint16_t>(p[0] | p[1] << 8)) {
        out.emplace_back(reinterpret_cast<const char*>(p + 2), cb - 2);
        p += cb;
    }
    return out;
}

// Reports the allocator's block size, which can be larger than the list it holds.
std::size_t BlockSize(LPCITEMIDLIST pidl) {
    SMallocPtr malloc;
    return malloc->GetSize(pidl);
}

class ShellWrappers : public ::testing::Test {
protected:
    void SetUp() override { FBlocks = ShellAllocatorLiveBlocks(); }
    void TearDown() override {
        EXPECT_EQ(ShellAllocatorLiveBlocks(), FBlocks) << "allocator blocks leaked";
    }
    std::size_t FBlocks = 0;
};

// Fn always receives both lists, even when the operation uses only the first.
struct TListCase {
    const char* Name;
    std::function<LPITEMIDLIST(LPCITEMIDLIST, LPCITEMIDLIST)> Fn;
    TRecords A, B, Expected;
};

TEST_F(ShellWrappers, NewListsFromTable) {
    const std::vector<std::string> A{"A"}, AB{"A", "B"}, C{"C"}, XYZ{"X", "Y", "Z"}, E{};
    auto concat = [](LPCITEMIDLIST a, LPCITEMIDLIST b) { return PidlConcat(a, b); };
    auto parent = [](LPCITEMIDLIST a, LPCITEMIDLIST) { return PidlCopyParent(a); };
    auto copy = [](LPCITEMIDLIST a, LPCITEMIDLIST) { return SFPidlCpy(a); };
    auto cat = [](LPCITEMIDLIST a, LPCITEMIDLIST b) { return SFPidlCat(a, b); };
    auto one = [](LPCITEMIDLIST a, LPCITEMIDLIST b) { return SFPidlCatOnlyOne(a, b); };
    // SFPidlCat takes the tail first and the head second. With a null head it copies the tail, and
    // with a null tail it gives null. SFPidlCatOnlyOne appends only the first record of its first
    // list, so XYZ after A gives A, X. PidlConcat treats a null first list as empty.
    const TListCase cases[] = {
        {"concat null null", concat, Null, Null, Null},
        {"concat null b", concat, Null, AB, AB},
        {"concat empty b", concat, E, AB, AB},
        {"concat a empty", concat, A, E, A},
        {"concat a b", concat, A, std::vector<std::string>{"B", "C"},
         std::vector<std::string>{"A", "B", "C"}},
        {"parent of one record", parent, A, Null, E},
        {"parent of three", parent, XYZ, Null, std::vector<std::string>{"X", "Y"}},
        {"parent of empty", parent, E, Null, E},
        {"parent of null", parent, Null, Null, Null},
        {"copy empty", copy, E, Null, E},
        {"copy null", copy, Null, Null, Null},
        {"copy two", copy, AB, Null, AB},
        {"cat tail head", cat, C, AB, std::vector<std::string>{"A", "B", "C"}},
        {"cat null tail", cat, Null, AB, Null},
        {"cat null head", cat, C, Null, C},
        {"cat empty tail", cat, E, A, A},
        {"only one with prefix", one, XYZ, A, std::vector<std::string>{"A", "X"}},
        {"only one null prefix", one, XYZ, Null, std::vector<std::string>{"X"}},
        {"only one null list", one, Null, A, Null},
        {"only one empty prefix", one, XYZ, E, std::vector<std::string>{"X"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both inputs are built fresh for each case and freed after it, so the leak check counts
        // every case.
        LPITEMIDLIST a = MakeList(c.A), b = MakeList(c.B);
        LPITEMIDLIST r = c.Fn(a, b);
        EXPECT_EQ(Decode(r), c.Expected);
        // Every new block is exactly the full size of the list it holds.
        if (r) {
            // SFGetPidlSize includes the terminator, so a fresh result carries no slack bytes.
            EXPECT_EQ(BlockSize(r), SFGetPidlSize(r));
        }
        EXPECT_TRUE(r == nullptr || (r != a && r != b)) << "a result is a fresh block";
        PidlFree(r);
        PidlFree(a);
        PidlFree(b);
    }
}

TEST_F(ShellWrappers, SizesAndWalking) {
    LPITEMIDLIST empty = MakeList(std::vector<std::string>{});
    LPITEMIDLIST two = MakeList(std::vector<std::string>{"A", "BB"});
    EXPECT_EQ(PidlGetSize(nullptr), 0u);
    EXPECT_EQ(PidlGetSize(empty), 0u);
    // PidlGetSize leaves out the 2-byte terminator: the records take 3 + 4 = 7 bytes.
    // SFGetPidlSize includes it, giving 9, and an empty list gives 0 and 2.
    EXPECT_EQ(PidlGetSize(two), 7u);
    EXPECT_EQ(SFGetPidlSize(nullptr), 0u);
    EXPECT_EQ(SFGetPidlSize(empty), 2u);
    EXPECT_EQ(SFGetPidlSize(two), 9u);

    // The second record starts 3 bytes in, after the 2-byte size and the single data byte of "A".
    auto* second = reinterpret_cast<LPITEMIDLIST>(reinterpret_cast<std::uint8_t*>(two) + 3);
    EXPECT_EQ(PidlGetNext(nullptr), nullptr);
    EXPECT_EQ(PidlGetNext(empty), nullptr);
    EXPECT_EQ(PidlGetNext(two), second);
    EXPECT_EQ(PidlGetNext(second), nullptr) << "the last record has no next";
    EXPECT_EQ(PidlGetLast(nullptr), nullptr);
    // For an empty list PidlGetLast returns the list itself, not null.
    EXPECT_EQ(PidlGetLast(empty), empty);
    EXPECT_EQ(PidlGetLast(two), second);
    PidlFree(empty);
    PidlFree(two);
}

TEST_F(ShellWrappers, SharedObjectOwnsAndCopiesWholeBlocks) {
    // A block larger than its list is copied whole (its allocation size).
    CShellPidl a;
    // Five slack bytes make the block larger than the list it holds.
    a.Attach(MakeList(std::vector<std::string>{"A"}, 5));
    CShellPidl b;
    // Assignment gives b its own block of the same allocation size and records.
    b = a;
    ASSERT_TRUE(b);
    EXPECT_NE(b.Get(), a.Get());
    EXPECT_EQ(BlockSize(b), BlockSize(a));
    EXPECT_EQ(Decode(b), Decode(a));

    // Detach hands the block to the caller and empties b, so raw has to be freed here.
    LPITEMIDLIST raw = b.Detach();
    EXPECT_FALSE(b);
    PidlFree(raw);

    // The two-argument constructor concatenates its first list with its second.
    CShellPidl c(a.Get(), a.Get()); // parent followed by child
    EXPECT_EQ(Decode(c), (std::vector<std::string>{"A", "A"}));
    CShellPidl d(static_cast<LPCITEMIDLIST>(nullptr));
    EXPECT_FALSE(d);
    a.Free();
    EXPECT_FALSE(a);
}

// A counted object for the interface-pointer tests.
class TCounted : public IUnknown {
public:
    // The counter only counts and never deletes, so objects on the stack can be used. It starts at
    // 1 for the creator's reference.
    ULONG AddRef() override { return ++Count; }
    ULONG Release() override { return --Count; }
    ULONG Count = 1;
    ~TCounted() override = default;
};

TEST_F(ShellWrappers, InterfacePointersCountReferences) {
    TCounted x, y;
    {
        TInterfacePtr<TCounted> p(&x);
        EXPECT_EQ(x.Count, 2u);
        TInterfacePtr<TCounted> q = p;
        EXPECT_EQ(x.Count, 3u);
        // Assigning a raw pointer adds a reference to the new object and releases the old one.
        q = &y; // releases x, holds y
        EXPECT_EQ(x.Count, 2u);
        EXPECT_EQ(y.Count, 2u);
        // Self-assignment must not drop the only reference that q holds.
        q = q; // self-assignment keeps the reference
        EXPECT_EQ(y.Count, 2u);
    }
    EXPECT_EQ(x.Count, 1u);
    EXPECT_EQ(y.Count, 1u);
}

// All SDesktopFolderPtr instances share one folder. The live-folder count rises once for the first
// wrapper, and it falls only when the last wrapper goes, after which a new wrapper obtains the
// folder again.
TEST_F(ShellWrappers, StaticSlotIsSharedAndDroppedWithTheLastWrapper) {
    const int before = ShellLiveFolders();
    IShellFolder* first = nullptr;
    {
        SDesktopFolderPtr a;
        SDesktopFolderPtr b;
        ASSERT_TRUE(a);
        EXPECT_EQ(a.Get(), b.Get());
        EXPECT_EQ(ShellLiveFolders(), before + 1) << "obtained once";
        first = a.Get();
        SDesktopFolderPtr c(b);
        EXPECT_EQ(c.Get(), first);
    }
    EXPECT_EQ(ShellLiveFolders(), before) << "released with the last wrapper";
    SDesktopFolderPtr again;
    ASSERT_TRUE(again);
    EXPECT_EQ(ShellLiveFolders(), before + 1);
}

TEST_F(ShellWrappers, BindingTheEmptyListGivesTheParentItself) {
    SDesktopFolderPtr desktop;
    // CSIDL_DESKTOP gives a wrapper that is valid but holds an empty list of size 0.
    CShellPidl empty(CSIDL_DESKTOP);
    ASSERT_TRUE(empty);
    EXPECT_EQ(PidlGetSize(empty), 0u);
    SShellFolderPtr viaAbsolute(static_cast<LPCITEMIDLIST>(empty));
    EXPECT_EQ(viaAbsolute.Get(), desktop.Get());
    // Binding an empty list relative to a parent yields that parent, while a null parent yields no
    // folder at all.
    SShellFolderPtr viaParent(desktop.Get(), empty);
    EXPECT_EQ(viaParent.Get(), desktop.Get());
    SShellFolderPtr none(static_cast<IShellFolder*>(nullptr), empty);
    EXPECT_FALSE(none);
    EXPECT_EQ(PidlToPath(empty), "");
    EXPECT_EQ(PidlToPath(nullptr), "");
}

TEST_F(ShellWrappers, UnparsablePathGivesAnEmptyList) {
    // A missing path, a relative path and an empty string all yield an empty wrapper.
    EXPECT_FALSE(CShellPidl(std::string("/no/such/pelmora/path")));
    EXPECT_FALSE(CShellPidl(std::string("relative/path")));
    EXPECT_FALSE(CShellPidl(std::string()));
}

TEST_F(ShellWrappers, ShellStringReadsEveryKind) {
    TTempTree tree;
    // With only the root in the table, the temporary tree lies on the root drive.
    TScopedShellEnv env(tree, "/dev/root / ext4 rw 0 0\n");
    tree.File("dir/name.jp2");
    SShellFolderPtr folder(CShellPidl(tree.Path("dir")).Get());
    ASSERT_TRUE(folder);
    SEnumIDListPtr list(folder, SHCONTF_NONFOLDERS);
    ASSERT_TRUE(list);
    LPITEMIDLIST item = nullptr;
    ULONG got = 0;
    ASSERT_EQ(list->Next(1, &item, &got), S_OK);

    // The file-system folder answers with an offset into the list: the text
    // must survive the caller freeing its own list.
    CShellString name;
    ASSERT_EQ(folder->GetDisplayNameOf(item, SHGDN_INFOLDER, name.GetPointer(item)), S_OK);
    PidlFree(item);
    EXPECT_EQ(name.ToString(), "name.jp2");

    CShellString full;
    LPITEMIDLIST again = nullptr;
    // Reset rewinds the enumerator, so the same first item is returned again.
    list->Reset();
    ASSERT_EQ(list->Next(1, &again, &got), S_OK);
    ASSERT_EQ(folder->GetDisplayNameOf(again, SHGDN_FORPARSING, full.GetPointer(again)), S_OK);
    EXPECT_EQ(full.ToString(), tree.Path("dir/name.jp2"));

    STRRET* raw = full.GetPointer(again, STRRET_CSTR); // resets the previous result
    // With STRRET_CSTR the text lives in the STRRET's own buffer, so ToString reads it from there.
    std::strcpy(raw->cStr, "plain");
    EXPECT_EQ(full.ToString(), "plain");
    // A kind value that is not recognised makes ToString give an empty string.
    raw = full.GetPointer(again, 7);
    EXPECT_EQ(full.ToString(), "");
    raw = full.GetPointer(again, STRRET_OFFSET);
    raw->uOffset = 100000; // outside the list: nothing is read
    EXPECT_EQ(full.ToString(), "");
    PidlFree(again);
}

} // namespace
