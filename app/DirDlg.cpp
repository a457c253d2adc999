#include "app/DirDlg.h"

#include "Components/PkgFolder/FolderTree.h"
#include "Components/PkgFolder/ShellWrappers.h"
#include "app/GuiPrompts.h"
#include "platform/Check.h"

#include "platform/Paths.h"
#include "platform/QtText.h"

#include <QBoxLayout>
#include <QFont>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace pelmora {

TOKBottomDlg* OKBottomDlg = nullptr;

bool IsShellPath(const std::string& Path) {
    return bool(CShellPidl(Path));
}

bool IsDirectoryPath(const std::string& Path) {
    struct stat st {};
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
    DirTree->OnChange = [this](TFolderTree*, QTreeWidgetItem**) { DirTreeChange(); };

    QFont bold = font;
    bold.setBold(true);
    PathEdit = new QLineEdit(this);
    PathEdit->setClearButtonEnabled(true);
    PathEdit->setPlaceholderText(QStringLiteral("Folder"));
    connect(PathEdit, &QLineEdit::textEdited, this, [this] { PathEdited(); });
    NewFolderBtn = new QPushButton(QStringLiteral("&New Folder"), this);
    NewFolderBtn->setAutoDefault(false);
    NewFolderBtn->setFixedHeight(25);
    connect(NewFolderBtn, &QPushButton::clicked, this, [this] { NewFolderClick(); });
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
    column->addLayout(buttons);

    setTabOrder(DirTree, PathEdit);
    setTabOrder(PathEdit, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
    setTabOrder(CancelBtn, NewFolderBtn);
}

void TOKBottomDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

// An empty starting folder stays empty: nothing is selected for it.
void TOKBottomDlg::FormShow() {
    if (!FDirectory.empty() && IsShellPath(FDirectory))
        DirTree->SelectFolder(FDirectory);
    else
        FDirectory.clear();
    DirTree->setFocus();
}

// Items without a folder on disk (the desktop, "Computer") report their label;
// that is never taken for a folder.
void TOKBottomDlg::DirTreeChange() {
    const std::string path = DirTree->GetFolder();
    FDirectory = IsDirectoryPath(path) ? path : std::string();
    PathEdit->setText(ToQ(FDirectory));
    OKBtn->setEnabled(!FDirectory.empty());
    NewFolderBtn->setEnabled(!FDirectory.empty());
}

// A typed or pasted folder is taken as it is; the tree follows it when the
// user goes back there.
void TOKBottomDlg::PathEdited() {
    std::string path = FromQ(PathEdit->text().trimmed());
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    FDirectory = IsDirectoryPath(path) ? path : std::string();
    OKBtn->setEnabled(!FDirectory.empty());
    NewFolderBtn->setEnabled(!FDirectory.empty());
}

void TOKBottomDlg::NewFolderClick() {
    PELMORA_CHECK(IsDirectoryPath(FDirectory), return );
    const std::string name = AskFolderName("New Folder");
    if (name.empty()) return;
    const std::string parent = FDirectory;
    const std::string path = (parent == "/" ? parent : parent + "/") + name;
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
        ShowErrorBox(name + ": a folder name cannot be . or .. or hold a /", "New Folder", this);
        return;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        ShowErrorBox(path + ": " + std::strerror(errno), "New Folder", this);
        return;
    }
    DirTree->DoRefreshDir(parent);
    DirTree->SelectFolder(path);
    FDirectory = path;
    PathEdit->setText(ToQ(path));
    OKBtn->setEnabled(true);
}

void TOKBottomDlg::accept() {
    if (!FDirectory.empty()) QDialog::accept();
}

std::string BrowseDirectory(const std::string& Directory, const std::string& Caption,
                            const std::string& Mask, bool SysFolders, QWidget* Owner) {
    (void)Mask;
    TOKBottomDlg dialog(Owner);
    OKBottomDlg = &dialog;
    dialog.FDirectory = Directory;
    dialog.OKBtn->setEnabled(false);
    dialog.NewFolderBtn->setEnabled(false);
    dialog.DirTree->SetSysFolders(SysFolders);
    dialog.setWindowTitle(Caption.empty() ? QStringLiteral("Select directory")
                                          : QString::fromStdString(Caption));
    const bool ok = dialog.exec() == QDialog::Accepted;
    OKBottomDlg = nullptr;
    return ok ? dialog.FDirectory : std::string();
}

} // namespace pelmora
