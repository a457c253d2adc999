#pragma once
// TFolderTree: a tree over the shell name space. The desktop at the top (shell
// mode) or the contents of one directory (root mode, RootDir); folders, and on
// request files filtered by extension, listed the first time they are expanded.
// The chosen path is reported after the caret has rested for ChangeDelay
// milliseconds.
//
// An item handle is a QTreeWidgetItem* of the inner view (View()); every item
// the tree inserts is a TTreeItem carrying a TVITEMDATA block, except the
// "Loading...." placeholder of a running listing.
#include "Components/PkgFolder/DragObject.h"
#include "Components/PkgFolder/FolderListing.h"
#include "Components/PkgFolder/RefreshThread.h"
#include "Components/PkgFolder/ShellContextMenu.h"
#include "Components/PkgFolder/ShellString.h"
#include "Components/PkgFolder/ShellWrappers.h"
#include "Components/PkgFolder/Watcher.h"
#include "platform/shell/ShellNotify.h"

#include <QElapsedTimer>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QSocketNotifier;

namespace pelmora {

class TFolderTree;

// An item of the tree; it owns its data. The tree refers to items of the view
// by persistent model indexes, which lapse by themselves when an item goes.
class TTreeItem : public QTreeWidgetItem {
public:
    explicit TTreeItem(TFolderTree* tree, std::unique_ptr<TVITEMDATA> data = nullptr);
    TVITEMDATA* Data() const { return FData.get(); }
    bool ExpandedOnce() const { return FExpandedOnce; }
    void SetExpandedOnce(bool on) { FExpandedOnce = on; }
    // The sibling order of the tree (CompareFunc).
    bool operator<(const QTreeWidgetItem& other) const override;

private:
    friend class TFolderTree;
    TFolderTree* FTree; // for the order; null while the item waits outside the view
    std::unique_ptr<TVITEMDATA> FData;
    bool FExpandedOnce = false;
};

enum TFormBorderStyle { bsNone, bsSingle };
enum TDragMode { dmManual, dmAutomatic };
enum TDragState { dsDragEnter, dsDragLeave, dsDragMove };

class TFolderTree : public QWidget {
    Q_OBJECT
public:
    // The tree's picture of an item, as a drag shows it: its icon and whole label.
    QPixmap ItemImage(QTreeWidgetItem* item) const;

    // Item events receive the address of an item handle, readable during the call.
    using TTVChangedEvent = std::function<void(TFolderTree* Sender, QTreeWidgetItem** Node)>;
    using TTVExpandedEvent = std::function<void(TFolderTree* Sender, QTreeWidgetItem** Node)>;
    using TNotifyEvent = std::function<void(TFolderTree* Sender)>;
    // A refused or failed rename: the item's path, the new name and why.
    using TRenameErrorEvent =
        std::function<void(TFolderTree* Sender, const std::string& Path, const std::string& NewName,
                           const std::string& Message)>;

    explicit TFolderTree(QWidget* parent = nullptr);
    ~TFolderTree() override;

