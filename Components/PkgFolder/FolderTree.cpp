#include "FolderTree.h"
#include "Paths.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPainter>
#include <QPersistentModelIndex>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cmath>

using pelmora::AsciiLower;
using pelmora::Attributes;
using pelmora::DisplayName;
using pelmora::ExtensionOf;
using pelmora::IsBelow;
using pelmora::MaybeSpecial;

namespace {

QString ToQ(const std::string& s) {
    return QFile::decodeName(QByteArray::fromStdString(s));
}
std::string FromQ(const QString& s) {
    return QFile::encodeName(s).toStdString();
}

// A child without item data is the placeholder of a listing still to run.
bool HasPlaceholder(QTreeWidgetItem* item) {
    for (int k = 0; k < item->childCount(); ++k)
        if (!TFolderTree::GetItemData(item->child(k))) return true;
    return false;
}

QIcon ThemeIcon(const QString& name, QStyle::StandardPixmap fallback) {
    static QHash<QString, QIcon> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.insert(name,
                          QIcon::fromTheme(name, QApplication::style()->standardIcon(fallback)));
    return *it;
}

} // namespace

// ---- the inner view ----------------------------------------------------------

class TFolderTreeView : public QTreeWidget {
public:
    explicit TFolderTreeView(TFolderTree* tree) : QTreeWidget(tree), FTree(tree) {}
    using QTreeWidget::indexFromItem;
    using QTreeWidget::itemFromIndex;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_F5 && e->modifiers() == Qt::NoModifier) {
            FTree->Refresh();
            return;
        }
        QTreeWidget::keyPressEvent(e);
    }
    void contextMenuEvent(QContextMenuEvent* e) override {
        if (FTree->OnContextMenu(e->pos(), e->reason() == QContextMenuEvent::Keyboard))
            e->accept();
        else
            QTreeWidget::contextMenuEvent(e);
    }
    // Drag and drop goes to the tree (FolderTreeDrag.cpp).
    void mousePressEvent(QMouseEvent* e) override {
        QTreeWidget::mousePressEvent(e);
        FTree->ViewMousePressed(e);
    }
    void startDrag(Qt::DropActions) override { FTree->DoStartDrag(); }
    void dragEnterEvent(QDragEnterEvent* e) override { FTree->ViewDragEnter(e); }
    void dragMoveEvent(QDragMoveEvent* e) override { FTree->ViewDragMove(e); }
    void dragLeaveEvent(QDragLeaveEvent*) override { FTree->ViewDragLeave(); }
    void dropEvent(QDropEvent* e) override { FTree->ViewDrop(e); }

private:
    TFolderTree* FTree;
};

// Paints the "Loading...." row with its progress bar and refuses or performs
// renames for the tree.
class TFolderTreeDelegate : public QStyledItemDelegate {
public:
    TFolderTreeDelegate(TFolderTree* tree, TFolderTreeView* view)
        : QStyledItemDelegate(view), FTree(tree), FView(view) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        if (!FTree->BeginLabelEdit(FView->itemFromIndex(index))) return nullptr;
        auto* editor =
            qobject_cast<QLineEdit*>(QStyledItemDelegate::createEditor(parent, option, index));
        if (editor) editor->setMaxLength(TFolderTree::MaxLabelLength);
        return editor;
    }
    void setModelData(QWidget* editor, QAbstractItemModel*,
                      const QModelIndex& index) const override {
        auto* line = qobject_cast<QLineEdit*>(editor);
        QTreeWidgetItem* item = FView->itemFromIndex(index);
        if (!line || !item || line->text() == item->text(0)) return;
        FTree->EndLabelEdit(item, FromQ(line->text()));
    }
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        // Tool tips show labels that do not fit.
        if (event->type() == QEvent::ToolTip && FTree->GetToolTips()) {
            const QString text = index.data().toString();
            const int need =
                option.fontMetrics.horizontalAdvance(text) + option.decorationSize.width() + 8;
            if (need > view->viewport()->width() - option.rect.left()) {
                QToolTip::showText(event->globalPos(), text, view);
                return true;
            }
            QToolTip::hideText();
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        if (!FTree->Animation || FView->itemFromIndex(index) != FTree->WaitItem()) return;
        // The progress bar starts 3 pixels after the label: a 56-pixel frame
        // at most 16 pixels high, filled 3 pixels inside up to 50 pixels.
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
        text.setWidth(opt.fontMetrics.horizontalAdvance(opt.text) + 4);
        const int d = std::max(0, (text.height() - 16) / 2);
        QRect frame = text.adjusted(0, d, 0, -d).translated(text.width() + 3, 0);
        frame.setWidth(56);
        int total = 0;
        const int count = FTree->GetPopulationCount(&total);
        const int w = TFolderTree::ProgressWidth(total, count);
        painter->save();
        painter->setPen(Qt::black);
        painter->drawRect(frame.adjusted(0, 0, -1, -1));
        const QRect fill(frame.left() + 3, frame.top() + 3, w, frame.height() - 6);
        if (w > 0 && fill.height() > 0) painter->fillRect(fill, QColor(0x00, 0x80, 0xC0));
        // A turning wait mark in the icon place left of the label, a tenth of a
        // turn per frame.
        const int side = std::min(16, text.height() - 2);
        const QRect icon(text.left() - side - 3, text.center().y() - side / 2, side, side);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(opt.palette.color(QPalette::Text), 2));
        painter->drawArc(icon, -FTree->FFrame * 36 * 16, 270 * 16);
        painter->restore();
    }

private:
    TFolderTree* FTree;
    TFolderTreeView* FView;
};

