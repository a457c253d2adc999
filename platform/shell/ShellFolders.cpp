// The folders of the name space: the desktop, the computer and file-system
// folders, with their enumerators.
#include "platform/Check.h"
#include "platform/shell/Shell.h"
#include "platform/shell/ShellNotify.h"
#include "platform/shell/ShellRecord.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

using namespace shellrec;

namespace {

// Counts the folder objects alive: each TFolderBase constructor adds one and each destructor takes
// one away, and ShellLiveFolders reads it for leak checks.
std::atomic<int> liveFolders{0};

// ---- file-system helpers (some run on a worker for network drives) ---------

struct TStatInfo {
    bool Exists = false, Dir = false, Link = false;
    int Error = 0;
};

// Uses lstat so that a symbolic link is reported as a link, then stat on a link so that Dir tells
// whether the target is a folder. A dangling link stays Exists with Dir false. On failure only
// Error is set and Exists stays false.
TStatInfo StatPath(const std::string& path) {
    TStatInfo info;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        info.Error = errno;
        return info;
    }
    info.Exists = true;
    info.Link = S_ISLNK(st.st_mode);
    info.Dir = S_ISDIR(st.st_mode);
    if (info.Link && stat(path.c_str(), &st) == 0) info.Dir = S_ISDIR(st.st_mode);
    return info;
}

// A listing result kept as a struct so that ShellProbe can fill a fresh copy on a worker thread
// and copy it back.
struct TEntries {
    std::vector<std::string> Records; // one record each, no terminator
    bool Ok = false;
};

// Fills out with one record for each entry that passes flags. Ok is set as soon as the folder
// opens, so an empty folder gives Ok with no records, while a failed opendir leaves Ok false for
// the caller to report.
void ReadEntries(const std::string& path, std::uint32_t flags, TEntries& out) {
    DIR* dir = opendir(path.c_str());
    PELMORA_CHECK(dir, return );
    out.Ok = true;
    while (dirent* e = readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Names starting with a dot count as hidden and are skipped unless SHCONTF_INCLUDEHIDDEN
        // is set.
        if (name[0] == '.' && !(flags & SHCONTF_INCLUDEHIDDEN)) continue;
        bool isDir = e->d_type == DT_DIR, isLink = e->d_type == DT_LNK;
        // d_type is taken as is for plain entries. Links, and file systems that answer DT_UNKNOWN,
        // cost an extra stat, so a link to a folder counts as a folder and is filtered with the
        // folders.
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            const TStatInfo info = StatPath(JoinPath(path, name));
            isDir = info.Dir;
            isLink = info.Link;
        }
        // Folders need SHCONTF_FOLDERS and everything else needs SHCONTF_NONFOLDERS; with neither
        // flag the list is empty.
        if (isDir ? !(flags & SHCONTF_FOLDERS) : !(flags & SHCONTF_NONFOLDERS)) continue;
        std::string rec;
        Append(rec, TAG_FILE,
               static_cast<std::uint8_t>((isDir ? FLAG_DIR : 0) | (isLink ? FLAG_LINK : 0)), name);
        out.Records.push_back(std::move(rec));
    }
    closedir(dir);
}

// Stops at the first subfolder it finds, so a large folder is read only as far as needed. A folder
// that cannot be opened counts as having none.
bool HasSubfolder(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    PELMORA_CHECK(dir, return false);
    bool found = false;
    while (!found) {
        dirent* e = readdir(dir);
        if (!e) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR)
            found = true;
        else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
            found = StatPath(JoinPath(path, name)).Dir;
    }
    closedir(dir);
    return found;
}

