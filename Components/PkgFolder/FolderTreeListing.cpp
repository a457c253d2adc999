// TFolderTree: listing folders into the tree, item rows and expansion.
#include "Components/PkgFolder/FolderTreeParts.h"
#include "platform/Check.h"
#include "platform/Paths.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHash>
#include <QMimeDatabase>
#include <QPersistentModelIndex>
#include <QScopeGuard>
#include <QStyle>

namespace pelmora {

namespace {

// The first call for a name decides its icon, fallback included: a later call with the same name
// gets the cached icon whatever fallback it passes.
QIcon ThemeIcon(const QString& name, QStyle::StandardPixmap fallback) {
    static QHash<QString, QIcon> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.insert(name,
                          QIcon::fromTheme(name, QApplication::style()->standardIcon(fallback)));
    return *it;
}

} // namespace

// ---- listing -------------------------------------------------------------------

int TFolderTree::WantsRefresh(QTreeWidgetItem*) {
    // Every item gets zero, so PreExpandItem keeps children that are already listed and
    // OnViewCollapsed deletes none.
    return 0;
}

// Only the top item uses its own stored flags, and only when it has data. Every other item gets
// flags built from the tree's hidden-folder and show-files options.
int TFolderTree::SiblingFlags(QTreeWidgetItem* item) const {
    if (item == TopItem())
        if (TVITEMDATA* d = GetItemData(item)) return d->Flags;
    return (FHiddenFolders ? TVITEMDATA_HIDDEN : 0) | (FShowFiles ? TVITEMDATA_FILES : 0);
}

// Returns 0 when the item's data is invalid, or when the folder was bound and its path is a drive
// other than a fixed one. Every other case returns 1, an aborted listing included. ExpandItem uses
// 0 to keep a childless item collapsed with its button.
int TFolderTree::PopulateItem(QTreeWidgetItem* item) {
    PELMORA_ASSERT(item != nullptr, "TFolderTree::PopulateItem");
    PELMORA_CHECK(item, return 1);
    TVITEMDATA* d = GetItemData(item);
    PELMORA_CHECK(d, return 1);
    PELMORA_ASSERT(d->IsValid(), "TFolderTree::PopulateItem");
    PELMORA_CHECK(d->IsValid(), return 0);
    const CShellPidl list = d->FullPidl; // the item may go while the listing runs
    bool aborted = false;
    // bound is false only when the folder itself could not be opened. An enumerator that fails to
    // start still counts as bound.
    const bool bound = EnumFolderItems(item, list, SiblingFlags(item), &aborted);
    if (aborted) return 1;
    if (bound) {
        // Anything but a fixed drive may hold something later (a medium, a share).
        const std::string path = PidlToPath(list);
        // For example, an empty removable drive lists no children but returns 0, so it can be
        // opened again once a medium is inserted.
        if (!path.empty() && ShellDriveKindOf(path) != TDriveKind::Fixed) return 0;
    }
    return 1;
}

// Returns false only when folderList cannot be bound to a folder. It returns true otherwise, even
// when no enumerator is made or the listing is aborted; *aborted tells the caller which case
// happened.
bool TFolderTree::EnumFolderItems(QTreeWidgetItem* parent, LPCITEMIDLIST folderList, int flags,
                                  bool* aborted) {
    *aborted = false;
    const CShellPidl parentList(folderList);
    SShellFolderPtr folder(parentList.Get());
    PELMORA_CHECK(folder, return false);
    // Folders are always listed. Files and hidden items are added only when flags ask for them.
    std::uint32_t what = SHCONTF_FOLDERS;
    if (flags & TVITEMDATA_FILES) what |= SHCONTF_NONFOLDERS;
    if (flags & TVITEMDATA_HIDDEN) what |= SHCONTF_INCLUDEHIDDEN;
    FDoubleClicked = false;
    SEnumIDListPtr list(folder, what);
    PELMORA_CHECK(list, return true);
    const TListOptions options = ListOptions();

    // A timer or a queued call may delete the tree, empty it or remove parent
    // while events are processed: the listing then ends and adds nothing.
    const TItemHold hold(this, parent);
    // Renames and refresh results wait for running listings.
    ++FListingDepth;
    // A deleted tree must not be touched, so the counter is only restored while the tree still
    // exists.
    const auto depth = qScopeGuard([this, &hold] {
        if (!hold.TreeGone()) --FListingDepth;
    });
    // Counting runs from zero of zero to one of one at the end. IncreasePopulation counts each
    // entry that passes the filters, including any whose item cannot be built.
    SetPopulationCount(0, 0);
    // Items wait outside the view until the listing is complete: the view
    // never shows a half-listed folder, and they are sorted once.
    std::vector<std::unique_ptr<TTreeItem>> pending;
    QElapsedTimer slice;
    slice.start();
    LPITEMIDLIST raw = nullptr;
    ULONG got = 0;
    // IDs arrive one at a time. Any result other than S_OK, whether the end of the list or a
    // failure, ends the loop with what was gathered so far.
    while (list->Next(1, &raw, &got) == S_OK) {
        CShellPidl item;
        // The CShellPidl takes over raw, so an entry is freed whether the filters skip it or not.
        item.Attach(raw);
        if (!pelmora::PassesListFilters(folder, item, options)) continue;
        IncreasePopulation(1);
        // Children inherit only the low four bits of flags.
        if (auto sub = CreateSubItem(folder, flags & 0x0F, item, parentList))
            pending.push_back(std::move(sub));
        // Events are processed once per ListingSliceMs of work, not once per entry. A fast listing
        // therefore never processes events.
        if (slice.elapsed() >= ListingSliceMs) {
            // The window repaints and the wait row turns during long listings;
            // user input waits until the listing is complete.
            PaintProgress();
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            // Items gathered so far are freed with pending as the function returns, so nothing is
            // added to a lost parent.
            if (hold.Lost()) {
                *aborted = true;
                return true;
            }
            slice.restart();
        }
    }
    if (!pending.empty()) {
        // A stable sort keeps the enumeration order for entries that compare equal. This includes
        // pairs that CompareFunc cannot compare, since it returns 0 for them.
        std::stable_sort(pending.begin(), pending.end(), [this](const auto& a, const auto& b) {
            return CompareFunc(a->Data(), b->Data()) < 0;
        });
        QList<QTreeWidgetItem*> items;
        items.reserve(static_cast<qsizetype>(pending.size()));
        for (auto& p : pending) {
            // Each item gets its tree only now, just before Qt takes ownership of it with release.
            p->FTree = this;
            items.append(p.release());
        }
        // A null parent lists into the top level of the view.
        if (parent)
            parent->addChildren(items);
        else
            FView->addTopLevelItems(items);
    }
    SetPopulationCount(1, 1);
    return true;
}

// A snapshot of the tree's current filter settings, used both for filtering and for filling items.
TListOptions TFolderTree::ListOptions() const {
    return {FHiddenFolders, FSysFolders, FShowFiles, FFilterExt};
}

std::unique_ptr<TTreeItem> TFolderTree::CreateSubItem(IShellFolder* folder, int flags,
                                                      LPCITEMIDLIST itemList,
                                                      LPCITEMIDLIST parentList) {
    auto data = std::make_unique<TVITEMDATA>();
    data->Folder = folder;
    // The full ID joins the parent's ID and the item's own. ItemPidl keeps only the item's
    // relative part.
    data->FullPidl = CShellPidl(parentList, itemList);
    data->ItemPidl = CShellPidl(itemList);
    data->Flags = flags;
    PELMORA_ASSERT(data->IsValid(), "TFolderTree::InsertSubItem");
    PELMORA_CHECK(data->IsValid(), return nullptr);
    auto item = std::make_unique<TTreeItem>(nullptr, std::move(data));
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    // Text, icon and child indicator are filled before the item reaches any view.
    FillItem(item.get());
    return item;
}

// Unlike a listing, the single item is appended unsorted after its existing siblings.
QTreeWidgetItem* TFolderTree::InsertSubItem(QTreeWidgetItem* parent, IShellFolder* folder,
                                            int flags, LPCITEMIDLIST itemList,
                                            LPCITEMIDLIST parentList) {
    auto item = CreateSubItem(folder, flags, itemList, parentList);
    PELMORA_CHECK(item, return nullptr);
    item->FTree = this;
    TTreeItem* raw = item.release();
    if (parent)
        parent->addChild(raw);
    else
        FView->addTopLevelItem(raw);
    return raw;
}

// Checks run in order: empty ID means the desktop, empty path means the computer node, then home,
// desktop and drive roots for special IDs, then folders, then files by extension.
QIcon TFolderTree::IconFor(const TVITEMDATA& data, SFGAOF attrs, const std::string& path) const {
    if (PidlGetSize(data.FullPidl) == 0) return ThemeIcon("user-desktop", QStyle::SP_DesktopIcon);
    if (path.empty()) return ThemeIcon("computer", QStyle::SP_ComputerIcon);
    const bool special = MaybeSpecial(data.FullPidl);
    if (special && path == ShellHomePath()) return ThemeIcon("user-home", QStyle::SP_DirHomeIcon);
    if (special && path == ShellDesktopPath())
        return ThemeIcon("user-desktop", QStyle::SP_DesktopIcon);
    if (special && ShellIsDriveRoot(path)) {
        switch (ShellDriveKindOf(path)) {
        case TDriveKind::Removable:
            return ThemeIcon("drive-removable-media", QStyle::SP_DriveFDIcon);
        case TDriveKind::Network:
            return ThemeIcon("folder-remote", QStyle::SP_DriveNetIcon);
        default:
            return ThemeIcon("drive-harddisk", QStyle::SP_DriveHDIcon);
        }
    }
    if (attrs & SFGAO_FOLDER) {
        // The selected folder shows open.
        static QIcon folder = [] {
            QIcon icon = ThemeIcon("folder", QStyle::SP_DirClosedIcon);
            const QIcon open = ThemeIcon("folder-open", QStyle::SP_DirOpenIcon);
            // Selected rows at these sizes show the open-folder image, so the selected folder
            // appears open.
            for (int size : {16, 22, 24, 32})
                icon.addPixmap(open.pixmap(size), QIcon::Selected);
            return icon;
        }();
        return folder;
    }
    static QMimeDatabase mimes;
    // Icons are cached by lower-case extension. The first file seen with an extension decides the
    // icon for all others, so "a.TXT" and "b.txt" share one icon. Files without an extension all
    // share the empty key.
    static QHash<QString, QIcon> byExtension;
    const QString ext = ToQ(LowerExtension(path));
    auto it = byExtension.find(ext);
    if (it == byExtension.end()) {
        const QMimeType type = mimes.mimeTypeForFile(ToQ(path), QMimeDatabase::MatchExtension);
        QIcon icon = QIcon::fromTheme(type.iconName(),
                                      ThemeIcon(type.genericIconName(), QStyle::SP_FileIcon));
        it = byExtension.insert(ext, icon);
    }
    return *it;
}

void TFolderTree::FillItem(QTreeWidgetItem* item, unsigned mask) {
    TVITEMDATA* d = GetItemData(item);
    PELMORA_ASSERT(d && d->IsValid(), "TFolderTree::FillItem");
    if (!d || !d->IsValid()) return;
    // mask picks which parts (text, icons, children indicator) are computed and written.
    ApplyFill(item, pelmora::ComputeItemFill(*d, mask, ListOptions()), mask);
}

void TFolderTree::ApplyFill(QTreeWidgetItem* item, const TItemFill& fill, unsigned mask) {
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid()) return;
    if (mask & fmText) item->setText(0, ToQ(fill.Text));
    if (mask & fmIcons) {
        const SFGAOF a = fill.Attrs;
        // Hidden items look faded, links slanted.
        item->setData(0, Qt::ForegroundRole,
                      (a & SFGAO_GHOSTED)
                          ? QVariant(FView->palette().brush(QPalette::Disabled, QPalette::Text))
                          : QVariant());
        QFont font = FView->font();
        font.setItalic(a & SFGAO_LINK);
        item->setFont(0, font);
        // The desktop itself has no attributes in its parent: it is a folder.
        item->setIcon(0, IconFor(*d, PidlGetSize(d->FullPidl) == 0 ? SFGAO_FOLDER : a, fill.Path));
    }
    if (mask & fmChildren)
        item->setChildIndicatorPolicy(fill.Children ? QTreeWidgetItem::ShowIndicator
                                                    : QTreeWidgetItem::DontShowIndicator);
}