// ---- items -------------------------------------------------------------------

struct TFolderTree::TItemWatch {
    TItemWatch(TFolderTree* tree, QTreeWidgetItem* item)
        : Tree(tree), Item(item), Generation(tree->FGeneration), Alive(tree->FAlive) {
        Tree->FWatches.push_back(this);
    }
    ~TItemWatch() {
        if (*Alive) std::erase(Tree->FWatches, this);
    }
    // The item went, the whole tree was emptied, or the tree itself is gone.
    bool Lost() const { return !*Alive || Gone || Generation != Tree->FGeneration; }
    TFolderTree* Tree;
    QTreeWidgetItem* Item;
    unsigned Generation;
    std::shared_ptr<bool> Alive;
    bool Gone = false;
};

TTreeItem::TTreeItem(TFolderTree* tree, std::unique_ptr<TVITEMDATA> data)
    : FTree(tree), FData(std::move(data)) {}

TTreeItem::~TTreeItem() {
    if (FTree) FTree->ItemGone(this);
}

bool TTreeItem::operator<(const QTreeWidgetItem& other) const {
    const auto* o = dynamic_cast<const TTreeItem*>(&other);
    if (!o || !FTree) return QTreeWidgetItem::operator<(other);
    return FTree->CompareFunc(FData.get(), o->FData.get()) < 0;
}

void TFolderTree::ItemGone(TTreeItem* item) {
    if (FDeletedItems) FDeletedItems->insert(item);
    for (TItemWatch* w : FWatches)
        if (w->Item == item) w->Gone = true;
    if (FExpandingItem == item) FExpandingItem = nullptr;
    if (FWaitItem == item) FWaitItem = nullptr;
    if (FSyncExpanding == item) FSyncExpanding = nullptr;
    if (FChangeNew == item) FChangeNew = nullptr;
    if (FChangePrev == item) FChangePrev = nullptr;
    if (FMenuItem == item) FMenuItem = nullptr;
    DragItemGone(item);
}

// ---- construction --------------------------------------------------------------

TFolderTree::TFolderTree(QWidget* parent)
    : QWidget(parent), FView(new TFolderTreeView(this)), FAlive(std::make_shared<bool>(true)) {
    resize(121, 97);
    setFocusPolicy(Qt::StrongFocus);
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
    FView->setItemDelegate(new TFolderTreeDelegate(this, static_cast<TFolderTreeView*>(FView)));
    FView->setAcceptDrops(true); // OnDragOver decides what is taken
    FView->setDropIndicatorShown(false);
    SetReadOnly(FReadOnly);
    SetHideSelection(FHideSelection);
    SetRootStyle(FShowRoot);
    SetBorderStyle(FBorderStyle);

    FChangeTimer.setSingleShot(true);
    FChangeTimer.setInterval(FChangeDelay);
    connect(&FChangeTimer, &QTimer::timeout, this, [this] { OnChangeTimer(); });
    connect(&FAnimTimer, &QTimer::timeout, this, [this] {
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
    FChangeTimer.stop();
    StopAnimation();
    TearDownRefresh();
    QObject::disconnect(FView, nullptr, this, nullptr);
    DeleteAllItems();
    *FAlive = false;
}

void TFolderTree::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!FInitialized) {
        FInitialized = true;
        OnTreeInit();
    }
}

// ---- properties ------------------------------------------------------------------

void TFolderTree::SetHideFolders(bool value) {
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
    WatcherPause(true);
    Rebuild();
    WatcherPause(false);
}

void TFolderTree::SetFilterExt(const std::string& value) {
    FFilterExt = AsciiLower(value);
}

void TFolderTree::SetDelay(int ms) {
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
    FView->setStyleSheet(value ? QString() : QStringLiteral("QTreeView::branch { image: none; }"));
}

