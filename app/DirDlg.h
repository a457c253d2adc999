#pragma once
// The directory chooser: a folder tree of folders only, a path field, New
// Folder, OK and Cancel. It can be made larger than its designed size.
#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidgetItem;

namespace pelmora {

class TFolderTree;

class TOKBottomDlg : public QDialog {
    Q_OBJECT
public:
    explicit TOKBottomDlg(QWidget* Owner);

    TFolderTree* DirTree = nullptr;
    QLineEdit* PathEdit = nullptr;
    // Says what a typed path is when it is no folder yet.
    QLabel* PathNote = nullptr;
    QPushButton* NewFolderBtn = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
    // The folder to start with, then the folder chosen; the dialog's result.
    std::string FDirectory;
    // Asks the name of a new folder (the suggestion given); empty: none.
    std::function<std::string(const std::string&)> AskFolderName;
    // Asks whether to create a typed folder that does not exist.
    std::function<bool(const std::string&)> AskCreate;

    // The tree reported its current item: OK only for a folder on disk.
    void DirTreeChange();
    // The path field was typed in ("~" is the home folder): an existing folder
    // is chosen and the tree goes to it; a full path that does not exist
    // leaves OK on, which offers to create it.
    void PathEdited();
    // Makes a folder in the chosen one and chooses it.
    void NewFolderClick();

    // OK closes only with a folder chosen, or a typed one the user has
    // agreed to create.
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    bool FShown = false;
    std::string FTyped;     // the typed path, "~" expanded; empty when it is no full path
    std::string FFollowing; // the folder the tree was sent to for the typed path
};

// A typed folder path: spaces around it and a trailing "/" go, and "~" at its
// start is the home folder.
std::string ExpandTypedPath(const std::string& Typed);

// The dialog while BrowseDirectory runs.
extern TOKBottomDlg* OKBottomDlg;

// Lets the user pick a folder below Owner; the folder, or empty when cancelled.
// Mask is carried for callers that filter by it; nothing filters by it here.
std::string BrowseDirectory(const std::string& Directory, const std::string& Caption,
                            const std::string& Mask, bool SysFolders, QWidget* Owner = nullptr);

// Whether the shell can parse the path.
bool IsShellPath(const std::string& Path);
// Whether Path is an absolute path of an existing directory.
bool IsDirectoryPath(const std::string& Path);

} // namespace pelmora