// Orders by the parent folder's own comparison of the two last IDs. It returns 0 for invalid data
// or a failed call, so such pairs keep their listing order.
int TFolderTree::CompareFunc(const TVITEMDATA* data1, const TVITEMDATA* data2) const {
    const bool valid = data1 && data2 && data1->IsValid() && data2->IsValid();
    PELMORA_ASSERT(valid, "TFolderTree::CompareFunc");
    PELMORA_CHECK(valid, return 0);
    const HRESULT hr =
        data2->Folder->CompareIDs(0, PidlGetLast(data1->FullPidl), PidlGetLast(data2->FullPidl));
    if (FAILED(hr)) return 0;
    // The result's code is read as a signed 16-bit value. For example, code 0xFFFF becomes -1, so
    // data1 sorts first.
    const auto code = static_cast<std::int16_t>(HRESULT_CODE(hr));
    return code < 0 ? -1 : (code > 0 ? 1 : 0);
}

// ---- expansion ----------------------------------------------------------------------

void TFolderTree::PreExpandItem(QTreeWidgetItem* item) {
    // Already listed and no refresh wanted: clearing FExpandingItem tells ExpandItemNow and
    // OnViewExpanded that no listing follows.
    if (item->childCount() > 0) {
        if (!WantsRefresh(item)) {
            FExpandingItem = QPersistentModelIndex();
            return;
        }
        DeleteChildren(item);
    }
    FExpandingItem = RefOf(item);
    auto* wait = new TTreeItem(this);
    wait->setText(0, ToQ(FWaitText));
    wait->setFlags(Qt::ItemIsEnabled);
    // The wait row has no item data. That is how ExpandItem and OnViewExpanded recognise it later.
    item->insertChild(0, wait);
    FWaitItem = RefOf(wait);
    FPopulationTotal = 1;
    FPopulationCount = 0;
}