void TFolderTree::SetReadOnly(bool value) {
    FReadOnly = value;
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

void TFolderTree::SetWaitMessage(const std::string& text) {
    FWaitText = text;
}

// Relists the whole tree after an option changed and selects the path again.
void TFolderTree::Rebuild() {
    if (!FInitialized || !HasItems()) return;
    const std::string remembered = FCurrentPath;
    DeleteAllItems();
    if (FRootDir.empty())
        Init();
    else
        ListRoot();
    SelectFolder(remembered);
}

// ---- the top of the tree ---------------------------------------------------------

void TFolderTree::Init() {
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
    AddRootFolderContent(list, (FHiddenFolders ? TVITEMDATA_HIDDEN : 0) |
                                   (FShowFiles ? TVITEMDATA_FILES : 0));
    if (HasItems()) SetSelected(nullptr);
    WatcherStartRoot(FRootDir);
}

void TFolderTree::AddRootFolderContent(LPCITEMIDLIST pidl, int flags) {
    if (!pidl) {
        CShellPidl desktop(CSIDL_DESKTOP);
        InsertSubItem(nullptr, FDesktop.Get(), flags, desktop, nullptr);
    } else {
        bool aborted = false;
        ListFolder(nullptr, pidl, flags, &aborted);
    }
}

QTreeWidgetItem* TFolderTree::AddRootItem(LPCITEMIDLIST pidl, int flags) {
    if (!pidl) return nullptr;
    CShellPidl parent;
    parent.Attach(PidlCopyParent(pidl));
    SShellFolderPtr folder(parent.Get());
    if (!folder) return nullptr;
    auto data = std::make_unique<TVITEMDATA>();
    data->Folder = folder.Get();
    data->FullPidl = CShellPidl(pidl);
    data->ItemPidl = CShellPidl(PidlGetLast(pidl));
    data->Flags = flags;
    if (!data->IsValid()) return nullptr;
    auto* item = new TTreeItem(this, std::move(data));
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    FillItem(item);
    FView->addTopLevelItem(item);
    return item;
}

// ---- listing -------------------------------------------------------------------

int TFolderTree::WantsRefresh(QTreeWidgetItem*) {
    return 0;
}

int TFolderTree::SiblingFlags(QTreeWidgetItem* item) const {
    if (item == TopItem())
        if (TVITEMDATA* d = GetItemData(item)) return d->Flags;
    return (FHiddenFolders ? TVITEMDATA_HIDDEN : 0) | (FShowFiles ? TVITEMDATA_FILES : 0);
}

int TFolderTree::PopulateItem(QTreeWidgetItem* item) {
    PELMORA_ASSERT(item != nullptr, "TFolderTree::PopulateItem");
    if (!item) return 1;
    TVITEMDATA* d = GetItemData(item);
    if (!d) return 1;
    PELMORA_ASSERT(d->IsValid(), "TFolderTree::PopulateItem");
    if (!d->IsValid()) return 0;
    const CShellPidl list = d->FullPidl; // the item may go while the listing runs
    bool aborted = false;
    const bool bound = ListFolder(item, list, SiblingFlags(item), &aborted);
    if (aborted) return 1;
    if (bound) {
        // Anything but a fixed drive may hold something later (a medium, a share).
        const std::string path = PidlToPath(list);
        if (!path.empty() && ShellDriveKindOf(path) != TDriveKind::Fixed) return 0;
    }
    return 1;
}

bool TFolderTree::EnumFolderItems(QTreeWidgetItem* parent, LPCITEMIDLIST folderList, int flags) {
    bool aborted = false;
    return ListFolder(parent, folderList, flags, &aborted);
}

bool TFolderTree::ListFolder(QTreeWidgetItem* parent, LPCITEMIDLIST folderList, int flags,
                             bool* aborted) {
    *aborted = false;
    const CShellPidl parentList(folderList);
    SShellFolderPtr folder(parentList.Get());
    if (!folder) return false;
    std::uint32_t what = SHCONTF_FOLDERS;
    if (flags & TVITEMDATA_FILES) what |= SHCONTF_NONFOLDERS;
    if (flags & TVITEMDATA_HIDDEN) what |= SHCONTF_INCLUDEHIDDEN;
    FDoubleClicked = false;
    SEnumIDListPtr list(folder, what);
    if (!list) return true;
    const TListOptions options = ListOptions();

    TItemWatch watch(this, parent);
    // Counts running listings (renames wait for them); survives the tree's end.
    struct TDepth {
        TFolderTree* Tree;
        std::shared_ptr<bool> Alive;
        TDepth(TFolderTree* t) : Tree(t), Alive(t->FAlive) { ++Tree->FListingDepth; }
        ~TDepth() {
            if (*Alive) --Tree->FListingDepth;
        }
    } depth(this);
    SetPopulationCount(0, 0);
    // Items wait outside the view until the listing is complete: the view
    // never shows a half-listed folder, and they are sorted once.
    std::vector<std::unique_ptr<TTreeItem>> pending;
    QElapsedTimer slice;
    slice.start();
    LPITEMIDLIST raw = nullptr;
    ULONG got = 0;
    while (list->Next(1, &raw, &got) == S_OK) {
        CShellPidl item;
        item.Attach(raw);
        if (!PassesFilters(folder, item, options)) continue;
        IncreasePopulation(1);
        if (auto sub = CreateSubItem(folder, flags & 0x0F, item, parentList))
            pending.push_back(std::move(sub));
        if (slice.elapsed() >= ListingSliceMs) {
            // Keep the window alive during long listings.
            PaintProgress();
            QCoreApplication::processEvents();
            if (watch.Lost()) {
                *aborted = true;
                return true;
            }
            slice.restart();
        }
    }
    if (!pending.empty()) {
        std::stable_sort(pending.begin(), pending.end(), [this](const auto& a, const auto& b) {
            return CompareFunc(a->Data(), b->Data()) < 0;
        });
        QList<QTreeWidgetItem*> items;
        items.reserve(static_cast<qsizetype>(pending.size()));
        for (auto& p : pending) {
            p->FTree = this;
            items.append(p.release());
        }
        if (parent)
            parent->addChildren(items);
        else
            FView->addTopLevelItems(items);
    }
    SetPopulationCount(1, 1);
    return true;
}

bool TFolderTree::PassesFilters(IShellFolder* folder, LPCITEMIDLIST item,
                                const TListOptions& options) {
    return pelmora::PassesListFilters(folder, item, options);
}

TListOptions TFolderTree::ListOptions() const {
    return {FHiddenFolders, FSysFolders, FShowFiles, FFilterExt};
}

std::unique_ptr<TTreeItem> TFolderTree::CreateSubItem(IShellFolder* folder, int flags,
                                                      LPCITEMIDLIST itemList,
                                                      LPCITEMIDLIST parentList) {
    auto data = std::make_unique<TVITEMDATA>();
    data->Folder = folder;
    data->FullPidl = CShellPidl(parentList, itemList);
    data->ItemPidl = CShellPidl(itemList);
    data->Flags = flags;
    PELMORA_ASSERT(data->IsValid(), "TFolderTree::InsertSubItem");
    if (!data->IsValid()) return nullptr;
    auto item = std::make_unique<TTreeItem>(nullptr, std::move(data));
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    FillItem(item.get());
    return item;
}

QTreeWidgetItem* TFolderTree::InsertSubItem(QTreeWidgetItem* parent, IShellFolder* folder,
                                            int flags, LPCITEMIDLIST itemList,
                                            LPCITEMIDLIST parentList) {
    auto item = CreateSubItem(folder, flags, itemList, parentList);
    if (!item) return nullptr;
    item->FTree = this;
    TTreeItem* raw = item.release();
    if (parent)
        parent->addChild(raw);
    else
        FView->addTopLevelItem(raw);
    return raw;
}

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
            for (int size : {16, 22, 24, 32})
                icon.addPixmap(open.pixmap(size), QIcon::Selected);
            return icon;
        }();
        return folder;
    }
    static QMimeDatabase mimes;
    static QHash<QString, QIcon> byExtension;
    const QString ext = ToQ(ExtensionOf(path));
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
    ApplyFill(item, ComputeFill(*d, mask, ListOptions()), mask);
}

