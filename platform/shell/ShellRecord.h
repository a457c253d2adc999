#pragma once
// Records of our ID lists: [count:u16][tag:u8][flags:u8][name bytes][NUL].
// File-system items carry their name in the folder, mount points their mount
// path; the virtual folders of the desktop carry their own tag.
#include "platform/shell/Shell.h"

#include <string>
#include <string_view>

namespace pelmora {

namespace shellrec {

enum : std::uint8_t {
    TAG_FILE = 'f',     // a file-system item; flags FLAG_DIR, FLAG_LINK
    TAG_COMPUTER = 'C', // the computer: the drives
    TAG_HOME = 'H',     // the home folder
    TAG_DESKTOP = 'K',  // the desktop folder
    TAG_MOUNT = 'M',    // a drive: flags = TDriveKind, name = mount path
};
enum : std::uint8_t { FLAG_DIR = 1, FLAG_LINK = 2 };

// Offset of the name inside a record (and inside a one-record list).
constexpr unsigned NAME_OFFSET = 4;

struct TRecord {
    std::uint8_t Tag = 0;
    std::uint8_t Flags = 0;
    std::string_view Name;
};

// Reads and checks one record: a known tag, a terminating NUL, no NUL inside
// the name, and for file-system items a name that is a single path component.
bool Read(const SHITEMID* id, TRecord& out);
// Appends a record to a byte buffer holding records (no terminator).
void Append(std::string& bytes, std::uint8_t tag, std::uint8_t flags, std::string_view name);
// A list from the allocator holding the records in bytes and a terminator.
LPITEMIDLIST ToList(const std::string& bytes);
// Number of records, or -1 when a record does not read.
int Count(LPCITEMIDLIST pidl);
// Whether a name is acceptable as one component of a path.
bool IsValidComponent(std::string_view name);

// The records of a list after the first; the terminator when there is one record.
inline LPCITEMIDLIST Next(LPCITEMIDLIST pidl) {
    return reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<const std::uint8_t*>(pidl) +
                                           pidl->mkid.cb);
}
inline bool IsEmpty(LPCITEMIDLIST pidl) {
    return pidl == nullptr || pidl->mkid.cb == 0;
}

// Compares records level by level, then shorter lists first.
int CompareLists(LPCITEMIDLIST a, LPCITEMIDLIST b);

} // namespace shellrec

namespace shellrec {
// The label of a drive's mount point, as ShellDrives gives it.
std::string MountLabel(const std::string& mountPath);
// path + "/" + name without doubling the slash of the root.
std::string JoinPath(const std::string& path, std::string_view name);
} // namespace shellrec

} // namespace pelmora
