/*
 * A folder chooser in which the tree and the path field keep each other in step. BrowseDirectory
 * makes a TOKBottomDlg, sets the starting folder, runs it modally and returns FDirectory when it
 * is accepted. DirTreeChange writes the tree's folder into the field. PathEdited expands what was
 * typed and sends the tree to an existing folder, marking it in FFollowing so the tree's answer
 * leaves the typed text alone. FDirectory holds only an existing folder and FTyped any full typed
 * path; accept falls back to creating FTyped after asking through AskCreate, and New Folder asks
 * for a name through AskFolderName.
 */
#include "app/DirDlg.h"

#include "Components/PkgFolder/FolderTree.h"
#include "Components/PkgFolder/ShellWrappers.h"
#include "app/GuiPrompts.h"
#include "platform/Check.h"

#include "platform/Paths.h"
#include "platform/QtText.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFont>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace pelmora {

// Points at the stack dialog of the BrowseDirectory call under way, and is null again once exec
// returns.
TOKBottomDlg* OKBottomDlg = nullptr;

bool IsShellPath(const std::string& Path) {
    return bool(CShellPidl(Path));
}

bool IsDirectoryPath(const std::string& Path) {
    struct stat st {};
    // Only absolute paths count, so a relative name that exists in the working folder is refused;
    // stat follows links, so a link to a folder passes.
    return !Path.empty() && Path[0] == '/' && ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TOKBottomDlg::TOKBottomDlg(QWidget* Owner) : QDialog(Owner) {
    setWindowTitle(QStringLiteral("Select directory"));
    QFont font(QStringLiteral("Arial"), 9);
    setFont(font);
    // The designed size is the smallest.
    setMinimumSize(318, 306);
    resize(318, 306);

    DirTree = new TFolderTree(this);
    DirTree->SetFiles(false);
    DirTree->SetHideFolders(false);
    DirTree->SetSysFolders(false);
    DirTree->SetRootStyle(false);
    DirTree->SetHideSelection(false);
    // Every change of the tree's current item, including those that SelectFolder causes, goes
    // through DirTreeChange.
    DirTree->OnChange = [this](TFolderTree*, QTreeWidgetItem**) { DirTreeChange(); };

    QFont bold = font;
    bold.setBold(true);
    PathEdit = new QLineEdit(this);
    PathEdit->setClearButtonEnabled(true);
    PathEdit->setPlaceholderText(QStringLiteral("Folder"));
    // Typed, pasted or cleared; the tree's own path comes back unchanged.
    connect(PathEdit, &QLineEdit::textChanged, this, [this] { PathEdited(); });
    PathNote = new QLabel(this);
    PathNote->setWordWrap(true);
    PathNote->hide();
    // Yes is the default button; any answer but Yes counts as no.
    AskCreate = [this](const std::string& path) {
        return QMessageBox::question(this, QApplication::applicationName(),
                                     ToQ(path + "\nThis folder does not exist. Create it?"),
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::Yes) == QMessageBox::Yes;
    };
    NewFolderBtn = new QPushButton(QStringLiteral("&New Folder"), this);
    NewFolderBtn->setAutoDefault(false);
    NewFolderBtn->setFixedHeight(25);
    connect(NewFolderBtn, &QPushButton::clicked, this, [this] { NewFolderClick(); });
    // The name is trimmed, so a name of only spaces comes back empty, exactly as Cancel does, and
    // NewFolderClick then does nothing.
    AskFolderName = [this](const std::string& suggestion) {
        bool ok = false;
        const QString name = QInputDialog::getText(this, QStringLiteral("New Folder"),
                                                   QStringLiteral("Name of the new folder:"),
                                                   QLineEdit::Normal, ToQ(suggestion), &ok);
        return ok ? FromQ(name.trimmed()) : std::string();
    };

    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setFixedSize(75, 25);
    OKBtn->setFont(bold);
    OKBtn->setDefault(true);
    OKBtn->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setFixedSize(75, 25);
    CancelBtn->setFont(bold);
    CancelBtn->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addWidget(NewFolderBtn);
    buttons->addStretch(1);
    buttons->addWidget(OKBtn);
    buttons->addSpacing(7);
    buttons->addWidget(CancelBtn);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(7, 4, 6, 5);
    column->setSpacing(6);
    column->addWidget(DirTree, 1);
    column->addWidget(PathEdit);
    column->addWidget(PathNote);
    column->addLayout(buttons);

    // Tab goes from the tree to the field, OK, Cancel and New Folder.
    setTabOrder(DirTree, PathEdit);
    setTabOrder(PathEdit, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, NewFolderBtn);
}

void TOKBottomDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // FShown limits FormShow to the first show, so a later show does not select the starting
    // folder again.
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

// An empty starting folder stays empty: nothing is selected for it.
void TOKBottomDlg::FormShow() {
    // A starting folder the shell cannot parse is dropped, so it cannot come back as the result.
    if (!FDirectory.empty() && IsShellPath(FDirectory))
        DirTree->SelectFolder(FDirectory);
    else
        FDirectory.clear();
    DirTree->setFocus();
}

// Example: "  ~/pics/ " with HOME=/home/u gives "/home/u/pics". "~user/x" is left as typed, as is
// "~/x" when HOME is unset or empty, so PathEdited takes neither for a full path.
std::string ExpandTypedPath(const std::string& Typed) {
    const size_t first = Typed.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // The first non-blank exists here, so the last one does too and the length is at least 1.
    std::string path = Typed.substr(first, Typed.find_last_not_of(" \t") - first + 1);
    if (path == "~" || path.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        if (home && *home) path = std::string(home) + path.substr(1);
    }
    // Keeps a lone "/" because it stops at one character.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Items without a folder on disk (the desktop, "Computer") report their label;
// that is never taken for a folder. While the tree goes to a typed folder, the
// field keeps what was typed.
void TOKBottomDlg::DirTreeChange() {
    const std::string path = DirTree->GetFolder();
    // The change that SelectFolder caused for a typed path reports that same path and is skipped,
    // so "~/pics" is not rewritten to "/home/u/pics"; any other path ends the following.
    if (!FFollowing.empty()) {
        if (path == FFollowing) return;
        FFollowing.clear();
    }
    // A label such as "Computer" fails IsDirectoryPath and leaves the result empty, with OK and
    // New Folder off.
    FDirectory = IsDirectoryPath(path) ? path : std::string();
    FTyped = FDirectory;
    PathEdit->setText(ToQ(FDirectory));
    PathNote->hide();
    OKBtn->setEnabled(!FDirectory.empty());
    NewFolderBtn->setEnabled(!FDirectory.empty());
}

void TOKBottomDlg::PathEdited() {
    const std::string path = ExpandTypedPath(FromQ(PathEdit->text()));
    // Example: "pics" is not full and shows the note; "/tmp/new" that does not exist sets FTyped
    // but not FDirectory, so OK stays on and accept asks to create it.
    const bool full = !path.empty() && path[0] == '/';
    const bool exists = full && IsDirectoryPath(path);
    FTyped = full ? path : std::string();
    FDirectory = exists ? path : std::string();
    // The tree is moved only when it is elsewhere, and FFollowing is set before SelectFolder so
    // that the change this raises is recognised.
    if (exists && DirTree->GetFolder() != path) {
        FFollowing = path;
        DirTree->SelectFolder(path);
    }
    QString note;
    if (!path.empty() && !full)
        note = QStringLiteral("Type a full path, starting with / or ~.");
    else if (full && !exists)
        note = QStringLiteral("This folder does not exist; OK offers to create it.");
    PathNote->setText(note);
    PathNote->setVisible(!note.isEmpty());
    OKBtn->setEnabled(full);
    NewFolderBtn->setEnabled(exists);
}

void TOKBottomDlg::NewFolderClick() {
    // Without an existing chosen folder it returns at once, before asking for a name.
    PELMORA_CHECK(IsDirectoryPath(FDirectory), return );
    const std::string name = AskFolderName("New Folder");
    if (name.empty()) return;
    const std::string parent = FDirectory;
    // Under "/" no second slash is added, so the result is "/name", not "//name".
    const std::string path = (parent == "/" ? parent : parent + "/") + name;
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
        ShowErrorBox(name + ": a folder name cannot be . or .. or hold a /", "New Folder", this);
        return;
    }
    // The mode is reduced by the process umask; a failure such as an existing name is shown with
    // errno's text and nothing changes.
    if (::mkdir(path.c_str(), 0777) != 0) {
        ShowErrorBox(path + ": " + std::strerror(errno), "New Folder", this);
        return;
    }
    // The parent is re-read first so that the new folder has a tree item that SelectFolder can go
    // to.
    DirTree->DoRefreshDir(parent);
    DirTree->SelectFolder(path);
    FDirectory = path;
    PathEdit->setText(ToQ(path));
    OKBtn->setEnabled(true);
}

void TOKBottomDlg::accept() {
    // A folder that already exists closes the dialog at once.
    if (!FDirectory.empty()) return QDialog::accept();
    // With nothing full typed, a typed folder that exists by now, or a No from AskCreate, the
    // dialog stays open.
    if (FTyped.empty() || IsDirectoryPath(FTyped) || !AskCreate(FTyped)) return;
    std::error_code error;
    // Missing parent folders are made too; errors come back in error instead of being thrown.
    std::filesystem::create_directories(FTyped, error);
    // Checked again, so that a call that reported no error but left no folder is still refused,
    // shown with ENOTDIR's text.
    if (error || !IsDirectoryPath(FTyped)) {
        ShowErrorBox(FTyped + ": " + (error ? error.message() : std::strerror(ENOTDIR)), {}, this);
        return;
    }
    FDirectory = FTyped;
    QDialog::accept();
}

std::string BrowseDirectory(const std::string& Directory, const std::string& Caption,
                            const std::string& Mask, bool SysFolders, QWidget* Owner) {
    (void)Mask;
    TOKBottomDlg dialog(Owner);
    OKBottomDlg = &dialog;
    dialog.FDirectory = Directory;
    // Both buttons start disabled, and only DirTreeChange or PathEdited turns them on.
    dialog.OKBtn->setEnabled(false);
    dialog.NewFolderBtn->setEnabled(false);
    dialog.DirTree->SetSysFolders(SysFolders);
    dialog.setWindowTitle(Caption.empty() ? QStringLiteral("Select directory")
                                          : QString::fromStdString(Caption));
    const bool ok = dialog.exec() == QDialog::Accepted;
    OKBottomDlg = nullptr;
    // On Cancel the result is empty even when a folder was selected.
    return ok ? dialog.FDirectory : std::string();
}

} // namespace pelmora
