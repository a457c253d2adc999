// The main window's batch conversion.
#include "app/AddviewBatch.h"

#include "Components/Gauge/xGauge.h"
#include "Components/JPEG2000/Jpeg2000Check.h"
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
#include <algorithm>
#include <cstdio>
#include <new>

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
        FGrownHeight = height();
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
        // A height the user chose during the run is kept: the columns take the
        // gauge's row.
        if (FGrewForGauge && !isMaximized() && !isFullScreen() && height() == FGrownHeight)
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
// decoding), the decode on a worker, and on its queued report the naming of the
// file the worker wrote and flushed. The gauge counts a thousand steps a file
// and follows the rows written of the file in hand. A file that fails asks
// whether to stop, skip it, or skip every failure. The window paints and moves
// meanwhile; its idle rules stay off.

namespace {

constexpr int kFileSteps = 1000;
// A reason longer than this goes to the box's details.
constexpr size_t kLongReason = 160;

} // namespace

TBatchFailure DescribeBatchFailure(const std::string& Source, const std::string& Error,
                                   const std::vector<std::string>& Notes) {
    std::string reason;
    AddReason(reason, DecoderReason(Notes));
    TBatchFailure failure;
    failure.Text = Source + "\n" + Error;
    failure.Reason = Error;
    AddReason(failure.Reason, reason);
    if (failure.Reason == Error) return failure; // the message says it all
    // The decoder's last word sums up; all it said goes to the details when
    // it said more, or at length.
    const size_t last = reason.rfind('\n');
    const std::string summary = last == std::string::npos ? reason : reason.substr(last + 1);
    if (summary.size() <= kLongReason) failure.Text += "\n" + summary;
    if (summary != reason || summary.size() > kLongReason) failure.Details = reason;
    return failure;
}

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
    // The marks of an earlier run go; this run gives its own.
    FFailedRows.clear();
    UpdateRowMarks();
    FBatch = std::make_unique<TBatch>();
    FBatch->Files = FFiles; // the list cannot change while the batch runs
    FBatch->Target = target;
    FBatchTicket.Take();
    SetConverting(true);
    xGauge->SetMinValue(0);
    xGauge->SetMaxValue(kFileSteps * int(FBatch->Files.size()));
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
    // A question that is up ends the batch when it is answered.
    if (!FBatch->Decoding && !FBatch->Asking) BatchFinish({});
}

void TVWAdd3::BatchNextFile() {
    if (!FBatch) return;
    if (FBatch->Cancelled || FBatch->Index >= FBatch->Files.size()) return BatchFinish({});
    const std::string source = FBatch->Files[FBatch->Index];
    ShowBatchFile(source);
    FBatch->Plan = FBatch->Run.Plan(source, FBatch->Target);
    if (!FBatch->Plan.Error.empty()) {
        if (BatchFailed(source, FBatch->Plan.Error, {})) BatchFileDone();
        return;
    }
    if (FBatch->Plan.Repeat) {
        ++FBatch->Skipped;
        return BatchFileDone();
    }
    if (FBatch->Plan.Exists) {
        TAnswer answer = TAnswer::No;
        if (FBatch->ToAll) {
            answer = *FBatch->ToAll;
        } else {
            FBatch->Asking = true;
            answer = AskReplace(FBatch->Plan.Output);
            // The question's loop ran the window: read the batch again.
            if (!FBatch) return;
            FBatch->Asking = false;
        }
        if (FBatch->Cancelled) return BatchFinish({});
        if (answer == TAnswer::YesToAll || answer == TAnswer::NoToAll) FBatch->ToAll = answer;
        if (answer != TAnswer::Yes && answer != TAnswer::YesToAll) {
            ++FBatch->Skipped;
            return BatchFileDone();
        }
    }
    xGauge->SetProgress(kFileSteps * int(FBatch->Index));
    FBatch->Decoding = true;
    // The worker decodes straight into the output file, under no name yet, and
    // puts it on the disk; the GUI thread only names it.
    const unsigned number = FBatchTicket.Current();
    FWorkers.Start([report = FReport, source, output = FBatch->Plan.Output,
                    batchStop = FBatch->Stop.get_token(), rowsHook = OnBatchRows, number,
                    this](std::stop_token ownerStop) {
        std::stop_source stop;
        std::stop_callback byBatch(batchStop, [&stop] { stop.request_stop(); });
        std::stop_callback byOwner(ownerStop, [&stop] { stop.request_stop(); });
        int shown = -1;
        const auto progress = [&](int64_t done, int64_t total) {
            const int k = total > 0 ? int(std::min(done, total) * kFileSteps / total) : 0;
            if (k != shown) {
                shown = k;
                report->Post([this, number, k] { BatchRows(number, k); });
            }
            if (rowsHook) rowsHook(done, total);
        };
        auto file = std::make_shared<TConvertedFile>(
            ConvertJ2kFile(source, output, stop.get_token(), 0, 0, progress));
        if (file->Ok()) {
            try {
                file->Output->Flush();
            } catch (const std::exception& e) {
                file->Output.reset();
                file->Error = e.what();
            }
        }
        report->Post([this, number, file] { BatchDecoded(number, file); });
    });
}

