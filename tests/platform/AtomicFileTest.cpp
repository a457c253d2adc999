#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/Streams.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

size_t Entries(const std::string& folder) {
    return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Message(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

// Every call to umask in this program, passed on to the kernel: a call in the
// middle of a write would change the mode of files other threads create.
std::atomic<int> umaskCalls{0};

} // namespace

extern "C" mode_t umask(mode_t mask) {
    ++umaskCalls;
    return mode_t(::syscall(SYS_umask, mask));
}

namespace {

// Sets the umask while it lives.
class TUmask {
public:
    explicit TUmask(mode_t mask) : FOld(::umask(mask)) {}
    ~TUmask() { ::umask(FOld); }

private:
    mode_t FOld;
};

// Both ways of making the temporary file: unnamed (O_TMPFILE) and named.
class AtomicFileBoth : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { UseUnnamedTemporaryFiles(GetParam()); }
    void TearDown() override { UseUnnamedTemporaryFiles(true); }
};

TEST_P(AtomicFileBoth, ReplacesKeepsModeAndLeavesNothingOnFailure) {
    TempDir dir;
    WriteFileBytes(dir / "t.bin", {1, 2, 3});
    ::chmod((dir / "t.bin").c_str(), 0640);
    EXPECT_THROW(WriteFileAtomically(dir / "t.bin",
                                     [](TStream& s) {
                                         s.WriteBuffer("abc", 3);
                                         throw EStreamError("disk full");
                                     }),
                 EStreamError);
    EXPECT_EQ(ReadFileBytes(dir / "t.bin"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(Entries(dir.path), 1u);
    WriteFileAtomically(dir / "t.bin", [](TStream& s) { s.WriteBuffer("xy", 2); });
    EXPECT_EQ(ReadFileBytes(dir / "t.bin"), (std::vector<uint8_t>{'x', 'y'}));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "t.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Entries(dir.path), 1u);
    EXPECT_THROW(WriteFileAtomically(dir / "no/such/folder/t.bin", [](TStream&) {}), EStreamError);
}

TEST_P(AtomicFileBoth, ALongNameLeavesRoomForTheTemporaryFile) {
    TempDir dir;
    const std::string name = std::string(251, 'n') + ".bmp"; // 255, the longest name
    WriteFileAtomically(dir / name, [](TStream& s) { s.WriteBuffer("ok", 2); });
    EXPECT_EQ(ReadFileBytes(dir / name), (std::vector<uint8_t>{'o', 'k'}));
    EXPECT_EQ(Entries(dir.path), 1u);
}

// A write interrupted by SIGINT, SIGTERM or SIGHUP leaves no temporary file and
// the process ends by that signal.
TEST_P(AtomicFileBoth, ASignalMidWriteRemovesTheTemporaryFile) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            RemoveTemporaryFilesOnSignals();
            WriteFileAtomically(dir / "big.bmp", [&](TStream& s) {
                s.WriteBuffer("partial", 7);
                (void)!::write(ready[1], "r", 1);
                ::pause();
            });
            ::_exit(0);
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(Entries(dir.path), GetParam() ? 0u : 1u); // the named file is there
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
        EXPECT_EQ(Entries(dir.path), 0u) << sig;
        ::close(ready[0]);
        ::close(ready[1]);
    }
}

// Writes at any offset, sizes, and leaves nothing when dropped or when the
// rename fails.
TEST_P(AtomicFileBoth, WritesAtOffsetsAndLeavesTheTargetUntilCommitted) {
    TempDir dir;
    const std::string target = dir / "t.bin";
    WriteFileBytes(target, {9, 9});
    {
        TAtomicOutput out(target);
        EXPECT_EQ(out.Path(), target);
        out.SetSize(6);
        out.WriteAt(4, "ef", 2); // the tail first, as a writer that fills in headers last
        out.WriteAt(0, "ab", 2);
        EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{9, 9}));
        out.Commit();
        EXPECT_THROW(out.WriteAt(0, "x", 1), EStreamError);
    }
    EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{'a', 'b', 0, 0, 'e', 'f'}));
    {
        TAtomicOutput out(target);
        out.WriteAt(0, "zz", 2);
        out.SetSize(1);
    } // dropped
    EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{'a', 'b', 0, 0, 'e', 'f'}));
    EXPECT_EQ(Entries(dir.path), 1u);

    // A folder under the target's name: the rename fails, nothing is left.
    const std::string folder = dir / "folder.bmp";
    fs::create_directory(folder);
    WriteFileBytes(folder + "/inside", {1});
    {
        TAtomicOutput out(folder);
        out.WriteAt(0, "x", 1);
        EXPECT_THROW(out.Commit(), EStreamError);
    }
    EXPECT_EQ(Entries(dir.path), 2u);
    EXPECT_EQ(Entries(folder), 1u);

    EXPECT_EQ(Message([&] { TAtomicOutput out(dir / "no/such/t.bin"); }),
              "Cannot create file \"" + (dir / "no/such/t.bin") + "\". No such file or directory");
}