TItemFill TFolderTree::ComputeFill(const TVITEMDATA& data, unsigned mask,
                                   const TListOptions& options) {
    return pelmora::ComputeItemFill(data, mask, options);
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

bool TFolderTree::IsNotEmpty(const std::string& path) const {
    return IsNotEmpty(path, ListOptions());
}

bool TFolderTree::IsNotEmpty(const std::string& path, const TListOptions& options) {
    return pelmora::FolderIsNotEmpty(path, options);
}

int TFolderTree::CompareFunc(const TVITEMDATA* data1, const TVITEMDATA* data2) const {
    const bool valid = data1 && data2 && data1->IsValid() && data2->IsValid();
    PELMORA_ASSERT(valid, "TFolderTree::CompareFunc");
    if (!valid) return 0;
    const HRESULT hr =
        data2->Folder->CompareIDs(0, PidlGetLast(data1->FullPidl), PidlGetLast(data2->FullPidl));
    if (FAILED(hr)) return 0;
    const auto code = static_cast<std::int16_t>(HRESULT_CODE(hr));
    return code < 0 ? -1 : (code > 0 ? 1 : 0);
}

// ---- items -------------------------------------------------------------------------

TVITEMDATA* TFolderTree::GetItemData(const QTreeWidgetItem* item) {
    const auto* t = dynamic_cast<const TTreeItem*>(item);
    return t ? t->Data() : nullptr;
}

CShellPidl TFolderTree::GetItemIDList(QTreeWidgetItem* item) const {
    TVITEMDATA* d = GetItemData(item);
    if (!d) return {};
    PELMORA_ASSERT(d->IsValid(), "TFolderTree::GetItemIDList");
    return d->IsValid() ? d->FullPidl : CShellPidl();
}

std::string TFolderTree::GetItemText(QTreeWidgetItem* item) const {
    return item ? FromQ(item->text(0)) : std::string();
}

int TFolderTree::GetCount() const {
    int count = 0;
    std::vector<QTreeWidgetItem*> stack{FView->invisibleRootItem()};
    while (!stack.empty()) {
        QTreeWidgetItem* i = stack.back();
        stack.pop_back();
        count += i->childCount();
        for (int k = 0; k < i->childCount(); ++k)
            stack.push_back(i->child(k));
    }
    return count;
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

bool TFolderTree::NeedsChildren(QTreeWidgetItem* item) {
    return item && item->childCount() == 0;
}

void TFolderTree::DeleteChildren(QTreeWidgetItem* item) {
    if (!item) return;
    while (item->childCount() > 0)
        delete item->takeChild(0);
}

void TFolderTree::DeleteAllItems() {
    ++FGeneration;
    FView->clear();
}

LPITEMIDLIST TFolderTree::SFGetTreeItemPidl(QTreeWidgetItem* item) const {
    TVITEMDATA* d = GetItemData(item);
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

// ---- the context menu and the items' commands ----------------------------------------

// What the commands of the context menu ask of the tree.
struct TFolderTree::TCommandSite final : IShellCommandSite {
    explicit TCommandSite(TFolderTree* tree) : Tree(tree) {}

    bool SiteCopyText(const std::string& text, std::string& error) override {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) {
            error = "The clipboard is not available.";
            return false;
        }
        clipboard->setText(ToQ(text));
        if (clipboard->supportsSelection()) clipboard->setText(ToQ(text), QClipboard::Selection);
        return true;
    }

    bool SiteBeginRename(std::string& error) override {
        QTreeWidgetItem* item = Tree->FMenuItem;
        if (!item) {
            error = "The item is no longer in the tree.";
            return false;
        }
        auto* view = static_cast<TFolderTreeView*>(Tree->FView);
        view->scrollToItem(item);
        view->editItem(item, 0); // the delegate asks BeginLabelEdit
        if (view->indexWidget(view->indexFromItem(item))) return true;
        error = "\"" + Tree->GetItemText(item) + "\" cannot be renamed here.";
        return false;
    }

    void SiteItemRemoved(const std::string& path) override {
        QTreeWidgetItem* item = Tree->FMenuItem;
        TVITEMDATA* d = GetItemData(item);
        if (!d || !d->IsValid() || PidlToPath(d->FullPidl) != path) return;
        // The caret leaves first, so the selection change never sees a dying item.
        QTreeWidgetItem* parent = item->parent();
        QTreeWidgetItem* holder = parent ? parent : Tree->FView->invisibleRootItem();
        bool caretInside = false;
        for (QTreeWidgetItem* c = Tree->GetSelected(); c && !caretInside; c = c->parent())
            caretInside = c == item;
        if (caretInside) {
            const int at = holder->indexOfChild(item);
            QTreeWidgetItem* next = at + 1 < holder->childCount() ? holder->child(at + 1)
                                    : at > 0                      ? holder->child(at - 1)
                                                                  : parent;
            if (next) Tree->SetSelected(next);
        }
        holder->removeChild(item);
        delete item;
        if (parent && parent->childCount() == 0)
            parent->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    }

    void SiteReportError(const std::string& title, const std::string& message) override {
        if (Tree->OnCommandError) {
            Tree->OnCommandError(Tree, title, message);
            return;
        }
        auto* box =
            new QMessageBox(QMessageBox::Warning, ToQ(title), ToQ(message), QMessageBox::Ok, Tree);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    TFolderTree* Tree;
};

IShellCommandSite* TFolderTree::CommandSite() {
    if (!FCommandSite) FCommandSite = std::make_shared<TCommandSite>(this);
    return FCommandSite.get();
}

// Rename is offered where the tree lets a label be edited (the item's own
// attributes decide whether it is greyed).
bool TFolderTree::MenuCanRename(QTreeWidgetItem* item) const {
    if (FReadOnly || !item) return false;
    return FRootMode || (item != TopItem() && item->parent() != TopItem());
}

QMenu* TFolderTree::BuildContextMenu(QTreeWidgetItem* target) {
    TVITEMDATA* d = GetItemData(target);
    if (!d || !d->IsValid()) return nullptr;
    auto* menu = new QMenu(this);
    // The tree's own entry. A file (by its attributes: nothing is read from
    // the disk here) that shows no children has none.
    const bool expanded = target->isExpanded();
    const bool children =
        target->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator ||
        (target->childIndicatorPolicy() == QTreeWidgetItem::DontShowIndicatorWhenChildless &&
         target->childCount() > 0);
    bool attributesOk = false;
    const SFGAOF a = Attributes(d->Folder, d->ItemPidl, SFGAO_FOLDER, &attributesOk);
    const bool isFile = attributesOk && !(a & SFGAO_FOLDER) && !PidlToPath(d->FullPidl).empty() &&
                        PidlGetSize(d->FullPidl) != 0;
    QAction* treeEntry = nullptr;
    if (!(isFile && !expanded && !children)) {
        treeEntry =
            menu->addAction(expanded ? QStringLiteral("Collapse") : QStringLiteral("Expand"));
        treeEntry->setData(IdTreeEntry);
        treeEntry->setEnabled(expanded || children);
    }
    // The item's commands, through a scratch menu.
    FContextMenu.SetObject(d->Folder, d->ItemPidl);
    TPopupMenu scratch;
    unsigned flags = CMF_EXPLORE | CMF_EXTENDEDVERBS;
    if (MenuCanRename(target)) flags |= CMF_CANRENAME;
    QAction* shellDefault = nullptr;
    if (FContextMenu.QueryMenu(&scratch, 0, IdFirstShell, IdLastShell, flags) &&
        scratch.Count() > 0) {
        if (treeEntry) menu->addSeparator();
        for (int k = 0; k < scratch.Count(); ++k) {
            const TMenuEntry& e = scratch.Entries[static_cast<std::size_t>(k)];
            if (e.Separator) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(ToQ(e.Text));
            action->setData(e.Id);
            action->setEnabled(!e.Grayed);
            if (k == scratch.GetDefaultItem()) shellDefault = action;
        }
    }
    // The tree's entry is the default (bold) when present; else the item's.
    menu->setDefaultAction(treeEntry ? treeEntry : shellDefault);
    return menu;
}

bool TFolderTree::OnContextMenu(QPoint pos, bool fromKeyboard) {
    if (!ExplorerMenu) return false;
    QTreeWidgetItem* target = nullptr;
    if (fromKeyboard) {
        // The caret item, made visible; the menu opens below its label.
        target = GetSelected();
        if (target) {
            FView->scrollToItem(target);
            QStyleOptionViewItem option;
            option.initFrom(FView);
            option.rect = FView->visualItemRect(target);
            option.text = target->text(0);
            option.icon = target->icon(0);
            option.features = QStyleOptionViewItem::HasDisplay;
            if (!option.icon.isNull()) option.features |= QStyleOptionViewItem::HasDecoration;
            option.decorationSize = FView->iconSize().isValid() ? FView->iconSize() : QSize(16, 16);
            const QRect text =
                FView->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, FView);
            pos = QPoint(text.left(), option.rect.bottom() + 1);
        }
    } else {
        target = FView->itemAt(pos);
    }
    FMenuItem = target;
    QMenu* menu = BuildContextMenu(target);
    if (!menu) return true;
    if (FPopupMenu) FPopupMenu->close(); // one menu at a time
    FPopupMenu = menu;
    // The chosen entry comes back as a command once the menu has closed.
    connect(menu, &QMenu::triggered, this, [this](QAction* action) {
        const unsigned id = action->data().toUInt();
        QMetaObject::invokeMethod(
            this, [this, id] { OnShellCommand(id); }, Qt::QueuedConnection);
    });
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    menu->popup(FView->viewport()->mapToGlobal(pos));
    return true;
}

void TFolderTree::OnShellCommand(unsigned id) {
    if (id == IdTreeEntry) {
        QTreeWidgetItem* item = FMenuItem;
        if (!item) return;
        if (!item->isExpanded()) {
            FView->expandItem(item); // lists it
            return;
        }
        TItemWatch watch(this, item);
        // The caret does not stay hidden inside the collapsed folder.
        bool caretInside = false;
        for (QTreeWidgetItem* c = GetSelected() ? GetSelected()->parent() : nullptr;
             c && !caretInside; c = c->parent())
            caretInside = c == item;
        FView->collapseItem(item);
        if (watch.Lost()) return;
        if (caretInside) {
            SetSelected(item);
            FChangeTimer.stop(); // reported here, not again after the delay
            FChangeNew = nullptr;
        }
        QTreeWidgetItem* handle = item;
        TVITEMDATA* d = GetItemData(item);
        if (!d) {
            if (OnChange) OnChange(this, &handle);
            return;
        }
        std::string path;
        if (d->IsValid())
            path = PidlToPath(d->FullPidl);
        else if (TVITEMDATA* c = GetItemData(GetSelected()); c && c->IsValid())
            path = PidlToPath(c->FullPidl);
        const bool driveRoot = !path.empty() && ShellIsDriveRoot(path);
        if (!driveRoot || FTearingDown || !item->parent() || CanReadDrive(path)) {
            FCurrentPath = path;
            if (OnChange) OnChange(this, &handle);
        } else {
            SetSelected(item->parent()); // a drive that cannot be read is not chosen
        }
        return;
    }
    if (id >= IdFirstShell && id <= IdLastShell) {
        // A failed command reports itself and does nothing else.
        FContextMenu.SetOwner(CommandSite());
        FContextMenu.InvokeCommand(id);
        FContextMenu.SetOwner(nullptr);
    }
}

void TFolderTree::OnDefaultHandler(QTreeWidgetItem* item) {
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid()) return;
    CShellContextMenu menu;
    menu.SetObject(d->Folder, d->ItemPidl);
    TPopupMenu scratch;
    if (!menu.QueryMenu(&scratch, 0, IdFirstShell, IdLastShell, CMF_EXPLORE | CMF_CANRENAME))
        return;
    const int pos = scratch.GetDefaultItem();
    if (pos < 0) return;
    menu.SetOwner(CommandSite());
    menu.InvokeCommand(scratch.Entries[static_cast<std::size_t>(pos)].Id);
    menu.SetOwner(nullptr);
}

void TFolderTree::OnItemDoubleClicked(QTreeWidgetItem* item) {
    if (!ExplorerMenu || !item) return;
    FMenuItem = item;
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid() || PidlToPath(d->FullPidl).empty()) return;
    // Files only; a folder's double click opens it in the tree.
    bool ok = false;
    const SFGAOF a = Attributes(d->Folder, d->ItemPidl, SFGAO_FOLDER, &ok);
    if (ok && !(a & SFGAO_FOLDER)) OnDefaultHandler(item);
}

