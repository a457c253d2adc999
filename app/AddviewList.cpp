// The main window's list of selected files: its model and view, selection,
// insertion, moving and removing rows, and files dropped by a file manager.
#include "app/Addview_3.h"

#include "Components/JPEG2000/Jpeg2000Check.h"
#include "Components/PkgFolder/FolderTree.h"
#include "app/FileTests.h"
#include "platform/Check.h"
#include "platform/Paths.h"
#include "platform/QtText.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <algorithm>

namespace pelmora {

namespace {

// The local files among a drop's URLs, in their order.
std::vector<std::string> LocalFiles(const QMimeData& Data) {
    std::vector<std::string> files;
    for (const QUrl& url : Data.urls())
        if (url.isLocalFile()) files.push_back(FromQ(url.toLocalFile()));
    return files;
}

} // namespace

// ---- the list's model and view ---------------------------------------------

TFilesModel::TFilesModel(const std::vector<std::string>& Files, QObject* parent)
    : QAbstractTableModel(parent), FFiles(Files) {}

int TFilesModel::rowCount(const QModelIndex& parent) const {
    // A flat table: the root alone has rows. Their count is FCount, set by SetItemCount, so it can
    // differ from the vector's size until the window refreshes the model.
    return parent.isValid() ? 0 : FCount;
}
int TFilesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 1;
}

QVariant TFilesModel::data(const QModelIndex& index, int role) const {
    const size_t row = size_t(index.row());
    // The vector's own size is checked too, for rows the view still has after files were removed.
    if (!index.isValid() || row >= FFiles.size()) return {};
    if (role == Qt::DisplayRole) return ToQ(NamePart(FFiles[row]));
    // Without a marks map no row is marked; the default iterator is never read, because marked is
    // then false.
    const auto mark =
        FMarks ? FMarks->find(FFiles[row]) : std::map<std::string, std::string>::const_iterator();
    const bool marked = FMarks && mark != FMarks->end();
    // A marked row shows the critical icon, and its tooltip adds the reason on a line of its own.
    if (role == Qt::DecorationRole && marked)
        return QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
    if (role == Qt::ToolTipRole) {
        const QString path = QStringLiteral("Full path : \"%1\"").arg(ToQ(FFiles[row]));
        return marked ? path + QLatin1Char('\n') + ToQ(mark->second) : path;
    }
    return {};
}

void TFilesModel::MarksChanged() {
    // Only icons and tooltips depend on the marks, so only those roles are announced.
    if (FCount > 0)
        emit dataChanged(index(0, 0), index(FCount - 1, 0), {Qt::DecorationRole, Qt::ToolTipRole});
}

QVariant TFilesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The header shows the row count, e.g. "Selected : 3".
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return QStringLiteral("Selected : %1").arg(FCount);
    return {};
}

Qt::ItemFlags TFilesModel::flags(const QModelIndex& index) const {
    // The invalid index stands for the empty space below the rows, which accepts drops.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled
                           : Qt::ItemIsDropEnabled;
}

void TFilesModel::SetItemCount(int Count) {
    // Rows are added or taken at the end only, so every remaining row is then announced as
    // changed: going from 5 to 3 removes rows 3 and 4 and refreshes rows 0 to 2.
    if (Count > FCount) {
        beginInsertRows({}, FCount, Count - 1);
        FCount = Count;
        endInsertRows();
    } else if (Count < FCount) {
        beginRemoveRows({}, Count, FCount - 1);
        FCount = Count;
        endRemoveRows();
    }
    if (FCount > 0) emit dataChanged(index(0, 0), index(FCount - 1, 0));
    // Keeps the count in the header current.
    emit headerDataChanged(Qt::Horizontal, 0, 0);
}

TFilesView::TFilesView(TVWAdd3* Window, QWidget* parent) : QTableView(parent), FWindow(Window) {}

void TFilesView::startDrag(Qt::DropActions) {
    std::unique_ptr<TDragObjectList> object = FWindow->LVFilesStartDrag();
    // The view's own drag is replaced by the window's drag object.
    RunDrag(this, std::move(object), QPixmap(), QPoint());
}

// Entering is judged like moving: an enter event is a move event.
void TFilesView::dragEnterEvent(QDragEnterEvent* event) {
    dragMoveEvent(event);
}

