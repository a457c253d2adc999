// The program's command-line mode, run as a user runs it.
#include "CommandLine.h"
#include "J2kFixture.h"
#include "Registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct RunResult {
    int code = -1;
    std::string err;
};

// Runs pelmora in folder cwd with no display and standard input from /dev/null
// (or from a terminal answering each prompt with the next of answers).
RunResult RunPelmora(const std::string& cwd, const std::vector<std::string>& args,
                     const std::string& registry,
                     const std::vector<std::string>* answers = nullptr) {
    int errPipe[2];
    if (::pipe(errPipe) != 0) return {};
    int master = -1;
    const pid_t pid = answers ? ::forkpty(&master, nullptr, nullptr, nullptr) : ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], 2);
        ::close(errPipe[0]);
        if (!answers) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
        }
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("PELMORA_REGISTRY", registry.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(PELMORA_EXE)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(PELMORA_EXE, argv.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    RunResult r;
    size_t answered = 0;
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{errPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (::poll(fds, master >= 0 ? 2 : 1, 20000) <= 0) break;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
            if (n <= 0) break;
            r.err.append(buf, size_t(n));
            // Each prompt ends with "[y/n/a/N] ".
            if (answers && answered < answers->size() && r.err.ends_with("[y/n/a/N] ")) {
                const std::string line = (*answers)[answered++] + "\n";
                if (::write(master, line.data(), line.size()) < 0) break;
            }
        }
        if (master >= 0 && (fds[1].revents & POLLIN)) (void)!::read(master, buf, sizeof buf);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(errPipe[0]);
    if (master >= 0) ::close(master);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class CommandLine : public testing::Test {
protected:
    void SetUp() override {
        spec.sample = [](int c, int x, int y) { return (x * 7 + y * 3 + c * 50) & 255; };
        codestream = EncodeJ2k(spec);
        registry = dir / "config/registry";
    }
    void Write(const std::string& name) { WriteFileBytes(dir / name, codestream); }
    // Checks that a BMP holds the fixture's picture.
    void ExpectPicture(const std::string& path) {
        const auto bmp = ReadFileBytes(path);
        ASSERT_EQ(bmp.size(), 54u + 64 * 3 * 48) << path;
        // Bottom-up rows: the file's first row is the picture's last.
        const uint8_t* px = &bmp[54];
        EXPECT_EQ(px[2], spec.sample(0, 0, 47));
        EXPECT_EQ(px[1], spec.sample(1, 0, 47));
        EXPECT_EQ(px[0], spec.sample(2, 0, 47));
    }
    TempDir dir;
    J2kSpec spec;
    std::vector<uint8_t> codestream;
    std::string registry;
};

TEST_F(CommandLine, ConvertsJp2ArgumentsBesideTheirSources) {
    Write("a.JP2");
    Write("b.jp2");
    Write("notes.txt");
    fs::create_directory(dir / "Sub");
    Write("Sub/Photo.Final.JP2");
    const auto r = RunPelmora(
        dir.path, {"c", "a.JP2", "notes.txt", dir / "b.jp2", "Sub/Photo.Final.JP2"}, registry);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectPicture(dir / "a.bmp");
    ExpectPicture(dir / "b.bmp");
    ExpectPicture(dir / "Sub/photo.bmp"); // folder kept, name lower-cased and cut
    EXPECT_FALSE(fs::exists(dir / "notes.bmp"));
    // The settings store holds the three verbs.
    TRegistry reg(registry);
    const std::string exe = fs::canonical(PELMORA_EXE).string();
    reg.OpenKey(".JP2\\Shell\\Open\\Command", false);
    EXPECT_EQ(reg.ReadString(""), "\"" + exe + "\" \"%1\"");
    reg.OpenKey(".JP2\\Shell\\View\\Command", false);
    EXPECT_EQ(reg.ReadString(""), "\"" + exe + "\" v \"%1\"");
    reg.OpenKey(".JP2\\Shell\\Convert\\Command", false);
    EXPECT_EQ(reg.ReadString(""), "\"" + exe + "\" c \"%1\"");
}

TEST_F(CommandLine, OnlyALowerCaseCOrVIsAVerb) {
    Write("a.jp2");
    for (const std::string verb : {"C", "cc", "-c"}) {
        const auto r = RunPelmora(dir.path, {verb, "a.jp2"}, registry);
        EXPECT_NE(r.code, 0); // the window, which this build does not have yet
        EXPECT_FALSE(fs::exists(dir / "a.bmp")) << verb;
    }
    EXPECT_EQ(RunPelmora(dir.path, {"c"}, registry).code, 0);
}

TEST_F(CommandLine, TheFirstFailureStopsTheRunWithAnError) {
    Write("a.jp2");
    Write("c.jp2");
    const auto r = RunPelmora(dir.path, {"c", "a.jp2", "missing.jp2", "c.jp2"}, registry);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("File Dos not exist : " + (dir / "missing.jp2")), std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(dir / "a.bmp"));
    EXPECT_FALSE(fs::exists(dir / "c.bmp"));

    // A folder named like a code-stream, and a file that is not one.
    fs::create_directory(dir / "d.jp2");
    EXPECT_EQ(RunPelmora(dir.path, {"c", "d.jp2"}, registry).code, 1);
    WriteFileBytes(dir / "e.jp2", {'h', 'e', 'l', 'l', 'o'});
    const auto bad = RunPelmora(dir.path, {"c", "e.jp2"}, registry);
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("Stream format is not a jpeg2000 code stream (part1)"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "e.bmp"));
}