// ---- expansion ----------------------------------------------------------------------

int TFolderTree::GetPopulationCount(int* total) const {
    if (total) *total = FPopulationTotal;
    return FPopulationCount;
}
void TFolderTree::SetPopulationCount(int total, int count) {
    FPopulationTotal = total;
    FPopulationCount = count;
}
void TFolderTree::IncreasePopulation(int n) {
    FPopulationCount += n;
}
void TFolderTree::UpdatePopulation(int count) {
    FPopulationCount = count;
}

int TFolderTree::ProgressWidth(int total, int count) {
    if (total > 0) return static_cast<int>(std::clamp<long long>(50LL * count / total, 0, 50));
    // 50 * (1 - 0.5 * ln(1 + (e^2 - 1) * e^(-0.4 n))): no overflow for large n.
    const double n = std::max(count, 0);
    const double w = 50.0 * (1.0 - 0.5 * std::log1p((std::exp(2.0) - 1.0) * std::exp(-0.4 * n)));
    return std::clamp(static_cast<int>(w), 0, 50);
}

void TFolderTree::PaintProgress() {
    if (FWaitItem) FView->viewport()->update(FView->visualItemRect(FWaitItem));
}

void TFolderTree::StartAnimation() {
    StopAnimation();
    FFrame = 0;
    if (FAnimationDelay) FAnimTimer.start(static_cast<int>(FAnimationDelay));
}

