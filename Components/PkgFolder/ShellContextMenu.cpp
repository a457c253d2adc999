/*
 * Builds the context menu of one file-system item and carries out its commands: open with the
 * default application, open the containing folder, copy the path, rename, and move to the trash in
 * the freedesktop layout of files/ and info/ folders. ShellGetUIObjectOf reads the item's path,
 * label and attributes and creates a reference-counted TItemContextMenu; CShellContextMenu holds
 * it, remembers the identifier range handed to QueryMenu and maps an identifier back to a command
 * offset for InvokeCommand and Verb. Copying, renaming and error messages go through the owner's
 * IShellCommandSite. Checks that touch the file run through ShellProbe, with a time limit chosen
 * by the drive's kind.
 */
#include "Components/PkgFolder/ShellContextMenu.h"
#include "Components/PkgFolder/ShellString.h"
#include "platform/Check.h"
#include "platform/Paths.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
extern char** environ;

namespace pelmora {

// ---- the popup menu as data ----------------------------------------------------

void TPopupMenu::Insert(int pos, TMenuEntry entry) {
    // Any position out of range appends at the end.
    if (pos < 0 || pos > Count()) pos = Count();
    Entries.insert(Entries.begin() + pos, std::move(entry));
    // The default keeps pointing to the same entry: with default 2, an insert at 1 moves it to 3.
    if (FDefault >= pos) ++FDefault;
}

// ---- helpers --------------------------------------------------------------------

namespace {

std::string ParentPath(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    // "/a" gives "/", "/a/b" gives "/a", and "a" gives an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (std::size_t k = 0; k < n; ++k) {
        char c = s[s.size() - n + k];
        // Only ASCII letters are lowered, so the suffix must be given in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[k]) return false;
    }
    return true;
}

// Runs work directly, or with a time limit on network drives; false when the
// drive did not answer in time.
template <class TResult, class TFn>
bool RunOnDrive(const std::string& path, int ms, TResult& result, TFn fn) {
    return ShellProbe(ShellDriveKindOf(path), ms, result, fn);
}

// Creates a folder and the missing folders above it, private to the user.
int MakeDirs(const std::string& path) {
    struct stat st;
    // An existing entry that is not a folder fails with ENOTDIR.
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const std::string parent = ParentPath(path);
    // The parent != path test stops the recursion at "/", whose parent is itself.
    if (!parent.empty() && parent != path)
        if (const int e = MakeDirs(parent)) return e;
    if (mkdir(path.c_str(), 0700) == 0) return 0;
    // Another process can create the folder between stat and mkdir; that still counts as success.
    if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return errno;
}

// Renames without ever replacing what is there.
int RenameNoReplace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of replacing the target.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // File systems without the flag (EINVAL also means a folder into itself,
    // which the plain rename refuses the same way). The name in the trash is
    // ours since its info file was made exclusively.
    struct stat st;
    // lstat, so a dangling link at the target also counts as taken.
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// "name.2.ext", "name.3.ext", ... for a name already in the trash.
std::string NumberedName(const std::string& name, int n) {
    const auto dot = name.find_last_of('.');
    const std::string number = "." + std::to_string(n);
    // ("a.txt", 2) gives "a.2.txt", ("notes", 3) gives "notes.3", and (".bashrc", 2) gives
    // ".bashrc.2", since a leading dot is no extension.
    if (dot == std::string::npos || dot == 0) return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried; a write of zero bytes fails, so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string ErrnoText(int e) {
    char buffer[256];
    // This form of strerror_r returns the text, which may lie in buffer or elsewhere; it is copied
    // into the string before buffer goes.
    return strerror_r(e, buffer, sizeof buffer);
}

} // namespace

// ---- command helpers -----------------------------------------------------------------

bool ShellIsProgramFile(const std::string& path) {
    // A .desktop file counts as a program by its name alone, whatever its mode.
    if (EndsWithNoCase(path, ".desktop")) return true;
    struct stat st;
    // Only regular files with at least one execute bit go on to the header check.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return true; // cannot tell: an executable file counts as a program
    unsigned char head[4] = {};
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    // A script starting with "#!" or a file with the ELF header counts as a program.
    if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
    return n == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

bool ShellOpenWithDefaultApp(const std::string& path, std::string& error) {
    // Absolute paths only: the argument can never be taken for an option.
    if (path.empty() || path[0] != '/') {
        error = "The item has no file path.";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the opener cannot read this process's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char program[] = "xdg-open";
    std::string argument = path;
    char* argv[] = {program, argument.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp looks up xdg-open in PATH.
    const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = rc == ENOENT ? "No application to open it with was found (xdg-open is missing)."
                             : "The application could not be started: " + ErrnoText(rc) + ".";
        return false;
    }
    // Some openers wait for the application; the child is collected aside.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

std::string ShellTrashPath() {
    std::string base;
    const char* data = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME is used only when it is absolute; otherwise the home's .local/share is used.
    if (data && data[0] == '/') {
        base = data;
    } else {
        const std::string home = ShellHomePath();
        if (home.empty()) return {};
        base = home + "/.local/share";
    }
    base = WithoutTrailingSlashes(base);
    // Keeps a base of "/" from giving "//Trash".
    return base == "/" ? std::string("/Trash") : base + "/Trash";
}

std::string ShellTrashEncodePath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        // Letters, digits, "/" and "-_.!~*'()" stay; every other byte becomes "%" and two
        // upper-case hex digits, so "/a b" becomes "/a%20b".
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || std::strchr("-_.!~*'()/", c) != nullptr;
        // strchr also finds the string's terminating NUL, so a zero byte would pass as kept
        // without this test.
        if (keep && c != 0) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

HRESULT ShellMoveToTrash(const std::string& item, std::string* trashedName) {
    if (trashedName) trashedName->clear();
    const std::string path = WithoutTrailingSlashes(item);
    // Only absolute paths other than the root can be trashed.
    if (path.empty() || path[0] != '/' || path == "/") return HRESULT_FROM_ERRNO(EINVAL);
    const std::string name = NamePart(path);
    if (name == "." || name == "..") return HRESULT_FROM_ERRNO(EINVAL);
    struct stat st;
    // lstat, so a symbolic link itself is trashed, not its target.
    if (lstat(path.c_str(), &st) != 0) return HRESULT_FROM_ERRNO(errno);

    const std::string trash = ShellTrashPath();
    if (trash.empty()) return HRESULT_FROM_ERRNO(ENOENT);
    const std::string files = trash + "/files", info = trash + "/info";
    for (const std::string& dir : {files, info})
        if (const int e = MakeDirs(dir)) return HRESULT_FROM_ERRNO(e);
    // Only a rename on the same file system moves; copying would be a delete
    // of the original in disguise.
    struct stat target;
    if (stat(files.c_str(), &target) != 0) return HRESULT_FROM_ERRNO(errno);
    // The item and the trash's files folder must share a device; otherwise nothing is moved and
    // EXDEV is returned.
    if (target.st_dev != st.st_dev) return HRESULT_FROM_ERRNO(EXDEV);

    char date[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Local time with no zone, as DeletionDate in a trashinfo file.
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string content =
        "[Trash Info]\nPath=" + ShellTrashEncodePath(path) + "\nDeletionDate=" + date + "\n";

    // Up to 1000 names are tried; when all are taken the result is EEXIST.
    for (int n = 1; n <= 1000; ++n) {
        const std::string candidate = n == 1 ? name : NumberedName(name, n);
        const std::string infoPath = info + "/" + candidate + ".trashinfo";
        // The info file is made exclusively first: it reserves the name.
        const int fd = open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return HRESULT_FROM_ERRNO(errno);
        }
        const bool written = WriteAll(fd, content);
        // errno is saved before close can overwrite it.
        const int writeError = errno;
        if (close(fd) != 0 || !written) {
            unlink(infoPath.c_str());
            // A write that succeeded but whose close failed is reported as EIO.
            return HRESULT_FROM_ERRNO(written ? EIO : writeError);
        }
        const int e = RenameNoReplace(path, files + "/" + candidate);
        if (e == 0) {
            if (trashedName) *trashedName = candidate;
            return S_OK;
        }
        // The reserved info file is removed on any failed move; EEXIST means the name was taken in
        // files/, so the next number is tried.
        unlink(infoPath.c_str());
        if (e != EEXIST) return HRESULT_FROM_ERRNO(e);
    }
    return HRESULT_FROM_ERRNO(EEXIST);
}

// ---- the context menu of one item ------------------------------------------------------

namespace {

enum TCommand : unsigned { cmdOpen, cmdOpenFolder, cmdCopyPath, cmdRename, cmdTrash, cmdCount };
// Indexed by command offset, so its order must match TCommand.
const char* const Verbs[cmdCount] = {"open", "opencontaining", "copypath", "rename", "trash"};

std::string TrashError(int e, const std::string& name) {
    switch (e) {
    case EXDEV:
        return "\"" + name +
               "\" is on another drive than your trash folder, so it cannot be moved there. "
               "Nothing was deleted.";
    case EACCES:
    case EPERM:
    case EROFS:
        return "Access is denied.";
    case ENOENT:
        return "The file or folder no longer exists.";
    case ETIMEDOUT:
        return "The drive did not answer.";
    case EINVAL:
        // EINVAL reaches here when the item holds the trash, since a folder cannot be moved into
        // itself.
        return "\"" + name + "\" holds the trash folder and cannot be moved to the trash.";
    case EBUSY:
        return "\"" + name + "\" is in use and cannot be moved to the trash.";
    default:
        return "\"" + name + "\" could not be moved to the trash: " + ErrnoText(e) + ".";
    }
}

class TItemContextMenu final : public IContextMenu {
public:
    TItemContextMenu(std::string path, std::string name, SFGAOF attributes)
        : FPath(std::move(path)), FName(std::move(name)), FAttributes(attributes),
          FDriveRoot(ShellIsDriveRoot(FPath)) {}

    // The count starts at 1, so the creator holds the first reference.
    ULONG AddRef() override { return ++FCount; }
    ULONG Release() override {
        const ULONG n = --FCount;
        // The destructor is private, so only the last Release ends the object.
        if (n == 0) delete this;
        return n;
    }

    HRESULT QueryContextMenu(TPopupMenu* menu, unsigned index, unsigned first, unsigned last,
                             unsigned flags) override {
        if (!menu || first > last) return E_INVALIDARG;
        unsigned used = 0;
        int pos = static_cast<int>(index);
        // An index beyond the menu appends.
        if (pos > menu->Count()) pos = menu->Count();
        int defaultPos = -1;
        // Separators go in only between commands that fit the range.
        bool separate = false;
        auto add = [&](unsigned offset, const char* text, bool grayed) {
            // Only offsets within first..last are added: with first 100 and last 102, offsets 0 to
            // 2 fit, and rename (3) and trash (4) are skipped.
            if (last - first < offset) return;
            // A separator goes in only when one was asked for and a command already precedes it.
            if (separate && used > 0) menu->Insert(pos++, TMenuEntry{0, {}, true, false});
            separate = false;
            if (offset == cmdOpen) defaultPos = pos;
            menu->Insert(pos++, TMenuEntry{first + offset, text, false, grayed});
            // used becomes the highest offset added plus 1, the count of identifiers taken.
            used = std::max(used, offset + 1);
        };
        auto separator = [&] { separate = true; };
        const bool modifiable = (FAttributes & (SFGAO_FILESYSTEM | SFGAO_CANRENAME)) ==
                                    (SFGAO_FILESYSTEM | SFGAO_CANRENAME) &&
                                !FDriveRoot;
        // Open is grayed only for a known program; a drive that did not answer leaves it enabled.
        add(cmdOpen, "&Open", IsProgram() == 1);
        if (!(flags & CMF_DEFAULTONLY)) {
            add(cmdOpenFolder, "Open Containing &Folder", FDriveRoot);
            separator();
            add(cmdCopyPath, "&Copy Path", false);
            separator();
            if (flags & CMF_CANRENAME) add(cmdRename, "Rena&me", !modifiable);
            add(cmdTrash, "Move to &Trash", !modifiable);
        }
        if (!(flags & CMF_NODEFAULT) && defaultPos >= 0) menu->SetDefaultItem(defaultPos);
        // The count travels as a non-negative HRESULT, which QueryMenu reads back with
        // HRESULT_CODE.
        return static_cast<HRESULT>(used);
    }

    HRESULT InvokeCommand(const CMINVOKECOMMANDINFO* info) override {
        // lpVerb carries the command offset, not a verb string.
        if (!info || info->lpVerb >= cmdCount) return E_INVALIDARG;
        // hwnd carries the command site, which may be null.
        IShellCommandSite* site = info->hwnd;
        std::string error;
        HRESULT hr = S_OK;
        const char* title = "Error";
        switch (info->lpVerb) {
        case cmdOpen:
        case cmdOpenFolder: {
            title = "Error Opening File or Folder";
            const bool folder = info->lpVerb == cmdOpenFolder;
            const std::string target = folder ? ParentPath(FPath) : FPath;
            if (folder && FDriveRoot) {
                error = "A drive has no containing folder.";
            } else if (!Exists(target)) {
                error = "The file or folder no longer exists.";
            } else if (!folder && IsProgram() != 0) {
                error = "\"" + FName + "\" is a program. Programs are not run from here.";
            } else {
                ShellOpenWithDefaultApp(target, error);
            }
            break;
        }
        case cmdCopyPath:
            title = "Error Copying Path";
            // The fallback text is used only when the site gave no message of its own.
            if (!site || !site->SiteCopyText(FPath, error))
                if (error.empty()) error = "The path could not be copied.";
            break;
        case cmdRename:
            title = "Error Renaming File or Folder";
            if (!site || !site->SiteBeginRename(error))
                if (error.empty()) error = "\"" + FName + "\" cannot be renamed.";
            break;
        case cmdTrash: {
            title = "Error Moving to Trash";
            HRESULT moved = E_FAIL;
            if (!RunOnDrive(FPath, SHELL_LIST_LIMIT_MS, moved,
                            [path = FPath](HRESULT& r) { r = ShellMoveToTrash(path); }))
                moved = HRESULT_FROM_ERRNO(ETIMEDOUT);
            if (FAILED(moved)) {
                const int e = ERRNO_FROM_HRESULT(moved);
                // A failure that maps to no errno is reported as EIO.
                error = TrashError(e ? e : EIO, FName);
            } else if (site) {
                // The site hears of the removal only after the move succeeded.
                site->SiteItemRemoved(FPath);
            }
            break;
        }
        }
        if (!error.empty()) {
            hr = E_FAIL;
            if (site) site->SiteReportError(title, error);
        }
        return hr;
    }

    HRESULT GetCommandString(unsigned offset, std::string& verb) override {
        if (offset >= cmdCount) return E_INVALIDARG;
        verb = Verbs[offset];
        return S_OK;
    }

private:
    ~TItemContextMenu() override = default;

    bool Exists(const std::string& path) const {
        // Starts true so that a drive that does not answer lets the opener try.
        bool found = true; // a drive that does not answer: let the opener tell
        RunOnDrive(FPath, SHELL_PROBE_LIMIT_MS, found, [path](bool& r) {
            struct stat st;
            r = lstat(path.c_str(), &st) == 0;
        });
        return found;
    }
    // 1 a program, 0 not, -1 the drive did not answer.
    int IsProgram() const {
        int result = -1;
        RunOnDrive(FPath, SHELL_PROBE_LIMIT_MS, result,
                   [path = FPath](int& r) { r = ShellIsProgramFile(path) ? 1 : 0; });
        return result;
    }

    std::string FPath, FName;
    SFGAOF FAttributes;
    bool FDriveRoot;
    std::atomic<ULONG> FCount{1};
};

} // namespace

HRESULT ShellGetUIObjectOf(IShellFolder* folder, LPCITEMIDLIST item, IContextMenu** ppv) {
    PELMORA_CHECK(ppv, return E_INVALIDARG);
    *ppv = nullptr;
    // An empty list names no item and is refused.
    if (!folder || !item || PidlGetSize(item) == 0) return E_INVALIDARG;
    CShellString path, name;
    if (FAILED(folder->GetDisplayNameOf(item, SHGDN_FORPARSING, path.GetPointer(item))))
        return E_FAIL;
    const std::string full = path.ToString();
    // Items whose parsing name is not an absolute path have no commands.
    if (full.empty() || full[0] != '/') return E_NOTIMPL; // virtual items have no commands
    // On input the bits asked for; when the query fails, 0 grays rename and trash.
    SFGAOF attributes = SFGAO_FILESYSTEM | SFGAO_CANRENAME | SFGAO_FOLDER;
    if (FAILED(folder->GetAttributesOf(1, &item, &attributes))) attributes = 0;
    std::string label;
    if (SUCCEEDED(folder->GetDisplayNameOf(item, SHGDN_INFOLDER, name.GetPointer(item))))
        label = name.ToString();
    // Without a display name the last part of the path serves as label.
    if (label.empty()) label = NamePart(full);
    *ppv = new TItemContextMenu(full, label, attributes);
    return S_OK;
}

// ---- CShellContextMenu -------------------------------------------------------------------

CShellContextMenu::~CShellContextMenu() {
    FOwner = nullptr;
}

void CShellContextMenu::SetObject(IShellFolder* folder, LPCITEMIDLIST item) {
    FMenu = nullptr;
    // The range is cleared at once, so IsOwnCommand refuses every identifier until QueryMenu runs
    // again.
    FFirstId = FLastId = 0; // identifiers of an earlier menu are not this one's
    IContextMenu* menu = nullptr;
    if (SUCCEEDED(ShellGetUIObjectOf(folder, item, &menu))) FMenu.Attach(menu);
}

bool CShellContextMenu::QueryMenu(TPopupMenu* menu, unsigned index, unsigned first, unsigned last,
                                  unsigned flags) {
    if (!FMenu || !menu) return false;
    FFirstId = first;
    FLastId = last;
    // The menu keeps its default entry across insertions; with CMF_NODEFAULT
    // the item's commands do not take it over.
    const HRESULT hr = FMenu->QueryContextMenu(menu, index, first, last, flags);
    // A failure or zero commands clears the range; zero commands still counts as success.
    if (FAILED(hr) || HRESULT_CODE(hr) == 0) {
        FFirstId = FLastId = 0;
        return !FAILED(hr);
    }
    // With first 100 and a count of 5, the range is 100 to 104.
    FLastId = first + static_cast<unsigned>(HRESULT_CODE(hr)) - 1;
    return true;
}

bool CShellContextMenu::IsOwnCommand(unsigned id) const {
    // FLastId 0 marks that no commands were added.
    return FMenu && FLastId != 0 && FFirstId <= id && id <= FLastId;
}

bool CShellContextMenu::InvokeCommand(unsigned id) {
    if (!IsOwnCommand(id)) return false;
    CMINVOKECOMMANDINFO info;
    info.hwnd = FOwner;
    // The offset within the range selects the command: identifier 102 of a range starting at 100
    // is cmdCopyPath.
    info.lpVerb = id - FFirstId;
    return FMenu->InvokeCommand(&info) == S_OK;
}

std::string CShellContextMenu::Verb(unsigned id) const {
    std::string verb;
    if (IsOwnCommand(id)) FMenu->GetCommandString(id - FFirstId, verb);
    return verb;
}

} // namespace pelmora
