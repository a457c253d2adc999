#pragma once
// The panel's load worker: the job a worker thread runs for one load.
// It reports back to the panel through the panel's TWorkerReport. Only the
// panel's own units include this.
#include "Components/ImgPanel/ImgPanel.h"

#include <QThread>

#include <memory>
#include <mutex>
#include <string>

namespace pelmora {

// One load: what the worker needs, copied from the panel when it starts, and
// the loader the worker makes. Held by the panel while it cares about the
// load and by the worker while it runs; the last one frees the loader.
class TLoadJob {
public:
    unsigned Number = 0;
    std::string FileName;
    TFrameGeometry Geometry;
    double Ratio = 1.0;
    unsigned DisplayScanlines = 1;
    SCALETYPE ScaleType = sctSquare;
    unsigned FilterType = 12;
    TImgPanelCtrl::TLoaderFactory Factory;
    TImgPanelCtrl* Panel = nullptr; // reached only through Report's queued calls
    TWorkerReportPtr Report;

    // Asks the load to stop (panel thread); the loader may not exist yet.
    void Abort();
    // The worker's body. The worker's share of the load goes back with the
    // report of its end, so the loader is gone once the panel lets go of it.
    static void Run(std::shared_ptr<TLoadJob> Self);

private:
    void RunLoader();

    std::mutex FLock;
    bool FAborted = false;
    std::unique_ptr<TImgCtrl> FLoader;
};

// Starts a worker for a load among the panel's Threads: it owns its share of
// the load and needs nothing else, so the panel waits for it only when it is
// destroyed, after asking it to stop.
void StartLoadWorker(TWorkerThreads& Threads, std::shared_ptr<TLoadJob> Job,
                     QThread::Priority Priority);

} // namespace pelmora
