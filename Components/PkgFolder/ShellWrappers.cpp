/*
 * Walks and builds ID lists: chains of records, each starting with its byte count cb, ended by a
 * 2-byte record whose cb is 0. It also implements the wrappers' constructors. Walking steps
 * forward by cb. Every new list comes from AllocList zero-filled, so copying only the records
 * leaves the terminator in place. On any failure, each wrapper constructor leaves its object
 * empty.
 */
#include "Components/PkgFolder/ShellWrappers.h"
#include "platform/Check.h"

#include <cstring>

namespace pelmora {

namespace {
const std::uint8_t* Bytes(LPCITEMIDLIST p) {
    return reinterpret_cast<const std::uint8_t*>(p);
}

// A zero-filled block of the task allocator.
LPITEMIDLIST AllocList(std::size_t size) {
    SMallocPtr malloc;
    void* p = malloc->Alloc(size);
    // The zero fill supplies the terminator: callers allocate two extra bytes and copy only
    // records into the front.
    if (p) std::memset(p, 0, size);
    return static_cast<LPITEMIDLIST>(p);
}
} // namespace

// Example: records of 10 and 6 bytes followed by the terminator give 16.
std::size_t PidlGetSize(LPCITEMIDLIST pidl) {
    std::size_t size = 0;
    if (pidl)
        for (; pidl->mkid.cb != 0;
             pidl = reinterpret_cast<LPCITEMIDLIST>(Bytes(pidl) + pidl->mkid.cb))
            size += pidl->mkid.cb;
    return size;
}

LPITEMIDLIST PidlGetNext(LPCITEMIDLIST pidl) {
    if (!pidl || pidl->mkid.cb == 0) return nullptr;
    auto next =
        reinterpret_cast<LPITEMIDLIST>(const_cast<std::uint8_t*>(Bytes(pidl)) + pidl->mkid.cb);
    // The last real record also gives null, which is what stops PidlGetLast on it.
    return next->mkid.cb == 0 ? nullptr : next;
}

LPITEMIDLIST PidlGetLast(LPCITEMIDLIST pidl) {
    // For an empty list PidlGetNext gives null at once, so the list itself is returned.
    auto last = const_cast<LPITEMIDLIST>(pidl);
    while (LPITEMIDLIST next = PidlGetNext(last))
        last = next;
    return last;
}

LPITEMIDLIST PidlConcat(LPCITEMIDLIST a, LPCITEMIDLIST b) {
    if (!a && !b) return nullptr;
    const std::size_t sa = PidlGetSize(a), sb = PidlGetSize(b);
    // Example: sa 10 and sb 6 give an 18-byte block whose last two bytes stay zero.
    LPITEMIDLIST p = AllocList(sa + sb + 2);
    PELMORA_CHECK(p, return nullptr);
    auto* out = reinterpret_cast<std::uint8_t*>(p);
    if (sa) std::memcpy(out, a, sa);
    if (sb) std::memcpy(out + sa, b, sb);
    return p;
}

LPITEMIDLIST PidlCopyParent(LPCITEMIDLIST pidl) {
    PELMORA_CHECK(pidl, return nullptr);
    // The distance from the start to the last record is the size of every record before it; a
    // one-record list gives 0 and a 2-byte empty list.
    const std::size_t size = static_cast<std::size_t>(Bytes(PidlGetLast(pidl)) - Bytes(pidl));
    LPITEMIDLIST p = AllocList(size + 2);
    if (p && size) std::memcpy(p, pidl, size);
    return p;
}

void PidlFree(LPITEMIDLIST pidl) {
    if (!pidl) return;
    SMallocPtr malloc;
    malloc->Free(pidl);
}

std::size_t SFGetPidlSize(LPCITEMIDLIST pidl) {
    // The 2 counts the terminator, so an empty list gives 2.
    return pidl ? PidlGetSize(pidl) + 2 : 0;
}

LPITEMIDLIST SFPidlCpy(LPCITEMIDLIST pidl) {
    const std::size_t size = SFGetPidlSize(pidl);
    if (size == 0) return nullptr;
    LPITEMIDLIST p = AllocList(size);
    if (p) std::memcpy(p, pidl, size);
    return p;
}

LPITEMIDLIST SFPidlCat(LPCITEMIDLIST tail, LPCITEMIDLIST head) {
    PELMORA_CHECK(tail, return nullptr);
    // Subtracting 2 drops head's terminator; tail is copied whole, so its own terminator ends the
    // result.
    const std::size_t headRecords = head ? SFGetPidlSize(head) - 2 : 0;
    const std::size_t tailSize = SFGetPidlSize(tail);
    LPITEMIDLIST p = AllocList(headRecords + tailSize);
    PELMORA_CHECK(p, return nullptr);
    auto* out = reinterpret_cast<std::uint8_t*>(p);
    if (headRecords) std::memcpy(out, head, headRecords);
    std::memcpy(out + headRecords, tail, tailSize);
    return p;
}

LPITEMIDLIST SFPidlCatOnlyOne(LPCITEMIDLIST list, LPCITEMIDLIST prefix) {
    PELMORA_CHECK(list, return nullptr);
    // Only the first record's cb is read; an empty list gives 0, so the result is prefix's records
    // plus a terminator.
    const std::size_t first = list->mkid.cb;
    const std::size_t prefixRecords = prefix ? SFGetPidlSize(prefix) - 2 : 0;
    LPITEMIDLIST p = AllocList(first + prefixRecords + 2);
    PELMORA_CHECK(p, return nullptr);
    auto* out = reinterpret_cast<std::uint8_t*>(p);
    if (prefixRecords) std::memcpy(out, prefix, prefixRecords);
    if (first) std::memcpy(out + prefixRecords, list, first);
    return p;
}

CShellPidl::CShellPidl(LPCITEMIDLIST pidl) : CShellPidl(nullptr, pidl) {}

CShellPidl::CShellPidl(LPCITEMIDLIST parent, LPCITEMIDLIST child) {
    FObject = PidlConcat(parent, child);
}

CShellPidl::CShellPidl(const std::string& path) {
    SDesktopFolderPtr desktop;
    LPITEMIDLIST pidl = nullptr;
    if (desktop && SUCCEEDED(desktop->ParseDisplayName(path, &pidl))) FObject = pidl;
}

CShellPidl::CShellPidl(int csidl) {
    LPITEMIDLIST pidl = nullptr;
    if (SUCCEEDED(SHGetSpecialFolderLocation(csidl, &pidl))) FObject = pidl;
}

std::string PidlToPath(LPCITEMIDLIST pidl) {
    std::string path;
    if (!pidl || !SHGetPathFromIDList(pidl, path)) path.clear();
    return path;
}

SShellFolderPtr::SShellFolderPtr(IShellFolder* parent, LPCITEMIDLIST pidl) {
    PELMORA_CHECK(parent, return );
    // The empty list stands for the parent itself, so it is shared with a new reference instead of
    // being bound.
    if (pidl && pidl->mkid.cb == 0) {
        *this = parent;
        return;
    }
    IShellFolder* folder = nullptr;
    // BindToObject hands out a reference, so Attach takes it over without AddRef; a null pidl
    // leaves the pointer null.
    if (pidl && SUCCEEDED(parent->BindToObject(pidl, &folder))) Attach(folder);
}

SShellFolderPtr::SShellFolderPtr(LPCITEMIDLIST pidl) {
    SDesktopFolderPtr desktop;
    if (desktop) *this = SShellFolderPtr(desktop.Get(), pidl);
}

SEnumIDListPtr::SEnumIDListPtr(IShellFolder* folder, std::uint32_t flags) {
    IEnumIDList* e = nullptr;
    if (folder && SUCCEEDED(folder->EnumObjects(flags, &e))) Attach(e);
}

} // namespace pelmora
