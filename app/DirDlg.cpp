#include "app/DirDlg.h"

#include "Components/PkgFolder/FolderTree.h"
#include "Components/PkgFolder/ShellWrappers.h"

#include <QFont>
#include <QPushButton>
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
    setFixedSize(318, 306);

    DirTree = new TFolderTree(this);
    DirTree->setGeometry(7, 4, 305, 265);
    DirTree->SetFiles(false);
    DirTree->SetHideFolders(false);
    DirTree->SetSysFolders(false);
    DirTree->SetRootStyle(false);
    DirTree->SetHideSelection(false);
    DirTree->OnChange = [this](TFolderTree*, QTreeWidgetItem**) { DirTreeChange(); };

    QFont bold = font;
    bold.setBold(true);
    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setGeometry(81, 276, 75, 25);
    OKBtn->setFont(bold);
    OKBtn->setDefault(true);
    OKBtn->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setGeometry(163, 276, 75, 25);
    CancelBtn->setFont(bold);
    CancelBtn->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    setTabOrder(DirTree, OKBtn);
    setTabOrder(OKBtn, CancelBtn);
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
    OKBtn->setEnabled(!FDirectory.empty());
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
    dialog.DirTree->SetSysFolders(SysFolders);
    dialog.setWindowTitle(Caption.empty() ? QStringLiteral("Select directory")
                                          : QString::fromStdString(Caption));
    const bool ok = dialog.exec() == QDialog::Accepted;
    OKBottomDlg = nullptr;
    return ok ? dialog.FDirectory : std::string();
}

} // namespace pelmora