void TVWAdd3::BatchRows(unsigned Number, int Thousandths) {
    if (!FBatch || !FBatchTicket.IsCurrent(Number) || !FBatch->Decoding) return;
    xGauge->SetProgress(kFileSteps * int(FBatch->Index) + std::clamp(Thousandths, 0, kFileSteps));
}

void TVWAdd3::BatchDecoded(unsigned Number, const std::shared_ptr<TConvertedFile>& File) {
    if (!FBatch || !FBatchTicket.IsCurrent(Number)) return; // a finished batch
    TBatch& batch = *FBatch;
    batch.Decoding = false;
    // Stopped: nothing of this file is written.
    if (batch.Cancelled) return BatchFinish({});
    const std::string source = batch.Files[batch.Index];
    if (!File->Ok()) {
        if (BatchFailed(source, File->Error, File->Notes)) BatchFileDone();
        return;
    }
    std::string error;
    try {
        batch.Run.Commit(batch.Plan, *File);
    } catch (const Exception& e) {
        error = e.Message;
    } catch (const std::bad_alloc&) {
        error = SysErrorMessage(8);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        if (BatchFailed(source, error, File->Notes)) BatchFileDone();
        return;
    }
    if (!File->Complete) batch.Partial.push_back(source);
    ++batch.Converted;
    BatchFileDone();
}

// The row is marked at once; the question follows unless every failure is
// to be skipped. Stop (the default) ends the run as a cancel does.
bool TVWAdd3::BatchFailed(const std::string& Source, const std::string& Error,
                          const std::vector<std::string>& Notes) {
    ++FBatch->Failed;
    const TBatchFailure failure = DescribeBatchFailure(Source, Error, Notes);
    if (FFailedList != FFiles) FFailedRows.clear();
    FFailedRows[Source] = failure.Reason;
    FFailedList = FFiles;
    UpdateRowMarks();
    TFailureAnswer answer = TFailureAnswer::Skip;
    if (!FBatch->SkipFailures) {
        FBatch->Asking = true;
        answer = AskFailure(failure.Text, failure.Details);
        // The question's loop ran the window: read the batch again.
        if (!FBatch) return false;
        FBatch->Asking = false;
    }
    if (answer == TFailureAnswer::SkipAll) FBatch->SkipFailures = true;
    if (answer == TFailureAnswer::Stop || FBatch->Cancelled) {
        BatchFinish({});
        return false;
    }
    return true;
}

// One gauge step per file, written or skipped; the next file comes from the
// event loop, so the window repaints between files and long runs of skipped
// files do not nest.
void TVWAdd3::BatchFileDone() {
    ++FBatch->Index;
    xGauge->SetProgress(kFileSteps * int(FBatch->Index));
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
    const size_t converted = FBatch->Converted, skipped = FBatch->Skipped, failed = FBatch->Failed;
    const size_t rest = FBatch->Files.size() - converted - skipped - failed;
    const bool cancelled = FBatch->Cancelled;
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
    std::string summary = std::to_string(converted) + " converted, " + std::to_string(skipped) +
                          " skipped, " + std::to_string(failed) + " failed";
    if (rest > 0)
        summary += ", " + std::to_string(rest) + (cancelled ? " cancelled" : " not converted");
    ShowSummary(summary + ", into " + target, target);
}

} // namespace pelmora