void TFolderTree::StopAnimation() {
    FAnimTimer.stop();
}

void TFolderTree::PreExpandItem(QTreeWidgetItem* item) {
    if (item->childCount() > 0) {
        if (!WantsRefresh(item)) {
            FExpandingItem = nullptr;
            return;
        }
        DeleteChildren(item);
    }
    FExpandingItem = item;
    auto* wait = new TTreeItem(this);
    wait->setText(0, ToQ(FWaitText));
    wait->setFlags(Qt::ItemIsEnabled);
    item->insertChild(0, wait);
    FWaitItem = wait;
    FPopulationTotal = 1;
    FPopulationCount = 0;
}

void TFolderTree::ExpandItem(QTreeWidgetItem* item) {
    if (!FExpandingItem) return;
    PELMORA_ASSERT(item == FExpandingItem, "TFolderTree::ExpandItem");
    if (item != FExpandingItem) return;
    TItemWatch watch(this, item);
    StartAnimation();
    const int result = PopulateItem(item);
    if (!*watch.Alive) return;
    StopAnimation();
    if (watch.Lost()) return;
    // The placeholder goes (items without data are placeholders).
    for (int k = item->childCount() - 1; k >= 0; --k)
        if (!GetItemData(item->child(k))) delete item->takeChild(k);
    FWaitItem = nullptr;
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
        FView->scrollToItem(item->child(item->childCount() - 1));
        if (!FView->viewport()->rect().contains(FView->visualItemRect(item)))
            FView->scrollToItem(item, QAbstractItemView::PositionAtTop);
    }
}

