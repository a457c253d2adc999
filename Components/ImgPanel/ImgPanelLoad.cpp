// The panel's loads: the worker that runs a loader on its own thread, the
// requests and timer that start loads, and the workers' reports, which the
// panel takes in on the GUI thread.
#include "Components/ImgPanel/ImgPanelLoadJob.h"
#include "platform/Check.h"
#include "platform/Trace.h"

#include "Components/ImgPanel/BmpImg.h"
#include "Components/ImgPanel/ChildImg.h"
#include "Components/JPEG2000/Jpeg2000Check.h"
#include "platform/CodecScope.h"
#include "platform/Paths.h"

#include <QTimerEvent>

#include <algorithm>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>

namespace pelmora {

// ---------------------------------------------------------------------------
// Worker.

void TLoadJob::Abort() {
    std::lock_guard lock(FLock);
    FAborted = true;
    if (FLoader) FLoader->AbortLoading();
}

void TLoadJob::Run(std::shared_ptr<TLoadJob> Self) {
    try {
        Self->RunLoader();
    } catch (...) {
        // A loader reports its own failures; nothing may leave the thread.
    }
    const TWorkerReportPtr report = Self->Report;
    TImgPanelCtrl* panel = Self->Panel;
    report->Post(
        [panel, Self = std::move(Self)]() mutable { panel->WorkerFinished(std::move(Self)); });
}

void TLoadJob::RunLoader() {
    {
        std::lock_guard lock(FLock);
        if (FAborted) return;
    }
    // The decoders' notes of this load, for the reason of a failure.
    TCodecScope scope;
    // Opening a file may block (a slow or hung mount): never on the GUI.
    std::unique_ptr<TImgCtrl> loader = Factory(GetImageFormat(FileName));
    const unsigned number = Number;
    if (!loader) {
        // In the words the preview and Convert use for the same file.
        std::string reason = FileOpenProblem(FileName);
        if (reason.empty() && IsJpeg2000Name(FileName)) reason = Jpeg2000FileProblem(FileName);
        Report->Post([panel = Panel, number, reason] { panel->UnsupportedReport(number, reason); });
        return;
    }
    loader->SetDisplayScanlines(DisplayScanlines);
    loader->SetScaleType(ScaleType);
    loader->SetFilterType(FilterType);
    // The loaders that choose their own scale fit the picture into this
    // box, counted in device pixels.
    const int boxW =
        Geometry.Scale < 0 ? int(Geometry.AvailWidth() * Ratio) : Geometry.AvailWidth();
    const int boxH =
        Geometry.Scale < 0 ? int(Geometry.AvailHeight() * Ratio) : Geometry.AvailHeight();
    loader->SetBox(unsigned(std::max(boxW, 0)), unsigned(std::max(boxH, 0)));
    // At a fixed scale the loaders know the coefficient before they start.
    if (Geometry.Scale > 0) loader->SetDisplayCoeff(Geometry.Scale);
    loader->OnProgress = [this](TObject* Sender, PDIB, int From, int To, TImgEvent ImgEvent) {
        auto* ctrl = static_cast<TImgCtrl*>(Sender);
        TImgPanelCtrl::TLoadReport report;
        report.Load = Number;
        report.Sender = ctrl;
        report.Event = ImgEvent;
        report.From = From;
        report.To = To;
        report.Width = ctrl->Width();
        report.Height = ctrl->Height();
        if (ImgEvent == ieStart) {
            // The scale the buffer is built at, from the panel as it was
            // when the load started; room for the picture was checked then.
            const long double k =
                CalcDeviceFrameRect(Geometry, Ratio, report.Width, report.Height).Coeff;
            if (k > 0) ctrl->SetDisplayCoeff(double(k));
        }
        report.Dib = ctrl->DibRef();
        report.DispWidth = ctrl->DispWidth();
        report.DispHeight = ctrl->DispHeight();
        Report->Post([panel = Panel, report] { panel->ProgressReport(report); });
    };
    loader->OnError = [this, &scope](TObject* Sender, const std::string& Message) {
        auto* ctrl = static_cast<TImgCtrl*>(Sender);
        const unsigned number = Number;
        std::string reason = DecoderReason(scope.Lines());
        AddReason(reason, IsJpeg2000Name(FileName) ? Jpeg2000FileProblem(FileName)
                                                   : FileOpenProblem(FileName));
        Report->Post([panel = Panel, number, ctrl, Message, reason] {
            panel->ErrorReport(number, ctrl, Message, reason);
        });
    };
    TImgCtrl* ctrl = loader.get();
    {
        std::lock_guard lock(FLock);
        FLoader = std::move(loader);
        if (FAborted) FLoader->AbortLoading();
    }
    ctrl->LoadFromFile(FileName);
}

void StartLoadWorker(TWorkerThreads& Threads, std::shared_ptr<TLoadJob> Job,
                     QThread::Priority Priority) {
    Threads.Start([Job = std::move(Job), Priority](std::stop_token) mutable {
        // As QThread does on Linux: only the idle priority has an effect
        // for threads of the normal scheduling class.
        if (Priority == QThread::IdlePriority) {
            sched_param param{};
            pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        }
        TLoadJob::Run(std::move(Job));
    });
}

// ---------------------------------------------------------------------------
// Requests, timer and loads.

void TImgPanelCtrl::LoadFromFile(const std::string& FileName) {
    if (FileName.empty()) return;
    StopTimer();
    FImageFile = FileName;
    StartTimer();
}

void TImgPanelCtrl::Refresh() {
    LoadFromFile(FImageFile);
}

void TImgPanelCtrl::StartTimer() {
    StopTimer();
    FTimer.start(FDelayLoading, this);
}

void TImgPanelCtrl::StopTimer() {
    FTimer.stop();
}

void TImgPanelCtrl::timerEvent(QTimerEvent* Event) {
    if (Event->timerId() != FTimer.timerId()) return QWidget::timerEvent(Event);
    StartLoad();
}

void TImgPanelCtrl::StartLoad() {
    StopTimer();
    TerminateThread();
    FreeGraphic();
    FLoadDeferred = false;
    FStartWaiting = false;

    const TFrameGeometry geometry = Geometry();
    if (geometry.AvailWidth() <= 0 || geometry.AvailHeight() <= 0) {
        // No room for a picture: the load starts when the panel grows.
        FLoadDeferred = true;
        ClearOldImage();
        return;
    }
    if (FWorkers.size() >= 2) {
        // The current load and a superseded one are both still finishing:
        // this request waits for one of them (a later one replaces it).
        FStartWaiting = true;
        return;
    }

    FErrorMsg.clear();
    FErrorOccurred = false;
    auto job = std::make_shared<TLoadJob>();
    job->Number = FLoadTicket.Take();
    job->FileName = FImageFile;
    job->Geometry = geometry;
    job->Ratio = PixelRatio();
    job->DisplayScanlines = unsigned(FDisplayScanlines);
    job->ScaleType = FScaleType;
    job->FilterType = unsigned(FFilterType);
    job->Factory = FLoaderFactory ? FLoaderFactory : TLoaderFactory(CreateChildImgCtrl);
    job->Panel = this;
    job->Report = FReport;
    try {
        StartLoadWorker(FThreads, job, FLoadingPriority);
    } catch (const std::system_error& e) {
        // No worker will ever report on this load: it fails here, as a load does.
        Trace("TImgPanelCtrl::StartLoad: no worker for %s: %s", FImageFile.c_str(), e.what());
        OnErrorOccur(nullptr, "Error loading file.");
        return;
    }
    // Recorded only now that a worker runs it and will report its end.
    FCurrent = job;
    FLoadEnded = false;
    FWorkers.push_back(std::move(job));
}

void TImgPanelCtrl::AbortWorkers() {
    for (const std::shared_ptr<TLoadJob>& job : FWorkers)
        job->Abort();
}

void TImgPanelCtrl::TerminateThread() {
    if (FCurrent) FCurrent->Abort();
    FreeGraphic();
}

void TImgPanelCtrl::WorkerFinished(std::shared_ptr<TLoadJob> Job) {
    std::erase(FWorkers, Job);
    if (FCurrent == Job) FLoadEnded = true;
    // Unless it is the current load, its loader goes now, before another starts.
    Job.reset();
    // A request waiting for a worker to end starts now.
    if (FStartWaiting && FWorkers.size() < 2) StartLoad();
}

void TImgPanelCtrl::UnsupportedReport(unsigned Load, const std::string& Reason) {
    if (!FLoadTicket.IsCurrent(Load)) return;
    Clear();
    OnErrorOccur(nullptr, "Unsupported image's format.", Reason);
    update();
}

void TImgPanelCtrl::FreeGraphic() {
    // Whatever the load still reports is stale from now on. Its loader stays
    // with its worker until that has finished.
    if (FCurrent) FLoadTicket.Drop();
    FCurrent.reset();
    FLoadEnded = true;
    FPicture.reset();
    FPictureWidth = FPictureHeight = 0;
    FDispWidth = FDispHeight = 0;
    FRowsFrom = FRowsTo = 0;
}

void TImgPanelCtrl::Clear() {
    StopTimer();
    TerminateThread();
    FreeGraphic();
    FLoadTicket.Drop();
    FLoadEnded = true;
    FLoadDeferred = false;
    FStartWaiting = false;
    ClearOldImage();
    FImageFile.clear();
    FErrorMsg.clear();
    FErrorOccurred = false;
}

void TImgPanelCtrl::AssignBitmap(const TBitmap* Bitmap) {
    Clear();
    if (!Bitmap) return;
    TBmpImg bmp;
    bmp.AssignBitmap(Bitmap);
    PELMORA_CHECK(bmp.Dib(), return );
    FPictureWidth = bmp.Width();
    FPictureHeight = bmp.Height();
    FDispWidth = bmp.DispWidth();
    FDispHeight = bmp.DispHeight();
    FRowsFrom = 0;
    FRowsTo = FDispHeight;
    FPicture = bmp.DibRef();
    FImageOffset = QPoint(0, 0);
    UpdateNonClientArea();
    FReadyForPaint = true;
    update();
}

void TImgPanelCtrl::ClearOldImage() {
    FReadyForPaint = false;
    FImageRect = QRect();
    FErrorRect = QRect();
    update();
}

void TImgPanelCtrl::UpdateRects() {
    update(ClientRect());
    if (!FErrorRect.isEmpty()) update(FErrorRect);
}

void TImgPanelCtrl::UpdateNonClientArea() {
    CalcFrameRect(width(), height());
    update();
}

// ---------------------------------------------------------------------------
// Reports of the workers, on the GUI thread.

void TImgPanelCtrl::ProgressReport(const TLoadReport& Report) {
    if (!FLoadTicket.IsCurrent(Report.Load) || !FCurrent) return;
    if (OnProgressLoading) {
        OnProgressLoading(Report.Sender, Report.Dib.get(), Report.From, Report.To, Report.Event);
        // The handler may have started, cleared or replaced a load.
        if (!FLoadTicket.IsCurrent(Report.Load) || !FCurrent) return;
    }
    // The newest buffer: a loader may replace its buffer during a load.
    FPicture = Report.Dib;
    switch (Report.Event) {
    case ieStart:
        FReadyForPaint = false;
        ClearOldImage();
        FPictureWidth = Report.Width;
        FPictureHeight = Report.Height;
        FDispWidth = Report.DispWidth;
        FDispHeight = Report.DispHeight;
        FRowsFrom = FRowsTo = 0;
        UpdateNonClientArea();
        FImageOffset = QPoint(0, 0);
        UpdateRects();
        break;
    case ieProgress: {
        FDispWidth = Report.DispWidth;
        FDispHeight = Report.DispHeight;
        FReadyForPaint = FProgressiveDisplay;
        // Rows between the two numbers (the larger one excluded) are final.
        const int lo = std::max(std::min(Report.From, Report.To), 0);
        const int hi = std::min(std::max(Report.From, Report.To), FDispHeight);
        if (lo >= hi) break;
        if (FRowsFrom >= FRowsTo) {
            FRowsFrom = lo;
            FRowsTo = hi;
        } else if (lo <= FRowsTo && hi >= FRowsFrom) {
            FRowsFrom = std::min(FRowsFrom, lo);
            FRowsTo = std::max(FRowsTo, hi);
        }
        if (!FProgressiveDisplay) break;
        // The band on screen, one row wider for the stretch's rounding.
        const QRect client = ClientRect();
        int top, bottom;
        if (FScale < 0 && FDispHeight > 0) {
            top = int((long long)lo * client.height() / FDispHeight) - 1;
            bottom = int(((long long)hi * client.height() + FDispHeight - 1) / FDispHeight) + 1;
        } else {
            top = lo + FImageOffset.y() - 1;
            bottom = hi + FImageOffset.y() + 1;
        }
        update(QRect(client.left(), client.top() + top, client.width(), bottom - top) & client);
        break;
    }
    case ieComplete:
        FDispWidth = Report.DispWidth;
        FDispHeight = Report.DispHeight;
        FRowsFrom = 0;
        FRowsTo = FDispHeight;
        FReadyForPaint = true;
        FLoadEnded = true;
        update(ClientRect());
        break;
    }
}

void TImgPanelCtrl::ErrorReport(unsigned Load, TImgCtrl* Sender, const std::string& Message,
                                const std::string& Reason) {
    // The loader lives as long as the panel holds its load: the current one,
    // or a superseded one whose worker has not finished.
    const bool held = std::any_of(FWorkers.begin(), FWorkers.end(),
                                  [Load](const auto& job) { return job->Number == Load; });
    if (!FLoadTicket.IsCurrent(Load)) {
        // A superseded load: its owner hears of it, the screen does not change.
        if (held && OnErrorLoading) OnErrorLoading(Sender, Message);
        return;
    }
    FLoadEnded = true;
    OnErrorOccur(Sender, Message, Reason);
}

void TImgPanelCtrl::OnErrorOccur(TObject* Sender, const std::string& Message,
                                 const std::string& Reason) {
    if (OnErrorLoading) OnErrorLoading(Sender, Message);
    auto* loader = dynamic_cast<TImgCtrl*>(Sender);
    if (loader && loader->ErrorCode() == IMG_ERR_ABORTED) return;
    FErrorMsg = loader ? "Error loading file." : Message;
    AddReason(FErrorMsg, Reason);
    FErrorOccurred = true;
    FReadyForPaint = false;
    ClearOldImage();
}

} // namespace pelmora
