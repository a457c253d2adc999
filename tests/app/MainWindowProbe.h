/*
 * Lets the tests and the screen-picture tool reach a TVWAdd3 window's private controls, lists,
 * callbacks and handlers by name. The constructor binds a reference to the window and copies or
 * binds each member once. Every method forwards straight to the window's handler of the same name
 * and adds no logic. Because the probe holds only references and pointers into the window, copies
 * such as those returned by the fixture's In() all act on the same window, and none may outlive
 * it.
 */
#pragma once
// The main window's controls, lists, ways out and handlers, by their own names,
// for the tests and the screen-picture tool. The window keeps them private;
// this class is its named friend.
#include "app/Addview_3.h"

using namespace pelmora;

class TMainWindowProbe {
public:
    // Members are initialised in declaration order, and W is declared first. That lets every later
    // initialiser read through W; moving W below the others would make them read an unbound
    // reference.
    explicit TMainWindowProbe(TVWAdd3& Window)
        : W(Window), FTExplorer(W.FTExplorer), StaticText1(W.StaticText1), IPPreview(W.IPPreview),
          LVFiles(W.LVFiles), AboutBtn(W.AboutBtn), PreviewBtn(W.PreviewBtn), btnCnvrt(W.btnCnvrt),
          SBTNAdd(W.SBTNAdd), SBTNAddAll(W.SBTNAddAll), SBTNUp(W.SBTNUp), SBTNDown(W.SBTNDown),
          SBTNRemove(W.SBTNRemove), SBTNRemoveAll(W.SBTNRemoveAll), xGauge(W.xGauge),
          FBatchText(W.FBatchText), btnCancel(W.btnCancel), FFiles(W.FFiles),
          FFolderFiles(W.FFolderFiles), BrowseForFolder(W.BrowseForFolder),
          AskReplace(W.AskReplace), ShowMessage(W.ShowMessage), ShowSummary(W.ShowSummary),
          AskStopBatch(W.AskStopBatch), AskFailure(W.AskFailure), OnBatchRows(W.OnBatchRows),
          PreviewMessage(W.PreviewMessage) {}

private:
    TVWAdd3& W;

public:
    // Controls: set once by the window's constructor.
    TFolderTree* const FTExplorer;
    QLabel* const StaticText1;
    TImgPanel* const IPPreview;
    TFilesView* const LVFiles;
    QToolButton *const AboutBtn, *const PreviewBtn, *const btnCnvrt;
    QToolButton *const SBTNAdd, *const SBTNAddAll, *const SBTNUp, *const SBTNDown;
    QToolButton *const SBTNRemove, *const SBTNRemoveAll;
    TxGauge* const xGauge;
    QLabel* const FBatchText;
    QToolButton* const btnCancel;

    // This is a reference to the window's own list, so tests can fill or clear it directly.
    // FFolderFiles is bound const, so it can only be read.
    std::vector<std::string>& FFiles;
    const std::vector<std::string>& FFolderFiles;

    // These are references to the window's std::function members. Assigning a lambda here replaces
    // the window's own dialog or message, and the change outlives this probe. That is how the
    // tests and the tool answer boxes without showing them.
    std::function<std::string(const std::string&)>& BrowseForFolder;
    std::function<TAnswer(const std::string&)>& AskReplace;
    std::function<void(const std::string&, const std::string&)>& ShowMessage;
    std::function<void(const std::string&, const std::string&)>& ShowSummary;
    std::function<bool()>& AskStopBatch;
    std::function<TFailureAnswer(const std::string&, const std::string&)>& AskFailure;
    std::function<void(int64_t, int64_t)>& OnBatchRows;
    TPreviewMessage& PreviewMessage;

    void AppIdle() { W.AppIdle(); }
    bool Probing() const { return W.Probing(); }
    int LastSelectedIndex() const { return W.LastSelectedIndex(); }
    std::vector<int> SelectedRows() const { return W.SelectedRows(); }
    int InsertionPoint() const { return W.InsertionPoint(); }
    void SelectRow(int Row, bool Focus) { W.SelectRow(Row, Focus); }

    int InsertFile(int Position, const std::string& Path) { return W.InsertFile(Position, Path); }
    void InsertFiles(int Position, const std::vector<std::string>& Paths) {
        W.InsertFiles(Position, Paths);
    }
    void SBTNAddClick() { W.SBTNAddClick(); }
    void SBTNAddAllClick() { W.SBTNAddAllClick(); }
    void SBTNRemoveClick() { W.SBTNRemoveClick(); }
    void SBTNRemoveAllClick() { W.SBTNRemoveAllClick(); }
    void SBTNUpClick() { W.SBTNUpClick(); }
    void SBTNDownClick() { W.SBTNDownClick(); }
    void LVFilesColumnClick() { W.LVFilesColumnClick(); }
    void LVFilesKeyUp(int Key, Qt::KeyboardModifiers Shift) { W.LVFilesKeyUp(Key, Shift); }
    void OnDropFiles(QPoint Pos, const std::vector<std::string>& Files) {
        W.OnDropFiles(Pos, Files);
    }

    // The drag list is returned by unique_ptr, so the caller owns it. It must stay alive while it
    // is passed on to LVFilesDragDrop or LVFilesDragOver.
    std::unique_ptr<TDragObjectList> LVFilesStartDrag() { return W.LVFilesStartDrag(); }
    bool LVFilesDragOver(TDragObject* Source) const { return W.LVFilesDragOver(Source); }
    void LVFilesDragDrop(TDragObject* Source, QPoint Pos) { W.LVFilesDragDrop(Source, Pos); }
    bool IPPreviewDragOver(TDragObject* Source) const { return W.IPPreviewDragOver(Source); }
    void IPPreviewDragDrop(TDragObject* Source) { W.IPPreviewDragDrop(Source); }
    void OnDragScroll(QWidget* Control, TMainDragObject* Object) {
        W.OnDragScroll(Control, Object);
    }

    void ProbeTreePath(const std::string& Path) { W.ProbeTreePath(Path); }
    void btnCnvrtClick() { W.btnCnvrtClick(); }
    void AboutBtnClick() { W.AboutBtnClick(); }
};
