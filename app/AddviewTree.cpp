// The main window's folder tree and image panel: which .jp2 files a folder
// holds, and what a change in the tree shows in the panel.
#include "app/Addview_3.h"

#include "Components/PkgFolder/FolderTree.h"
#include "app/DirDlg.h"
#include "app/FileTests.h"
#include "platform/Check.h"
#include "platform/Paths.h"
#include "platform/shell/Shell.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

namespace pelmora {

// ---- free helpers ---------------------------------------------------------------

bool IsJp2Name(const std::string& Path) {
    const std::string ext = LowerExtension(Path);
    return IsJpeg2000Name(Path) ||
           (!ext.empty() && std::string(".jp2").find(ext) != std::string::npos);
}

// Relative folders (an item without a path reports its label) list nothing.
// Reads the disk: not for the GUI thread.
void ListFolderFiles(std::vector<std::string>& List, const std::string& Folder) {
    List.clear();
    if (Folder.empty() || Folder[0] != '/') return;
    std::string dir = Folder;
    if (dir.back() != '/') dir += '/';
    DIR* d = ::opendir(dir.c_str());
    PELMORA_CHECK(d != nullptr, return );
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (IsJp2Name(path)) List.push_back(path);
    }
    ::closedir(d);
    // The tree's order: natural and without regard to case.
    std::sort(List.begin(), List.end(), [&dir](const std::string& a, const std::string& b) {
        return ShellCompareNames(a.substr(dir.size()), b.substr(dir.size())) < 0;
    });
}

// On a network drive that does not answer within the probe limit, not a folder.
bool IsFolder(const std::string& Path) {
    bool folder = false;
    ShellProbe(ShellDriveKindOf(Path), SHELL_PROBE_LIMIT_MS, folder,
               [Path](bool& result) { result = IsDirectoryPath(Path); });
    return folder;
}

// ---- the tree and the panel --------------------------------------------------------

// Whether the tree's path is a file, and the .jp2 files of its folder, are
// found on a worker: the disk may be a network mount that does not answer. Only
// the answer to the latest change is applied.
void TVWAdd3::FTExplorerChange() {
    ProbeTreePath(FTExplorer->GetFolder());
}

void TVWAdd3::ProbeTreePath(const std::string& Path) {
    const unsigned number = FProbeTicket.Take();
    FFolderFiles.clear();
    FProbedFile.clear();
    FProbing = true;
    setCursor(Qt::BusyCursor);
    std::thread([report = FReport, Path, number, this] {
        auto files = std::make_shared<std::vector<std::string>>();
        const bool isFile = IsRegularFile(Path);
        ListFolderFiles(*files, isFile ? FolderPart(Path) : Path);
        report->Post([this, Path, number, isFile, files] {
            TreePathProbed(number, Path, isFile, std::move(*files));
        });
    }).detach();
}

void TVWAdd3::TreePathProbed(unsigned Number, const std::string& Path, bool IsFile,
                             std::vector<std::string> Files) {
    if (!FProbeTicket.IsCurrent(Number)) return; // a later change is on its way
    FProbing = false;
    unsetCursor();
    FFolderFiles = std::move(Files);
    if (IsFile) {
        FProbedFile = Path;
        SetPanelHint(true);
        IPPreview->LoadFromFile(Path);
    } else if (!IPPreview->ImageFile().empty()) {
        SetPanelHint(false);
        IPPreview->Clear();
        ShowPlaceholder();
    }
}

// The file the last tree change found; no disk access here.
void TVWAdd3::FTExplorerMouseDown() {
    if (!IPPreview->ImageFile().empty() || FProbedFile.empty()) return;
    if (FTExplorer->GetFolder() != FProbedFile) return;
    SetPanelHint(true);
    IPPreview->LoadFromFile(FProbedFile);
}

} // namespace pelmora