// New files take 0666 less the umask, also while another thread creates files:
// nothing changes the process's umask, even for an instant.
TEST_P(AtomicFileBoth, NewFilesTakeTheUmaskWhileAnotherThreadCreatesFiles) {
    TempDir dir;
    TempDir other;
    const TUmask mask(027);
    std::atomic<bool> stop{false};
    std::atomic<int> wrongModes{0};
    std::thread creator([&] {
        for (int i = 0; !stop; ++i) {
            const std::string name = other / std::to_string(i % 8);
            ::unlink(name.c_str());
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0) continue;
            struct stat st {};
            if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0640) ++wrongModes;
            ::close(fd);
        }
    });
    const int callsBefore = umaskCalls;
    for (int i = 0; i < 40; ++i) {
        const std::string target = dir / ("n" + std::to_string(i));
        WriteFileAtomically(target, [](TStream& s) { s.WriteBuffer("n", 1); });
        EXPECT_EQ(ModeOf(target), 0640u) << target;
    }
    EXPECT_EQ(umaskCalls, callsBefore);
    stop = true;
    creator.join();
    EXPECT_EQ(wrongModes, 0);
}

// Without /proc the unnamed file cannot be linked: a named file takes its place,
// whether that is known when the output is made or only when it is committed.
TEST(AtomicFile, WithoutProcTheNamedFileTakesOver) {
    struct TCase {
        const char* name;
        bool procGoneAtStart;
        mode_t existing; // 0: no target yet
        mode_t expected;
    };
    const TCase cases[] = {
        {"gone at start, new file", true, 0, 0640},
        {"gone at start, replacing", true, 0604, 0604},
        {"gone at commit, new file", false, 0, 0640},
        {"gone at commit, replacing", false, 0604, 0604},
    };
    const TUmask mask(027);
    for (const TCase& c : cases) {
        TempDir dir;
        const std::string target = dir / "t.bmp";
        if (c.existing != 0) {
            WriteFileBytes(target, {1});
            ::chmod(target.c_str(), c.existing);
        }
        std::vector<uint8_t> content(3 << 20); // more than one copy buffer
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = uint8_t(i * 7 / 5);
        if (c.procGoneAtStart) UseDescriptorFolder("/nonexistent/fd/");
        {
            TAtomicOutput out(target);
            out.WriteAt(0, content.data(), content.size());
            UseDescriptorFolder("/nonexistent/fd/");
            EXPECT_EQ(Entries(dir.path), (c.existing ? 1u : 0u) + (c.procGoneAtStart ? 1u : 0u))
                << c.name;
            out.Commit();
        }
        UseDescriptorFolder("/proc/self/fd/");
        EXPECT_EQ(ReadFileBytes(target), content) << c.name;
        EXPECT_EQ(ModeOf(target), c.expected) << c.name;
        EXPECT_EQ(Entries(dir.path), 1u) << c.name;
    }
}