void TFolderTree::ExpandItem(QTreeWidgetItem* item) {
    // Runs only for the item that PreExpandItem or ExpandItemNow marked as expanding.
    PELMORA_CHECK(FExpandingItem.isValid(), return );
    PELMORA_ASSERT(item == ItemOf(FExpandingItem), "TFolderTree::ExpandItem");
    if (item != ItemOf(FExpandingItem)) return;
    const TItemHold hold(this, item); // the listing processes events
    StartAnimation();
    const int result = PopulateItem(item);
    // With the tree deleted, even stopping the animation would touch freed state.
    if (hold.TreeGone()) return;
    StopAnimation();
    if (hold.Lost()) return;
    // The placeholder goes (items without data are placeholders).
    for (int k = item->childCount() - 1; k >= 0; --k)
        if (!GetItemData(item->child(k))) delete item->takeChild(k);
    FWaitItem = QPersistentModelIndex();
    if (result == 1) {
        item->setChildIndicatorPolicy(item->childCount() ? QTreeWidgetItem::ShowIndicator
                                                         : QTreeWidgetItem::DontShowIndicator);
    } else if (item->childCount() == 0) {
        // Shown collapsed with its button: it may be listed again later.
        FSilentCollapse = true;
        FView->collapseItem(item);
        FSilentCollapse = false;
    }
    // The new children come into view without losing the item.
    if (item->isExpanded() && item->childCount() > 0) {
        // Scrolling to the last child shows as many new rows as possible. The second scroll brings
        // the item itself back if that pushed it out of view.
        FView->scrollToItem(item->child(item->childCount() - 1));
        if (!FView->viewport()->rect().contains(FView->visualItemRect(item)))
            FView->scrollToItem(item, QAbstractItemView::PositionAtTop);
    }
}