void TFilesView::dragMoveEvent(QDragMoveEvent* event) {
    TDragObject* source = DragObjectOf(event->mimeData());
    // Foreign drags are accepted when they carry URLs; their files are only filtered on the drop.
    if (source ? FWindow->LVFilesDragOver(source) : event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TFilesView::dropEvent(QDropEvent* event) {
    if (TDragObject* source = DragObjectOf(event->mimeData())) {
        // The position stays in viewport coordinates, which LVFilesDragDrop passes to indexAt.
        FWindow->LVFilesDragDrop(source, event->position().toPoint());
        event->acceptProposedAction();
        return;
    }
    // Files from a file manager go to the window, which drops them here.
    const std::vector<std::string> files = LocalFiles(*event->mimeData());
    // Mapped to window coordinates, the same as those the window's own dropEvent passes to
    // OnDropFiles.
    FWindow->OnDropFiles(viewport()->mapTo(FWindow, event->position().toPoint()), files);
    event->acceptProposedAction();
}

void TFilesView::mousePressEvent(QMouseEvent* event) {
    QTableView::mousePressEvent(event);
    // The base class runs first, so the selection is already updated when the window looks at the
    // click.
    FWindow->LVFilesMouseDown(event->position().toPoint());
}

void TFilesView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex at = indexAt(event->position().toPoint());
    // A left double-click on a row opens it; any other double-click keeps the table's default
    // handling.
    if (event->button() == Qt::LeftButton && at.isValid()) return FWindow->LVFilesOpen(at.row());
    QTableView::mouseDoubleClickEvent(event);
}

// Home and End go to the first and last row (the table's own keys move along
// the one column); Enter opens the current row.
void TFilesView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const bool extend = event->modifiers() & Qt::ShiftModifier;
    if ((key == Qt::Key_Home || key == Qt::Key_End) && model()->rowCount() > 0) {
        const QModelIndex to = model()->index(key == Qt::Key_Home ? 0 : model()->rowCount() - 1, 0);
        // With no current row the anchor is the target itself. Example: current row 4 and
        // Shift+Home selects rows 0 to 4.
        const QModelIndex from = currentIndex().isValid() ? currentIndex() : to;
        if (extend)
            selectionModel()->select(QItemSelection(from, to), QItemSelectionModel::ClearAndSelect |
                                                                   QItemSelectionModel::Rows);
        // With Shift the current row moves without touching the selection just made; without it
        // the target becomes the only selected row.
        selectionModel()->setCurrentIndex(to, extend ? QItemSelectionModel::NoUpdate
                                                     : QItemSelectionModel::ClearAndSelect |
                                                           QItemSelectionModel::Rows);
        scrollTo(to);
        return;
    }
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && currentIndex().isValid()) {
        FWindow->LVFilesOpen(currentIndex().row());
        return;
    }
    QTableView::keyPressEvent(event);
}

void TFilesView::keyReleaseEvent(QKeyEvent* event) {
    QTableView::keyReleaseEvent(event);
    // Delete and Ctrl+A are handled by the window on the key's release.
    FWindow->LVFilesKeyUp(event->key(), event->modifiers());
}

void TFilesView::focusInEvent(QFocusEvent* event) {
    QTableView::focusInEvent(event);
    FWindow->LVFilesEnter();
}

void TFilesView::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    // The single column always spans the viewport's width.
    horizontalHeader()->resizeSection(0, viewport()->width());
}

// ---- selection ---------------------------------------------------------------------

std::vector<int> TVWAdd3::SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& i : LVFiles->selectionModel()->selectedRows())
        if (i.row() < int(FFiles.size())) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

int TVWAdd3::LastSelectedIndex() const {
    const std::vector<int> rows = SelectedRows();
    return rows.empty() ? -1 : rows.back();
}

// Before the first selected row; with nothing selected, after the last row.
int TVWAdd3::InsertionPoint() const {
    const std::vector<int> rows = SelectedRows();
    return rows.empty() ? int(FFiles.size()) : rows.front();
}

// ---- the list -----------------------------------------------------------------------