// A signal that comes while a temporary name is made, renamed or removed is held
// back until the step is over: the handler then finds the name and removes it, or
// finds the target complete. Without holding it back the handler would run before
// the name is known (a stray file) or wait for itself (the alarm ends the child).
TEST_P(AtomicFileBoth, ASignalAtANamingStepLeavesNoStrayFile) {
    struct TCase {
        int signalAtStep; // the hook's calls (see below)
        bool commit;
        bool replacing;
        bool targetExpected;
    };
    // A named file: made, then renamed or removed. An unnamed one is named in
    // one step by its commit (linked, or linked and renamed at once), and a
    // dropped one never has a name.
    const std::vector<TCase> cases =
        GetParam() ? std::vector<TCase>{{1, true, false, true}, {1, true, true, true}}
                   : std::vector<TCase>{
                         {1, true, false, false}, {2, true, false, true}, {2, false, false, false}};
    for (const TCase& c : cases) {
        TempDir dir;
        if (c.replacing) WriteFileBytes(dir / "t.bmp", {'o', 'l', 'd'});
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(30);
            RemoveTemporaryFilesOnSignals();
            static int step, signalAt;
            signalAt = c.signalAtStep;
            SetNamingHook([] {
                if (++step == signalAt) ::kill(::getpid(), SIGTERM);
            });
            {
                TAtomicOutput out(dir / "t.bmp");
                out.WriteAt(0, "complete", 8);
                if (c.commit) out.Commit();
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
            << "step " << c.signalAtStep << " status " << status;
        EXPECT_EQ(Entries(dir.path), c.targetExpected || c.replacing ? 1u : 0u) << c.signalAtStep;
        if (c.targetExpected) {
            EXPECT_EQ(ReadFileBytes(dir / "t.bmp"),
                      (std::vector<uint8_t>{'c', 'o', 'm', 'p', 'l', 'e', 't', 'e'}));
        }
    }
}

// A kill between the steps of a commit, which nothing can clean up after,
// leaves no temporary name: the content goes to the disk while the file has no
// name, and the file then takes the target's name in one go.
TEST(AtomicFile, AKillBetweenCommitStepsLeavesNoName) {
    for (const bool replacing : {false, true}) {
        for (const TCommitStep step : {TCommitStep::Flushed, TCommitStep::Named}) {
            TempDir dir;
            const std::string target = dir / "t.bmp";
            if (replacing) WriteFileBytes(target, {'o', 'l', 'd'});
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::alarm(30);
                static TCommitStep killAt;
                killAt = step;
                SetCommitHook([](TCommitStep at) {
                    if (at == killAt) ::raise(SIGKILL);
                });
                TAtomicOutput out(target);
                out.WriteAt(0, "complete", 8);
                out.Commit();
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            const std::string what = std::string(replacing ? "replacing" : "new") + ", step " +
                                     std::to_string(int(step));
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what;
            const bool named = step == TCommitStep::Named;
            EXPECT_EQ(Entries(dir.path), replacing || named ? 1u : 0u) << what;
            const std::vector<uint8_t> complete = {'c', 'o', 'm', 'p', 'l', 'e', 't', 'e'};
            const std::vector<uint8_t> old = {'o', 'l', 'd'};
            if (replacing || named) {
                EXPECT_EQ(ReadFileBytes(target), named ? complete : old) << what;
            }
        }
    }
}

// A commit that fails between its steps removes its temporary name at once,
// however the file was made: unnamed, named from the start, or copied to a
// named file for want of /proc. The target stays as it was.
TEST(AtomicFile, AFailedCommitLeavesNoName) {
    struct TWay {
        const char* name;
        bool unnamed;
        bool proc;
    };
    const TWay ways[] = {{"unnamed", true, true}, {"named", false, true}, {"copied", true, false}};
    SetCommitHook([](TCommitStep at) {
        if (at == TCommitStep::Flushed) throw EStreamError("stopped between the steps");
    });
    for (const TWay& way : ways) {
        for (const bool replacing : {false, true}) {
            TempDir dir;
            const std::string target = dir / "t.bmp";
            if (replacing) WriteFileBytes(target, {'o', 'l', 'd'});
            UseUnnamedTemporaryFiles(way.unnamed);
            {
                TAtomicOutput out(target);
                out.WriteAt(0, "complete", 8);
                if (!way.proc) UseDescriptorFolder("/nonexistent/fd/");
                EXPECT_EQ(Message([&] { out.Commit(); }), "stopped between the steps") << way.name;
                UseDescriptorFolder("/proc/self/fd/");
                // Before the output is gone.
                EXPECT_EQ(Entries(dir.path), replacing ? 1u : 0u) << way.name;
                EXPECT_THROW(out.Commit(), EStreamError) << way.name;
            }
            if (replacing) {
                EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
            }
        }
    }
    SetCommitHook(nullptr);
    UseUnnamedTemporaryFiles(true);
}

// Several threads write while the signal comes, on a thread of its own choosing:
// every name is removed and every target there is complete.
TEST_P(AtomicFileBoth, ASignalDuringWritesOnManyThreadsLeavesCompleteFilesOnly) {
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(30);
            RemoveTemporaryFilesOnSignals();
            std::vector<std::thread> writers;
            for (int t = 0; t < 4; ++t)
                writers.emplace_back([&, t] {
                    for (int i = 0;; ++i) {
                        TAtomicOutput out(dir / (std::to_string(t) + "-" + std::to_string(i % 4)));
                        out.WriteAt(0, "complete", 8);
                        out.Commit();
                        if (i == 20 && t == 0) (void)!::write(ready[1], "r", 1);
                    }
                });
            for (auto& w : writers)
                w.join();
            ::_exit(0);
        }
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            EXPECT_EQ(entry.path().filename().string().rfind(".pelmora-", 0), std::string::npos)
                << entry.path();
            EXPECT_EQ(ReadFileBytes(entry.path().string()).size(), 8u) << entry.path();
        }
        ::close(ready[0]);
        ::close(ready[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(TemporaryFile, AtomicFileBoth, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

} // namespace