// Expands and lists synchronously, running OnExpanding before the listing and OnExpanded after it.
void TFolderTree::ExpandItemNow(QTreeWidgetItem* item) {
    PELMORA_CHECK(item, return );
    const TItemHold hold(this, item); // the handlers and the listing run other code
    auto* t = dynamic_cast<TTreeItem*>(item);
    if (t) t->SetExpandedOnce(true);
    if (HasPlaceholder(item))
        FExpandingItem = RefOf(item); // a queued listing: run it now
    else
        PreExpandItem(item);
    QTreeWidgetItem* handle = item;
    if (OnExpanding) OnExpanding(this, &handle);
    if (hold.Lost()) return;
    // While this is set, OnViewExpanded ignores the view's expansion signal, because the listing
    // runs here.
    FSyncExpanding = RefOf(item);
    FView->expandItem(item);
    FSyncExpanding = QPersistentModelIndex();
    // The listing runs only if the item is still the one marked as expanding. A handler or
    // PreExpandItem may have cleared that mark.
    if (ItemOf(FExpandingItem) == item) ExpandItem(item);
    if (hold.Lost()) return;
    handle = item;
    if (OnExpanded) OnExpanded(this, &handle);
}

// Handles expansions that the user or the view starts. The listing is deferred so the view's
// expansion finishes first.
void TFolderTree::OnViewExpanded(QTreeWidgetItem* item) {
    if (!item || item == ItemOf(FSyncExpanding)) return;
    if (auto* t = dynamic_cast<TTreeItem*>(item)) t->SetExpandedOnce(true);
    PreExpandItem(item);
    QTreeWidgetItem* handle = item;
    if (OnExpanding) OnExpanding(this, &handle);
    // Nothing to list: OnExpanded is reported at once.
    if (ItemOf(FExpandingItem) != item) {
        if (OnExpanded) OnExpanded(this, &handle);
        return;
    }
    // The listing runs from the event loop, not inside the view's expansion.
    QMetaObject::invokeMethod(
        this,
        [this, index = RefOf(item)] {
            QTreeWidgetItem* it = ItemOf(index);
            PELMORA_CHECK(it, return );
            // Listed meanwhile (a path lookup): only the placeholder is left to drop.
            bool placeholder = false;
            // Any child without data is a placeholder. Without one, the item was already listed
            // and nothing remains to do.
            for (int k = 0; k < it->childCount(); ++k)
                placeholder |= !GetItemData(it->child(k));
            if (!placeholder) return;
            const TItemHold hold(this, it); // the listing processes events
            FExpandingItem = index;
            ExpandItem(it);
            if (hold.Lost()) return;
            QTreeWidgetItem* handle = it;
            if (OnExpanded) OnExpanded(this, &handle);
        },
        Qt::QueuedConnection);
}

void TFolderTree::OnViewCollapsed(QTreeWidgetItem* item) {
    if (FSilentCollapse || !item) return;
    // WantsRefresh is never nonzero, so collapsing keeps the children.
    if (WantsRefresh(item)) DeleteChildren(item);
    QTreeWidgetItem* handle = item;
    if (OnExpanded) OnExpanded(this, &handle);
}

} // namespace pelmora