void TVWAdd3::RefreshFileList() {
    FModel->SetItemCount(int(FFiles.size()));
    // A batch's failures are marked until the list changes.
    if (!FFailedRows.empty() && FFailedList != FFiles) {
        FFailedRows.clear();
        FFailedList.clear();
        UpdateRowMarks();
    }
    CheckNewRows();
    LVFiles->viewport()->update();
}

void TVWAdd3::UpdateRowMarks() {
    FRowMarks = FRefusedRows;
    for (const auto& [path, reason] : FFailedRows)
        FRowMarks[path] = reason;
    FModel->SetMarks(&FRowMarks);
    FModel->MarksChanged();
}

// Rows that Convert will refuse (not JPEG 2000 by content, or not readable)
// are marked as soon as they are listed. Opening files may block: not here.
void TVWAdd3::CheckNewRows() {
    // Files no longer listed are forgotten, so one added again is checked again.
    const std::set<std::string> listed(FFiles.begin(), FFiles.end());
    std::erase_if(FCheckedRows, [&](const std::string& p) { return !listed.count(p); });
    const size_t refused = FRefusedRows.size();
    std::erase_if(FRefusedRows, [&](const auto& row) { return !listed.count(row.first); });
    // The marks are rebuilt only when a refused file has left the list.
    if (FRefusedRows.size() != refused) UpdateRowMarks();
    std::vector<std::string> fresh;
    for (const std::string& path : FFiles)
        if (FCheckedRows.insert(path).second) fresh.push_back(path);
    if (fresh.empty()) return;
    // The files are opened on a worker; results come back through FReport's Post, and a stop
    // request ends the loop before anything is posted.
    FWorkers.Start([report = FReport, fresh, this](std::stop_token stop) {
        std::map<std::string, std::string> refused;
        for (const std::string& path : fresh) {
            if (stop.stop_requested()) return;
            std::string problem = Jpeg2000FileProblem(path);
            if (!problem.empty()) refused[path] = std::move(problem);
        }
        // Nothing is posted when every file passed.
        if (!refused.empty()) report->Post([this, refused] { RowsChecked(refused); });
    });
}

void TVWAdd3::RowsChecked(const std::map<std::string, std::string>& Refused) {
    for (const auto& [path, reason] : Refused)
        if (FCheckedRows.count(path)) FRefusedRows[path] = reason;
    UpdateRowMarks();
}

int TVWAdd3::InsertFile(int Position, const std::string& Path) {
    // Returns -1 for anything but a regular file, or for a path already listed; a Position outside
    // the list appends. The result is the row the file went to.
    if (!IsRegularFile(Path)) return -1;
    if (std::find(FFiles.begin(), FFiles.end(), Path) != FFiles.end()) return -1;
    int at = int(FFiles.size());
    if (Position >= 0 && size_t(Position) < FFiles.size()) {
        FFiles.insert(FFiles.begin() + Position, Path);
        at = Position;
    } else {
        FFiles.push_back(Path);
    }
    RefreshFileList();
    return at;
}

int TVWAdd3::InsertFiles(int Position, const std::vector<std::string>& Paths) {
    int inserted = 0;
    for (const std::string& path : Paths) {
        // Duplicates are skipped without using a place, so the new rows stay together from
        // Position: Position 2 with [x, listed y, z] puts x at 2 and z at 3 and returns 2. No
        // regular-file test is made here.
        if (std::find(FFiles.begin(), FFiles.end(), path) != FFiles.end()) continue;
        const int at = Position + inserted;
        if (at >= 0 && size_t(at) < FFiles.size())
            FFiles.insert(FFiles.begin() + at, path);
        else
            FFiles.push_back(path);
        ++inserted;
    }
    // The model is refreshed once for the whole group.
    RefreshFileList();
    return inserted;
}

// The selection moves to the rows just added, so that it never rests on a
// file that slid into a selected row's place.
void TVWAdd3::SelectAdded(int First, int Count) {
    PELMORA_CHECK(Count > 0 && First >= 0 && size_t(First + Count) <= FFiles.size(), return );
    std::vector<bool> marked(FFiles.size(), false);
    std::fill(marked.begin() + First, marked.begin() + First + Count, true);
    SelectMarkedRows(marked, First);
    // Scrolling to the last new row, then the first, shows the first one and as many of the rest
    // as fit.
    LVFiles->scrollTo(FModel->index(First + Count - 1, 0));
    LVFiles->scrollTo(FModel->index(First, 0));
}

