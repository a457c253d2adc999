// The refresh thread: lists folders again away from the user-interface thread.
#include "Components/PkgFolder/RefreshThread.h"
#include "platform/Check.h"

namespace pelmora {

// FThread is declared last, so every member Execute uses is constructed before the thread starts.
TRefreshThread::TRefreshThread(TDeliver deliver)
    : FDeliver(std::move(deliver)), FThread([this] { Execute(); }) {}

TRefreshThread::~TRefreshThread() {
    // Joins the thread before the members it uses are destroyed.
    Stop();
}

void TRefreshThread::Post(TRefreshJob job) {
    {
        std::lock_guard guard(FLock);
        FJobs.push_back(std::move(job));
    }
    // Set after the lock is released; the auto-reset event lets several posts collapse into one
    // wake, and the swap below takes every queued job.
    FEvent.Set();
}

void TRefreshThread::Stop() {
    FStop = true;
    FEvent.Set();
    if (FThread.joinable()) FThread.join();
}

void TRefreshThread::Execute() {
    for (;;) {
        FEvent.WaitFor(-1);
        // A stop is seen here because Stop sets FStop before waking the thread.
        if (FStop) return;
        std::deque<TRefreshJob> jobs;
        {
            std::lock_guard guard(FLock);
            jobs.swap(FJobs);
        }
        for (const TRefreshJob& job : jobs) {
            auto batch = DoRefresh(job, &FStop);
            // A stop during a job drops its batch, so nothing is delivered after Stop.
            if (FStop) return;
            if (FDeliver) FDeliver(std::move(batch));
        }
    }
}

std::string TRefreshThread::KeyOf(LPCITEMIDLIST itemPidl) {
    PELMORA_CHECK(itemPidl, return {});
    // The key is the record's raw bytes, so two records are equal keys only when byte for byte
    // equal.
    return std::string(reinterpret_cast<const char*>(itemPidl), PidlGetSize(itemPidl));
}

std::shared_ptr<TRefreshBatch> TRefreshThread::DoRefresh(const TRefreshJob& job,
                                                         const std::atomic<bool>* stop) {
    auto batch = std::make_shared<TRefreshBatch>();
    batch->Generation = job.Generation;
    for (const TRefreshFolder& f : job.Folders) {
        // The stop is checked only between folders; a folder under way is listed to its end.
        if (stop && *stop) break;
        TRefreshResult r;
        r.Path = f.Path;
        r.FullPidl = f.FullPidl;
        r.Flags = f.Flags;
        r.KeepButton = ShellDriveKindOf(f.Path) != TDriveKind::Fixed;
        r.Folder = SShellFolderPtr(f.FullPidl.Get());
        if (r.Folder) {
            std::uint32_t what = SHCONTF_FOLDERS;
            if (f.Flags & TVITEMDATA_FILES) what |= SHCONTF_NONFOLDERS;
            if (f.Flags & TVITEMDATA_HIDDEN) what |= SHCONTF_INCLUDEHIDDEN;
            SEnumIDListPtr list(r.Folder, what);
            // When the folder cannot be bound or enumerated, Listed stays false and both Children
            // and OnDisk stay empty.
            r.Listed = list;
            LPITEMIDLIST raw = nullptr;
            ULONG got = 0;
            while (list && list->Next(1, &raw, &got) == S_OK) {
                CShellPidl item;
                item.Attach(raw);
                // Every key enters OnDisk before the filters, so a filtered entry is not taken for
                // a deleted one.
                r.OnDisk.insert(KeyOf(item));
                if (!pelmora::PassesListFilters(r.Folder, item, job.Options)) continue;
                TVITEMDATA data;
                data.Folder = r.Folder.Get();
                data.FullPidl = CShellPidl(f.FullPidl, item);
                data.ItemPidl = item;
                data.Flags = f.Flags & 0x0F;
                // Children whose data is not valid are left out of Children but stay in OnDisk.
                if (!data.IsValid()) continue;
                TFreshChild child;
                child.Fill = pelmora::ComputeItemFill(data, fmAll, job.Options);
                child.Key = KeyOf(item);
                child.ItemPidl = std::move(item);
                r.Children.push_back(std::move(child));
            }
        }
        batch->Results.push_back(std::move(r));
    }
    return batch;
}

} // namespace pelmora