// Renames without ever replacing what is there.
int RenameNoReplace(const std::string& from, const std::string& to, bool isDir) {
    // With RENAME_NOREPLACE the kernel refuses an existing target in one atomic step.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only the errors meaning that the flag or the call is unsupported fall through to the
    // fallbacks. Any other failure, EEXIST included, is returned as it is.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // File systems without the flag: files by link and unlink; folders only when
    // nothing has the name (a short window remains between test and rename).
    if (!isDir) {
        // link fails when the target exists, so the file is never replaced. The old name is
        // removed only after the new one exists.
        if (link(from.c_str(), to.c_str()) != 0) return errno;
        if (unlink(from.c_str()) != 0) {
            const int e = errno;
            // Removes the new name again, so a failed unlink leaves the file under its old name
            // alone.
            unlink(to.c_str());
            return e;
        }
        return 0;
    }
    struct stat st;
    // Any entry under the new name, even a dangling link, blocks the rename.
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Copies s with its NUL into a task-allocator block that the caller frees through that allocator;
// returns null when allocation fails.
char* AllocString(const std::string& s) {
    IMalloc* m = nullptr;
    SHGetMalloc(&m);
    auto* p = static_cast<char*>(m->Alloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    m->Release();
    return p;
}

// On allocation failure pOleStr is null and the result is E_OUTOFMEMORY.
HRESULT SetWideResult(STRRET* name, const std::string& text) {
    name->uType = STRRET_WSTR;
    name->pOleStr = AllocString(text);
    return name->pOleStr ? S_OK : E_OUTOFMEMORY;
}

// Splits a path into components, resolving "." and ".." by their text.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The <= makes the loop also take the part after the last slash. Empty parts from doubled or
    // trailing slashes are dropped. Example: "/a/./b/../c/" gives a, c. A ".." with nothing before
    // it is ignored, so "/../x" gives x.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    return parts;
}

// Builds an absolute path from parts, starting at index from. Example: {a, c} gives "/a/c", and no
// parts gives "/".
std::string JoinParts(const std::vector<std::string>& parts, std::size_t from = 0) {
    std::string out;
    for (std::size_t k = from; k < parts.size(); ++k)
        out += "/" + parts[k];
    return out.empty() ? "/" : out;
}

// Appends file-system records for the components below base, checking that
// each exists. An errno value on failure, 0 on success.
struct TParseResult {
    std::string Bytes;
    int Error = 0;
};
// Walks the parts from base and stats each longer prefix, so every record carries that component's
// folder and link flags. The first missing component stops the walk with its errno (ENOENT when
// stat gave none), and r.Bytes keeps only the records before it.
void AppendComponents(const std::string& base, std::vector<std::string> parts, TParseResult& r) {
    std::string path = base;
    for (const auto& part : parts) {
        path = JoinPath(path, part);
        const TStatInfo info = StatPath(path);
        if (!info.Exists) {
            r.Error = info.Error ? info.Error : ENOENT;
            return;
        }
        Append(r.Bytes, TAG_FILE,
               static_cast<std::uint8_t>((info.Dir ? FLAG_DIR : 0) | (info.Link ? FLAG_LINK : 0)),
               part);
    }
}

// ---- the enumerator --------------------------------------------------------

class TEnumIDList final : public IEnumIDList {
public:
    // Owns the records. Next turns each one into a list with ToList, and per IEnumIDList::Next the
    // caller owns those lists.
    explicit TEnumIDList(std::vector<std::string> records) : FRecords(std::move(records)) {}
    ULONG AddRef() override { return ++FCount; }
    // n is taken before the delete, so no member is read after the object is gone.
    ULONG Release() override {
        const ULONG n = --FCount;
        if (n == 0) delete this;
        return n;
    }
    HRESULT Next(ULONG celt, LPITEMIDLIST* rgelt, ULONG* fetched) override {
        PELMORA_CHECK(rgelt, return E_INVALIDARG);
        ULONG n = 0;
        // Stops early when ToList returns null. FIndex is not advanced for that record, so a later
        // call retries it, and the result is S_FALSE just as at the end. Example: 5 records,
        // FIndex 3 and celt 4 give 2 lists and S_FALSE.
        for (; n < celt && FIndex < FRecords.size(); ++n, ++FIndex) {
            rgelt[n] = ToList(FRecords[FIndex]);
            if (!rgelt[n]) break;
        }
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        // Clamped to the record count, and S_FALSE once the end is reached. Example: 3 records,
        // FIndex 1, Skip(2) sets FIndex 3 and returns S_FALSE.
        FIndex = std::min<std::size_t>(FRecords.size(), FIndex + celt);
        return FIndex < FRecords.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        FIndex = 0;
        return S_OK;
    }

private:
    // Starts at 1 for the creator; the object deletes itself when the count reaches 0.
    std::atomic<ULONG> FCount{1};
    std::vector<std::string> FRecords;
    std::size_t FIndex = 0;
};

// The enumerator's one starting reference passes to the caller.
HRESULT MakeEnum(std::vector<std::string> records, IEnumIDList** ppenum) {
    *ppenum = new TEnumIDList(std::move(records));
    return S_OK;
}

// ---- folders ---------------------------------------------------------------

// GetAttributesOf of a folder whose items are single records: the attributes
// all the lists share, each given by rule (0: no item of the folder, refused).
template <class TRule>
HRESULT CommonRecordAttributes(unsigned cidl, LPCITEMIDLIST* apidl, SFGAOF* inOut, TRule rule) {
    // Starts from all bits set and ANDs in each item's rule result, so with cidl 0 *inOut is
    // unchanged. A list that is not exactly one readable record, or whose rule gives 0, fails the
    // whole call and leaves *inOut untouched.
    PELMORA_CHECK(inOut && (!cidl || apidl), return E_INVALIDARG);
    SFGAOF common = ~SFGAOF(0);
    for (unsigned k = 0; k < cidl; ++k) {
        TRecord r;
        PELMORA_CHECK(Count(apidl[k]) == 1 && Read(&apidl[k]->mkid, r), return E_INVALIDARG);
        const SFGAOF a = rule(r);
        PELMORA_CHECK(a != 0, return E_INVALIDARG);
        common &= a;
    }
    *inOut &= common;
    return S_OK;
}

// The base of the desktop, computer and file-system folders: reference counting, column-0
// comparison and display names. Subclasses supply PathOf and OwnName.
class TFolderBase : public IShellFolder {
public:
    TFolderBase() { ++liveFolders; }
    ~TFolderBase() override { --liveFolders; }
    ULONG AddRef() override { return ++FCount; }
    ULONG Release() override {
        const ULONG n = --FCount;
        if (n == 0) delete this;
        return n;
    }

    HRESULT CompareIDs(long column, LPCITEMIDLIST a, LPCITEMIDLIST b) override {
        // Only column 0 is supported. CompareLists gives the order, carried in the low 16 bits of
        // a success code.
        if (column != 0 || !a || !b) return E_INVALIDARG;
        return MAKE_COMPARE_RESULT(CompareLists(a, b));
    }

    HRESULT GetDisplayNameOf(LPCITEMIDLIST pidl, std::uint32_t flags, STRRET* name) override {
        if (!pidl || !name) return E_INVALIDARG;
        // Count is negative for a malformed list. An empty list names the folder itself through
        // OwnName.
        const int n = Count(pidl);
        if (n < 0) return E_INVALIDARG;
        if (n == 0) return OwnName(name);
        // Only the last record names the item; the earlier records are the folders above it.
        LPCITEMIDLIST last = pidl;
        for (int k = 1; k < n; ++k)
            last = Next(last);
        TRecord r;
        Read(&last->mkid, r);
        // A full parsing name is the file-system path when there is one. Virtual items, and
        // requests with SHGDN_INFOLDER, fall through to the record's own name.
        if ((flags & SHGDN_FORPARSING) && !(flags & SHGDN_INFOLDER)) {
            const std::string path = PathOf(pidl);
            if (!path.empty()) return SetWideResult(name, path);
        }
        switch (r.Tag) {
        case TAG_FILE:
            // File names are not copied. The offset points at the name inside the caller's own
            // list, so it stays valid only while that list lives. Example: in a two-record list
            // whose first record has cb 10, the offset is 10 + NAME_OFFSET.
            name->uType = STRRET_OFFSET;
            name->uOffset = static_cast<unsigned>(reinterpret_cast<const std::uint8_t*>(last) -
                                                  reinterpret_cast<const std::uint8_t*>(pidl)) +
                            NAME_OFFSET;
            return S_OK;
        case TAG_MOUNT:
            return SetWideResult(name, MountLabel(std::string(r.Name)));
        case TAG_COMPUTER:
            return SetWideResult(name, "Computer");
        case TAG_HOME:
            return SetWideResult(name, "Home");
        case TAG_DESKTOP: {
            // Shows the last component of the desktop path, or "Desktop" when the path has no
            // slash.
            const std::string d = ShellDesktopPath();
            const auto pos = d.find_last_of('/');
            return SetWideResult(name, pos == std::string::npos ? "Desktop" : d.substr(pos + 1));
        }
        }
        // Tags not handled above give E_FAIL.
        return E_FAIL;
    }

    // Renaming is refused unless a folder overrides this, as TFileSystemFolder does.
    HRESULT SetNameOf(LPCITEMIDLIST, const std::string&, std::uint32_t, LPITEMIDLIST*) override {
        return E_FAIL;
    }

protected:
    // The file-system path of a list relative to this folder; empty when virtual.
    virtual std::string PathOf(LPCITEMIDLIST pidl) = 0;
    // By default the folder's own name is an empty string.
    virtual HRESULT OwnName(STRRET* name) { return SetWideResult(name, ""); }

private:
    std::atomic<ULONG> FCount{1};
};

class TFileSystemFolder final : public TFolderBase {
public:
    // FKind decides whether file-system calls run on a worker with a time limit (network drives)
    // or run directly.
    TFileSystemFolder(std::string path, TDriveKind kind) : FPath(std::move(path)), FKind(kind) {}

    HRESULT ParseDisplayName(const std::string& name, LPITEMIDLIST* ppidl) override {
        PELMORA_CHECK(ppidl, return E_INVALIDARG);
        *ppidl = nullptr;
        // Only relative names are taken here; absolute paths are parsed by the desktop folder.
        if (name.empty() || name[0] == '/') return E_INVALIDARG;
        const auto parts = SplitPath(name);
        TParseResult r;
        // The lambda captures copies of the base and the parts, so a worker that overruns the
        // limit touches only its own data.
        if (!ShellProbe(FKind, SHELL_PROBE_LIMIT_MS, r, [base = FPath, parts](TParseResult& res) {
                AppendComponents(base, parts, res);
            }))
            return HRESULT_FROM_ERRNO(ETIMEDOUT);
        if (r.Error) return HRESULT_FROM_ERRNO(r.Error);
        *ppidl = ToList(r.Bytes);
        return *ppidl ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT EnumObjects(std::uint32_t flags, IEnumIDList** ppenum) override {
        PELMORA_CHECK(ppenum, return E_INVALIDARG);
        *ppenum = nullptr;
        TEntries entries;
        // A network listing that takes longer than SHELL_LIST_LIMIT_MS fails with ETIMEDOUT, and
        // the listing left behind finishes on its own.
        if (!ShellProbe(FKind, SHELL_LIST_LIMIT_MS, entries,
                        [path = FPath, flags](TEntries& e) { ReadEntries(path, flags, e); }))
            return HRESULT_FROM_ERRNO(ETIMEDOUT);
        // Ok is false when the folder could not be opened.
        PELMORA_CHECK(entries.Ok, return E_FAIL);
        if (!(flags & SHCONTF_PEEK)) ShellNoteListed(FPath); // notifications follow listings
        return MakeEnum(std::move(entries.Records), ppenum);
    }

    HRESULT BindToObject(LPCITEMIDLIST pidl, IShellFolder** ppv) override {
        PELMORA_CHECK(ppv, return E_INVALIDARG);
        *ppv = nullptr;
        // An empty list would name this folder itself, which BindToObject does not hand out.
        if (IsEmpty(pidl)) return E_INVALIDARG;
        const std::string path = PathOf(pidl);
        // PathOf is empty when any record is not a file record.
        if (path.empty()) return E_INVALIDARG;
        return BindPath(path, ppv);
    }

    HRESULT GetAttributesOf(unsigned cidl, LPCITEMIDLIST* apidl, SFGAOF* inOut) override {
        if (!inOut || (cidl && !apidl)) return E_INVALIDARG;
        const SFGAOF asked = *inOut;
        SFGAOF common = ~SFGAOF(0);
        // -1 means not asked yet. The access check runs at most once per call, and only when
        // SFGAO_CANRENAME is asked for.
        int writable = -1; // the folder's write permission, asked once
        for (unsigned k = 0; k < cidl; ++k) {
            TRecord r;
            // Each item must be exactly one file record; any other list fails the whole call.
            if (Count(apidl[k]) != 1 || !Read(&apidl[k]->mkid, r) || r.Tag != TAG_FILE)
                return E_INVALIDARG;
            const bool dir = r.Flags & FLAG_DIR;
            SFGAOF a = SFGAO_FILESYSTEM;
            if (dir) a |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
            if (r.Flags & FLAG_LINK) a |= SFGAO_LINK;
            // Dot names are hidden and ghosted, the same rule the listing uses to skip them.
            if (r.Name[0] == '.') a |= SFGAO_HIDDEN | SFGAO_GHOSTED;
            if (asked & SFGAO_CANRENAME) {
                if (writable < 0) {
                    bool w = true; // on a network drive that does not answer: let the rename tell
                    ShellProbe(FKind, SHELL_PROBE_LIMIT_MS, w, [path = FPath](bool& res) {
                        res = access(path.c_str(), W_OK) == 0;
                    });
                    writable = w;
                }
                if (writable) a |= SFGAO_CANRENAME;
            }
            // HasSubfolder opens the item's folder, so it runs only when that bit is asked for.
            if ((asked & SFGAO_HASSUBFOLDER) && dir) {
                // Network folders are not probed: they may have subfolders.
                if (FKind == TDriveKind::Network || HasSubfolder(JoinPath(FPath, r.Name)))
                    a |= SFGAO_HASSUBFOLDER;
            }
            common &= a;
        }
        *inOut = asked & common;
        return S_OK;
    }

    HRESULT SetNameOf(LPCITEMIDLIST pidl, const std::string& name, std::uint32_t,
                      LPITEMIDLIST* ppidlOut) override {
        // Cleared first, so every failure leaves *ppidlOut null.
        if (ppidlOut) *ppidlOut = nullptr;
        TRecord r;
        if (Count(pidl) != 1 || !Read(&pidl->mkid, r) || r.Tag != TAG_FILE) return E_INVALIDARG;
        // A name that fails IsValidComponent is refused with EINVAL before the disk is touched.
        PELMORA_CHECK(IsValidComponent(name), return HRESULT_FROM_ERRNO(EINVAL));
        // Renaming to the same name does no file-system work but still hands out a new list.
        if (name != r.Name) {
            int err = 0;
            const bool isDir = r.Flags & FLAG_DIR;
            // Renames get the longer listing limit. After ETIMEDOUT the worker is left to finish,
            // so the rename may still take place.
            if (!ShellProbe(FKind, SHELL_LIST_LIMIT_MS, err,
                            [from = JoinPath(FPath, r.Name), to = JoinPath(FPath, name),
                             isDir](int& e) { e = RenameNoReplace(from, to, isDir); }))
                return HRESULT_FROM_ERRNO(ETIMEDOUT);
            if (err) return HRESULT_FROM_ERRNO(err);
        }
        if (ppidlOut) {
            std::string bytes;
            // The new record keeps the old flags, since a rename does not change whether the item
            // is a folder or a link.
            Append(bytes, TAG_FILE, r.Flags, name);
            *ppidlOut = ToList(bytes);
        }
        return S_OK;
    }

    // Used by all three folder kinds to bind a path. The drive kind comes from the path itself,
    // and the path must exist and be a folder, a link to a folder counting as one.
    static HRESULT BindPath(const std::string& path, IShellFolder** ppv) {
        const TDriveKind kind = ShellDriveKindOf(path);
        TStatInfo info;
        if (!ShellProbe(kind, SHELL_PROBE_LIMIT_MS, info,
                        [path](TStatInfo& i) { i = StatPath(path); }))
            return HRESULT_FROM_ERRNO(ETIMEDOUT);
        PELMORA_CHECK(info.Exists, return HRESULT_FROM_ERRNO(info.Error ? info.Error : ENOENT));
        PELMORA_CHECK(info.Dir, return HRESULT_FROM_ERRNO(ENOTDIR));
        *ppv = new TFileSystemFolder(path, kind);
        return S_OK;
    }

protected:
    // Joins each file record's name onto FPath, so an empty list gives FPath itself. Any record
    // that is not a file record makes the whole path empty.
    std::string PathOf(LPCITEMIDLIST pidl) override {
        std::string path = FPath;
        TRecord r;
        for (; !IsEmpty(pidl); pidl = Next(pidl)) {
            if (!Read(&pidl->mkid, r) || r.Tag != TAG_FILE) return {};
            path = JoinPath(path, r.Name);
        }
        return path;
    }
    // A file-system folder's own name is its full path.
    HRESULT OwnName(STRRET* name) override { return SetWideResult(name, FPath); }

private:
    std::string FPath;
    TDriveKind FKind;
};

// Path of the file-system records after a base (all records must be files).
std::string AppendFileRecords(std::string path, LPCITEMIDLIST pidl) {
    TRecord r;
    // Example: base "/mnt/usb" with records "a" and "b" gives "/mnt/usb/a/b"; an empty list gives
    // the base.
    for (; !IsEmpty(pidl); pidl = Next(pidl)) {
        if (!Read(&pidl->mkid, r) || r.Tag != TAG_FILE) return {};
        path = JoinPath(path, r.Name);
    }
    return path;
}

// The virtual drives folder: lists one mount record for each drive, binds a drive and the files
// below it, and parses nothing.
class TComputerFolder final : public TFolderBase {
public:
    // Paths are parsed from the desktop, not here.
    HRESULT ParseDisplayName(const std::string&, LPITEMIDLIST* ppidl) override {
        if (ppidl) *ppidl = nullptr;
        return E_NOTIMPL;
    }
    HRESULT EnumObjects(std::uint32_t flags, IEnumIDList** ppenum) override {
        PELMORA_CHECK(ppenum, return E_INVALIDARG);
        std::vector<std::string> records;
        // Lists only mount points, so a listing without SHCONTF_FOLDERS is empty. The drive kind
        // is stored in the record's flag byte.
        if (flags & SHCONTF_FOLDERS)
            for (const auto& d : ShellDrives()) {
                records.emplace_back();
                Append(records.back(), TAG_MOUNT, static_cast<std::uint8_t>(d.Kind), d.Path);
            }
        return MakeEnum(std::move(records), ppenum);
    }
    HRESULT BindToObject(LPCITEMIDLIST pidl, IShellFolder** ppv) override {
        PELMORA_CHECK(ppv, return E_INVALIDARG);
        *ppv = nullptr;
        // The empty list would be this folder itself.
        if (IsEmpty(pidl)) return E_INVALIDARG;
        const std::string path = PathOf(pidl);
        return path.empty() ? E_INVALIDARG : TFileSystemFolder::BindPath(path, ppv);
    }
    HRESULT GetAttributesOf(unsigned cidl, LPCITEMIDLIST* apidl, SFGAOF* inOut) override {
        return CommonRecordAttributes(cidl, apidl, inOut, [](const TRecord& r) -> SFGAOF {
            if (r.Tag != TAG_MOUNT) return 0;
            // Drives are never probed here: a dead network mount must not block.
            SFGAOF a = SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR | SFGAO_HASSUBFOLDER;
            // The flag byte holds the TDriveKind that EnumObjects stored there.
            if (r.Flags == static_cast<std::uint8_t>(TDriveKind::Removable)) a |= SFGAO_REMOVABLE;
            return a;
        });
    }

protected:
    std::string PathOf(LPCITEMIDLIST pidl) override {
        TRecord r;
        // The first record must be a mount; the records after it are files below its mount point.
        if (IsEmpty(pidl) || !Read(&pidl->mkid, r) || r.Tag != TAG_MOUNT) return {};
        return AppendFileRecords(std::string(r.Name), Next(pidl));
    }
    HRESULT OwnName(STRRET* name) override { return SetWideResult(name, "Computer"); }
};

// The file-system path of an absolute list; empty for virtual items.
std::string AbsolutePath(LPCITEMIDLIST pidl) {
    TRecord r;
    // An absolute list starts with one of the desktop's items. Computer needs a mount record next,
    // while Home and Desktop take file records directly.
    if (IsEmpty(pidl) || !Read(&pidl->mkid, r)) return {};
    LPCITEMIDLIST rest = Next(pidl);
    switch (r.Tag) {
    case TAG_COMPUTER: {
        TRecord m;
        if (IsEmpty(rest) || !Read(&rest->mkid, m) || m.Tag != TAG_MOUNT) return {};
        return AppendFileRecords(std::string(m.Name), Next(rest));
    }
    case TAG_HOME: {
        const std::string home = ShellHomePath();
        // Without a home path the list has no file-system path.
        return home.empty() ? std::string() : AppendFileRecords(home, rest);
    }
    case TAG_DESKTOP: {
        const std::string desktop = ShellDesktopPath();
        return desktop.empty() ? std::string() : AppendFileRecords(desktop, rest);
    }
    default:
        // Any other first record has no file-system path.
        return {};
    }
}

// The root of the name space: turns absolute paths into lists that start at a drive or at Home,
// lists the top items, and binds any absolute list.
class TDesktopFolder final : public TFolderBase {
public:
    HRESULT ParseDisplayName(const std::string& name, LPITEMIDLIST* ppidl) override {
        PELMORA_CHECK(ppidl, return E_INVALIDARG);
        *ppidl = nullptr;
        // Only absolute paths are taken; the path is normalised by its text before drives are
        // matched.
        if (name.empty() || name[0] != '/') return E_INVALIDARG;
        const auto parts = SplitPath(name);
        const std::string path = JoinParts(parts);
        // The drive whose mount point is the longest leading part of the path.
        const TMountPoint* drive = nullptr;
        std::size_t driveParts = 0;
        const auto drives = ShellDrives();
        for (const auto& d : drives) {
            const auto dp = SplitPath(d.Path);
            // Skips mount points longer than the path and, once a drive is found, any with fewer
            // components, so the longest match wins and a tie goes to the later table entry. A
            // root mount has no components and matches every path. Example: /mnt and /mnt/usb both
            // match /mnt/usb/x, and /mnt/usb is kept.
            if (dp.size() > parts.size() || (drive && dp.size() < driveParts)) continue;
            if (std::equal(dp.begin(), dp.end(), parts.begin())) {
                drive = &d;
                driveParts = dp.size();
            }
        }
        TParseResult r;
        std::string base;
        TDriveKind kind = TDriveKind::Unknown;
        std::size_t skip = 0;
        if (drive) {
            // A path on a drive becomes Computer, then the mount, then the components below the
            // mount point.
            Append(r.Bytes, TAG_COMPUTER, 0, "");
            Append(r.Bytes, TAG_MOUNT, static_cast<std::uint8_t>(drive->Kind), drive->Path);
            base = drive->Path;
            kind = drive->Kind;
            skip = driveParts;
        } else if (const auto home = SplitPath(ShellHomePath());
                   !ShellHomePath().empty() && home.size() <= parts.size() &&
                   std::equal(home.begin(), home.end(), parts.begin())) {
            // Paths under the home folder that lie on no listed drive start from Home instead.
            Append(r.Bytes, TAG_HOME, 0, "");
            base = JoinParts(home);
            // The drive kind of the home folder decides whether the remaining components are
            // checked with a time limit.
            kind = ShellDriveKindOf(base);
            skip = home.size();
        } else {
            // Paths outside every drive and the home folder cannot be expressed as a list.
            return HRESULT_FROM_ERRNO(ENOENT);
        }
        // Components already covered by the mount point or home are dropped; only the rest are
        // checked and get records.
        const std::vector<std::string> below(parts.begin() + static_cast<long>(skip), parts.end());
        TParseResult tail;
        if (!ShellProbe(kind, SHELL_PROBE_LIMIT_MS, tail,
                        [base, below](TParseResult& res) { AppendComponents(base, below, res); }))
            return HRESULT_FROM_ERRNO(ETIMEDOUT);
        if (tail.Error) return HRESULT_FROM_ERRNO(tail.Error);
        *ppidl = ToList(r.Bytes + tail.Bytes);
        return *ppidl ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT EnumObjects(std::uint32_t flags, IEnumIDList** ppenum) override {
        PELMORA_CHECK(ppenum, return E_INVALIDARG);
        std::vector<std::string> records;
        // With SHCONTF_FOLDERS the desktop lists Computer, then Home and Desktop only when their
        // paths are known.
        if (flags & SHCONTF_FOLDERS) {
            records.emplace_back();
            Append(records.back(), TAG_COMPUTER, 0, "");
            if (!ShellHomePath().empty()) {
                records.emplace_back();
                Append(records.back(), TAG_HOME, 0, "");
            }
            if (!ShellDesktopPath().empty()) {
                records.emplace_back();
                Append(records.back(), TAG_DESKTOP, 0, "");
            }
        }
        return MakeEnum(std::move(records), ppenum);
    }

    HRESULT BindToObject(LPCITEMIDLIST pidl, IShellFolder** ppv) override {
        PELMORA_CHECK(ppv, return E_INVALIDARG);
        *ppv = nullptr;
        TRecord r;
        if (IsEmpty(pidl) || !Read(&pidl->mkid, r)) return E_INVALIDARG;
        // Computer alone binds the virtual drives folder; every longer list is bound through its
        // file-system path.
        if (r.Tag == TAG_COMPUTER && IsEmpty(Next(pidl))) {
            *ppv = new TComputerFolder;
            return S_OK;
        }
        const std::string path = AbsolutePath(pidl);
        return path.empty() ? E_INVALIDARG : TFileSystemFolder::BindPath(path, ppv);
    }

    HRESULT GetAttributesOf(unsigned cidl, LPCITEMIDLIST* apidl, SFGAOF* inOut) override {
        return CommonRecordAttributes(cidl, apidl, inOut, [](const TRecord& r) -> SFGAOF {
            const SFGAOF a = SFGAO_FOLDER | SFGAO_FILESYSANCESTOR | SFGAO_HASSUBFOLDER;
            // Computer is virtual, so only Home and Desktop carry SFGAO_FILESYSTEM. Any other tag
            // gives 0, which refuses the call.
            if (r.Tag == TAG_HOME || r.Tag == TAG_DESKTOP) return a | SFGAO_FILESYSTEM;
            return r.Tag == TAG_COMPUTER ? a : 0;
        });
    }

protected:
    std::string PathOf(LPCITEMIDLIST pidl) override { return AbsolutePath(pidl); }
    HRESULT OwnName(STRRET* name) override { return SetWideResult(name, "Desktop"); }
};

} // namespace

// Each call makes a new desktop folder with one reference for the caller.
HRESULT SHGetDesktopFolder(IShellFolder** ppshf) {
    PELMORA_CHECK(ppshf, return E_INVALIDARG);
    *ppshf = new TDesktopFolder;
    return S_OK;
}

HRESULT SHGetSpecialFolderLocation(int csidl, LPITEMIDLIST* ppidl) {
    PELMORA_CHECK(ppidl, return E_INVALIDARG);
    *ppidl = nullptr;
    std::string bytes;
    switch (csidl) {
    // The desktop is the empty list.
    case CSIDL_DESKTOP:
        break;
    case CSIDL_DRIVES:
        Append(bytes, TAG_COMPUTER, 0, "");
        break;
    case CSIDL_PROFILE:
        // Home and Desktop fail when their folders are not known, matching what the desktop lists.
        if (ShellHomePath().empty()) return E_FAIL;
        Append(bytes, TAG_HOME, 0, "");
        break;
    case CSIDL_DESKTOPDIRECTORY:
        if (ShellDesktopPath().empty()) return E_FAIL;
        Append(bytes, TAG_DESKTOP, 0, "");
        break;
    default:
        return E_INVALIDARG;
    }
    *ppidl = ToList(bytes);
    return *ppidl ? S_OK : E_OUTOFMEMORY;
}

bool SHGetPathFromIDList(LPCITEMIDLIST pidl, std::string& path) {
    // A list with no file-system path gives an empty path and false.
    path = AbsolutePath(pidl);
    return !path.empty();
}

int ShellLiveFolders() {
    return liveFolders.load();
}

} // namespace pelmora