// Files inserted at Position, in their order; the added rows become the selection.
void TVWAdd3::AddFiles(int Position, const std::vector<std::string>& Paths) {
    // Clamped so that InsertFile, which appends past the end, places each file at first + added.
    const int first = std::min(Position, int(FFiles.size()));
    int added = 0;
    for (const std::string& path : Paths)
        if (InsertFile(first + added, path) >= 0) ++added;
    if (added > 0) SelectAdded(first, added);
}

void TVWAdd3::SetRowSelected(int Row, bool Selected) {
    const QModelIndex i = FModel->index(Row, 0);
    if (!i.isValid()) return;
    LVFiles->selectionModel()->select(
        i, (Selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
               QItemSelectionModel::Rows);
}

void TVWAdd3::SelectRow(int Row, bool Focus) {
    SetRowSelected(Row, true);
    if (Focus)
        LVFiles->selectionModel()->setCurrentIndex(FModel->index(Row, 0),
                                                   QItemSelectionModel::NoUpdate);
}

void TVWAdd3::SelectMarkedRows(const std::vector<bool>& Selected, int Focus) {
    QItemSelection selection;
    for (size_t i = 0; i < Selected.size(); ++i)
        if (Selected[i]) selection.select(FModel->index(int(i), 0), FModel->index(int(i), 0));
    // ClearAndSelect replaces the whole selection; the current row is then set without changing
    // it.
    LVFiles->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
    LVFiles->selectionModel()->setCurrentIndex(FModel->index(Focus, 0),
                                               QItemSelectionModel::NoUpdate);
}

void TVWAdd3::SBTNAddClick() {
    const std::string path = FTExplorer->GetFolder();
    // The tree's path goes through AddFiles, whose InsertFile takes it only if it is a regular
    // file not already listed.
    if (!path.empty()) AddFiles(InsertionPoint(), {path});
}

void TVWAdd3::SBTNAddAllClick() {
    if (FTExplorer->GetFolder().empty()) return;
    const int first = std::min(InsertionPoint(), int(FFiles.size()));
    const int added = InsertFiles(first, FFolderFiles);
    if (added > 0) SelectAdded(first, added);
}

void TVWAdd3::SBTNRemoveClick() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) return;
    const int first = rows.front();
    LVFiles->setUpdatesEnabled(false);
    LVFiles->selectionModel()->clearSelection();
    // Erased from the back, so the indices still to be erased stay valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        FFiles.erase(FFiles.begin() + *it);
    FModel->SetItemCount(int(FFiles.size()));
    const int count = int(FFiles.size());
    // The row that took the first removed row's place is selected, or the last row when the
    // removal reached the end: with 5 rows, removing 3 and 4 leaves 3 and selects row 2.
    if (count > 0) SelectRow(first >= count ? count - 1 : first, true);
    RefreshFileList();
    LVFiles->setUpdatesEnabled(true);
}

void TVWAdd3::SBTNRemoveAllClick() {
    FFiles.clear();
    RefreshFileList();
}

void TVWAdd3::SBTNUpClick() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty() || rows.front() == 0) return;
    const int first = rows.front();
    std::vector<bool> sel(FFiles.size(), false);
    for (int r : rows)
        sel[size_t(r)] = true;
    int focus = -1;
    // Scanning down from the first selected row moves a block as one. Example: rows 2 and 3 swap
    // into 1 and 2, and focus ends on the last row moved.
    for (size_t i = size_t(first); i < FFiles.size(); ++i)
        if (sel[i]) {
            std::swap(FFiles[i], FFiles[i - 1]);
            sel[i - 1] = true;
            sel[i] = false;
            focus = int(i) - 1;
        }
    SelectMarkedRows(sel, focus);
    RefreshFileList();
    LVFiles->scrollTo(FModel->index(first - 1, 0));
}

