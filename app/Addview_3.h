#pragma once
// TVWAdd3: the main window. A folder tree of folders and .jp2 files, the list
// of selected files, an image panel showing the file last picked, the command
// buttons and, during a batch conversion, the progress gauge.
#include "Components/ImgPanel/ImgPanel.h"
#include "Components/PkgFolder/DragObject.h"
#include "app/Preview.h"
#include "platform/Bitmap.h"
#include "platform/JobTicket.h"
#include "platform/Prompt.h"
#include "platform/WorkerReport.h"
#include "platform/WorkerThreads.h"

#include <QAbstractTableModel>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QShortcut;
class QSplitter;
class QToolButton;
class TMainWindowProbe;

namespace pelmora {

class TFolderTree;
class TVWAdd3;
class TxGauge;
struct TConvertedFile;

// A growable array of ints whose capacity grows to exactly what is needed.
template <class T> class TMTArray {
public:
    int Add(const T& value) {
        if (FItems.size() == FItems.capacity()) FItems.reserve(FItems.size() + 1);
        FItems.push_back(value);
        return int(FItems.size()) - 1;
    }
    int Count() const { return int(FItems.size()); }
    const T& operator[](int i) const { return FItems[size_t(i)]; }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    std::vector<T> FItems;
};

// The selected-files list's rows, asked for when drawn. Its row count is set
// explicitly (RefreshFileList); rows come and go at the end, so selection
// states stay with row positions as in a list that only knows its count.
class TFilesModel : public QAbstractTableModel {
    Q_OBJECT
public:
    TFilesModel(const std::vector<std::string>& Files, QObject* parent);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void SetItemCount(int Count);
    // Rows whose file failed or will be refused: an error icon, and the
    // reason as the tooltip. Keyed by path.
    void SetMarks(const std::map<std::string, std::string>* Marks) { FMarks = Marks; }
    // The marks changed: the rows are drawn again.
    void MarksChanged();

private:
    const std::vector<std::string>& FFiles;
    const std::map<std::string, std::string>* FMarks = nullptr;
    int FCount = 0;
};

// The list view: its events go to the window.
class TFilesView : public QTableView {
    Q_OBJECT
public:
    TFilesView(TVWAdd3* Window, QWidget* parent);
    using QTableView::startDrag;

protected:
    void startDrag(Qt::DropActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    TVWAdd3* FWindow;
};

// What a drag started in the main window carries. Lives for the drag; its
// 200 ms timer scrolls the control under the cursor.
class TMainDragObject : public TDragObject {
public:
    TMainDragObject(QWidget* Control, TVWAdd3* Window);
    QWidget* FControl;
    TVWAdd3* FWnd;
    QTimer FTimer;
};

class TDragObjectList : public TMainDragObject {
public:
    using TMainDragObject::TMainDragObject;
    QPixmap GetDragImages(QPoint* HotSpot) override;
    TMTArray<int> FIndices; // rows being dragged, ascending
};

class TDragObjectTree : public TMainDragObject {
public:
    using TMainDragObject::TMainDragObject;
    std::string FPath; // the dragged folder or file
};

// Accepts the JPEG 2000 extensions (IsJpeg2000Name) and ".JP", ".J" and "." as
// extensions, in any case.
bool IsJp2Name(const std::string& Path);
// Refills List with the .jp2 files of an absolute Folder, in the tree's order
// (natural, without regard to case). Reads the disk: not for the GUI thread.
void ListFolderFiles(std::vector<std::string>& List, const std::string& Folder);
// Whether Path is an absolute path of a folder on disk (links followed).
bool IsFolder(const std::string& Path);

// What the user answers when a file of a batch fails.
enum class TFailureAnswer { Stop, Skip, SkipAll };

// The window's controls and handlers are its own; the list's view and the drag
// objects hand their events to it, and the window tests look inside through
// TMainWindowProbe (tests/app/MainWindowProbe.h).
class TVWAdd3 : public QWidget {
    Q_OBJECT
public:
    // OpenPath: the file or folder to select in the tree at first show (the
    // Open verb); relative paths are taken from the current directory.
    explicit TVWAdd3(const std::string& OpenPath = {}, QWidget* parent = nullptr);
    ~TVWAdd3() override;

    // Shows Text in the standard error box once the window is shown; a text
    // already shown is not shown again.
    void ShowNoticeOnce(const std::string& Text);

