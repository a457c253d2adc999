// The directory watcher on temporary trees: what is reported, the gathering
// period, pausing and stopping, and the change notification underneath.
#include "Components/PkgFolder/Watcher.h"
#include "Components/PkgFolder/ShellWrappers.h"
#include "platform/shell/ShellNotify.h"
#include "tests/support/ShellFixture.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <thread>

using namespace pelmora;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Collects reports from the watch threads.
struct TRecorder {
    std::mutex Lock;
    std::condition_variable Cond;
    std::vector<std::pair<std::string, Clock::time_point>> Reports;

    // Each report must come with a null sender; path and time are stored under the lock, and
    // waiters are woken.
    TWatcher::TChangeEvent Callback() {
        return [this](void* sender, const std::string& path) {
            EXPECT_EQ(sender, nullptr);
            std::lock_guard g(Lock);
            Reports.push_back({path, Clock::now()});
            Cond.notify_all();
        };
    }
    // Waits until at least n reports arrived; false after ms.
    bool WaitFor(std::size_t n, int ms) {
        std::unique_lock g(Lock);
        // The predicate form also counts reports that arrived before the wait began, and survives
        // spurious wakeups.
        return Cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return Reports.size() >= n; });
    }
    std::size_t Count() {
        std::lock_guard g(Lock);
        return Reports.size();
    }
};

// Lists a folder through the name space, as the tree does when it is expanded.
void List(const std::string& path) {
    // Enumerates the folder; the watcher only covers folders the name space has listed, as
    // AFolderNeverListedCostsNothing checks.
    SShellFolderPtr folder(CShellPidl(path).Get());
    ASSERT_TRUE(folder) << path;
    ASSERT_TRUE(SEnumIDListPtr(folder, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS)) << path;
}

// A watcher with a short period on a temporary tree.
class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        // Lowered so that the 60 ms period is accepted; a default watcher keeps 1000 when asked
        // for 200.
        W.MinDelay = 10;
        W.SetWatchDelay(Delay);
        W.FOnChange = R.Callback();
    }
    static constexpr unsigned Delay = 60;
    // Cases expecting no report wait only this long, instead of the full timeout.
    static constexpr int Quiet = 200; // how long "nothing reported" is watched for
    TTempTree T;
    TRecorder R;
    TWatcher W;
};

TEST_F(Watcher, ReportsByTheFilesAndFoldersFilters) {
    struct TCase {
        const char* What;
        std::function<void(TTempTree&)> Prepare, Act;
        bool Folders, Files; // reported with the folders filter, with the files filter
    };
    auto none = [](TTempTree&) {};
    const TCase cases[] = {
        {"create folder", none, [](TTempTree& t) { t.Dir("w/new"); }, true, true},
        {"delete folder", [](TTempTree& t) { t.Dir("w/old"); },
         [](TTempTree& t) { fs::remove(t.Path("w/old")); }, true, true},
        {"rename folder", [](TTempTree& t) { t.Dir("w/a"); },
         [](TTempTree& t) { fs::rename(t.Path("w/a"), t.Path("w/b")); }, true, true},
        {"create file", none, [](TTempTree& t) { t.File("w/f.jp2"); }, false, true},
        {"rename file", [](TTempTree& t) { t.File("w/f.jp2"); },
         [](TTempTree& t) { fs::rename(t.Path("w/f.jp2"), t.Path("w/g.jp2")); }, false, true},
        {"delete file", [](TTempTree& t) { t.File("w/f.jp2"); },
         [](TTempTree& t) { fs::remove(t.Path("w/f.jp2")); }, false, true},
        {"folder in a listed subfolder",
         [](TTempTree& t) {
             t.Dir("w/sub");
             List(t.Path("w/sub"));
         },
         [](TTempTree& t) { t.Dir("w/sub/deeper"); }, true, true},
    };
    for (const TCase& c : cases)
        for (bool files : {false, true}) {
            SCOPED_TRACE(std::string(c.What) + (files ? " (files)" : " (folders)"));
            TTempTree t;
            t.Dir("w");
            c.Prepare(t);
            TRecorder r;
            TWatcher w;
            w.MinDelay = 10;
            w.SetWatchDelay(Delay);
            w.FWatchFiles = files;
            w.FOnChange = r.Callback();
            w.StartWatch(t.Path("w"));
            // Waiting for the watch threads before acting keeps the change from happening before
            // anything watches.
            ASSERT_TRUE(w.WaitStarted(2000));
            c.Act(t);
            const bool expected = files ? c.Files : c.Folders;
            EXPECT_EQ(r.WaitFor(1, expected ? 3000 : Quiet), expected);
            if (expected) {
                // The report names the watched root, also when the change happened in a listed
                // subfolder below it.
                EXPECT_EQ(r.Reports[0].first, t.Path("w"));
            }
        }
}

