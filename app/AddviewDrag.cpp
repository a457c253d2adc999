// Dragging in the main window: rows within the list, tree items onto the list
// and the panel, and scrolling while a drag waits near an edge.
#include "app/Addview_3.h"

#include "Components/PkgFolder/FolderTree.h"
#include "app/DirDlg.h"
#include "app/FileTests.h"
#include "platform/Check.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <algorithm>
#include <climits>

namespace pelmora {

// ---- drag objects ---------------------------------------------------------------

TMainDragObject::TMainDragObject(QWidget* Control, TVWAdd3* Window)
    : FControl(Control), FWnd(Window) {
    // Every 200 ms the timer asks the window to scroll whatever the cursor is over, so scrolling
    // near an edge goes on while the mouse is held still.
    FTimer.setInterval(200);
    QObject::connect(&FTimer, &QTimer::timeout, Window,
                     [this] { FWnd->DragScrollTimerProc(this); });
    FTimer.start();
}

// One row shows its picture under the cursor; several show none.
QPixmap TDragObjectList::GetDragImages(QPoint* HotSpot) {
    auto* view = qobject_cast<QTableView*>(FControl);
    // Returns no image for anything but the table, and none when two or more rows are dragged.
    if (!view || FIndices.Count() >= 2) return {};
    const QModelIndexList rows = view->selectionModel()->selectedRows();
    if (rows.isEmpty()) return {};
    // The picture is of the topmost selected row, whatever order the rows were selected in; the
    // hot spot is the cursor's offset within that row, so the image keeps its place under the
    // cursor.
    int first = INT_MAX;
    for (const QModelIndex& i : rows)
        first = std::min(first, i.row());
    const QRect r = view->visualRect(view->model()->index(first, 0));
    if (r.isEmpty()) return {};
    *HotSpot = view->viewport()->mapFromGlobal(QCursor::pos()) - r.topLeft();
    return view->viewport()->grab(r);
}

// ---- dragging -------------------------------------------------------------------------

std::unique_ptr<TDragObjectList> TVWAdd3::LVFilesStartDrag() {
    auto object = std::make_unique<TDragObjectList>(LVFiles, this);
    for (int row : SelectedRows())
        object->FIndices.Add(row);
    return object;
}

// The dragged item's own path: the tree reports a new caret item only after
// its change delay, which a quick drag does not wait for.
std::unique_ptr<TDragObject> TVWAdd3::FTExplorerStartDrag() {
    auto object = std::make_unique<TDragObjectTree>(FTExplorer, this);
    QTreeWidgetItem* item = FTExplorer->GetDragItem();
    const std::string path = FTExplorer->GetItemPath(item);
    // When the tree gives no path for the dragged item, the folder it currently reports is used
    // instead.
    object->FPath = path.empty() ? FTExplorer->GetFolder() : path;
    return object;
}

bool TVWAdd3::LVFilesDragOver(TDragObject* Source) const {
    // Nothing is accepted during a conversion; only the tree's and this list's own drag objects
    // are judged here.
    return !FConverting &&
           (dynamic_cast<TDragObjectTree*>(Source) || dynamic_cast<TDragObjectList*>(Source));
}

void TVWAdd3::LVFilesDragDrop(TDragObject* Source, QPoint Pos) {
    if (FConverting) return;
    const QModelIndex at = LVFiles->indexAt(Pos);
    // A drop goes after the row under the cursor, or at the top when over empty space: dropping on
    // row 2 inserts at 3.
    int p = at.isValid() ? at.row() + 1 : 0;
    if (auto* tree = dynamic_cast<TDragObjectTree*>(Source)) {
        // The selection follows the rows added.
        p = std::min(p, int(FFiles.size()));
        int added = 0;
        // A folder brings its listed files; a single file goes in only if InsertFile accepts it (a
        // regular file not listed yet).
        if (IsDirectoryPath(tree->FPath)) {
            std::vector<std::string> files;
            ListFolderFiles(files, tree->FPath);
            added = InsertFiles(p, files);
        } else {
            added = InsertFile(p, tree->FPath) >= 0 ? 1 : 0;
        }
        if (added > 0) SelectAdded(p, added);
        return;
    }
    auto* list = dynamic_cast<TDragObjectList*>(Source);
    if (!list) return;
    std::vector<std::string> moved;
    int m = 0;
    // The indices come from SelectedRows, so they ascend: each erase shifts later rows up by one,
    // and m, the count already removed, turns k into the row's current place. p drops by one for
    // each removed row before it. Example: rows 1 and 3 dropped on row 4 give p = 5, then 4 after
    // row 1 goes, then 3 after row 3 goes, so both land after the file that was row 4.
    for (int k : list->FIndices) {
        // An index past the list ends the move there.
        if (k - m < 0 || size_t(k - m) >= FFiles.size()) break;
        moved.push_back(FFiles[size_t(k - m)]);
        SetRowSelected(k, false);
        FFiles.erase(FFiles.begin() + (k - m));
        if (k - m < p && p > 0) --p;
        ++m;
    }
    InsertFiles(p, moved);
    // Only the first moved row is selected again and made current; p at the end means nothing was
    // inserted to select.
    if (p < int(FFiles.size())) SelectRow(p, true);
}

bool TVWAdd3::IPPreviewDragOver(TDragObject* Source) const {
    auto* tree = dynamic_cast<TDragObjectTree*>(Source);
    // The panel takes only a single regular file dragged from the tree.
    return tree && IsRegularFile(tree->FPath);
}

void TVWAdd3::IPPreviewDragDrop(TDragObject* Source) {
    if (!FConverting && IPPreviewDragOver(Source)) SetPanelHint(true);
    if (!FConverting && IPPreviewDragOver(Source))
        IPPreview->LoadFromFile(static_cast<TDragObjectTree*>(Source)->FPath);
}

void TVWAdd3::DragScrollTimerProc(TMainDragObject* Object) {
    // Climbs from the deepest widget under the cursor to the window's direct child; nothing
    // scrolls when the cursor is over no child.
    QWidget* w = childAt(mapFromGlobal(QCursor::pos()));
    while (w && w->parentWidget() != this)
        w = w->parentWidget();
    if (w) OnDragScroll(w, Object);
}

// Scrolls by one item per tick while the cursor is near the top or bottom edge.
void TVWAdd3::OnDragScroll(QWidget* W, TMainDragObject*) {
    const QPoint pos = W->mapFromGlobal(QCursor::pos());
    const int y = pos.y();
    const int bottom = W->height();
    if (W == FTExplorer) {
        QTreeWidget* view = FTExplorer->View();
        QTreeWidgetItem* top = view->itemAt(0, 0);
        QTreeWidgetItem* target = nullptr;
        // Within 10 pixels of the top the tree brings the item above its current top item to the
        // top; within 10 of the bottom, the item below it.
        if (top && y < 10)
            target = view->itemAbove(top);
        else if (top && y > bottom - 10)
            target = view->itemBelow(top);
        if (target) view->scrollToItem(target, QAbstractItemView::PositionAtTop);
    } else if (W == LVFiles) {
        const int header = LVFiles->horizontalHeader()->height();
        // rowAt takes viewport coordinates, so the header's height and the frame are taken off the
        // widget's y.
        const int row = LVFiles->rowAt(y - header - LVFiles->frameWidth());
        const int count = FModel->rowCount();
        // The row above is shown when the cursor is within 5 pixels below the header; the row
        // below near the bottom edge, unless the cursor is on no row or the last one.
        if (y < header + 5 && row > 0)
            LVFiles->scrollTo(FModel->index(row - 1, 0));
        else if (y > bottom - 10 && row != -1 && row < count - 1)
            LVFiles->scrollTo(FModel->index(row + 1, 0));
    }
    // Repainted on every tick, whether or not anything scrolled.
    W->repaint();
}

} // namespace pelmora