    // A batch conversion runs from the event loop while this is true.
    bool Converting() const { return FConverting; }
    // Stops the running batch: the file being decoded is not written.
    void BatchCancel();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend class TFilesView;
    friend class TMainDragObject;
    friend class ::TMainWindowProbe;

    // The smallest client area, and the gauge's row added below it during a batch.
    static constexpr int kClientWidth = 517;
    static constexpr int kClientHeight = 316;
    static constexpr int kGaugeHeight = 20;
    // The splitter's handles between the columns.
    static constexpr int kHandleWidth = 2;

    // Controls.
    TFolderTree* FTExplorer = nullptr;
    QLabel* StaticText1 = nullptr;
    TImgPanel* IPPreview = nullptr;
    TFilesView* LVFiles = nullptr;
    QToolButton *AboutBtn = nullptr, *PreviewBtn = nullptr, *btnCnvrt = nullptr;
    QToolButton *SBTNAdd = nullptr, *SBTNAddAll = nullptr, *SBTNUp = nullptr, *SBTNDown = nullptr;
    QToolButton *SBTNRemove = nullptr, *SBTNRemoveAll = nullptr;
    TxGauge* xGauge = nullptr;
    // The converting row below the columns: what is converted where, the
    // gauge and Cancel (Esc).
    QWidget* FBatchRow = nullptr;
    QLabel* FBatchText = nullptr;
    QToolButton* btnCancel = nullptr;
    QShortcut* FEscape = nullptr;
    QSplitter* FColumns = nullptr; // the tree's, the panel's and the list's columns
    TBitmap EmptyImage;            // the placeholder picture

    std::vector<std::string> FFiles;       // the selected files, in list order
    std::vector<std::string> FFolderFiles; // .jp2 files of the tree's folder

    // Ways out of the window, replaceable by tests. BrowseForFolder gets the
    // initial folder; AskReplace the output path (Yes, No, or either "to all"
    // for the rest of the batch); ShowMessage a text and a caption.
    std::function<std::string(const std::string&)> BrowseForFolder;
    std::function<TAnswer(const std::string&)> AskReplace;
    std::function<void(const std::string&, const std::string&)> ShowMessage;
    // The end of a batch: the summary line and the output folder it names.
    std::function<void(const std::string&, const std::string&)> ShowSummary;
    // Closing during a batch: whether to stop it (true) or go on.
    std::function<bool()> AskStopBatch;
    // A file of the batch failed: the text, and details too long for it.
    std::function<TFailureAnswer(const std::string&, const std::string&)> AskFailure;
    // Tests: called on the batch's worker after each band of rows written
    // (rows done, rows of the file), once its progress has been posted.
    std::function<void(int64_t, int64_t)> OnBatchRows;
    // What a preview tells the user (a message box above the preview).
    TPreviewMessage PreviewMessage;

    // The window (Addview_3.cpp).
    QToolButton* MakeButton(const QSize& Size, const QString& Caption, const QString& Hint,
                            const QIcon& Glyph);
    void FormShow();
    void ShowPlaceholder();
    void SetPanelHint(bool On);
    void PreviewBtnClick();
    void AboutBtnClick();
    // Enabling rules, run when the event queue has drained.
    void AppIdle();

    // Layout, size and position (AddviewLayout.cpp). The placement is kept in
    // the settings store between starts; restoring clamps it to the screen's
    // work area.
    void BuildLayout();
    void RestorePlacement();
    void SavePlacement() const;
    QMargins FrameMargins() const;
    QRect ScreenArea() const;
    // Client Size and frame position At, fitted to Area frame included.
    void FitInto(const QRect& Area, QPoint At, QSize Size);
    void KeepOnScreen();

