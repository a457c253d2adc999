// TFolderTree: items, construction, properties and the top of the tree.
#include "Components/PkgFolder/FolderTreeParts.h"
#include "platform/Check.h"
#include "platform/Paths.h"

#include <QApplication>
#include <QHeaderView>
#include <QVBoxLayout>
#include <algorithm>

namespace pelmora {

// ---- items -------------------------------------------------------------------

TTreeItem::TTreeItem(TFolderTree* tree, std::unique_ptr<TVITEMDATA> data)
    : FTree(tree), FData(std::move(data)) {}

// Siblings are ordered by CompareFunc on their data. Against an item that is not a TTreeItem (the
// "Loading...." row), or from an item without a tree, Qt's text order is used.
bool TTreeItem::operator<(const QTreeWidgetItem& other) const {
    const auto* o = dynamic_cast<const TTreeItem*>(&other);
    if (!o || !FTree) return QTreeWidgetItem::operator<(other);
    return FTree->CompareFunc(FData.get(), o->FData.get()) < 0;
}

QPersistentModelIndex TFolderTree::RefOf(QTreeWidgetItem* item) const {
    // A null item gives an invalid index, and ItemOf turns an invalid or lapsed index back into
    // null.
    return item ? QPersistentModelIndex(static_cast<TFolderTreeView*>(FView)->indexFromItem(item))
                : QPersistentModelIndex();
}

QTreeWidgetItem* TFolderTree::ItemOf(const QPersistentModelIndex& ref) const {
    return ref.isValid() ? static_cast<TFolderTreeView*>(FView)->itemFromIndex(ref) : nullptr;
}

// ---- construction --------------------------------------------------------------

TFolderTree::TFolderTree(QWidget* parent) : QWidget(parent), FView(new TFolderTreeView(this)) {
    resize(121, 97);
    setFocusPolicy(Qt::StrongFocus);
    // Focus given to the tree goes on to the inner view, which handles the keys.
    setFocusProxy(FView);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FView);
    FView->setHeaderHidden(true);
    FView->setColumnCount(1);
    FView->setUniformRowHeights(true);
    FView->setSelectionMode(QAbstractItemView::SingleSelection);
    FView->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    FView->header()->setStretchLastSection(true);
    FView->setItemDelegate(NewFolderTreeDelegate(this, static_cast<TFolderTreeView*>(FView)));
    FView->setAcceptDrops(true); // OnDragOver decides what is taken
    FView->setDropIndicatorShown(false);
    // Each setter runs once with the field's default, so the view matches the fields from the
    // start.
    SetReadOnly(FReadOnly);
    SetHideSelection(FHideSelection);
    SetRootStyle(FShowRoot);
    SetBorderStyle(FBorderStyle);

    FChangeTimer.setSingleShot(true);
    FChangeTimer.setInterval(FChangeDelay);
    connect(&FChangeTimer, &QTimer::timeout, this, [this] { OnChangeTimer(); });
    connect(&FAnimTimer, &QTimer::timeout, this, [this] {
        // Ticks are ignored while Animation is off; the frame counts round 0 to 9.
        if (!Animation) return;
        FFrame = (FFrame + 1) % 10;
        PaintProgress();
    });
    connect(FView, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* i) { OnViewExpanded(i); });
    connect(FView, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem* i) { OnViewCollapsed(i); });
    connect(FView, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* c, QTreeWidgetItem* p) { OnViewCurrentChanged(c, p); });
    // Qt calls slots in connection order, so FDoubleClicked is set and OnDblClick runs before
    // OnItemDoubleClicked handles the same double click.
    connect(FView, &QTreeWidget::itemDoubleClicked, this, [this] {
        FDoubleClicked = true;
        if (OnDblClick) OnDblClick(this);
    });
    connect(FView, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { OnItemDoubleClicked(item); });
    SetUpRefresh();
}

TFolderTree::~TFolderTree() {
    // Events stop first; the items go while every member they report to exists.
    FTearingDown = true;
    // Timers and the refresh stop before the items go, so no timeout or refresh result reaches a
    // half-destroyed tree; disconnecting the view keeps its signals during the clear from calling
    // into this object.
    FChangeTimer.stop();
    StopAnimation();
    TearDownRefresh();
    QObject::disconnect(FView, nullptr, this, nullptr);
    DeleteAllItems();
}

void TFolderTree::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Listing waits for the first show; FInitialized keeps later shows from listing again.
    if (!FInitialized) {
        FInitialized = true;
        OnTreeInit();
    }
}

// ---- properties ------------------------------------------------------------------

void TFolderTree::SetHideFolders(bool value) {
    // An unchanged value returns before the relist, which empties and rebuilds the whole tree.
    if (value == FHiddenFolders) return;
    FHiddenFolders = value;
    Rebuild();
}

