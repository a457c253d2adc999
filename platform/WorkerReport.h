#pragma once
// Carries a worker thread's reports to an object on the GUI thread (header only:
// the rest of platform/ has no Qt). The worker and the object share it; the
// object detaches itself on its own thread before it goes, under the lock every
// post takes, so a report posted after that is dropped instead of reaching a
// freed object, and Qt drops what is already queued for it. The queue's own
// lock orders what the worker wrote before posting against the report's run.
#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace pelmora {

class TWorkerReport {
public:
    explicit TWorkerReport(QObject* Receiver) : FReceiver(Receiver) {}

    // Queues Report to run on the receiver's thread, in the receiver's context
    // (a receiver destroyed before it runs drops it). False once detached.
    bool Post(std::function<void()> Report) {
        std::lock_guard lock(FLock);
        if (!FReceiver) return false;
        QMetaObject::invokeMethod(FReceiver, std::move(Report), Qt::QueuedConnection);
        return true;
    }
    // Called by the receiver, on its own thread, before it is destroyed.
    void Detach() {
        std::lock_guard lock(FLock);
        FReceiver = nullptr;
    }

private:
    std::mutex FLock;
    QObject* FReceiver;
};

using TWorkerReportPtr = std::shared_ptr<TWorkerReport>;

} // namespace pelmora
