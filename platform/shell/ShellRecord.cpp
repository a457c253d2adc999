/*
 * Builds, checks, counts and orders shell item ID lists whose records use the layout given in the
 * header. Append writes one record into a byte string, and ToList copies those bytes into memory
 * from the shell allocator, adding the zero-size terminator. Read checks a single record. Count
 * and CompareLists walk a list with Next until IsEmpty and read each record on the way.
 */
#include "platform/shell/ShellRecord.h"
#include "platform/Check.h"

#include <cstring>

namespace pelmora {

namespace shellrec {

namespace {
IMalloc* Allocator() {
    IMalloc* m = nullptr;
    SHGetMalloc(&m);
    return m;
}
} // namespace

bool IsValidComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool Read(const SHITEMID* id, TRecord& out) {
    // The smallest record is the size, tag and flags bytes plus the closing NUL, so an empty name
    // gives cb 5.
    if (!id || id->cb < NAME_OFFSET + 1) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(id);
    if (bytes[id->cb - 1] != 0) return false;
    out.Tag = bytes[2];
    out.Flags = bytes[3];
    // The name length is cb less the four leading bytes and the NUL, so a 7-byte record holds a
    // two-character name.
    out.Name = std::string_view(reinterpret_cast<const char*>(bytes + NAME_OFFSET),
                                id->cb - NAME_OFFSET - 1);
    if (out.Name.find('\0') != std::string_view::npos) return false;
    switch (out.Tag) {
    case TAG_FILE:
        return IsValidComponent(out.Name);
    case TAG_MOUNT:
        // Mount records carry an absolute path, so only a leading slash is required, and further
        // slashes are allowed.
        return !out.Name.empty() && out.Name[0] == '/';
    case TAG_COMPUTER:
    case TAG_HOME:
    case TAG_DESKTOP:
        return true;
    default:
        return false;
    }
}

void Append(std::string& bytes, std::uint8_t tag, std::uint8_t flags, std::string_view name) {
    // For the name "ab", cb = 4 + 2 + 1 = 7, written low byte first as 07 00, then the tag, flags,
    // 'a', 'b' and NUL.
    const std::size_t cb = NAME_OFFSET + name.size() + 1;
    bytes.push_back(static_cast<char>(cb & 0xFF));
    bytes.push_back(static_cast<char>(cb >> 8));
    bytes.push_back(static_cast<char>(tag));
    bytes.push_back(static_cast<char>(flags));
    bytes.append(name);
    bytes.push_back('\0');
}

LPITEMIDLIST ToList(const std::string& bytes) {
    IMalloc* m = Allocator();
    // The two extra bytes form the terminator, an item whose size field is zero, where IsEmpty
    // stops. A failed allocation returns null.
    auto* p = static_cast<std::uint8_t*>(m->Alloc(bytes.size() + 2));
    if (p) {
        std::memcpy(p, bytes.data(), bytes.size());
        p[bytes.size()] = 0;
        p[bytes.size() + 1] = 0;
    }
    m->Release();
    return reinterpret_cast<LPITEMIDLIST>(p);
}

int Count(LPCITEMIDLIST pidl) {
    PELMORA_CHECK(pidl, return -1);
    int n = 0;
    TRecord r;
    for (; !IsEmpty(pidl); pidl = Next(pidl), ++n)
        if (!Read(&pidl->mkid, r)) return -1;
    return n;
}

namespace {

int Rank(std::uint8_t tag) {
    switch (tag) {
    case TAG_COMPUTER:
        return 0;
    case TAG_HOME:
        return 1;
    case TAG_DESKTOP:
        return 2;
    case TAG_MOUNT:
        return 3;
    default:
        return 4;
    }
}

int CompareRecords(const TRecord& a, const TRecord& b) {
    // Records of different kinds sort by Rank: computer, home, desktop, mounts, then files.
    if (a.Tag != b.Tag) return Rank(a.Tag) < Rank(b.Tag) ? -1 : 1;
    if (a.Name == b.Name) return 0;
    if (a.Tag == TAG_FILE) {
        const bool da = a.Flags & FLAG_DIR, db = b.Flags & FLAG_DIR;
        if (da != db) return da ? -1 : 1;
    }
    if (a.Tag == TAG_MOUNT) { // the root file system first
        if (a.Name == "/") return -1;
        if (b.Name == "/") return 1;
    }
    return ShellCompareNames(std::string(a.Name), std::string(b.Name));
}

} // namespace

int CompareLists(LPCITEMIDLIST a, LPCITEMIDLIST b) {
    for (;;) {
        const bool ea = IsEmpty(a), eb = IsEmpty(b);
        // A list that has ended sorts before one that goes on, so a parent comes before its
        // children.
        if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
        TRecord ra, rb;
        const bool oka = Read(&a->mkid, ra), okb = Read(&b->mkid, rb);
        if (!oka || !okb) { // unreadable records sort last, by their bytes
            if (oka != okb) return oka ? -1 : 1;
            // Compares the raw bytes from the size field on. When one record is a prefix of the
            // other, the shorter record comes first.
            const int c = std::memcmp(a, b, std::min(a->mkid.cb, b->mkid.cb));
            if (c != 0) return c < 0 ? -1 : 1;
            if (a->mkid.cb != b->mkid.cb) return a->mkid.cb < b->mkid.cb ? -1 : 1;
        } else if (int c = CompareRecords(ra, rb); c != 0) {
            return c;
        }
        a = Next(a);
        b = Next(b);
    }
}

} // namespace shellrec

} // namespace pelmora