void TFolderTree::SetSysFolders(bool value) {
    if (value == FSysFolders) return;
    FSysFolders = value;
    Rebuild();
}

void TFolderTree::SetFiles(bool value) {
    if (value == FShowFiles) return;
    FShowFiles = value;
    // Watches are paused around the relist and resumed when it is done.
    WatcherPause(true);
    Rebuild();
    WatcherPause(false);
}

void TFolderTree::SetFilterExt(const std::string& value) {
    // Stored lower-cased to be compared with lower-cased extensions; nothing is relisted, so the
    // new filter affects listings made later.
    FFilterExt = AsciiLower(value);
}

void TFolderTree::SetDelay(int ms) {
    // For example, SetDelay(100) stores 400 and SetDelay(1000) stores 1000; the timer takes the
    // stored value.
    FChangeDelay = std::max(ms, 400);
    FChangeTimer.setInterval(FChangeDelay);
}

void TFolderTree::SetBorderStyle(TFormBorderStyle value) {
    FBorderStyle = value;
    FView->setFrameShape(value == bsNone ? QFrame::NoFrame : QFrame::StyledPanel);
}

void TFolderTree::SetLineStyle(bool value) {
    FShowLines = value;
} // the style draws the branches

void TFolderTree::SetRootStyle(bool value) {
    FShowRoot = value;
    FView->setRootIsDecorated(value);
}

void TFolderTree::SetButtonStyle(bool value) {
    if (value == FShowButtons) return;
    FShowButtons = value;
    // With buttons off, a style sheet removes the branch images.
    FView->setStyleSheet(value ? QString() : QStringLiteral("QTreeView::branch { image: none; }"));
}

void TFolderTree::SetReadOnly(bool value) {
    FReadOnly = value;
    // When editable, a rename starts from the platform's edit key or a click on the already
    // selected item.
    FView->setEditTriggers(value ? QAbstractItemView::NoEditTriggers
                                 : QAbstractItemView::EditKeyPressed |
                                       QAbstractItemView::SelectedClicked);
}

void TFolderTree::SetHideSelection(bool value) {
    FHideSelection = value;
    QPalette pal = FView->palette();
    const QPalette app = QApplication::palette(FView);
    if (value) { // no highlight while the tree does not have the focus
        pal.setColor(QPalette::Inactive, QPalette::Highlight,
                     app.color(QPalette::Inactive, QPalette::Base));
        pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     app.color(QPalette::Inactive, QPalette::Text));
    } else {
        pal.setColor(QPalette::Inactive, QPalette::Highlight,
                     app.color(QPalette::Inactive, QPalette::Highlight));
        pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     app.color(QPalette::Inactive, QPalette::HighlightedText));
    }
    FView->setPalette(pal);
}

void TFolderTree::SetToolTips(bool value) {
    FToolTips = value;
}
void TFolderTree::SetAutoExpand(bool value) {
    FAutoExpand = value;
}

void TFolderTree::SetHotTrack(bool value) {
    FHotTrack = value;
    FView->setMouseTracking(value);
    FView->viewport()->setAttribute(Qt::WA_Hover, value);
}

void TFolderTree::SetRowSelect(bool value) {
    FRowSelect = value;
    FView->setAllColumnsShowFocus(value);
}

void TFolderTree::SetDragMode(TDragMode value) {
    FDragMode = value;
    FView->setDragEnabled(value == dmAutomatic);
}

// Relists the whole tree after an option changed and selects the path again.
void TFolderTree::Rebuild() {
    // Before the first show or with an empty tree there is nothing to rebuild; the first show
    // lists with the new options.
    if (!FInitialized || !HasItems()) return;
    Relist();
}

void TFolderTree::Relist() {
    // The path is kept in a copy so the same folder is selected again after the tree is emptied
    // and relisted.
    const std::string remembered = FCurrentPath;
    DeleteAllItems();
    // No root directory means shell mode, with the desktop at the top.
    if (FRootDir.empty())
        Init();
    else
        ListRoot();
    SelectFolder(remembered);
}

// ---- the top of the tree ---------------------------------------------------------

void TFolderTree::Init() {
    // The desktop item is added only to an empty tree; drives are watched either way.
    if (!HasItems()) {
        FRootMode = false;
        AddRootFolderContent(nullptr, 0);
        QTreeWidgetItem* top = TopItem();
        SetSelected(top);
        ExpandItemNow(top);
    }
    WatcherWatchDrives();
}

void TFolderTree::DoSetRoot(const std::string& dir) {
    FRootDir = dir;
    if (!FInitialized) return; // the tree start lists it
    // Old watches stop before the items go; ListRoot starts one on the new root, or falls back to
    // Init when the root cannot be opened.
    WatcherStopAll();
    DeleteAllItems();
    ListRoot();
}

