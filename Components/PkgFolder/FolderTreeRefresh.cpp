// TFolderTree: the refresh after changes on disk, drives and devices. Queues
// the watcher's reports, hands listed folders to the refresh thread, applies
// its results by path and follows the mount table.
#include "Components/PkgFolder/FolderTreeParts.h"
#include "platform/Check.h"
#include "platform/Paths.h"
#include "platform/shell/ShellNotify.h"

#include <QSocketNotifier>
#include <algorithm>
#include <sys/stat.h>
#include <unordered_map>

namespace pelmora {

namespace {

// Every item of the tree, parents before children.
template <class TFn> void ForEachItem(QTreeWidget* view, TFn fn) {
    // Iterative depth-first walk. Children are pushed in reverse, so they pop in their shown order
    // and every parent is visited before its children.
    std::vector<QTreeWidgetItem*> stack;
    for (int k = view->topLevelItemCount() - 1; k >= 0; --k)
        stack.push_back(view->topLevelItem(k));
    while (!stack.empty()) {
        QTreeWidgetItem* i = stack.back();
        stack.pop_back();
        fn(i);
        for (int k = i->childCount() - 1; k >= 0; --k)
            stack.push_back(i->child(k));
    }
}

// A listed folder item: expanded before, its listing complete.
bool IsListed(QTreeWidgetItem* item) {
    // Only TTreeItem items can count as listed. A placeholder child means the listing has not
    // finished.
    auto* t = dynamic_cast<TTreeItem*>(item);
    return t && t->ExpandedOnce() && t->Data() && t->Data()->IsValid() && !HasPlaceholder(item);
}

} // namespace

void TFolderTree::SetUpRefresh() {
    // When the watcher cannot be made, FWatcher stays null, the timers are never connected, and
    // every Watcher* method returns at once.
    try {
        FWatcher = std::make_unique<TWatcher>();
    } catch (const Exception&) {
        return; // the tree runs without watcher and refresh
    }
    FWatcher->FWatchFiles = FShowFiles;
    FWatcher->SetWatchDelay(2000);
    FWatcher->FOnChange = [this](void* sender, const std::string& path) {
        OnFolderChange(sender, path);
    };
    FQuietTimer.setSingleShot(true);
    FQuietTimer.setInterval(FQuietDelay);
    connect(&FQuietTimer, &QTimer::timeout, this, [this] { OnQuietTimer(); });
    FDriveTimer.setSingleShot(true);
    FDriveTimer.setInterval(7000);
    connect(&FDriveTimer, &QTimer::timeout, this, [this] { OnDriveRefresh(); });
}

// Stops every thread before anything they report to goes: watches first (no
// report after this), then the refresh thread (its batches are posted to this
// object and dropped with it).
void TFolderTree::TearDownRefresh() {
    // The timers stop first, so no quiet or drive timeout starts new work during teardown.
    FQuietTimer.stop();
    FDriveTimer.stop();
    if (FWatcher) FWatcher->StopWatch({});
    if (FRefreshThread) FRefreshThread->Stop();
    // The notifier goes before the mount notification whose handle it watches.
    delete FMountNotifier;
    FMountNotifier = nullptr;
    FMountNotify.reset();
}

void TFolderTree::SetQuietDelay(int ms) {
    // Negative delays clamp to zero; for example, -5 becomes 0.
    FQuietDelay = std::max(ms, 0);
    FQuietTimer.setInterval(FQuietDelay);
}

void TFolderTree::SetDriveDelay(int ms) {
    FDriveTimer.setInterval(std::max(ms, 0));
}

void TFolderTree::WatcherWatchDrives() {
    if (!FWatcher) return;
    // After a change of RootDir everything was stopped: drives are watched
    // again. During a rebuild the paused watches come back with the resume.
    if (!FWatchPaused && FWatcher->GetPaused()) FWatcher->Pause(false);
    FWatcher->WatchDrives();
    // This snapshot is the baseline that OnMountTableChange compares the next mount list against.
    // MountSource, when set, replaces ShellDrives on both sides.
    FKnownDrives = MountSource ? MountSource() : ShellDrives();
    // The refresh thread is made once, by whichever of WatcherWatchDrives or WatcherStartRoot runs
    // first. Its callback queues each batch to the tree's thread.
    if (!FRefreshThread)
        FRefreshThread = std::make_unique<TRefreshThread>([this](std::shared_ptr<TRefreshBatch> b) {
            QMetaObject::invokeMethod(
                this, [this, b] { ApplyRefresh(b); }, Qt::QueuedConnection);
        });
    if (!FMountNotify) {
        FMountNotify = std::make_unique<TShellMountNotification>();
        // With a negative handle no notifier is made, and mount changes are not followed. Priority
        // decides whether the notifier waits for exception or read activity.
        if (FMountNotify->Handle() >= 0) {
            FMountNotifier = new QSocketNotifier(
                FMountNotify->Handle(),
                FMountNotify->Priority() ? QSocketNotifier::Exception : QSocketNotifier::Read,
                this);
            connect(FMountNotifier, &QSocketNotifier::activated, this, [this] {
                if (FMountNotify->Next()) OnMountTableChange();
            });
        }
    }
}

void TFolderTree::WatcherStopAll() {
    if (FWatcher) FWatcher->StopWatch({});
}

void TFolderTree::WatcherStartRoot(const std::string& root) {
    if (!FWatcher) return;
    if (!FRefreshThread)
        FRefreshThread = std::make_unique<TRefreshThread>([this](std::shared_ptr<TRefreshBatch> b) {
            QMetaObject::invokeMethod(
                this, [this, b] { ApplyRefresh(b); }, Qt::QueuedConnection);
        });
    // During a rebuild the kept watch of the root comes back with the resume.
    if (!FWatchPaused) FWatcher->StartWatch(root);
}

void TFolderTree::WatcherPause(bool on) {
    if (!FWatcher) return;
    FWatchPaused = on;
    // FShowFiles may have changed during the pause, so the watcher takes it again on resume.
    if (!on) FWatcher->FWatchFiles = FShowFiles;
    FWatcher->Pause(on);
}

void TFolderTree::RefreshSuspendForEdit() {
    // Queued reports stay in FChangeList; the next report restarts the timer, and they are handled
    // with it.
    FQuietTimer.stop();
}

void TFolderTree::OnFolderChange(void*, const std::string& path) {
    if (path.empty()) return;
    {
        // FChangeList is shared with OnQuietTimer under FChangeLock. A path reported twice before
        // the timer fires is queued once.
        std::lock_guard guard(FChangeLock);
        if (std::find(FChangeList.begin(), FChangeList.end(), path) == FChangeList.end())
            FChangeList.push_back(path);
    }
    // Every report restarts the quiet period, on the tree's own thread.
    QMetaObject::invokeMethod(
        this, [this] { FQuietTimer.start(); }, Qt::QueuedConnection);
}

void TFolderTree::OnQuietTimer() {
    std::vector<std::string> roots;
    {
        std::lock_guard guard(FChangeLock);
        // Swapping takes the whole queue under the lock and leaves it empty for new reports.
        roots.swap(FChangeList);
    }
    // Queued paths are dropped when there is no refresh thread or the tree is being torn down.
    if (roots.empty() || !FRefreshThread || FTearingDown) return;
    TRefreshJob job = CollectListed(roots);
    if (!job.Folders.empty()) FRefreshThread->Post(std::move(job));
}

// Normalizes the reported roots and collects every listed folder at or below any of them. For
// example, a report for /home/a collects the listed /home/a and /home/a/b but not /home. Each path
// goes in once (seen), so a folder shown twice in the tree is listed once. The job carries
// FGeneration, so results from before a rebuild are dropped.
TRefreshJob TFolderTree::CollectListed(const std::vector<std::string>& rawRoots) const {
    std::vector<std::string> roots;
    for (const auto& r : rawRoots)
        roots.push_back(WithoutTrailingSlashes(r));
    auto wanted = [&](const std::string& path) {
        return std::any_of(roots.begin(), roots.end(),
                           [&](const std::string& r) { return IsAtOrBelow(path, r); });
    };
    TRefreshJob job;
    job.Generation = FGeneration;
    job.Options = ListOptions();
    std::vector<std::string> seen;
    auto add = [&](CShellPidl list, const std::string& path, int flags) {
        if (std::find(seen.begin(), seen.end(), path) != seen.end()) return;
        seen.push_back(path);
        job.Folders.push_back({std::move(list), path, flags});
    };
    // Root mode: the top level is the root directory's listing.
    if (FRootMode && wanted(WithoutTrailingSlashes(FRootDir)))
        if (CShellPidl list(FRootDir); list)
            add(std::move(list), WithoutTrailingSlashes(FRootDir),
                (FHiddenFolders ? TVITEMDATA_HIDDEN : 0) | (FShowFiles ? TVITEMDATA_FILES : 0));
    ForEachItem(FView, [&](QTreeWidgetItem* item) {
        if (!IsListed(item)) return;
        TVITEMDATA* d = GetItemData(item);
        const std::string path = PidlToPath(d->FullPidl);
        // SiblingFlags supplies the flags this item's children are listed with.
        if (wanted(path)) add(d->FullPidl, path, SiblingFlags(item));
    });
    return job;
}

void TFolderTree::DoRefreshDir(const std::string& raw) {
    if (raw.empty()) return;
    struct stat st;
    // Only an existing directory is refreshed. The listing runs on the calling thread and is
    // applied at once, bypassing the quiet timer and the refresh thread.
    if (stat(raw.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    TRefreshJob job = CollectListed({raw});
    if (job.Folders.empty()) return;
    ApplyRefresh(TRefreshThread::DoRefresh(job));
}

void TFolderTree::ApplyRefresh(const std::shared_ptr<TRefreshBatch>& batch) {
    // A batch stamped with an older generation belongs to a tree rebuilt since then, and is
    // dropped.
    if (!batch || FTearingDown || batch->Generation != FGeneration) return; // rebuilt meanwhile
    if (IsListing()) { // a listing is processing events: apply after it
        // The retry repeats every 20 ms until the listing ends; the lambda's copy of the shared
        // pointer keeps the batch alive meanwhile.
        QTimer::singleShot(20, this, [this, batch] { ApplyRefresh(batch); });
        return;
    }
    // The items that still show each folder, found again by path; an item
    // removed by an earlier folder of this batch is passed over.
    std::unordered_map<std::string, std::vector<QPersistentModelIndex>> byPath;
    // The map is built before any change, holding persistent indexes. ItemOf then yields null for
    // items that an earlier result of the batch deleted.
    ForEachItem(FView, [&](QTreeWidgetItem* item) {
        if (IsListed(item)) byPath[PidlToPath(GetItemData(item)->FullPidl)].push_back(RefOf(item));
    });
    for (const TRefreshResult& r : batch->Results) {
        if (!r.Listed) continue;
        if (FRootMode && r.Path == WithoutTrailingSlashes(FRootDir))
            ApplyFolder(FView->invisibleRootItem(), r);
        auto it = byPath.find(r.Path);
        if (it == byPath.end()) continue;
        for (const QPersistentModelIndex& ref : it->second)
            if (QTreeWidgetItem* t = ItemOf(ref); t && IsListed(t)) ApplyFolder(t, r);
    }
    ++FRefreshesApplied;
    FView->viewport()->update();
}

void TFolderTree::DeleteItemKeepingCaret(QTreeWidgetItem* item) {
    QTreeWidgetItem* parent = item->parent();
    // If the caret is the item or inside it, the caret moves to the parent first. A top-level item
    // has no parent, so there the selection is left to Qt.
    for (QTreeWidgetItem* c = GetSelected(); c; c = c->parent())
        if (c == item) {
            if (parent) SetSelected(parent);
            break;
        }
    delete item;
}

// Merges one fresh listing into parent's children by key: matched children get the new fill,
// children gone from disk are deleted, new ones are added, and the children are sorted again.
void TFolderTree::ApplyFolder(QTreeWidgetItem* parent, const TRefreshResult& r) {
    const bool top = parent == FView->invisibleRootItem();
    // The parent's own list: items reached another way (the home folder) keep theirs.
    CShellPidl parentList = top ? r.FullPidl : GetItemData(parent)->FullPidl;
    std::unordered_map<std::string, const TFreshChild*> fresh;
    for (const TFreshChild& c : r.Children)
        fresh.emplace(c.Key, &c);
    // Children that went are collected first, then deleted.
    std::vector<QTreeWidgetItem*> gone;
    std::unordered_map<std::string, bool> present;
    for (int k = 0; k < parent->childCount(); ++k) {
        QTreeWidgetItem* child = parent->child(k);
        TVITEMDATA* d = GetItemData(child);
        // Placeholders and children with invalid data are neither matched nor deleted.
        if (!d || !d->IsValid()) continue;
        const std::string key = TRefreshThread::KeyOf(d->ItemPidl);
        auto it = fresh.find(key);
        if (it == fresh.end()) {
            // Still there but refused by filters changed since the listing:
            // the child stays as it is until the folder is listed again.
            if (!r.OnDisk.count(key)) gone.push_back(child);
            continue;
        }
        present[key] = true;
        TItemFill fill = it->second->Fill;
        // For example, a child whose children are already listed keeps its button even if the
        // fresh fill says it has none.
        fill.Children = fill.Children || child->childCount() > 0; // listed children stay reachable
        ApplyFill(child, fill, fmAll);
    }
    // Counted before the deletions, so a folder emptied by this refresh is recognised below.
    const bool hadChildren = parent->childCount() > 0;
    for (QTreeWidgetItem* child : gone)
        DeleteItemKeepingCaret(child);
    // New children, then the shell's order again.
    QList<QTreeWidgetItem*> added;
    for (const TFreshChild& c : r.Children) {
        if (present.count(c.Key)) continue;
        auto data = std::make_unique<TVITEMDATA>();
        data->Folder = r.Folder.Get();
        data->FullPidl = CShellPidl(parentList, c.ItemPidl);
        data->ItemPidl = c.ItemPidl;
        // Only the low four bits of the result's flags go to the new child.
        data->Flags = r.Flags & 0x0F;
        // An invalid entry is skipped, and the unique_ptr frees its data.
        if (!data->IsValid()) continue;
        auto* item = new TTreeItem(this, std::move(data));
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        ApplyFill(item, c.Fill, fmAll);
        added.append(item);
        present[c.Key] = true;
    }
    if (!added.isEmpty()) {
        parent->addChildren(added);
        parent->sortChildren(0, Qt::AscendingOrder);
    }
    // The top level has no child indicator to maintain.
    if (top) return;
    if (parent->childCount() > 0) {
        parent->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    } else if (hadChildren) {
        // The last child went: the folder shows collapsed and will be listed
        // afresh; on a fixed drive it loses its button.
        FSilentCollapse = true;
        FView->collapseItem(parent);
        FSilentCollapse = false;
        // With ExpandedOnce cleared, IsListed is false for the folder until its next expansion
        // lists it afresh.
        if (auto* t = dynamic_cast<TTreeItem*>(parent)) t->SetExpandedOnce(false);
        parent->setChildIndicatorPolicy(r.KeepButton ? QTreeWidgetItem::ShowIndicator
                                                     : QTreeWidgetItem::DontShowIndicator);
    }
}

// ---- drives -------------------------------------------------------------------------------

bool TFolderTree::EnumNewFolderItems(QTreeWidgetItem* parent, LPCITEMIDLIST folderList, int flags) {
    // Lists one folder on the calling thread and only adds children whose keys are missing.
    // Existing children are neither updated nor deleted, and no generation check applies.
    if (!parent || !folderList) return false;
    TRefreshJob job;
    job.Generation = FGeneration;
    job.Options = ListOptions();
    job.Folders.push_back({CShellPidl(folderList), PidlToPath(folderList), flags});
    const auto batch = TRefreshThread::DoRefresh(job);
    const TRefreshResult& r = batch->Results.front();
    // Returns false when the listing produced no folder object; nothing is added then.
    PELMORA_CHECK(r.Folder, return false);
    std::unordered_map<std::string, bool> present;
    for (int k = 0; k < parent->childCount(); ++k)
        if (TVITEMDATA* d = GetItemData(parent->child(k)); d && d->IsValid())
            present[TRefreshThread::KeyOf(d->ItemPidl)] = true;
    QList<QTreeWidgetItem*> added;
    for (const TFreshChild& c : r.Children) {
        if (present.count(c.Key)) continue;
        auto data = std::make_unique<TVITEMDATA>();
        data->Folder = r.Folder.Get();
        data->FullPidl = CShellPidl(folderList, c.ItemPidl);
        data->ItemPidl = c.ItemPidl;
        data->Flags = flags & 0x0F;
        auto* item = new TTreeItem(this, std::move(data));
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        ApplyFill(item, c.Fill, fmAll);
        added.append(item);
    }
    if (!added.isEmpty()) {
        parent->addChildren(added);
        parent->sortChildren(0, Qt::AscendingOrder);
        FView->viewport()->update();
    }
    return true;
}

void TFolderTree::PopulateNewItem(QTreeWidgetItem* item) {
    PELMORA_ASSERT(item != nullptr, "TFolderTree::PopulateNewItem");
    TVITEMDATA* d = GetItemData(item);
    PELMORA_CHECK(d, return );
    PELMORA_ASSERT(d->IsValid(), "TFolderTree::PopulateNewItem");
    PELMORA_CHECK(d->IsValid(), return );
    const CShellPidl list = d->FullPidl;
    // The children are listed with the flags given by SiblingFlags.
    EnumNewFolderItems(item, list, SiblingFlags(item));
}

void TFolderTree::SyncComputer() {
    // The computer's drives are synced only outside root mode, and the call retries every 20 ms
    // while a listing runs.
    if (FRootMode || FTearingDown) return;
    if (IsListing()) { // not while a listing processes events
        QTimer::singleShot(20, this, [this] { SyncComputer(); });
        return;
    }
    const CShellPidl computer(CSIDL_DRIVES);
    QTreeWidgetItem* item = SFFindItem(computer);
    if (!item || !IsListed(item)) return; // listed when it is first expanded
    std::vector<std::string> roots;
    // The drive list comes from ShellDrives directly, even when MountSource is set.
    for (const TMountPoint& m : ShellDrives())
        roots.push_back(m.Path);
    std::vector<QTreeWidgetItem*> gone;
    for (int k = 0; k < item->childCount(); ++k) {
        TVITEMDATA* d = GetItemData(item->child(k));
        if (!d || !d->IsValid()) continue;
        const std::string path = PidlToPath(d->FullPidl);
        if (std::find(roots.begin(), roots.end(), path) == roots.end())
            gone.push_back(item->child(k));
    }
    for (QTreeWidgetItem* g : gone)
        DeleteItemKeepingCaret(g);
    // Drives no longer mounted have just been deleted; this adds the drives not yet shown.
    PopulateNewItem(item);
}

void TFolderTree::OnMountTableChange() {
    if (FTearingDown) return;
    ShellMountsChanged();
    // Compares the current mounts with FKnownDrives. Mounts of removable kinds only schedule a
    // delayed sync through FDriveTimer. Other kinds sync the computer item at once and start or
    // stop their watches.
    const std::vector<TMountPoint> now = MountSource ? MountSource() : ShellDrives();
    auto find = [](const std::vector<TMountPoint>& in, const std::string& path) {
        return std::find_if(in.begin(), in.end(),
                            [&](const TMountPoint& m) { return m.Path == path; }) != in.end();
    };
    auto watched = [](TDriveKind k) {
        return k == TDriveKind::Fixed || k == TDriveKind::Network || k == TDriveKind::Ram;
    };
    bool sync = false;
    // The newest medium event replaces the pending one, and a running timer is not restarted. For
    // example, with the 7000 ms interval, an arrival at 0 s and a removal at 3 s lead to a single
    // sync at 7 s.
    auto medium = [&](const std::string& root, std::uint32_t event) {
        // One pending medium event; a newer one replaces it, and a running
        // timer is not restarted.
        FDrive = {root, event};
        if (!FDriveTimer.isActive()) FDriveTimer.start();
    };
    for (const TMountPoint& m : now) {
        if (find(FKnownDrives, m.Path)) continue;
        if (m.Kind == TDriveKind::Removable) {
            medium(m.Path, DBT_DEVICEARRIVAL);
            continue;
        }
        sync = true;
        // A new drive is watched only for fixed, network and RAM kinds, and not while watches are
        // paused.
        if (FWatcher && !FRootMode && !FWatchPaused && watched(m.Kind))
            FWatcher->StartWatch(m.Path);
    }
    for (const TMountPoint& m : FKnownDrives) {
        if (find(now, m.Path)) continue;
        if (m.Kind == TDriveKind::Removable) {
            medium(m.Path, DBT_DEVICEREMOVECOMPLETE);
            continue;
        }
        sync = true;
        // A vanished drive's watch is stopped whatever its kind, even during a pause.
        if (FWatcher && !FRootMode) FWatcher->StopWatch(m.Path);
    }
    // The new list becomes the baseline for the next change.
    FKnownDrives = now;
    if (sync) SyncComputer();
}

void TFolderTree::OnDriveRefresh() {
    FDriveTimer.stop();
    // The pending event is cleared without being read; any pending event leads to the same sync.
    if (FDrive.Root.empty()) return;
    FDrive = {};
    SyncComputer();
}

} // namespace pelmora
