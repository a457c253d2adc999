#pragma once
// The shell's context menu of one item, and CShellContextMenu, the tree's
// owning wrapper of it. No Qt: a menu here is plain data (TPopupMenu) that the
// widget turns into a real menu.
//
// The commands are what a file manager offers for one item: Open (with the
// desktop's default application), Open Containing Folder, Copy Path, Rename
// (the owner's in-place rename) and Move to Trash (the freedesktop.org trash of
// the user; never a permanent delete). No command ever runs the item itself.
#include "Components/PkgFolder/ShellWrappers.h"

#include <string>
#include <vector>

namespace pelmora {

// Flags of QueryContextMenu.
constexpr unsigned CMF_NORMAL = 0x0000;
constexpr unsigned CMF_DEFAULTONLY = 0x0001;
constexpr unsigned CMF_EXPLORE = 0x0004;
constexpr unsigned CMF_CANRENAME = 0x0010;
constexpr unsigned CMF_NODEFAULT = 0x0020;
constexpr unsigned CMF_EXTENDEDVERBS = 0x0100;

// One entry of a popup menu.
struct TMenuEntry {
    unsigned Id = 0;  // command identifier; 0 for a separator
    std::string Text; // '&' marks the access key
    bool Separator = false;
    bool Grayed = false;
};

// A popup menu as data: entries by position and the default entry (shown bold).
class TPopupMenu {
public:
    int Count() const { return static_cast<int>(Entries.size()); }
    // Inserts before position pos (at the end when pos is out of range); the
    // default entry stays the same entry.
    void Insert(int pos, TMenuEntry entry);
    // Position of the default entry, disabled ones included; -1 without one.
    int GetDefaultItem() const { return FDefault; }
    // By position; -1 (or a position out of range) clears it.
    void SetDefaultItem(int pos) { FDefault = pos >= 0 && pos < Count() ? pos : -1; }

    std::vector<TMenuEntry> Entries;

private:
    int FDefault = -1;
};

// What the owner window of a menu offers to the commands. Every call runs on
// the user-interface thread while the command is carried out.
class IShellCommandSite {
public:
    // Puts text on the clipboard; false (with a message) when it could not.
    virtual bool SiteCopyText(const std::string& text, std::string& error) = 0;
    // Starts the in-place rename of the item the menu was made for.
    virtual bool SiteBeginRename(std::string& error) = 0;
    // The item was moved away (to the trash) and no longer exists at path.
    virtual void SiteItemRemoved(const std::string& path) = 0;
    // Shows the failure of a command.
    virtual void SiteReportError(const std::string& title, const std::string& message) = 0;

protected:
    ~IShellCommandSite() = default;
};

struct CMINVOKECOMMANDINFO {
    IShellCommandSite* hwnd = nullptr; // the owner; null: failures are not shown
    unsigned lpVerb = 0;               // the command's offset from the first identifier
};

class IContextMenu : public IUnknown {
public:
    // Inserts the item's commands at position index with identifiers from
    // first (first + offset) up to last; a success whose 16-bit code is the
    // largest offset used plus one.
    virtual HRESULT QueryContextMenu(TPopupMenu* menu, unsigned index, unsigned first,
                                     unsigned last, unsigned flags) = 0;
    // Carries out a command; its failure is reported to the owner and returned.
    virtual HRESULT InvokeCommand(const CMINVOKECOMMANDINFO* info) = 0;
    // The language-independent verb of an offset ("open", "trash", ...).
    virtual HRESULT GetCommandString(unsigned offset, std::string& verb) = 0;
};
using SContextMenuPtr = TInterfacePtr<IContextMenu>;

// The context menu of an item of a folder (a one-record list). Fails for items
// without a file-system path: virtual folders have no commands.
HRESULT ShellGetUIObjectOf(IShellFolder* folder, LPCITEMIDLIST item, IContextMenu** ppv);

class CShellContextMenu {
public:
    CShellContextMenu() = default;
    virtual ~CShellContextMenu();
    CShellContextMenu(const CShellContextMenu&) = delete;
    CShellContextMenu& operator=(const CShellContextMenu&) = delete;

    // FMenu := the item's context menu; empty on failure.
    void SetObject(IShellFolder* folder, LPCITEMIDLIST item);
    // Fills menu from position index with identifiers first..last; false (and
    // both identifiers 0) when there is no menu or it fails.
    bool QueryMenu(TPopupMenu* menu, unsigned index, unsigned first, unsigned last, unsigned flags);
    bool IsOwnCommand(unsigned id) const;
    // True only when the command succeeded.
    bool InvokeCommand(unsigned id);
    // The verb of one of our identifiers; empty for others.
    std::string Verb(unsigned id) const;
    void SetOwner(IShellCommandSite* owner) { FOwner = owner; }
    IShellCommandSite* Owner() const { return FOwner; }
    bool HasMenu() const { return static_cast<bool>(FMenu); }

private:
    SContextMenuPtr FMenu;
    unsigned FFirstId = 0, FLastId = 0;
    IShellCommandSite* FOwner = nullptr;
};

// ---- the commands' helpers (usable on their own) ---------------------------

// Whether a path is a program: a .desktop launcher, or a file with an execute
// bit that starts like one ("#!" or an ELF header). Such files are not opened.
bool ShellIsProgramFile(const std::string& path);
// Hands an absolute path to the desktop's default application (xdg-open, found
// on PATH, started directly with the path as its only argument; no shell).
// Does not wait for it. False with a message when it could not be started.
bool ShellOpenWithDefaultApp(const std::string& path, std::string& error);

// The user's trash ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash).
std::string ShellTrashPath();
// Moves an absolute path into the user's trash following the freedesktop.org
// trash specification: an info file made exclusively first, then a rename
// that replaces nothing. Items on another file system are refused (EXDEV),
// never copied or deleted. S_OK with the name used in Trash/files, or a
// failure carrying the errno value (HRESULT_FROM_ERRNO); on failure the item
// stays where it was and no info file is left behind.
HRESULT ShellMoveToTrash(const std::string& path, std::string* trashedName = nullptr);
// Percent-encoding of a path for the info file's Path key ('/' kept).
std::string ShellTrashEncodePath(const std::string& path);

} // namespace pelmora
