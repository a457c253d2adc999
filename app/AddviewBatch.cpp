// The main window's batch conversion.
#include "app/AddviewBatch.h"

#include "Components/Gauge/xGauge.h"
#include "Components/PkgFolder/FolderTree.h"
#include "app/DirDlg.h"
#include "platform/Check.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/QtText.h"
#include "platform/Registry.h"
#include "platform/SysError.h"

#include <QLabel>
#include <QShortcut>
#include <QToolButton>
#include <cstdio>
#include <new>
#include <thread>

namespace pelmora {

// ---- batch conversion ------------------------------------------------------------------

// While a batch runs the list shows the conversion order and cannot change:
// every button that changes it is off, and so is dragging in and out of it.
// Cancel and Esc are on for exactly that time.
void TVWAdd3::SetConverting(bool On) {
    FConverting = On;
    LVFiles->setDragEnabled(!On);
    if (On) {
        // The converting row adds to the window unless the window fills the screen.
        FBatchRow->show();
        FGrewForGauge = !(isMaximized() || isFullScreen());
        if (FGrewForGauge) resize(width(), height() + kGaugeHeight);
    }
    for (QToolButton* b :
         {btnCnvrt, SBTNAdd, SBTNAddAll, SBTNUp, SBTNDown, SBTNRemove, SBTNRemoveAll})
        b->setEnabled(!On);
    btnCancel->setEnabled(On);
    FEscape->setEnabled(On);
    if (On) {
        // The button that had the focus is off now.
        if (!focusWidget() || !focusWidget()->isEnabled()) btnCancel->setFocus();
    } else {
        xGauge->SetProgress(0);
        FBatchText->clear();
        FBatchRow->hide();
        if (FGrewForGauge && !isMaximized() && !isFullScreen())
            resize(width(), height() - kGaugeHeight);
        FGrewForGauge = false;
        AppIdle();
    }
}

namespace {

const char* const kSettingsKey = "Pelmora\\MainWindow";
const char* const kOutputFolderValue = "OutputFolder";

// The folder the last batch went into, as the settings store keeps it.
std::string LastOutputFolder() {
    try {
        TRegistry registry;
        if (registry.OpenKey(kSettingsKey, false))
            return registry.ReadString(kOutputFolderValue).value_or("");
    } catch (const std::exception&) {
    }
    return {};
}

// A store that cannot be written forgets the folder, nothing else.
void StoreOutputFolder(const std::string& Folder) {
    try {
        TRegistry registry;
        registry.OpenKey(kSettingsKey, true);
        registry.WriteString(kOutputFolderValue, Folder);
    } catch (const std::exception&) {
    }
}

} // namespace

// The batch runs as a small state machine on the GUI thread: for each listed
// file, in list order, the output name, the replace question (before any
// decoding), the decode on a worker, and on its queued report the write. The
// gauge takes two steps per file, one when its decode starts and one when it
// is done, so it moves while the first file decodes. The window paints and
// moves meanwhile; its idle rules stay off.

// The chooser opens at the last output folder while it is there, else at the
// tree's folder.
void TVWAdd3::btnCnvrtClick() {
    if (FFiles.empty() || FConverting) return;
    std::string initial = LastOutputFolder();
    if (!IsFolder(initial)) { // probed: the folder may be on a mount that does not answer
        const std::string p = FTExplorer->GetFolder();
        initial = IsFolder(p) ? p : FolderPart(p);
    }
    const std::string target = BrowseForFolder(initial);
    if (target.empty()) return;
    if (!IsDirectoryPath(target)) {
        ShowMessage("Converted error", "Error");
        return;
    }
    StoreOutputFolder(target);
    FBatch = std::make_unique<TBatch>();
    FBatch->Files = FFiles; // the list cannot change while the batch runs
    FBatch->Target = target;
    FBatchTicket.Take();
    SetConverting(true);
    xGauge->SetMinValue(0);
    xGauge->SetMaxValue(2 * int(FBatch->Files.size()));
    xGauge->SetProgress(0);
    BatchNextFile();
}

void TVWAdd3::ShowBatchFile(const std::string& Source) {
    const TBatch& batch = *FBatch;
    const QString text = QStringLiteral("%1 (%2 of %3) into %4")
                             .arg(ToQ(NamePart(Source)))
                             .arg(batch.Index + 1)
                             .arg(batch.Files.size())
                             .arg(ToQ(batch.Target));
    FBatchText->setToolTip(text);
    FBatchText->setText(
        FBatchText->fontMetrics().elidedText(text, Qt::ElideMiddle, FBatchText->width()));
}

void TVWAdd3::BatchCancel() {
    if (!FBatch) return;
    FBatch->Cancelled = true;
    // Ends the decode in hand; its report then finishes the batch.
    FBatch->Stop.request_stop();
    if (!FBatch->Decoding) BatchFinish({});
}

void TVWAdd3::BatchNextFile() {
    TBatch& batch = *FBatch;
    if (batch.Cancelled || batch.Index >= batch.Files.size()) return BatchFinish({});
    const std::string& source = batch.Files[batch.Index];
    ShowBatchFile(source);
    batch.Plan = batch.Run.Plan(source, batch.Target);
    PELMORA_CHECK(batch.Plan.Error.empty(), return BatchFinish(source + "\n" + batch.Plan.Error));
    if (batch.Plan.Repeat) {
        ++batch.Skipped;
        return BatchFileDone();
    }
    if (batch.Plan.Exists) {
        TAnswer answer = batch.ToAll ? *batch.ToAll : AskReplace(batch.Plan.Output);
        if (answer == TAnswer::YesToAll || answer == TAnswer::NoToAll) batch.ToAll = answer;
        if (answer != TAnswer::Yes && answer != TAnswer::YesToAll) {
            ++batch.Skipped;
            return BatchFileDone();
        }
        // Cancelled while the question was up.
        if (batch.Cancelled) return BatchFinish({});
    }
    xGauge->SetProgress(2 * int(batch.Index) + 1);
    batch.Decoding = true;
    // The worker decodes straight into the output file, under no name yet.
    std::thread([report = FReport, source, output = batch.Plan.Output,
                 stop = batch.Stop.get_token(), number = FBatchTicket.Current(), this] {
        auto file = std::make_shared<TConvertedFile>(ConvertJ2kFile(source, output, stop));
        report->Post([this, number, file] { BatchDecoded(number, file); });
    }).detach();
}

void TVWAdd3::BatchDecoded(unsigned Number, const std::shared_ptr<TConvertedFile>& File) {
    if (!FBatch || !FBatchTicket.IsCurrent(Number)) return; // a finished batch
    TBatch& batch = *FBatch;
    batch.Decoding = false;
    // Stopped: nothing of this file is written.
    if (batch.Cancelled) return BatchFinish({});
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
    ++batch.Converted;
    BatchFileDone();
}

// One gauge step per file, written or skipped; the next file comes from the
// event loop, so the window repaints between files and long runs of skipped
// files do not nest.
void TVWAdd3::BatchFileDone() {
    ++FBatch->Index;
    xGauge->SetProgress(2 * int(FBatch->Index));
    QMetaObject::invokeMethod(
        this,
        [this, number = FBatchTicket.Current()] {
            if (FBatch && FBatchTicket.IsCurrent(number)) BatchNextFile();
        },
        Qt::QueuedConnection);
}

// Back to the idle layout first, then the error, naming the file above it,
// then the summary.
void TVWAdd3::BatchFinish(const std::string& Error) {
    const std::vector<std::string> partial = std::move(FBatch->Partial);
    const size_t converted = FBatch->Converted, skipped = FBatch->Skipped;
    const size_t notConverted = FBatch->Files.size() - converted - skipped;
    const std::string target = FBatch->Target;
    FBatch->Stop.request_stop();
    FBatch.reset();
    FBatchTicket.Drop();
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
    ShowSummary(std::to_string(converted) + " converted, " + std::to_string(skipped) +
                    " skipped, " + std::to_string(notConverted) + " not converted, into " + target,
                target);
}

} // namespace pelmora