    // ---- published properties --------------------------------------------
    std::string GetFolder() const;              // DefPath read
    void SelectFolder(const std::string& path); // DefPath write
    bool GetHiddenFolders() const { return FHiddenFolders; }
    void SetHideFolders(bool value);
    bool GetSysFolders() const { return FSysFolders; }
    void SetSysFolders(bool value);
    bool GetShowFiles() const { return FShowFiles; }
    void SetFiles(bool value);
    const std::string& GetFilterExt() const { return FFilterExt; }
    void SetFilterExt(const std::string& value); // stored lower-cased; nothing is relisted
    int GetChangeDelay() const { return FChangeDelay; }
    void SetDelay(int ms); // raised to 400 when smaller
    const std::string& GetRootDir() const { return FRootDir; }
    void DoSetRoot(const std::string& dir);
    TFormBorderStyle GetBorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TFormBorderStyle value);
    bool GetShowLines() const { return FShowLines; }
    void SetLineStyle(bool value);
    bool GetShowRoot() const { return FShowRoot; }
    void SetRootStyle(bool value);
    bool GetShowButtons() const { return FShowButtons; }
    void SetButtonStyle(bool value);
    bool GetReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value);
    bool GetHideSelection() const { return FHideSelection; }
    void SetHideSelection(bool value);
    bool GetToolTips() const { return FToolTips; }
    void SetToolTips(bool value);
    bool GetAutoExpand() const { return FAutoExpand; }
    void SetAutoExpand(bool value);
    bool GetHotTrack() const { return FHotTrack; }
    void SetHotTrack(bool value);
    bool GetRowSelect() const { return FRowSelect; }
    void SetRowSelect(bool value);
    TDragMode GetDragMode() const { return FDragMode; }
    void SetDragMode(TDragMode value);
    bool ExplorerMenu = false;     // the items' context menu and the double-click command
    bool Animation = false;        // the wait animation beside "Loading...."
    bool RightClickSelect = false; // stored only
    // How long a listing works between two rounds of event processing, in
    // milliseconds; 0 processes events after every item.
    int ListingSliceMs = 25;

    TTVExpandedEvent OnExpanding, OnExpanded;
    TTVChangedEvent OnChanging, OnChange;
    TNotifyEvent OnDblClick;
    // Without a handler a failed rename is shown in a warning box.
    TRenameErrorEvent OnRenameError;
    // A failed command of the context menu: its title and message. Without a
    // handler it is shown in a warning box.
    using TCommandErrorEvent = std::function<void(TFolderTree* Sender, const std::string& Title,
                                                  const std::string& Message)>;
    TCommandErrorEvent OnCommandError;

    // ---- items -------------------------------------------------------------
    // A top-level item for pidl with the label mode of flags (TVITEMDATA_LABEL_*).
    QTreeWidgetItem* AddRootItem(LPCITEMIDLIST pidl, int flags);
    static TVITEMDATA* GetItemData(const QTreeWidgetItem* item);
    CShellPidl GetItemIDList(QTreeWidgetItem* item) const;
    // The file-system path an item stands for; empty for none or a virtual folder.
    std::string GetItemPath(QTreeWidgetItem* item) const;
    bool HasItems() const { return FView->topLevelItemCount() > 0; }
    QTreeWidgetItem* GetSelected() const;
    void SetSelected(QTreeWidgetItem* item); // null selects the top item
    QTreeWidgetItem* TopItem() const;
    void DeleteAllItems();
    QTreeWidget* View() const { return FView; }

    // ---- expansion (listing on first expansion) ------------------------------
    // Expands an item and lists it now, as a path lookup does.
    void ExpandItemNow(QTreeWidgetItem* item);
    void SetWaitMessage(const std::string& text);
    void SetAnimationDelay(unsigned ms) { FAnimationDelay = ms; }
    // Width in pixels of the progress fill: count / total of 50, or with no
    // total a curve that starts at 0 and approaches 50.
    static int ProgressWidth(int total, int count);

    // ---- path lookup and the selection ------------------------------------
    // The item of pidl, listing each folder on the way that is not listed yet.
    QTreeWidgetItem* SFFindTreeItem(LPCITEMIDLIST pidl);
    // The item of pidl among what is listed already.
    QTreeWidgetItem* SFFindItem(LPCITEMIDLIST pidl) const;
    QTreeWidgetItem* SFindItem(QTreeWidgetItem* parent, IShellFolder* folder,
                               LPCITEMIDLIST itemList, LPCITEMIDLIST parentList) const;
    // Root mode: the item whose path is the path of pidl, which it consumes.
    QTreeWidgetItem* SFindNoRoot(LPITEMIDLIST pidl);
    // The F5 rebuild.
    void Refresh();

    // ---- renaming in place ---------------------------------------------------
    bool BeginLabelEdit(QTreeWidgetItem* item);
    // Renames the item on disk; false when refused or failed (label unchanged).
    bool EndLabelEdit(QTreeWidgetItem* item, const std::string& text);
    static constexpr int MaxLabelLength = 80;

    // ---- the context menu and the items' commands (with ExplorerMenu) ---------
    static constexpr unsigned IdTreeEntry = 19999; // "Expand" / "Collapse"
    static constexpr unsigned IdFirstShell = 20000, IdLastShell = 29999;
    // A context-menu request at a viewport position, or for the caret item from
    // the keyboard; opens the menu of the item there. False when the tree does
    // not handle context menus (ExplorerMenu off).
    bool OnContextMenu(QPoint pos, bool fromKeyboard);
    // A chosen entry of the menu (IdTreeEntry or a command identifier).
    void OnShellCommand(unsigned id);
    QMenu* PopupMenu() const { return FPopupMenu; }
    QTreeWidgetItem* MenuItem() const { return ItemOf(FMenuItem); }

    // ---- drag and drop, hit testing ------------------------------------------
    // Mouse events take client coordinates of the tree; OnDragDrop takes the
    // drop position in screen coordinates.
    using TMouseEvent = std::function<void(TFolderTree* Sender, Qt::MouseButton Button,
                                           Qt::KeyboardModifiers Shift, int X, int Y)>;
    using TStartDragEvent =
        std::function<void(TFolderTree* Sender, std::unique_ptr<TDragObject>& DragObject)>;
    using TDragOverEvent = std::function<void(TFolderTree* Sender, TDragObject* Source, int X,
                                              int Y, TDragState State, bool& Accept)>;
    using TDragDropEvent =
        std::function<void(TFolderTree* Sender, TDragObject* Source, int X, int Y)>;
    using TEndDragEvent = std::function<void(TFolderTree* Sender, bool Dropped)>;
    TMouseEvent OnMouseDown;
    TStartDragEvent OnStartDrag;
    TDragOverEvent OnDragOver;
    TDragDropEvent OnDragDrop;
    TEndDragEvent OnEndDrag;

    QTreeWidgetItem* GetNodeAt(int x, int y) const;
    QTreeWidgetItem* GetDropTarget() const;
    std::string GetDropPath() const;
    // The item being dragged, during OnStartDrag; null otherwise.
    QTreeWidgetItem* GetDragItem() const { return ItemOf(FDragItem); }
    // A drag of ours over the tree (entering or moving), its leave and its end.
    void DoDragOver(TDragObject* source, int x, int y, TDragState state, bool& accept);
    void ViewDragLeave();
    void DoEndDrag(bool dropped);

    // ---- refresh after changes, drives and devices ---------------------------
    // RefreshDir write: re-examines the listed folders at and below path now.
    void DoRefreshDir(const std::string& path);
    TWatcher* Watcher() const { return FWatcher.get(); }
    // Where mount-table changes are read from (drives and their kinds).
    std::function<std::vector<TMountPoint>()> MountSource = ShellDrives;
    // Quiet period after the last report before a refresh (2000 ms), and the
    // delay of removable media events (7000 ms); tests shorten them.
    void SetQuietDelay(int ms);
    void SetDriveDelay(int ms);

    // ---- test hooks: the waits and counters a test drives or reads ------------
    // The delayed selection change: the caret has rested.
    void OnChangeTimer();
    QTimer* ChangeTimer() { return &FChangeTimer; }
    QTimer* DriveTimer() { return &FDriveTimer; }
    // Counts refresh results applied to the tree.
    int RefreshesApplied() const { return FRefreshesApplied; }
    bool IsListing() const { return FListingDepth > 0; }
    // The "Loading...." row of a running or queued listing; null otherwise.
    QTreeWidgetItem* WaitItem() const { return ItemOf(FWaitItem); }
    void SetPopulationCount(int total, int count);

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend class TTreeItem;
    friend class TFolderTreeDelegate;
    friend class TFolderTreeView;

    // ---- listing (FolderTreeListing.cpp) ----------------------------------------
    void Init();
    void AddRootFolderContent(LPCITEMIDLIST pidl, int flags);
    // Lists an item's children; 1, or 0 when the answer may change later (the
    // item is not on a fixed drive).
    virtual int PopulateItem(QTreeWidgetItem* item);
    // Whether children are listed afresh on every expansion; never here.
    virtual int WantsRefresh(QTreeWidgetItem* item);
    QTreeWidgetItem* InsertSubItem(QTreeWidgetItem* parent, IShellFolder* folder, int flags,
                                   LPCITEMIDLIST itemList, LPCITEMIDLIST parentList);
    // What a row shows and what a listing keeps: FolderListing.h.
    void FillItem(QTreeWidgetItem* item, unsigned mask = fmAll);
    // The filters as they stand now, for work done away from the tree.
    TListOptions ListOptions() const;
    int CompareFunc(const TVITEMDATA* data1, const TVITEMDATA* data2) const;
    std::string GetItemText(QTreeWidgetItem* item) const;
    void DeleteChildren(QTreeWidgetItem* item);
    LPITEMIDLIST SFGetTreeItemPidl(QTreeWidgetItem* item) const;
    void PreExpandItem(QTreeWidgetItem* item);
    void ExpandItem(QTreeWidgetItem* item);
    int GetPopulationCount(int* total = nullptr) const;
    void IncreasePopulation(int n);

    // ---- path lookup and the selection (FolderTreeSelect.cpp) --------------------
    // Walks from the top item down the records of pidl, one child per record;
    // prepare(item) runs before each step down, false ends the walk with null.
    template <class TFn> QTreeWidgetItem* WalkRecords(LPCITEMIDLIST pidl, TFn prepare) const;
    QTreeWidgetItem* ChildWithPidl(QTreeWidgetItem* parent, LPCITEMIDLIST pidl) const;
    void OnSelectFolder();
    void OnTreeInit();

    // ---- the context menu (FolderTreeMenu.cpp) ------------------------------------
    // The menu of an item: the tree's own entry and a separator, then the
    // item's commands; null for an item without valid data. The caller owns it.
    QMenu* BuildContextMenu(QTreeWidgetItem* target);
    // Runs the default command (Open) of a file item.
    void OnDefaultHandler(QTreeWidgetItem* item);

    // ---- drag and drop (FolderTreeDrag.cpp); the inner view calls these ----------
    void SetDropTarget(QTreeWidgetItem* item);
    void DoStartDrag();
    void ViewMousePressed(QMouseEvent* event);
    void ViewDragEnter(QDragEnterEvent* event);
    void ViewDragMove(QDragMoveEvent* event);
    void ViewDrop(QDropEvent* event);

    // ---- refresh (FolderTreeRefresh.cpp) -------------------------------------------
    // The watcher's callback (on a watch thread): queues a changed root.
    void OnFolderChange(void* Sender, const std::string& path);
    // Lists an item again, adding only children not yet in the tree.
    void PopulateNewItem(QTreeWidgetItem* item);
    bool EnumNewFolderItems(QTreeWidgetItem* parent, LPCITEMIDLIST folderList, int flags);
    // The mount table changed (mounts stand for drive arrivals and removals).
    void OnMountTableChange();
    // The drive timer: a removable medium's mount or unmount, applied late.
    void OnDriveRefresh();
    struct TDRIVE {
        std::string Root;
        std::uint32_t Event = 0; // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
    };
    static constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
    static constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

    struct TItemHold; // whether the tree and an item outlive other code

    // A reference to an item of the view that lapses by itself when the item's
    // row leaves the view; ItemOf gives null then.
    QPersistentModelIndex RefOf(QTreeWidgetItem* item) const;
    QTreeWidgetItem* ItemOf(const QPersistentModelIndex& ref) const;
    // Lists a folder under parent (null: the top level); *aborted tells the
    // caller that the parent or the whole tree went while events were processed.
    bool EnumFolderItems(QTreeWidgetItem* parent, LPCITEMIDLIST folderList, int flags,
                         bool* aborted);
    std::unique_ptr<TTreeItem> CreateSubItem(IShellFolder* folder, int flags,
                                             LPCITEMIDLIST itemList, LPCITEMIDLIST parentList);
    void OnViewExpanded(QTreeWidgetItem* item);
    void OnViewCollapsed(QTreeWidgetItem* item);
    void OnViewCurrentChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void Rebuild();
    // Empties the tree, lists the top again and selects the current path.
    void Relist();
    void ListRoot();
    bool CanReadDrive(const std::string& path) const;
    struct TCommandSite; // what the commands ask of the tree
    IShellCommandSite* CommandSite();
    void OnItemDoubleClicked(QTreeWidgetItem* item);
    bool MenuCanRename(QTreeWidgetItem* item) const;
    QIcon IconFor(const TVITEMDATA& data, SFGAOF attrs, const std::string& path) const;
    void ReportRenameError(const std::string& path, const std::string& name, HRESULT hr);
    void PaintProgress();
    void StartAnimation();
    void StopAnimation();
    int SiblingFlags(QTreeWidgetItem* item) const;

    void ViewDragOver(QDragMoveEvent* event, TDragState state); // entering or moving
    void ApplyFill(QTreeWidgetItem* item, const TItemFill& fill, unsigned mask);

    // The watcher and the refresh (FolderTreeRefresh.cpp). Init calls WatchDrives;
    // root mode stops all watches and starts one on the root; the F5 rebuild
    // and a change of ShowFiles pause the watches around the rebuild; a rename
    // stops the quiet timer while the label is edited.
    void WatcherWatchDrives();
    void WatcherStopAll();
    void WatcherStartRoot(const std::string& root);
    void WatcherPause(bool on);
    void RefreshSuspendForEdit();
    void SetUpRefresh();
    void TearDownRefresh();
    void OnQuietTimer();
    // Listed folders at or below any of roots, for the refresh thread.
    TRefreshJob CollectListed(const std::vector<std::string>& roots) const;
    void ApplyRefresh(const std::shared_ptr<TRefreshBatch>& batch);
    void ApplyFolder(QTreeWidgetItem* parent, const TRefreshResult& result);
    // Brings the computer's drive items in step with the mount table.
    void SyncComputer();
    void DeleteItemKeepingCaret(QTreeWidgetItem* item);

    std::unique_ptr<TWatcher> FWatcher;
    bool FWatchPaused = false;
    std::mutex FChangeLock; // guards FChangeList: watch threads add to it
    std::vector<std::string> FChangeList;
    std::unique_ptr<TRefreshThread> FRefreshThread;
    QTimer FQuietTimer, FDriveTimer;
    int FQuietDelay = 2000;
    TDRIVE FDrive;
    std::vector<TMountPoint> FKnownDrives;
    std::unique_ptr<TShellMountNotification> FMountNotify;
    QSocketNotifier* FMountNotifier = nullptr;
    int FRefreshesApplied = 0;

    QTreeWidget* FView;
    SDesktopFolderPtr FDesktop;
    std::string FCurrentPath, FPendingPath, FFilterExt, FRootDir;
    bool FInitialized = false;
    bool FTearingDown = false;
    bool FHiddenFolders = true, FSysFolders = true, FShowFiles = true;
    bool FShowLines = true, FShowRoot = true, FShowButtons = true, FReadOnly = false;
    bool FHideSelection = true, FToolTips = true, FAutoExpand = false, FHotTrack = false;
    bool FRowSelect = false;
    TFormBorderStyle FBorderStyle = bsSingle;
    TDragMode FDragMode = dmManual;
    int FChangeDelay = 400;
    bool FDoubleClicked = false;

    // The delayed selection change: the newest and the previous item of the
    // last caret move.
    QTimer FChangeTimer;
    QPersistentModelIndex FChangeNew, FChangePrev;
    bool FChangeHadPrev = false;

    // Expansion and the wait display.
    QPersistentModelIndex FExpandingItem, FWaitItem, FSyncExpanding;
    std::string FWaitText = "Loading....";
    unsigned FAnimationDelay = 125;
    int FPopulationTotal = 0, FPopulationCount = 0;
    int FFrame = 0;
    QTimer FAnimTimer;
    int FListingDepth = 0;
    // Counts DeleteAllItems: refresh results of an emptied tree are dropped,
    // and a listing of the top level ends when the tree is emptied meanwhile.
    unsigned FGeneration = 0;
    bool FRootMode = false;       // the top level lists RootDir
    bool FSilentCollapse = false; // collapses made by the tree raise no events

    // The context menu: the item it was opened for, the menu while it is up,
    // and the item's commands.
    CShellContextMenu FContextMenu;
    QPersistentModelIndex FMenuItem;
    QPointer<QMenu> FPopupMenu;
    std::shared_ptr<TCommandSite> FCommandSite; // made on first use
    // Drag and drop: the item of the drag being started, the drop target kept
    // while the highlight is off, and the highlighted item.
    QPersistentModelIndex FDragItem, FDropTarget, FDropHilite;
};

} // namespace pelmora
