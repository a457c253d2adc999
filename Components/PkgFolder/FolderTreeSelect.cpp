// TFolderTree: path lookup, the selection and the F5 rebuild.
#include "Components/PkgFolder/FolderTreeParts.h"
#include "platform/Check.h"
#include "platform/Paths.h"

namespace pelmora {

std::string TFolderTree::GetFolder() const {
    // A path asked for or chosen wins over the selection, even while it is not yet found in the
    // tree.
    if (!FCurrentPath.empty()) return FCurrentPath;
    QTreeWidgetItem* item = GetSelected();
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid()) return {};
    const std::string path = PidlToPath(d->FullPidl);
    // An item without a file-system path reports its label instead.
    return path.empty() ? GetItemText(item) : path;
}

void TFolderTree::SelectFolder(const std::string& path) {
    if (path.empty()) return;
    FCurrentPath = path;
    // Before the tree is initialized the path is only remembered in FCurrentPath, and OnTreeInit
    // selects it later.
    if (path == FPendingPath || !FInitialized) return;
    FPendingPath = path;
    // Each new path queues one more run, but the first run to execute clears FPendingPath, so the
    // later runs return at once and only the latest path is looked up.
    QMetaObject::invokeMethod(
        this, [this] { OnSelectFolder(); }, Qt::QueuedConnection);
}

void TFolderTree::OnTreeInit() {
    if (!HasItems()) {
        if (FRootDir.empty())
            Init();
        else
            ListRoot();
    }
    // A path still pending wins over the current one.
    const std::string path = FPendingPath.empty() ? FCurrentPath : FPendingPath;
    // Cleared first, so SelectFolder does not take the same path for a repeat and queues it again.
    FPendingPath.clear();
    SelectFolder(path);
}

void TFolderTree::OnSelectFolder() {
    if (!HasItems() || FPendingPath.empty()) return;
    const QPointer<TFolderTree> self(this); // the lookup lists folders: events run
    CShellPidl list(FPendingPath);
    QTreeWidgetItem* found = nullptr;
    // Root mode compares paths item by item and takes ownership of the detached list; otherwise
    // the list is walked record by record.
    if (list) found = FRootMode ? SFindNoRoot(list.Detach()) : SFFindTreeItem(list);
    // The listing can destroy the tree; self is then null and no member is touched.
    PELMORA_CHECK(self, return );
    if (found) {
        SetSelected(found);
        FView->scrollToItem(found);
    }
    FPendingPath.clear();
    FView->viewport()->update();
}

template <class TFn>
QTreeWidgetItem* TFolderTree::WalkRecords(LPCITEMIDLIST pidl, TFn prepare) const {
    PELMORA_CHECK(pidl, return nullptr);
    QTreeWidgetItem* current = TopItem();
    CShellPidl prefix;
    // Each record starts with its byte length cb, and a record with cb 0 ends the list: with
    // records of 10 and 14 bytes, the second starts 10 bytes in, and the zero record 24 bytes in.
    for (LPCITEMIDLIST rec = pidl; current && rec->mkid.cb != 0;
         rec = reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<const std::uint8_t*>(rec) +
                                               rec->mkid.cb)) {
        // prepare returning false ends the walk with null.
        PELMORA_CHECK(prepare(current), return nullptr);
        CShellPidl longer;
        // prefix grows by one record per step, so it is always the absolute list of the level
        // being sought.
        longer.Attach(SFPidlCatOnlyOne(rec, prefix));
        prefix = std::move(longer);
        // When no child matches, current becomes null, which ends the loop and the result is null.
        current = ChildWithPidl(current, prefix);
    }
    return current;
}

QTreeWidgetItem* TFolderTree::SFFindTreeItem(LPCITEMIDLIST pidl) {
    // Lists each folder on the way that is not listed yet.
    return WalkRecords(pidl, [this](QTreeWidgetItem* current) {
        auto* t = dynamic_cast<TTreeItem*>(current);
        // Only items never expanded, or still holding their placeholder, are listed now.
        if (t && (!t->ExpandedOnce() || HasPlaceholder(current))) {
            const TItemHold hold(this, current); // the listing processes events
            ExpandItemNow(current);
            // When the item went away during the listing, the walk ends with null.
            if (hold.Lost()) return false;
        }
        return true;
    });
}

// The child of parent whose absolute list equals pidl, or null.
QTreeWidgetItem* TFolderTree::ChildWithPidl(QTreeWidgetItem* parent, LPCITEMIDLIST pidl) const {
    for (int k = 0; k < parent->childCount(); ++k) {
        LPITEMIDLIST l = SFGetTreeItemPidl(parent->child(k));
        if (!l) continue;
        // Lists are compared as absolute lists through the desktop folder; a code of 0 means
        // equal.
        const HRESULT hr = FDesktop->CompareIDs(0, l, pidl);
        PidlFree(l);
        if (SUCCEEDED(hr) && HRESULT_CODE(hr) == 0) return parent->child(k);
    }
    return nullptr;
}

QTreeWidgetItem* TFolderTree::SFFindItem(LPCITEMIDLIST pidl) const {
    // Only what is listed already: an item never expanded ends the walk.
    return WalkRecords(pidl, [](QTreeWidgetItem* current) {
        auto* t = dynamic_cast<TTreeItem*>(current);
        // An item never expanded ends the walk with null, so nothing is ever listed.
        return !(t && !t->ExpandedOnce());
    });
}