    // The list (AddviewList.cpp).
    int LastSelectedIndex() const;
    std::vector<int> SelectedRows() const;
    int InsertionPoint() const;
    void RefreshFileList();
    // Both return what they inserted: the new row, or -1; the number of rows.
    int InsertFile(int Position, const std::string& Path);
    int InsertFiles(int Position, const std::vector<std::string>& Paths);
    // Inserts files one by one in their order, then selects the added rows.
    void AddFiles(int Position, const std::vector<std::string>& Paths);
    void SelectAdded(int First, int Count);
    void SelectRow(int Row, bool Focus);
    void SetRowSelected(int Row, bool Selected);
    // Selects the rows marked in Selected, with the caret at Focus.
    void SelectMarkedRows(const std::vector<bool>& Selected, int Focus);
    void SBTNAddClick();
    void SBTNAddAllClick();
    void SBTNRemoveClick();
    void SBTNRemoveAllClick();
    void SBTNUpClick();
    void SBTNDownClick();
    void LVFilesColumnClick();
    void LVFilesKeyUp(int Key, Qt::KeyboardModifiers Shift);
    void LVFilesSelectItem(int Row);
    void LVFilesEnter();
    void LVFilesMouseDown(QPoint Pos);
    // Enter or a double click on a row: the row's file in the preview window.
    void LVFilesOpen(int Row);
    // Files dropped by a file manager at Pos in window coordinates.
    void OnDropFiles(QPoint Pos, const std::vector<std::string>& Files);

    // Dragging (AddviewDrag.cpp).
    std::unique_ptr<TDragObjectList> LVFilesStartDrag();
    std::unique_ptr<TDragObject> FTExplorerStartDrag();
    bool LVFilesDragOver(TDragObject* Source) const;
    // Pos in the list's viewport coordinates.
    void LVFilesDragDrop(TDragObject* Source, QPoint Pos);
    bool IPPreviewDragOver(TDragObject* Source) const;
    void IPPreviewDragDrop(TDragObject* Source);
    void DragScrollTimerProc(TMainDragObject* Object);
    void OnDragScroll(QWidget* W, TMainDragObject* Object);

    // The tree and the panel (AddviewTree.cpp).
    void FTExplorerChange();
    // Finds on a worker whether Path is a file and the .jp2 files of its folder.
    void ProbeTreePath(const std::string& Path);
    void TreePathProbed(unsigned Number, const std::string& Path, bool IsFile,
                        std::vector<std::string> Files);
    // A tree change is being looked into on the worker.
    bool Probing() const { return FProbing; }
    void FTExplorerMouseDown();

    // Batch conversion (AddviewBatch.cpp): btnCnvrtClick starts it; the run goes
    // on from the event loop while Converting() is true.
    struct TBatch;
    void btnCnvrtClick();
    void SetConverting(bool On);
    void BatchNextFile();
    void BatchDecoded(unsigned Number, const std::shared_ptr<TConvertedFile>& File);
    // Rows of the file in hand, in thousandths, from its worker.
    void BatchRows(unsigned Number, int Thousandths);
    // A file failed: asks whether to go on; false when the run ends.
    bool BatchFailed(const std::string& Source, const std::string& Error,
                     const std::vector<std::string>& Notes);
    void BatchFileDone();
    void BatchFinish(const std::string& Error);
    // Names the file in hand, its place in the run and the output folder.
    void ShowBatchFile(const std::string& Source);

    TFilesModel* FModel = nullptr;
    TJobTicket FProbeTicket;
    bool FProbing = false;
    std::string FProbedFile; // the tree's file, as the last change found it
    std::set<std::string> FNoticesShown;
    std::vector<std::string> FPendingNotices;
    TWorkerReportPtr FReport; // workers' reports to this window
    std::string FOpenPath;
    bool FShown = false;
    bool FConverting = false;
    bool FGrewForGauge = false; // the window grew by the gauge's row
    int FGrownHeight = 0;       // its height just after it grew
    std::unique_ptr<TBatch> FBatch;
    TJobTicket FBatchTicket;       // reports of other batches are ignored
    bool FCloseAfterBatch = false; // closing was asked during the batch
    // Failed rows of the last batch (path -> reason), kept while the list
    // stays as it was then; and files that are not JPEG 2000 by content.
    std::map<std::string, std::string> FFailedRows, FRowMarks;
    std::vector<std::string> FFailedList;
    std::map<std::string, std::string> FRefusedRows;
    std::set<std::string> FCheckedRows; // rows whose content was looked at
    void UpdateRowMarks();
    // Looks at the content of rows added since the last look, on a worker.
    void CheckNewRows();
    void RowsChecked(const std::map<std::string, std::string>& Refused);
    QMetaObject::Connection FIdle;
    // Declared last: destroyed first, after the destructor asked them to stop.
    TWorkerThreads FWorkers;
};

} // namespace pelmora
