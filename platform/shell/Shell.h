#pragma once
// The shell name space on Linux: item identifier lists (ID lists), reference-
// counted folder objects with the shape of IShellFolder, their enumerators and
// the task allocator that every ID list lives in.
//
// Layout of the name space:
//   desktop (the empty list)
//     Computer          mount points that stand for drives (fixed, removable,
//                       network, RAM), read from the mount table
//     Home              the user's home folder ($HOME)
//     Desktop           the user's desktop folder, when it exists
//   below every mount point, home and desktop: file-system folders and files.
//
// An ID list is a run of records, each a 16-bit little-endian byte count and
// that many bytes minus two of data; a record with count 0 ends the list. Our
// records carry a tag byte, a flag byte and the item's name with a terminating
// NUL (see ShellRecord.h). Paths are byte strings; names are kept as given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelmora {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using SFGAOF = std::uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
// Failures of system calls: the errno value in the low 16 bits.
constexpr HRESULT HRESULT_FROM_ERRNO(int e) {
    return static_cast<HRESULT>(0x80FF0000u | (static_cast<std::uint32_t>(e) & 0xFFFFu));
}
constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}
// A successful result carrying a 16-bit code (the CompareIDs answer).
constexpr HRESULT MAKE_COMPARE_RESULT(int code) {
    return static_cast<HRESULT>(static_cast<std::uint16_t>(static_cast<std::int16_t>(code)));
}
constexpr int HRESULT_CODE(HRESULT hr) {
    return hr & 0xFFFF;
}
// Errno value of a failure made by HRESULT_FROM_ERRNO, 0 for other results.
constexpr int ERRNO_FROM_HRESULT(HRESULT hr) {
    return (static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80FF0000u ? HRESULT_CODE(hr) : 0;
}

#pragma pack(push, 1)
struct SHITEMID {
    std::uint16_t cb;     // size of the record, count included
    std::uint8_t abID[1]; // cb - 2 bytes of data
};
struct ITEMIDLIST {
    SHITEMID mkid;
};
#pragma pack(pop)
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using _ITEMIDLIST = ITEMIDLIST;

// Enumeration flags.
constexpr std::uint32_t SHCONTF_FOLDERS = 0x20;
constexpr std::uint32_t SHCONTF_NONFOLDERS = 0x40;
constexpr std::uint32_t SHCONTF_INCLUDEHIDDEN = 0x80;
// Ours: an enumeration that only looks (whether a folder holds anything); the
// folder does not count as listed for change notifications.
constexpr std::uint32_t SHCONTF_PEEK = 0x10000000;

// Attribute bits.
constexpr SFGAOF SFGAO_CANRENAME = 0x00000010;
constexpr SFGAOF SFGAO_GHOSTED = 0x00008000;
constexpr SFGAOF SFGAO_LINK = 0x00010000;
constexpr SFGAOF SFGAO_SHARE = 0x00020000;
constexpr SFGAOF SFGAO_READONLY = 0x00040000;
constexpr SFGAOF SFGAO_HIDDEN = 0x00080000;
constexpr SFGAOF SFGAO_REMOVABLE = 0x02000000;
constexpr SFGAOF SFGAO_FILESYSANCESTOR = 0x10000000;
constexpr SFGAOF SFGAO_FOLDER = 0x20000000;
constexpr SFGAOF SFGAO_FILESYSTEM = 0x40000000;
constexpr SFGAOF SFGAO_HASSUBFOLDER = 0x80000000;

// Display-name flags.
constexpr std::uint32_t SHGDN_NORMAL = 0x0000;
constexpr std::uint32_t SHGDN_INFOLDER = 0x0001;
constexpr std::uint32_t SHGDN_INCLUDE_NONFILESYS = 0x2000;
constexpr std::uint32_t SHGDN_FORPARSING = 0x8000;

// Special folders.
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_DRIVES = 0x0011;
constexpr int CSIDL_PROFILE = 0x0028;

// A display-name result. STRRET_WSTR: a NUL-terminated UTF-8 string from the
// task allocator (the caller frees it); STRRET_OFFSET: a byte offset of a NUL-
// terminated name inside the list the name was asked for; STRRET_CSTR: the text
// in cStr.
constexpr unsigned STRRET_WSTR = 0;
constexpr unsigned STRRET_OFFSET = 1;
constexpr unsigned STRRET_CSTR = 2;
constexpr std::size_t MAX_PATH = 260;
struct STRRET {
    unsigned uType;
    union {
        char* pOleStr;
        unsigned uOffset;
        char cStr[MAX_PATH];
    };
};

class IUnknown {
public:
    virtual ULONG AddRef() = 0;
    // Returns the remaining count; the object goes when it reaches 0.
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// The task allocator. Every block knows its size.
class IMalloc : public IUnknown {
public:
    virtual void* Alloc(std::size_t size) = 0;
    virtual void* Realloc(void* p, std::size_t size) = 0;
    virtual void Free(void* p) = 0;
    // Allocation size of a block of this allocator; 0 for null.
    virtual std::size_t GetSize(const void* p) = 0;
};

class IEnumIDList : public IUnknown {
public:
    // Hands out up to celt relative lists (the caller owns them); S_OK when all
    // celt were given, S_FALSE when fewer (the end).
    virtual HRESULT Next(ULONG celt, LPITEMIDLIST* rgelt, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
};

class IShellFolder : public IUnknown {
public:
    // Turns a path (absolute for the desktop, relative below a folder) into a
    // list relative to this folder; the caller owns *ppidl.
    virtual HRESULT ParseDisplayName(const std::string& name, LPITEMIDLIST* ppidl) = 0;
    virtual HRESULT EnumObjects(std::uint32_t flags, IEnumIDList** ppenum) = 0;
    // Binds a folder below this one for a relative list with at least one record.
    virtual HRESULT BindToObject(LPCITEMIDLIST pidl, IShellFolder** ppv) = 0;
    // Compares two relative lists: a success whose 16-bit code is negative, zero
    // or positive. Column 0 sorts like a file manager: folders first, then the
    // names naturally and without regard to case; equal only for equal names.
    virtual HRESULT CompareIDs(long column, LPCITEMIDLIST pidl1, LPCITEMIDLIST pidl2) = 0;
    // In: the attributes asked for; out: those the items all have.
    virtual HRESULT GetAttributesOf(unsigned cidl, LPCITEMIDLIST* apidl, SFGAOF* inOut) = 0;
    virtual HRESULT GetDisplayNameOf(LPCITEMIDLIST pidl, std::uint32_t flags, STRRET* name) = 0;
    // Renames the item of a one-record list. Never replaces an existing item;
    // refuses empty names, ".", "..", and names with '/' or NUL. The new
    // one-record list goes to *ppidlOut when it is given.
    virtual HRESULT SetNameOf(LPCITEMIDLIST pidl, const std::string& name, std::uint32_t flags,
                              LPITEMIDLIST* ppidlOut) = 0;
};

HRESULT SHGetMalloc(IMalloc** ppMalloc);
HRESULT SHGetDesktopFolder(IShellFolder** ppshf);
HRESULT SHGetSpecialFolderLocation(int csidl, LPITEMIDLIST* ppidl);
// The file-system path of an absolute list; false (and empty) for virtual items.
bool SHGetPathFromIDList(LPCITEMIDLIST pidl, std::string& path);

// ---- Linux helpers of the name space ---------------------------------------

enum class TDriveKind { Unknown, Fixed, Removable, Network, Ram };

struct TMountPoint {
    std::string Path;   // the mount point
    std::string Source; // device or share
    std::string Type;   // file-system type
    TDriveKind Kind = TDriveKind::Unknown;
    std::string Label; // as a file manager shows it
};

// The mount points that stand for drives, in the order of the table. Read from
// $PELMORA_MOUNTS when set (same format as /proc/self/mounts), else from
// /proc/self/mounts. Never touches the mounted file systems.
std::vector<TMountPoint> ShellDrives();
// Kind of the drive holding a path (longest mount point that is a prefix by
// whole components, among all mounts); Unknown for an empty or relative path.
TDriveKind ShellDriveKindOf(const std::string& path);
// Whether the path is the mount point of a drive (a drive root).
bool ShellIsDriveRoot(const std::string& path);
// The home folder ($HOME) and the desktop folder (empty when it does not exist).
std::string ShellHomePath();
std::string ShellDesktopPath();

// Runs work on a worker thread and waits for it at most ms milliseconds; true
// when it finished. Work that overruns is left to finish on its own and must
// only touch what it owns (capture shared state by value).
bool ShellRunWithTimeLimit(std::function<void()> work, int ms);
// Time limits for work on network drives.
constexpr int SHELL_PROBE_LIMIT_MS = 2000;
constexpr int SHELL_LIST_LIMIT_MS = 10000;

// Runs fn(result) directly, or for a network drive on a worker with a time
// limit of ms, filling a result of its own that is copied back. False when
// the limit ran out (result untouched).
template <class TResult, class TFn>
bool ShellProbe(TDriveKind kind, int ms, TResult& result, TFn fn) {
    if (kind != TDriveKind::Network) {
        fn(result);
        return true;
    }
    auto shared = std::make_shared<TResult>();
    if (!ShellRunWithTimeLimit([shared, fn] { fn(*shared); }, ms)) return false;
    result = *shared;
    return true;
}

// Natural, case-insensitive comparison of names (digit runs by value); ties
// broken by the bytes, so only equal names compare equal.
int ShellCompareNames(const std::string& a, const std::string& b);

// Counters for leak checks in tests.
std::size_t ShellAllocatorLiveBlocks();
int ShellLiveFolders();

} // namespace pelmora