TEST_F(Watcher, AFolderNeverListedCostsNothing) {
    T.Dir("w/listed");
    T.Dir("w/unlisted");
    List(T.Path("w/listed"));
    W.StartWatch(T.Path("w"));
    ASSERT_TRUE(W.WaitStarted(2000));
    // unlisted was never enumerated, so a change inside it is not reported; the same change in
    // listed is.
    T.Dir("w/unlisted/inner");
    EXPECT_FALSE(R.WaitFor(1, Quiet)) << "a change in a folder never listed";
    T.Dir("w/listed/inner");
    EXPECT_TRUE(R.WaitFor(1, 3000)) << "a change in a listed folder";
}

TEST(ShellChangeNotification, WatchesFollowListingAndVanishingFolders) {
    TTempTree t;
    t.Dir("w/a/b");
    t.Dir("w/c");
    auto n = TShellChangeNotification::Create(t.Path("w"), false);
    ASSERT_TRUE(n);
    // Creation watches only w itself; each folder listed later under w adds one watch.
    EXPECT_EQ(n->WatchCount(), 1u) << "only the root until something is listed";
    List(t.Path("w/a"));
    List(t.Path("w/a/b"));
    EXPECT_EQ(n->WatchCount(), 3u) << "folders listed later are added";
    {
        // A look into a folder (is it empty?) is no listing.
        SShellFolderPtr c(CShellPidl(t.Path("w/c")).Get());
        ASSERT_TRUE(SEnumIDListPtr(c, SHCONTF_FOLDERS | SHCONTF_PEEK));
        EXPECT_EQ(n->WatchCount(), 3u);
    }
    // A second notification picks up what was listed before it.
    auto second = TShellChangeNotification::Create(t.Path("w/a"), false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->WatchCount(), 2u);
    second.reset();

    fs::remove_all(t.Path("w/a"));
    // Waits up to 2 s for the notification handle to become readable after the removal.
    pollfd p{n->Handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_TRUE(n->Next());
    // A second Next after a short pause takes the events that arrived later; afterwards only the
    // root's watch is left, and no listing is recorded below a.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n->Next();
    EXPECT_EQ(n->WatchCount(), 1u) << "watches of deleted folders are dropped";
    EXPECT_TRUE(ShellListedBelow(t.Path("w/a")).empty());

    // A moved folder is dropped too: its watch would report under the old path.
    t.Dir("w/c/d");
    List(t.Path("w/c"));
    EXPECT_EQ(n->WatchCount(), 2u);
    // After w/c is listed and renamed, its watch is dropped, leaving the root alone.
    fs::rename(t.Path("w/c"), t.Path("w/e"));
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_TRUE(n->Next());
    EXPECT_EQ(n->WatchCount(), 1u);

    int error = 0;
    // A missing path gives no notification and sets the error out-parameter to ENOENT.
    EXPECT_FALSE(TShellChangeNotification::Create(t.Path("missing"), true, &error));
    EXPECT_EQ(error, ENOENT);
}

TEST_F(Watcher, ABurstGivesOneReportPerPeriod) {
    constexpr unsigned period = 300;
    W.SetWatchDelay(period);
    W.FWatchFiles = true;
    T.Dir("w");
    W.StartWatch(T.Path("w"));
    ASSERT_TRUE(W.WaitStarted(2000));
    const auto first = Clock::now();
    int k = 0;
    // A new file every 5 ms for 750 ms: many changes within a few periods.
    while (Clock::now() - first < std::chrono::milliseconds(750)) {
        T.File("w/f" + std::to_string(k++));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(R.WaitFor(2, 3000));
    // Waits two more periods so a trailing report arrives before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * period));
    std::lock_guard g(R.Lock);
    // 750 ms of changes with 300 ms periods: three reports at most, however
    // many files were made; the first one a whole period after the first change.
    EXPECT_LE(R.Reports.size(), 3u) << k << " files";
    // No report earlier than one period after the first change, and at least one period between
    // consecutive reports.
    EXPECT_GE(R.Reports[0].second - first, std::chrono::milliseconds(period));
    for (std::size_t i = 1; i < R.Reports.size(); ++i)
        EXPECT_GE(R.Reports[i].second - R.Reports[i - 1].second, std::chrono::milliseconds(period));
}

TEST_F(Watcher, StartStopPauseAndDelay) {
    T.Dir("a");
    T.Dir("b");
    W.StartWatch(T.Path("a"));
    // A trailing slash names the same directory and an empty path is ignored, so only a and b are
    // kept.
    W.StartWatch(T.Path("a") + "/"); // the same directory
    W.StartWatch(T.Path("b"));
    W.StartWatch("");
    EXPECT_EQ(W.WatchedPaths(), (std::vector<std::string>{T.Path("a"), T.Path("b")}));
    EXPECT_FALSE(W.GetPaused());
    // Stopping a path that is not watched leaves both watch threads running.
    W.StopWatch(T.Path("nowhere")); // not watched: nothing
    EXPECT_EQ(W.RunningCount(), 2u);

    // Paused twice, resumed once: every path restarts once, in order.
    W.Pause(true);
    W.Pause(true);
    EXPECT_TRUE(W.GetPaused());
    EXPECT_EQ(W.WatchedPaths(), (std::vector<std::string>{T.Path("a"), T.Path("b")}));
    EXPECT_EQ(W.RunningCount(), 0u);
    // Made while paused, so no report follows; after resuming, a change in b is reported under b.
    T.Dir("a/during-pause");
    EXPECT_FALSE(R.WaitFor(1, Quiet));
    W.Pause(false);
    EXPECT_EQ(W.WatchedPaths(), (std::vector<std::string>{T.Path("a"), T.Path("b")}));
    EXPECT_EQ(W.RunningCount(), 2u);
    ASSERT_TRUE(W.WaitStarted(2000));
    T.Dir("b/after");
    ASSERT_TRUE(R.WaitFor(1, 3000));
    EXPECT_EQ(R.Reports[0].first, T.Path("b"));

    W.StopWatch(T.Path("a"));
    EXPECT_EQ(W.WatchedPaths(), (std::vector<std::string>{T.Path("b")}));
    // StopAll pauses: WatchDrives then starts nothing.
    W.DriveSource = [&] {
        return std::vector<TMountPoint>{{T.Path("a"), "/dev/x", "ext4", TDriveKind::Fixed, ""}};
    };
    W.StopAll();
    W.WatchDrives();
    EXPECT_TRUE(W.WatchedPaths().empty());

    TWatcher plain;
    // The default delay is 1000; 200 is ignored while 2000 is accepted.
    EXPECT_EQ(plain.GetDelay(), 1000u);
    plain.SetWatchDelay(200);
    EXPECT_EQ(plain.GetDelay(), 1000u);
    plain.SetWatchDelay(2000);
    EXPECT_EQ(plain.GetDelay(), 2000u);
}

TEST_F(Watcher, WatchDrivesTakesFixedNetworkAndRamDrives) {
    for (const char* d : {"fixed", "removable", "net", "ram", "unknown"})
        T.Dir(d);
    W.DriveSource = [&] {
        return std::vector<TMountPoint>{
            {T.Path("fixed"), "/dev/sda1", "ext4", TDriveKind::Fixed, ""},
            {T.Path("removable"), "/dev/sdb1", "vfat", TDriveKind::Removable, ""},
            {T.Path("net"), "srv:/x", "nfs4", TDriveKind::Network, ""},
            {T.Path("ram"), "tmpfs", "tmpfs", TDriveKind::Ram, ""},
            {T.Path("unknown"), "x", "x", TDriveKind::Unknown, ""},
        };
    };
    // WatchDrives replaces this path; removable and unknown drives are skipped and the watcher is
    // not left paused.
    W.StartWatch(T.Path("unknown")); // replaced by the drives
    W.WatchDrives();
    EXPECT_EQ(W.WatchedPaths(),
              (std::vector<std::string>{T.Path("fixed"), T.Path("net"), T.Path("ram")}));
    EXPECT_FALSE(W.GetPaused());
}

TEST_F(Watcher, AMissingDirectoryKeepsItsEntry) {
    // A missing directory still keeps its entry, and StopWatch removes it.
    W.StartWatch(T.Path("missing"));
    EXPECT_EQ(W.WatchedPaths(), (std::vector<std::string>{T.Path("missing")}));
    W.StopWatch(T.Path("missing"));
    EXPECT_TRUE(W.WatchedPaths().empty());
}

TEST_F(Watcher, NoCallbackAfterStopAndStoppingIsPrompt) {
    // A slow callback: stopping waits for it, and none runs afterwards.
    std::atomic<int> calls{0};
    // Each call takes 100 ms, so a stop is likely to land while one is running.
    W.FOnChange = [&](void*, const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++calls;
    };
    T.Dir("w");
    W.StartWatch(T.Path("w"));
    std::atomic<bool> run{true};
    // Creates and removes folders every 2 ms, so changes keep coming until the end.
    std::thread churn([&] {
        for (int k = 0; run; ++k) {
            T.Dir("w/d" + std::to_string(k % 50));
            fs::remove(T.Path("w/d" + std::to_string((k + 25) % 50)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (calls == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(calls, 0);
    // The count read right after StopWatch must not grow over the next Quiet milliseconds, even
    // while changes continue.
    W.StopWatch(T.Path("w"));
    const int after = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(Quiet));
    run = false;
    churn.join();
    EXPECT_EQ(calls, after);

    // Many idle watches end together: no fixed wait per thread.
    for (int k = 0; k < 16; ++k) {
        T.Dir("many/" + std::to_string(k));
        W.StartWatch(T.Path("many/" + std::to_string(k)));
    }
    ASSERT_TRUE(W.WaitStarted(2000));
    const auto before = Clock::now();
    W.StopAll();
    // Sixteen idle watches must stop within 400 ms together, so a stop does not wait a fixed time
    // per thread.
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(400));
    EXPECT_TRUE(W.WatchedPaths().empty());
}

} // namespace
