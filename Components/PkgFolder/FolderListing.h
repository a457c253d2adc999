#pragma once
// What the folder tree lists and shows, read from the shell name space without
// any widget: the item data, the filters and what an item's row shows. Safe on
// any thread, so the refresh worker lists folders with the same rules.
#include "Components/PkgFolder/ShellWrappers.h"

#include <string>

namespace pelmora {

// The shell objects of one item. Valid when Folder, FullPidl and ItemPidl are
// all present; anything reading item data tests this first.
struct TVITEMDATA {
    SShellFolderPtr Folder; // the item's parent folder
    CShellPidl FullPidl;    // absolute list: the parent's list and ItemPidl
    CShellPidl ItemPidl;    // the item's own one-record list within Folder
    int Flags = 0;          // TVITEMDATA_FILES, _HIDDEN, _LABEL_NORMAL, _LABEL_PATH
    bool IsValid() const { return Folder && FullPidl && ItemPidl; }
};
constexpr int TVITEMDATA_FILES = 1;         // files are listed under this item
constexpr int TVITEMDATA_HIDDEN = 2;        // hidden items are listed
constexpr int TVITEMDATA_LABEL_NORMAL = 16; // root item labels (AddRootItem)
constexpr int TVITEMDATA_LABEL_PATH = 32;

// The tree's filters at one moment.
struct TListOptions {
    bool HiddenFolders = true, SysFolders = true, ShowFiles = true;
    std::string FilterExt;
};

// What an item shows: label, attributes, path and whether it gets a button.
struct TItemFill {
    std::string Text;
    SFGAOF Attrs = 0;
    std::string Path;
    bool Children = false;
};

// Which parts of TItemFill to compute.
enum TFillMask : unsigned { fmText = 1, fmIcons = 2, fmChildren = 4, fmAll = 7 };

// The item's name in folder as flags ask (SHGDN_*); empty when it cannot be read.
std::string DisplayName(IShellFolder* folder, LPCITEMIDLIST pidl, std::uint32_t flags);
// The asked attributes the item has; 0 and *ok false when they cannot be read.
SFGAOF Attributes(IShellFolder* folder, LPCITEMIDLIST pidl, SFGAOF asked, bool* ok = nullptr);
// The desktop's own items ([Home], [Computer][drive], ...) have at most two
// records; only they can be the home folder, the desktop folder or a drive.
bool MaybeSpecial(LPCITEMIDLIST pidl);

// Whether a listing keeps an enumerated item (system folders, extensions).
bool PassesListFilters(IShellFolder* folder, LPCITEMIDLIST item, const TListOptions& options);
// What the row of an item shows, for the parts in mask (TFillMask).
TItemFill ComputeItemFill(const TVITEMDATA& data, unsigned mask, const TListOptions& options);
// Whether the folder holds anything the filters keep; true for a network
// folder that does not answer in time.
bool FolderIsNotEmpty(const std::string& path, const TListOptions& options);

} // namespace pelmora
