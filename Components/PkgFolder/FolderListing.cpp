/*
 * Reads what the folder tree needs from the shell name space through IShellFolder: display names,
 * attribute bits, the list filters and what an item's row shows. DisplayName and Attributes turn
 * every null or failed lookup into an empty string or 0, so the other functions test results
 * rather than error codes. ComputeItemFill picks a row's label, icon attributes and expand button.
 * For folders listed with files it may call FolderIsNotEmpty, which enumerates the folder, under a
 * time limit on a network drive.
 */
#include "Components/PkgFolder/FolderListing.h"
#include "Components/PkgFolder/ShellString.h"
#include "platform/Check.h"
#include "platform/Paths.h"

#include <memory>

namespace pelmora {

std::string DisplayName(IShellFolder* folder, LPCITEMIDLIST pidl, std::uint32_t flags) {
    CShellString s;
    if (!folder || !pidl || FAILED(folder->GetDisplayNameOf(pidl, flags, s.GetPointer(pidl))))
        return {};
    return s.ToString();
}

SFGAOF Attributes(IShellFolder* folder, LPCITEMIDLIST pidl, SFGAOF asked, bool* ok) {
    // GetAttributesOf reads the mask as the attributes wanted and writes back the ones the item
    // has, so a starts as the asked bits.
    SFGAOF a = asked;
    const bool good = folder && pidl && SUCCEEDED(folder->GetAttributesOf(1, &pidl, &a));
    if (ok) *ok = good;
    return good ? a : 0;
}

bool MaybeSpecial(LPCITEMIDLIST pidl) {
    int records = 0;
    // Steps through the records by their cb byte counts and stops once a third record has been
    // counted, so a long list is not walked to its end. A null or empty list counts 0 records and
    // passes. For example, [Computer][C:] gives 2 and true; [Computer][C:][Users] gives 3 and
    // false.
    for (LPCITEMIDLIST p = pidl; p && p->mkid.cb != 0 && records <= 2;
         p = reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<const std::uint8_t*>(p) + p->mkid.cb))
        ++records;
    return records <= 2;
}

bool PassesListFilters(IShellFolder* folder, LPCITEMIDLIST item, const TListOptions& options) {
    // Without system folders an item stays only if it is in the file system or holds such items;
    // with files hidden, a non-folder stays only if it reports subfolders.
    if (!options.SysFolders) {
        SFGAOF a =
            Attributes(folder, item, SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR | SFGAO_FOLDER);
        bool keep = a & (SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR);
        if (keep && !options.ShowFiles && !(a & SFGAO_FOLDER))
            keep = Attributes(folder, item, SFGAO_HASSUBFOLDER) != 0;
        if (!keep) return false;
    }
    // The extension filter touches only items whose attributes read as non-folder; an item without
    // an extension is dropped. An extension is kept when it occurs anywhere in FilterExt, by plain
    // substring search.
    if (options.ShowFiles && !options.FilterExt.empty()) {
        bool ok = false;
        const SFGAOF a = Attributes(folder, item, SFGAO_FOLDER, &ok);
        if (ok && !(a & SFGAO_FOLDER)) { // unreadable attributes count as a folder
            const std::string ext =
                LowerExtension(DisplayName(folder, item, SHGDN_INFOLDER | SHGDN_FORPARSING));
            if (ext.empty() || options.FilterExt.find(ext) == std::string::npos) return false;
        }
    }
    return true;
}

TItemFill ComputeItemFill(const TVITEMDATA& data, unsigned mask, const TListOptions& options) {
    const TVITEMDATA* d = &data;
    TItemFill fill;
    LPCITEMIDLIST last = PidlGetLast(d->FullPidl);
    IShellFolder* folder = d->Folder.Get();
    const std::string path = PidlToPath(d->FullPidl);
    // Path is filled whatever the mask asks for.
    fill.Path = path;
    if (mask & fmText) {
        std::string text;
        // A path label shows the full path with LABEL_NORMAL and FolderPart of it otherwise; an
        // empty path, as for a virtual folder, falls back to the shell's display name.
        if (d->Flags & TVITEMDATA_LABEL_PATH) {
            text = path;
            if (!(d->Flags & TVITEMDATA_LABEL_NORMAL)) text = FolderPart(text);
        }
        if (text.empty())
            text = DisplayName(
                folder, last,
                SHGDN_INCLUDE_NONFILESYS |
                    ((d->Flags & TVITEMDATA_LABEL_NORMAL) ? SHGDN_NORMAL : SHGDN_INFOLDER));
        fill.Text = text;
    }
    if (mask & fmIcons)
        fill.Attrs =
            Attributes(folder, last, SFGAO_FOLDER | SFGAO_GHOSTED | SFGAO_SHARE | SFGAO_LINK);
    if (mask & fmChildren) {
        bool children;
        // An empty item list is taken as a folder without asking the shell; its button is then
        // always shown.
        const SFGAOF a = PidlGetSize(d->FullPidl) == 0
                             ? SFGAOF(SFGAO_FOLDER)
                             : Attributes(folder, last, SFGAO_FOLDER | SFGAO_REMOVABLE);
        if (!(a & SFGAO_FOLDER))
            children = false;
        else if (d->Flags & TVITEMDATA_FILES)
            children = path.empty() || (MaybeSpecial(d->FullPidl) && ShellIsDriveRoot(path)) ||
                       FolderIsNotEmpty(path, options);
        else if (a & SFGAO_REMOVABLE)
            children = true; // removable media are not probed
        else
            children =
                PidlGetSize(d->FullPidl) == 0 || Attributes(folder, last, SFGAO_HASSUBFOLDER) != 0;
        fill.Children = children;
    }
    return fill;
}

bool FolderIsNotEmpty(const std::string& path, const TListOptions& options) {
    // A network folder that does not answer in time may hold something.
    auto result = std::make_shared<bool>(true);
    auto probe = [result, path, hidden = options.HiddenFolders, files = options.ShowFiles,
                  filter = options.FilterExt] {
        bool found = false;
        SShellFolderPtr folder(CShellPidl(path).Get());
        std::uint32_t what = SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_PEEK;
        if (hidden) what |= SHCONTF_INCLUDEHIDDEN;
        SEnumIDListPtr list(folder, what);
        LPITEMIDLIST raw = nullptr;
        ULONG got = 0;
        // The loop ends at the first item the filters keep, or when the enumeration has nothing
        // more.
        while (!found && list && list->Next(1, &raw, &got) == S_OK) {
            CShellPidl item;
            item.Attach(raw);
            // Any folder counts, any non-folder counts when files are hidden or no filter is set;
            // otherwise its lower-cased extension must occur in the filter.
            if (Attributes(folder, item, SFGAO_FOLDER) & SFGAO_FOLDER) {
                found = true;
            } else if (!files || filter.empty()) {
                found = true;
            } else {
                const std::string ext = LowerExtension(DisplayName(folder, item, SHGDN_INFOLDER));
                found = !ext.empty() && filter.find(ext) != std::string::npos;
            }
        }
        *result = found;
    };
    if (ShellDriveKindOf(path) == TDriveKind::Network) {
        // When the time-limited run reports failure, the folder is taken as holding something.
        PELMORA_CHECK(ShellRunWithTimeLimit(probe, SHELL_PROBE_LIMIT_MS), return true);
    } else {
        probe();
    }
    return *result;
}

} // namespace pelmora