void TFolderTree::ExpandItemNow(QTreeWidgetItem* item) {
    if (!item) return;
    TItemWatch watch(this, item);
    auto* t = dynamic_cast<TTreeItem*>(item);
    if (t) t->SetExpandedOnce(true);
    if (HasPlaceholder(item))
        FExpandingItem = item; // a queued listing: run it now
    else
        PreExpandItem(item);
    QTreeWidgetItem* handle = item;
    if (OnExpanding) OnExpanding(this, &handle);
    if (watch.Lost()) return;
    FSyncExpanding = item;
    FView->expandItem(item);
    FSyncExpanding = nullptr;
    if (FExpandingItem == item) ExpandItem(item);
    if (watch.Lost()) return;
    handle = item;
    if (OnExpanded) OnExpanded(this, &handle);
}

void TFolderTree::OnViewExpanded(QTreeWidgetItem* item) {
    if (!item || item == FSyncExpanding) return;
    if (auto* t = dynamic_cast<TTreeItem*>(item)) t->SetExpandedOnce(true);
    PreExpandItem(item);
    QTreeWidgetItem* handle = item;
    if (OnExpanding) OnExpanding(this, &handle);
    if (FExpandingItem != item) {
        if (OnExpanded) OnExpanded(this, &handle);
        return;
    }
    // The listing runs from the event loop, not inside the view's expansion.
    const QPersistentModelIndex index(static_cast<TFolderTreeView*>(FView)->indexFromItem(item));
    QMetaObject::invokeMethod(
        this,
        [this, index] {
            QTreeWidgetItem* it = static_cast<TFolderTreeView*>(FView)->itemFromIndex(index);
            if (!it || !index.isValid()) return;
            // Listed meanwhile (a path lookup): only the placeholder is left to drop.
            bool placeholder = false;
            for (int k = 0; k < it->childCount(); ++k)
                placeholder |= !GetItemData(it->child(k));
            if (!placeholder) return;
            TItemWatch watch(this, it);
            FExpandingItem = it;
            ExpandItem(it);
            if (watch.Lost()) return;
            QTreeWidgetItem* handle = it;
            if (OnExpanded) OnExpanded(this, &handle);
        },
        Qt::QueuedConnection);
}

void TFolderTree::OnViewCollapsed(QTreeWidgetItem* item) {
    if (FSilentCollapse || !item) return;
    if (WantsRefresh(item)) DeleteChildren(item);
    QTreeWidgetItem* handle = item;
    if (OnExpanded) OnExpanded(this, &handle);
}

// ---- path lookup and selection --------------------------------------------------------

std::string TFolderTree::GetFolder() const {
    if (!FCurrentPath.empty()) return FCurrentPath;
    QTreeWidgetItem* item = GetSelected();
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid()) return {};
    const std::string path = PidlToPath(d->FullPidl);
    return path.empty() ? GetItemText(item) : path;
}

void TFolderTree::SelectFolder(const std::string& path) {
    if (path.empty()) return;
    FCurrentPath = path;
    if (path == FPendingPath || !FInitialized) return;
    FPendingPath = path;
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
    const std::string path = FPendingPath.empty() ? FCurrentPath : FPendingPath;
    FPendingPath.clear();
    SelectFolder(path);
}

void TFolderTree::OnSelectFolder() {
    if (!HasItems() || FPendingPath.empty()) return;
    auto alive = FAlive;
    CShellPidl list(FPendingPath);
    QTreeWidgetItem* found = nullptr;
    if (list) found = FRootMode ? SFindNoRoot(list.Detach()) : SFFindTreeItem(list);
    if (!*alive) return;
    if (found) {
        SetSelected(found);
        FView->scrollToItem(found);
    }
    FPendingPath.clear();
    FView->viewport()->update();
}

QTreeWidgetItem* TFolderTree::SFFindTreeItem(LPCITEMIDLIST pidl) {
    if (!pidl) return nullptr;
    QTreeWidgetItem* current = TopItem();
    CShellPidl prefix;
    for (LPCITEMIDLIST rec = pidl; current && rec->mkid.cb != 0;
         rec = reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<const std::uint8_t*>(rec) +
                                               rec->mkid.cb)) {
        auto* t = dynamic_cast<TTreeItem*>(current);
        if (t && (!t->ExpandedOnce() || HasPlaceholder(current))) {
            TItemWatch watch(this, current);
            ExpandItemNow(current);
            if (watch.Lost()) return nullptr;
        }
        CShellPidl longer;
        longer.Attach(SFPidlCatOnlyOne(rec, prefix));
        prefix = std::move(longer);
        current = ChildWithPidl(current, prefix);
    }
    return current;
}

// The child of parent whose absolute list equals pidl, or null.
QTreeWidgetItem* TFolderTree::ChildWithPidl(QTreeWidgetItem* parent, LPCITEMIDLIST pidl) const {
    for (int k = 0; k < parent->childCount(); ++k) {
        LPITEMIDLIST l = SFGetTreeItemPidl(parent->child(k));
        if (!l) continue;
        const HRESULT hr = FDesktop->CompareIDs(0, l, pidl);
        PidlFree(l);
        if (SUCCEEDED(hr) && HRESULT_CODE(hr) == 0) return parent->child(k);
    }
    return nullptr;
}