void TFolderTree::ListRoot() {
    CShellPidl list;
    if (!FRootDir.empty()) list = CShellPidl(FRootDir);
    // Only an existing directory makes a root; anything else gives the shell tree.
    if (!list || !SShellFolderPtr(list.Get())) {
        Init();
        return;
    }
    FRootMode = true;
    // Top-level items of a root take the hidden and file flags from the options of the moment.
    AddRootFolderContent(list, (FHiddenFolders ? TVITEMDATA_HIDDEN : 0) |
                                   (FShowFiles ? TVITEMDATA_FILES : 0));
    // A null argument makes SetSelected pick the top item.
    if (HasItems()) SetSelected(nullptr);
    WatcherStartRoot(FRootDir);
}

void TFolderTree::AddRootFolderContent(LPCITEMIDLIST pidl, int flags) {
    if (!pidl) {
        // Without a list the top level is a single desktop item; with one, the folder's content is
        // listed directly as top-level items.
        CShellPidl desktop(CSIDL_DESKTOP);
        InsertSubItem(nullptr, FDesktop.Get(), flags, desktop, nullptr);
    } else {
        bool aborted = false;
        EnumFolderItems(nullptr, pidl, flags, &aborted);
    }
}

QTreeWidgetItem* TFolderTree::AddRootItem(LPCITEMIDLIST pidl, int flags) {
    // Each failed step returns null before anything is added to the view.
    PELMORA_CHECK(pidl, return nullptr);
    CShellPidl parent;
    parent.Attach(PidlCopyParent(pidl));
    SShellFolderPtr folder(parent.Get());
    PELMORA_CHECK(folder, return nullptr);
    auto data = std::make_unique<TVITEMDATA>();
    data->Folder = folder.Get();
    data->FullPidl = CShellPidl(pidl);
    data->ItemPidl = CShellPidl(PidlGetLast(pidl));
    data->Flags = flags;
    PELMORA_CHECK(data->IsValid(), return nullptr);
    auto* item = new TTreeItem(this, std::move(data));
    // Marked editable so it can be renamed in place.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    FillItem(item);
    FView->addTopLevelItem(item);
    return item;
}

// ---- items -------------------------------------------------------------------------

TVITEMDATA* TFolderTree::GetItemData(const QTreeWidgetItem* item) {
    const auto* t = dynamic_cast<const TTreeItem*>(item);
    return t ? t->Data() : nullptr;
}

CShellPidl TFolderTree::GetItemIDList(QTreeWidgetItem* item) const {
    TVITEMDATA* d = GetItemData(item);
    // The placeholder row or a null item has no data and gives an empty list.
    PELMORA_CHECK(d, return {});
    PELMORA_ASSERT(d->IsValid(), "TFolderTree::GetItemIDList");
    return d->IsValid() ? d->FullPidl : CShellPidl();
}

std::string TFolderTree::GetItemPath(QTreeWidgetItem* item) const {
    return item ? PidlToPath(GetItemIDList(item)) : std::string();
}

std::string TFolderTree::GetItemText(QTreeWidgetItem* item) const {
    return item ? FromQ(item->text(0)) : std::string();
}

QTreeWidgetItem* TFolderTree::GetSelected() const {
    return FView->currentItem();
}

void TFolderTree::SetSelected(QTreeWidgetItem* item) {
    if (!item) item = TopItem();
    if (item) FView->setCurrentItem(item);
}

QTreeWidgetItem* TFolderTree::TopItem() const {
    return FView->topLevelItem(0);
}

void TFolderTree::DeleteChildren(QTreeWidgetItem* item) {
    PELMORA_CHECK(item, return );
    // Takes and deletes the first child until none is left.
    while (item->childCount() > 0)
        delete item->takeChild(0);
}

void TFolderTree::DeleteAllItems() {
    // The generation is raised before the clear, so refresh results and top-level listings started
    // on the old tree can see it was emptied.
    ++FGeneration;
    FView->clear();
}

LPITEMIDLIST TFolderTree::SFGetTreeItemPidl(QTreeWidgetItem* item) const {
    TVITEMDATA* d = GetItemData(item);
    // Joins each ancestor's own record list with the list built so far, walking up to the top
    // item. A missing ancestor data block or a failed copy or join gives null. Both inputs are
    // freed at each step, so the caller gets the only list left.
    if (!d || !d->ItemPidl) return nullptr;
    LPITEMIDLIST result = SFPidlCpy(d->ItemPidl);
    for (QTreeWidgetItem* a = item->parent(); a && result; a = a->parent()) {
        TVITEMDATA* ad = GetItemData(a);
        LPITEMIDLIST head = ad ? SFPidlCpy(ad->ItemPidl) : nullptr;
        LPITEMIDLIST longer = head ? SFPidlCat(result, head) : nullptr;
        PidlFree(head);
        PidlFree(result);
        result = longer;
    }
    return result;
}

} // namespace pelmora