TEST_F(CommandLine, DamagedCodeStreamIsWrittenButReported) {
    J2kSpec tiled = spec;
    tiled.tileWidth = 32, tiled.tileHeight = 24;
    auto cut = EncodeJ2k(tiled);
    cut.resize(cut.size() * 2 / 3);
    WriteFileBytes(dir / "cut.jp2", cut);
    const auto r = RunPelmora(dir.path, {"c", "cut.jp2"}, registry);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("pelmora: " + (dir / "cut.jp2") + ": "), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(dir / "cut.bmp").size(), 54u + 64 * 3 * 48);
}

TEST_F(CommandLine, NotASingleTileWritesNothing) {
    auto cut = codestream;
    cut.resize(cut.size() * 2 / 3);
    WriteFileBytes(dir / "cut.jp2", cut);
    Write("later.jp2");
    const auto r = RunPelmora(dir.path, {"c", "cut.jp2", "later.jp2"}, registry);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("pelmora: " + (dir / "cut.jp2") +
                         ": Error Of Stream decoding , internal of Image Power"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "cut.bmp"));
    EXPECT_FALSE(fs::exists(dir / "later.bmp"));
}

TEST_F(CommandLine, ExistingOutputIsReplacedOnlyWhenTheUserSaysSo) {
    Write("a.jp2");
    const std::vector<uint8_t> old{'o', 'l', 'd'};
    WriteFileBytes(dir / "a.bmp", old);
    const std::string question = (dir / "a.bmp") + " already exist. Do you want to replace it?";

    // No terminal and no display: the answer is No, the user is told, and the
    // run does not count as a success.
    auto r = RunPelmora(dir.path, {"c", "a.jp2"}, registry);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(question), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("answered No"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(dir / "a.bmp"), old);

    // On a terminal: "n" keeps the file, "y" replaces it.
    const std::vector<std::string> no{"n"}, yes{"y"};
    r = RunPelmora(dir.path, {"c", "a.jp2"}, registry, &no);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Continue save ?"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(dir / "a.bmp"), old);
    r = RunPelmora(dir.path, {"c", "a.jp2"}, registry, &yes);
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectPicture(dir / "a.bmp");
}

TEST_F(CommandLine, UnwritableSettingsStoreIsSaidOnceAndTheJobGoesOn) {
    Write("a.jp2");
    Write("b.jp2");
    WriteFileBytes(dir / "plainfile", {'x'});
    const std::string store = dir / "plainfile/registry";
    const auto r = RunPelmora(dir.path, {"c", "a.jp2", "b.jp2"}, store);
    EXPECT_EQ(r.code, 0) << r.err;
    // One line, naming the store and why it failed.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(store), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
    ExpectPicture(dir / "a.bmp");
    ExpectPicture(dir / "b.bmp");
}

TEST_F(CommandLine, AFailedWriteLeavesNothingBehind) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write into read-only folders";
    fs::create_directory(dir / "ro");
    Write("ro/a.jp2");
    ::chmod((dir / "ro").c_str(), 0555);
    const auto r = RunPelmora(dir.path, {"c", "ro/a.jp2"}, registry);
    ::chmod((dir / "ro").c_str(), 0755);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Cannot create file"), std::string::npos) << r.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "ro"), fs::directory_iterator()), 1);
}

TEST(BmpFileName, CutsAndLowerCasesOnlyTheName) {
    const struct {
        const char *source, *folder, *expected;
    } cases[] = {
        {"/Work/Photo.Final.JP2", "/Work/", "/Work/photo.bmp"},
        {"/tmp/Work/Photo.Final.JP2", "/tmp/Work", "/tmp/Work/photo.bmp"},
        {"/a/.hidden.jp2", "/out", "/out/.bmp"},
        {"/a/NoDot", "/out/", "/out/nodot.bmp"},
        {"/a/x:y\\Z.jp2", "/a/", "/a/x:y\\z.bmp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BmpFileName(c.source, c.folder), c.expected) << c.source;
}

} // namespace