QTreeWidgetItem* TFolderTree::SFFindItem(LPCITEMIDLIST pidl) const {
    if (!pidl) return nullptr;
    QTreeWidgetItem* current = TopItem();
    CShellPidl prefix;
    for (LPCITEMIDLIST rec = pidl; current && rec->mkid.cb != 0;
         rec = reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<const std::uint8_t*>(rec) +
                                               rec->mkid.cb)) {
        auto* t = dynamic_cast<TTreeItem*>(current);
        if (t && !t->ExpandedOnce()) return nullptr;
        CShellPidl longer;
        longer.Attach(SFPidlCatOnlyOne(rec, prefix));
        prefix = std::move(longer);
        current = ChildWithPidl(current, prefix);
    }
    return current;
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
    if (!owned) return nullptr;
    const std::string wanted = PidlToPath(owned);
    if (wanted.empty()) return nullptr;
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
                TItemWatch watch(this, current);
                ExpandItemNow(current);
                if (watch.Lost()) return nullptr;
            }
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
    if (!GetItemData(current)) { // the placeholder of a listing
        handle = current;
        if (OnChange) OnChange(this, &handle);
        return;
    }
    FChangeNew = current;
    FChangePrev = previous;
    FChangeHadPrev = previous != nullptr;
    FChangeTimer.start(FChangeDelay); // every further move restarts the wait
    if (FAutoExpand) {                // the caret's folder opens, the one it left closes
        bool ancestor = false;
        for (QTreeWidgetItem* a = current->parent(); a; a = a->parent())
            ancestor |= a == previous;
        if (previous && !ancestor) FView->collapseItem(previous);
        FView->expandItem(current);
    }
}

bool TFolderTree::CanReadDrive(const std::string& path) const {
    SShellFolderPtr folder(CShellPidl(path).Get());
    std::uint32_t what = SHCONTF_FOLDERS | SHCONTF_PEEK;
    if (FShowFiles) what |= SHCONTF_NONFOLDERS;
    if (FHiddenFolders) what |= SHCONTF_INCLUDEHIDDEN;
    return folder && SEnumIDListPtr(folder, what);
}

void TFolderTree::OnChangeTimer() {
    FChangeTimer.stop();
    QTreeWidgetItem* item = std::exchange(FChangeNew, nullptr);
    if (!item || FTearingDown) return; // the item went meanwhile: nothing to report
    std::string path;
    if (TVITEMDATA* d = GetItemData(item); d && d->IsValid())
        path = PidlToPath(d->FullPidl);
    else if (TVITEMDATA* c = GetItemData(GetSelected()); c && c->IsValid())
        path = PidlToPath(c->FullPidl);
    const bool driveRoot = !path.empty() && ShellIsDriveRoot(path);
    if (!driveRoot || !FChangeHadPrev || CanReadDrive(path)) {
        FCurrentPath = path;
        QTreeWidgetItem* handle = item;
        if (OnChange) OnChange(this, &handle);
    } else if (FChangePrev) {
        SetSelected(FChangePrev); // a drive that cannot be read is not chosen
    }
}

void TFolderTree::Refresh() {
    if (!HasItems()) return;
    const std::string remembered = FCurrentPath;
    WatcherPause(true);
    DeleteAllItems();
    if (FRootDir.empty())
        Init();
    else
        ListRoot();
    SelectFolder(remembered);
    WatcherPause(false);
}

// ---- renaming -----------------------------------------------------------------------------

bool TFolderTree::BeginLabelEdit(QTreeWidgetItem* item) {
    // While a folder is listed, paths of the items waiting to be shown must stay.
    if (!item || FReadOnly || FListingDepth > 0) return false;
    if (!FRootMode && (item == TopItem() || item->parent() == TopItem())) return false;
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid()) return false;
    const SFGAOF need = SFGAO_CANRENAME | SFGAO_FILESYSTEM;
    if ((Attributes(d->Folder, d->ItemPidl, need) & need) != need) return false;
    const std::string path = PidlToPath(d->FullPidl);
    if (path.empty() || ShellIsDriveRoot(path)) return false;
    RefreshSuspendForEdit();
    return true;
}

void TFolderTree::ReportRenameError(const std::string& path, const std::string& name, HRESULT hr) {
    std::string message;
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
    if (OnRenameError) {
        OnRenameError(this, path, name, message);
        return;
    }
    auto* box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("Error Renaming File or Folder"),
                        ToQ(message), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool TFolderTree::EndLabelEdit(QTreeWidgetItem* item, const std::string& text) {
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid() || FListingDepth > 0) return false;
    LPITEMIDLIST raw = nullptr;
    const HRESULT hr = d->Folder->SetNameOf(PidlGetLast(d->FullPidl), text, SHGDN_INFOLDER, &raw);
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
        d->FullPidl = CShellPidl(pd->FullPidl, renamed);
    } else { // a top-level item of root mode: its parent list is its own
        CShellPidl parentList;
        parentList.Attach(PidlCopyParent(d->FullPidl));
        d->FullPidl = CShellPidl(parentList, renamed);
    }
    item->setText(0,
                  ToQ(DisplayName(d->Folder, renamed, SHGDN_INFOLDER | SHGDN_INCLUDE_NONFILESYS)));
    // Listed descendants carry the old path: forget them; they are listed again.
    if (item->childCount() > 0) {
        FSilentCollapse = true;
        FView->collapseItem(item);
        FSilentCollapse = false;
        DeleteChildren(item);
        if (auto* t = dynamic_cast<TTreeItem*>(item)) t->SetExpandedOnce(false);
    }
    FillItem(item, fmIcons | fmChildren);
    (item->parent() ? item->parent() : FView->invisibleRootItem())
        ->sortChildren(0, Qt::AscendingOrder);
    FView->viewport()->update();
    FCurrentPath = PidlToPath(d->FullPidl);
    QTreeWidgetItem* handle = item;
    if (OnChange) OnChange(this, &handle);
    return true;
}
