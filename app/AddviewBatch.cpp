// The main window's batch conversion.
#include "app/AddviewBatch.h"

#include "Components/Gauge/xGauge.h"
#include "Components/PkgFolder/FolderTree.h"
#include "app/DirDlg.h"
#include "platform/Check.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/SysError.h"

#include <QToolButton>
#include <cstdio>
#include <new>
#include <thread>

namespace pelmora {

// ---- batch conversion ------------------------------------------------------------------

void TVWAdd3::SetConverting(bool On) {
    FConverting = On;
    LVFiles->setDragEnabled(!On);
    if (On) {
        // The gauge's row adds to the window unless the window fills the screen.
        xGauge->show();
        FGrewForGauge = !(isMaximized() || isFullScreen());
        if (FGrewForGauge) resize(width(), height() + kGaugeHeight);
    }
    btnCnvrt->setEnabled(!On);
    SBTNRemove->setEnabled(!On);
    SBTNRemoveAll->setEnabled(!On);
    if (!On) {
        xGauge->SetProgress(0);
        xGauge->hide();
        if (FGrewForGauge && !isMaximized() && !isFullScreen())
            resize(width(), height() - kGaugeHeight);
        FGrewForGauge = false;
        AppIdle();
    }
}

// The batch runs as a small state machine on the GUI thread: for each listed
// file, in list order, the output name, the replace question (before any
// decoding), the decode on a worker, and on its queued report the write and a
// gauge step. The window paints and moves meanwhile; its idle rules stay off.

void TVWAdd3::btnCnvrtClick() {
    if (FFiles.empty() || FConverting) return;
    const std::string p = FTExplorer->GetFolder();
    const std::string initial = IsFolder(p) ? p : FolderPart(p);
    const std::string target = BrowseForFolder(initial);
    if (target.empty()) return;
    if (!IsDirectoryPath(target)) {
        ShowMessage("Converted error", "Error");
        return;
    }
    FBatch = std::make_unique<TBatch>();
    FBatch->Files = FFiles; // the list cannot change while the batch runs
    FBatch->Target = target;
    ++FBatchNumber;
    SetConverting(true);
    xGauge->SetMinValue(0);
    xGauge->SetMaxValue(int(FBatch->Files.size()));
    xGauge->SetProgress(0);
    BatchNextFile();
}

void TVWAdd3::BatchNextFile() {
    TBatch& batch = *FBatch;
    if (FCloseAfterBatch || batch.Index >= batch.Files.size()) return BatchFinish({});
    const std::string& source = batch.Files[batch.Index];
    batch.Plan = batch.Run.Plan(source, batch.Target);
    PELMORA_CHECK(batch.Plan.Error.empty(), return BatchFinish(source + "\n" + batch.Plan.Error));
    if (batch.Plan.Repeat) return BatchFileDone();
    if (batch.Plan.Exists) {
        TAnswer answer = batch.ToAll ? *batch.ToAll : AskReplace(batch.Plan.Output);
        if (answer == TAnswer::YesToAll || answer == TAnswer::NoToAll) batch.ToAll = answer;
        if (answer != TAnswer::Yes && answer != TAnswer::YesToAll) return BatchFileDone();
    }
    batch.Decoding = true;
    // The worker decodes straight into the output file, under no name yet.
    std::thread([report = FReport, source, output = batch.Plan.Output,
                 stop = batch.Stop.get_token(), number = FBatchNumber, this] {
        auto file = std::make_shared<TConvertedFile>(ConvertJ2kFile(source, output, stop));
        report->Post([this, number, file] { BatchDecoded(number, file); });
    }).detach();
}

void TVWAdd3::BatchDecoded(unsigned Number, const std::shared_ptr<TConvertedFile>& File) {
    PELMORA_CHECK(FBatch && Number == FBatchNumber, return ); // a finished batch
    TBatch& batch = *FBatch;
    batch.Decoding = false;
    const std::string& source = batch.Files[batch.Index];
    PELMORA_CHECK(File->Ok(), return BatchFinish(source + "\n" + File->Error));
    if (!File->Complete) batch.Partial.push_back(source);
    try {
        batch.Run.Commit(batch.Plan, *File);
    } catch (const Exception& e) {
        return BatchFinish(source + "\n" + e.Message);
    } catch (const std::bad_alloc&) {
        return BatchFinish(source + "\n" + SysErrorMessage(8));
    } catch (const std::exception& e) {
        return BatchFinish(source + "\n" + e.what());
    }
    BatchFileDone();
}

// One gauge step per file, written or skipped; the next file comes from the
// event loop, so the window repaints between files and long runs of skipped
// files do not nest.
void TVWAdd3::BatchFileDone() {
    xGauge->SetProgress(xGauge->Progress() + 1);
    ++FBatch->Index;
    QMetaObject::invokeMethod(
        this,
        [this, number = FBatchNumber] {
            if (FBatch && number == FBatchNumber) BatchNextFile();
        },
        Qt::QueuedConnection);
}

// Back to the idle layout first, then the error, naming the file above it.
void TVWAdd3::BatchFinish(const std::string& Error) {
    const std::vector<std::string> partial = std::move(FBatch->Partial);
    FBatch->Stop.request_stop();
    FBatch.reset();
    ++FBatchNumber;
    SetConverting(false);
    if (FCloseAfterBatch) {
        // The user is leaving: nothing more is asked or shown.
        if (!Error.empty()) std::fprintf(stderr, "pelmora: %s\n", Error.c_str());
        close();
        return;
    }
    if (!Error.empty()) ShowMessage(Error, "");
    if (!partial.empty()) {
        std::string text = "These files are damaged or cut short; the parts that could not be "
                           "decoded are black in their bitmaps:";
        for (const std::string& f : partial)
            text += "\n" + f;
        ShowMessage(text, "");
    }
}

} // namespace pelmora