void TVWAdd3::SBTNDownClick() {
    const std::vector<int> rows = SelectedRows();
    // Nothing moves when the last selected row is already at the bottom.
    if (rows.empty() || rows.back() >= int(FFiles.size()) - 1) return;
    const int first = rows.front();
    std::vector<bool> sel(FFiles.size(), false);
    for (int r : rows)
        sel[size_t(r)] = true;
    int focus = -1;
    // Scanning up from the bottom keeps a row already moved down from being moved twice.
    for (int i = int(FFiles.size()) - 1; i >= first; --i)
        if (sel[size_t(i)] && i + 1 < int(FFiles.size())) {
            std::swap(FFiles[size_t(i)], FFiles[size_t(i) + 1]);
            sel[size_t(i) + 1] = true;
            sel[size_t(i)] = false;
            focus = i + 1;
        }
    SelectMarkedRows(sel, focus);
    RefreshFileList();
    LVFiles->scrollTo(FModel->index(first + 1, 0));
}

// The selection goes with its files.
void TVWAdd3::LVFilesColumnClick() {
    if (FConverting) return;
    const std::vector<int> rows = SelectedRows();
    const int n = int(FFiles.size());
    // A header click reverses the whole list.
    std::reverse(FFiles.begin(), FFiles.end());
    RefreshFileList();
    if (rows.empty()) return;
    std::vector<bool> marked(FFiles.size(), false);
    // Row r lands at n - 1 - r: with 5 rows, selected rows 0 and 1 become 4 and 3.
    for (int r : rows)
        marked[size_t(n - 1 - r)] = true;
    const QModelIndex current = LVFiles->currentIndex();
    // The current row is mirrored the same way; without one, focus goes to the first selected
    // row's new place.
    SelectMarkedRows(marked, current.isValid() ? n - 1 - current.row() : n - 1 - rows.front());
}

void TVWAdd3::LVFilesKeyUp(int Key, Qt::KeyboardModifiers Shift) {
    if (Key == Qt::Key_Delete) {
        // Delete does nothing while Remove is disabled.
        if (SBTNRemove->isEnabled()) SBTNRemoveClick();
        return;
    }
    if ((Shift & Qt::ControlModifier) && Key == Qt::Key_A) LVFiles->selectAll();
}

void TVWAdd3::LVFilesSelectItem(int Row) {
    PELMORA_CHECK(Row >= 0 && size_t(Row) < FFiles.size(), return );
    // The panel reloads only for a different file, and the hint is shown after the load.
    if (IPPreview->ImageFile() != FFiles[size_t(Row)]) {
        IPPreview->LoadFromFile(FFiles[size_t(Row)]);
        SetPanelHint(true);
    }
}

void TVWAdd3::LVFilesEnter() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) return;
    // When the list gains focus, the panel shows the first selected file.
    const std::string& path = FFiles[size_t(rows.front())];
    if (path != IPPreview->ImageFile()) {
        SetPanelHint(true);
        IPPreview->LoadFromFile(path);
    }
}

void TVWAdd3::LVFilesOpen(int Row) {
    PELMORA_CHECK(Row >= 0 && size_t(Row) < FFiles.size(), return );
    PreviewFile(FFiles[size_t(Row)], this, nullptr, PreviewMessage);
}

void TVWAdd3::LVFilesMouseDown(QPoint Pos) {
    // A click on empty space in the list empties the panel to its placeholder.
    if (!LVFiles->indexAt(Pos).isValid() && !IPPreview->ImageFile().empty()) ShowPlaceholder();
}

void TVWAdd3::OnDropFiles(QPoint Pos, const std::vector<std::string>& Files) {
    if (FConverting) return;
    const QRect r = LVFiles->geometry();
    // Drops outside the list's rectangle, edges included, are ignored.
    if (Pos.x() < r.left() || Pos.x() > r.left() + r.width() || Pos.y() < r.top() ||
        Pos.y() > r.top() + r.height())
        return;
    std::vector<std::string> accepted;
    // Files are filtered by name only; their content is checked once they are listed.
    for (const std::string& file : Files)
        if (IsJpeg2000Name(file)) accepted.push_back(file);
    AddFiles(InsertionPoint(), accepted);
}

void TVWAdd3::dragEnterEvent(QDragEnterEvent* event) {
    // The window takes only foreign drags that carry URLs; its own drag objects are left to the
    // views.
    if (!DragObjectOf(event->mimeData()) && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TVWAdd3::dropEvent(QDropEvent* event) {
    const std::vector<std::string> files = LocalFiles(*event->mimeData());
    OnDropFiles(event->position().toPoint(), files);
    event->acceptProposedAction();
}

} // namespace pelmora
