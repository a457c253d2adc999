#pragma once
// The panel's load worker: the job a detached worker thread runs for one load
// and the link it reports back to the panel through. Only the panel's own
// units include this.
#include "Components/ImgPanel/ImgPanel.h"

#include <QThread>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pelmora {

// The worker's way back to its panel. A worker posts only while the panel
// lives; the panel cuts the link in its destructor, under the same lock, so
// no post can reach a panel being destroyed (Qt drops what is already queued
// for it).
class TPanelLink {
public:
    explicit TPanelLink(TImgPanelCtrl* Panel) : FPanel(Panel) {}
    void Cut() {
        std::lock_guard lock(FLock);
        FPanel = nullptr;
    }
    // Runs Call(panel) on the panel's thread, unless the panel has gone.
    void Post(std::function<void(TImgPanelCtrl*)> Call) {
        std::lock_guard lock(FLock);
        if (!FPanel) return;
        TImgPanelCtrl* panel = FPanel;
        // The link lives as long as its panel, so as long as the call can run.
        // Taking its lock there orders what was written here before the call
        // by our own means, not only through Qt's queue.
        QMetaObject::invokeMethod(
            panel,
            [this, panel, Call = std::move(Call)] {
                { std::lock_guard handOver(FLock); }
                Call(panel);
            },
            Qt::QueuedConnection);
    }

private:
    std::mutex FLock;
    TImgPanelCtrl* FPanel;
};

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
    std::shared_ptr<TPanelLink> Link;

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

// Starts a detached worker for a load: it owns its share of the load and
// needs nothing else, so the panel never waits for it.
void StartLoadWorker(std::shared_ptr<TLoadJob> Job, QThread::Priority Priority);

} // namespace pelmora