QTreeWidgetItem* TFolderTree::SFindItem(QTreeWidgetItem* parent, IShellFolder* folder,
                                        LPCITEMIDLIST itemList, LPCITEMIDLIST parentList) const {
    if (!parent || !folder || !itemList || !parentList) return nullptr;
    const CShellPidl wanted(parentList, itemList);
    for (int k = 0; k < parent->childCount(); ++k) {
        TVITEMDATA* d = GetItemData(parent->child(k));
        if (!d || !d->IsValid()) continue;
        const HRESULT hr = FDesktop->CompareIDs(0, d->FullPidl, wanted);
        if (SUCCEEDED(hr) && HRESULT_CODE(hr) == 0) return parent->child(k);
    }
    return nullptr;
}

QTreeWidgetItem* TFolderTree::SFindNoRoot(LPITEMIDLIST pidl) {
    CShellPidl owned;
    owned.Attach(pidl);
    PELMORA_CHECK(owned, return nullptr);
    const std::string wanted = PidlToPath(owned);
    if (wanted.empty()) return nullptr;
    // Gives the next sibling or null; at the last sibling the search ends rather than climbing
    // back up.
    auto next = [this](QTreeWidgetItem* i) -> QTreeWidgetItem* {
        QTreeWidgetItem* p = i->parent() ? i->parent() : FView->invisibleRootItem();
        const int at = p->indexOfChild(i);
        return at + 1 < p->childCount() ? p->child(at + 1) : nullptr;
    };
    QTreeWidgetItem* current = TopItem();
    while (current) {
        TVITEMDATA* d = GetItemData(current);
        if (!d || !d->IsValid()) {
            current = next(current);
            continue;
        }
        const std::string path = PidlToPath(d->FullPidl);
        if (path == wanted) return current;
        if (IsBelow(wanted, path)) { // whole components only: /a is not a prefix of /ab
            auto* t = dynamic_cast<TTreeItem*>(current);
            if (t && (!t->ExpandedOnce() || HasPlaceholder(current))) {
                const TItemHold hold(this, current); // the listing processes events
                ExpandItemNow(current);
                if (hold.Lost()) return nullptr;
            }
            // Descends into the first child; an item without children makes current null and ends
            // the search.
            current = current->child(0);
        } else {
            current = next(current);
        }
    }
    return nullptr;
}

void TFolderTree::OnViewCurrentChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    // Emptying the tree moves the caret to nothing: that is no choice of the user.
    if (FTearingDown || !current) return;
    QTreeWidgetItem* handle = current;
    if (OnChanging) OnChanging(this, &handle);
    // A placeholder has no item data and is reported at once, without waiting for the timer.
    if (!GetItemData(current)) { // the placeholder of a listing
        handle = current;
        if (OnChange) OnChange(this, &handle);
        return;
    }
    // Persistent references, so an item removed before the timer fires is found to be gone instead
    // of left dangling.
    FChangeNew = RefOf(current);
    FChangePrev = RefOf(previous);
    FChangeHadPrev = previous != nullptr;
    FChangeTimer.start(FChangeDelay); // every further move restarts the wait
    if (FAutoExpand) {                // the caret's folder opens, the one it left closes
        bool ancestor = false;
        for (QTreeWidgetItem* a = current->parent(); a; a = a->parent())
            ancestor |= a == previous;
        // The item left is closed unless the caret went into one of its own descendants.
        if (previous && !ancestor) FView->collapseItem(previous);
        FView->expandItem(current);
    }
}

bool TFolderTree::CanReadDrive(const std::string& path) const {
    SShellFolderPtr folder(CShellPidl(path).Get());
    std::uint32_t what = SHCONTF_FOLDERS | SHCONTF_PEEK;
    if (FShowFiles) what |= SHCONTF_NONFOLDERS;
    if (FHiddenFolders) what |= SHCONTF_INCLUDEHIDDEN;
    // A drive counts as readable when its folder binds and an enumeration of it can be started.
    return folder && SEnumIDListPtr(folder, what);
}

void TFolderTree::OnChangeTimer() {
    FChangeTimer.stop();
    // The exchange clears FChangeNew, so nothing is reported twice.
    QTreeWidgetItem* item = ItemOf(std::exchange(FChangeNew, QPersistentModelIndex()));
    if (!item || FTearingDown) return; // the item went meanwhile: nothing to report
    std::string path;
    // When the item has no valid data, the selection's path is used instead.
    if (TVITEMDATA* d = GetItemData(item); d && d->IsValid())
        path = PidlToPath(d->FullPidl);
    else if (TVITEMDATA* c = GetItemData(GetSelected()); c && c->IsValid())
        path = PidlToPath(c->FullPidl);
    const bool driveRoot = !path.empty() && ShellIsDriveRoot(path);
    // Every choice is reported except a drive root that cannot be read and was reached from
    // another item; the first choice is reported even then.
    if (!driveRoot || !FChangeHadPrev || CanReadDrive(path)) {
        FCurrentPath = path;
        QTreeWidgetItem* handle = item;
        if (OnChange) OnChange(this, &handle);
    } else if (QTreeWidgetItem* prev = ItemOf(FChangePrev)) {
        // The caret goes back to the item it came from, and no change is reported.
        SetSelected(prev); // a drive that cannot be read is not chosen
    }
}

void TFolderTree::Refresh() {
    if (!HasItems()) return;
    WatcherPause(true);
    Relist();
    WatcherPause(false);
}

} // namespace pelmora
