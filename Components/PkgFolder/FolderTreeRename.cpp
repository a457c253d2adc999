// TFolderTree: renaming items in place.
#include "Components/PkgFolder/FolderTreeParts.h"

#include <QMessageBox>
#include <cerrno>

namespace pelmora {

bool TFolderTree::BeginLabelEdit(QTreeWidgetItem* item) {
    // While a folder is listed, paths of the items waiting to be shown must stay.
    if (!item || FReadOnly || FListingDepth > 0) return false;
    // Outside root mode the top item and its direct children are never renamed; in root mode only
    // the checks below apply to them.
    if (!FRootMode && (item == TopItem() || item->parent() == TopItem())) return false;
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid()) return false;
    const SFGAOF need = SFGAO_CANRENAME | SFGAO_FILESYSTEM;
    // Both bits must be set: an item that is not on the file system is refused even when the
    // folder lets it be renamed.
    if ((Attributes(d->Folder, d->ItemPidl, need) & need) != need) return false;
    const std::string path = PidlToPath(d->FullPidl);
    // Drive roots are refused even when their attributes allow a rename; an empty path means the
    // item has no file-system path.
    if (path.empty() || ShellIsDriveRoot(path)) return false;
    // Refreshing is suspended only after every check has passed, so a refused edit leaves it
    // running.
    RefreshSuspendForEdit();
    return true;
}

void TFolderTree::ReportRenameError(const std::string& path, const std::string& name, HRESULT hr) {
    std::string message;
    // The HRESULT is turned back into an errno; any errno without a case of its own gets the
    // generic message.
    switch (ERRNO_FROM_HRESULT(hr)) {
    case EEXIST:
    case ENOTEMPTY:
        message = "A file or folder with the name \"" + name + "\" already exists.";
        break;
    case EINVAL:
        message = "The name \"" + name + "\" is not a valid file name.";
        break;
    case EACCES:
    case EPERM:
    case EROFS:
        message = "Access is denied.";
        break;
    case ENOENT:
        message = "The file or folder no longer exists.";
        break;
    case ETIMEDOUT:
        message = "The drive did not answer.";
        break;
    case ENAMETOOLONG:
        message = "The file name is too long.";
        break;
    default:
        message = "The file or folder could not be renamed.";
    }
    // A handler, when set, takes the place of the message box and also receives the path and the
    // typed name.
    if (OnRenameError) {
        OnRenameError(this, path, name, message);
        return;
    }
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Error Renaming File or Folder"),
                        ToQ(message), QMessageBox::Ok, this);
    // open() returns at once instead of running a loop of its own, and the box frees itself when
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool TFolderTree::EndLabelEdit(QTreeWidgetItem* item, const std::string& text) {
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid() || FListingDepth > 0) return false;
    LPITEMIDLIST raw = nullptr;
    // SetNameOf gets only the item's last record; on success raw receives the new record, which
    // this method then owns.
    const HRESULT hr = d->Folder->SetNameOf(PidlGetLast(d->FullPidl), text, SHGDN_INFOLDER, &raw);
    // A success that still yields no record counts as a failure and is reported as E_FAIL.
    if (FAILED(hr) || !raw) {
        PidlFree(raw);
        ReportRenameError(PidlToPath(d->FullPidl), text, FAILED(hr) ? hr : E_FAIL);
        return false;
    }
    CShellPidl renamed;
    renamed.Attach(raw);
    d->ItemPidl = renamed;
    TVITEMDATA* pd = GetItemData(item->parent());
    if (pd && pd->IsValid()) {
        // The absolute list is rebuilt as the parent's list plus the new record, so it keeps
        // naming the renamed item.
        d->FullPidl = CShellPidl(pd->FullPidl, renamed);
    } else { // a top-level item of root mode: its parent list is its own
        CShellPidl parentList;
        parentList.Attach(PidlCopyParent(d->FullPidl));
        d->FullPidl = CShellPidl(parentList, renamed);
    }
    // The label is read back from the folder, so it can differ from the text typed.
    item->setText(0,
                  ToQ(DisplayName(d->Folder, renamed, SHGDN_INFOLDER | SHGDN_INCLUDE_NONFILESYS)));
    // Listed descendants carry the old path: forget them; they are listed again.
    if (item->childCount() > 0) {
        FSilentCollapse = true;
        FView->collapseItem(item);
        FSilentCollapse = false;
        DeleteChildren(item);
        // With ExpandedOnce cleared, the next expansion lists the folder afresh under its new
        // path.
        if (auto* t = dynamic_cast<TTreeItem*>(item)) t->SetExpandedOnce(false);
    }
    // Children are gone at this point, so this only decides again whether the item gets a button.
    FillItem(item, fmIcons | fmChildren);
    (item->parent() ? item->parent() : FView->invisibleRootItem())
        ->sortChildren(0, Qt::AscendingOrder);
    FView->viewport()->update();
    // GetFolder returns FCurrentPath first, so it must follow the new path.
    FCurrentPath = PidlToPath(d->FullPidl);
    QTreeWidgetItem* handle = item;
    if (OnChange) OnChange(this, &handle);
    return true;
}

} // namespace pelmora
