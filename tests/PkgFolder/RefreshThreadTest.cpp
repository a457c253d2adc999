// The refresh worker without a widget: what it lists for a job, with the
// tree's filters, and that a stop request ends a job early.
#include "Components/PkgFolder/RefreshThread.h"
#include "tests/support/ShellFixture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace pelmora;

namespace {

// Sorted, so the check does not depend on the order the worker lists children in.
std::vector<std::string> Names(const TRefreshResult& r) {
    std::vector<std::string> out;
    for (const TFreshChild& c : r.Children)
        out.push_back(c.Fill.Text);
    std::sort(out.begin(), out.end());
    return out;
}

TRefreshJob JobFor(const TTempTree& t, const std::string& rel, int flags, TListOptions options) {
    TRefreshJob job;
    // An arbitrary number; the batch must carry it back unchanged.
    job.Generation = 7;
    job.Options = std::move(options);
    // One folder entry: its pidl, its path and the listing flags.
    job.Folders.push_back({CShellPidl(t.Path(rel)), t.Path(rel), flags});
    return job;
}

TEST(RefreshThread, ListsAFolderThroughTheFilters) {
    TTempTree t;
    t.Dir("pics/sub");
    t.File("pics/a.jp2");
    t.File("pics/b.txt");
    t.File("pics/.hidden.jp2");

    struct TCase {
        int Flags;
        std::string FilterExt;
        std::vector<std::string> Expected;
    };
    const TCase cases[] = {
        {TVITEMDATA_FILES, "*.jp2", {"a.jp2", "sub"}},
        {TVITEMDATA_FILES | TVITEMDATA_HIDDEN, "*.jp2", {".hidden.jp2", "a.jp2", "sub"}},
        {TVITEMDATA_FILES, "", {"a.jp2", "b.txt", "sub"}},
        {0, "*.jp2", {"sub"}},
    };
    for (const TCase& c : cases) {
        TListOptions options;
        options.FilterExt = c.FilterExt;
        const auto batch = TRefreshThread::DoRefresh(JobFor(t, "pics", c.Flags, options));
        ASSERT_EQ(batch->Results.size(), 1u);
        const TRefreshResult& r = batch->Results[0];
        EXPECT_EQ(batch->Generation, 7u);
        EXPECT_TRUE(r.Listed);
        EXPECT_EQ(r.Path, t.Path("pics"));
        EXPECT_EQ(Names(r), c.Expected) << "flags " << c.Flags << " filter " << c.FilterExt;
        // Every child is on disk by its key, whatever the filters kept.
        for (const TFreshChild& child : r.Children)
            EXPECT_TRUE(r.OnDisk.count(child.Key)) << child.Fill.Text;
        // OnDisk may hold more keys than Children, since the filters drop entries that are still
        // on disk.
        EXPECT_GE(r.OnDisk.size(), r.Children.size());
    }
}

TEST(RefreshThread, AStopRequestEndsTheJobBeforeAnyFolder) {
    TTempTree t;
    t.Dir("a");
    // Set before the call, so the job ends before any folder is read.
    const std::atomic<bool> stop{true};
    const auto batch = TRefreshThread::DoRefresh(JobFor(t, "a", 0, {}), &stop);
    EXPECT_TRUE(batch->Results.empty());
}

TEST(RefreshThread, DeliversPostedJobsOnItsThread) {
    TTempTree t;
    t.Dir("a/b");
    std::mutex lock;
    std::condition_variable done;
    std::vector<std::shared_ptr<TRefreshBatch>> got;
    // Runs on the worker thread; the lock guards got against the test thread reading it.
    TRefreshThread thread([&](std::shared_ptr<TRefreshBatch> batch) {
        std::lock_guard g(lock);
        got.push_back(std::move(batch));
        done.notify_all();
    });
    thread.Post(JobFor(t, "a", 0, {}));
    std::unique_lock g(lock);
    // A generous bound only so that a broken thread fails instead of hanging.
    ASSERT_TRUE(done.wait_for(g, std::chrono::seconds(30), [&] { return !got.empty(); }));
    ASSERT_EQ(got[0]->Results.size(), 1u);
    EXPECT_EQ(Names(got[0]->Results[0]), std::vector<std::string>{"b"});
}

} // namespace
