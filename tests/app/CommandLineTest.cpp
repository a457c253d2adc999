// The program's command-line mode, run as a user runs it.
#include "app/CommandLine.h"
#include "platform/CodecScope.h"
#include "platform/Registry.h"
#include "tests/support/DecoderTestMode.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

// Result of one run. code is the exit status, 128 plus the signal number when a signal ended the
// program, -2 after a timeout, and stays -1 when the pipe cannot be made. err holds every byte
// read from standard error, including prompts.
struct RunResult {
    int code = -1;
    std::string err;
};

struct RunOptions {
    // Standard input is a terminal answering each prompt with the next answer
    // ("!INT" sends SIGINT instead); without answers it is /dev/null.
    const std::vector<std::string>* answers = nullptr;
    bool errOnTerminal = false; // standard error is that terminal too
    std::string display;        // DISPLAY for the run; none when empty
    // SIG_IGN set in the child before execv stays in force across the exec, so the program starts
    // with SIGCHLD already ignored.
    bool ignoreSigchld = false;
};

// Runs pelmora in folder cwd and collects what it writes on standard error.
RunResult RunPelmora(const std::string& cwd, const std::vector<std::string>& args,
                     const std::string& registry, const RunOptions& o) {
    // O_CLOEXEC keeps both pipe ends out of the executed program. Only the copy that dup2 places
    // on descriptor 2 survives, because dup2 does not copy the close-on-exec flag.
    int errPipe[2];
    // When no pipe can be made, nothing is started and the default result (code -1, empty err)
    // comes back.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return {};
    int master = -1;
    // A pseudo-terminal is needed only to answer prompts or to make standard error a terminal.
    // Otherwise a plain fork is used and master stays -1.
    const bool pty = o.answers || o.errOnTerminal;
    // forkpty makes the new terminal the child's standard input, output and error, and gives the
    // parent its master end.
    const pid_t pid = pty ? ::forkpty(&master, nullptr, nullptr, nullptr) : ::fork();
    if (pid == 0) {
        // Unless standard error should be the terminal, descriptor 2 is replaced by the pipe's
        // write end. Messages and prompts then arrive on the pipe while standard input stays the
        // terminal.
        if (!o.errOnTerminal) ::dup2(errPipe[1], 2);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        // Without answers, standard input is /dev/null, so any read for an answer sees end of
        // file. This also holds when only errOnTerminal asked for a terminal.
        if (!o.answers) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
        }
        // Both a failed chdir and a failed execv end the child with 127, so either one shows up as
        // code 127.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        // The three display variables were cleared just above, so the only display the program can
        // see is the one in o.display.
        if (!o.display.empty()) ::setenv("DISPLAY", o.display.c_str(), 1);
        if (o.ignoreSigchld) ::signal(SIGCHLD, SIG_IGN);
        ::setenv("PELMORA_REGISTRY", registry.c_str(), 1);
        // argv[0] is the executable's path, followed by args and a closing null pointer. The
        // const_cast only satisfies execv's signature; the strings belong to the child's copy of
        // args until the exec.
        std::vector<char*> argv{const_cast<char*>(PELMORA_EXE)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(PELMORA_EXE, argv.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    // The parent closed its write end of the pipe just above. A read of errPipe[0] therefore
    // returns 0 once every copy held by the child and its descendants is closed.
    RunResult r;
    // Index of the next answer to send. Each answer is used at most once.
    size_t answered = 0;
    char buf[4096];
    // Standard error is read from the terminal's master when it goes to the terminal, otherwise
    // from the pipe.
    const int errFd = o.errOnTerminal ? master : errPipe[0];
    bool timedOut = false;
    // The loop ends on a 20-second silence, a poll error, or a read that returns 0 or fails. Each
    // of these means the program has finished or hangs.
    for (;;) {
        pollfd fds[2] = {{errFd, POLLIN, 0}, {master, POLLIN, 0}};
        // The master is polled as a second descriptor only when it exists and is not already
        // errFd. With answers on a pipe, two descriptors are polled. With errOnTerminal only the
        // master is polled, and with no terminal only the pipe.
        const int ready = ::poll(fds, master >= 0 && errFd != master ? 2 : 1, 20000);
        // Twenty seconds without output counts as a hang. The child is then killed after the loop
        // and the code becomes -2.
        if (ready == 0) timedOut = true;
        if (ready <= 0) break;
        // POLLHUP is included so that a closed writer still leads to a read. That read returns 0
        // or fails and ends the loop.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::read(errFd, buf, sizeof buf);
            if (n <= 0) break;
            r.err.append(buf, size_t(n));
            // Each prompt ends with "[y/n/a/N] ".
            if (o.answers && answered < o.answers->size() && r.err.ends_with("[y/n/a/N] ")) {
                const std::string& answer = (*o.answers)[answered++];
                // "!INT" stands for Ctrl-C: the child gets SIGINT instead of typed text, and the
                // master is not drained on this turn.
                if (answer == "!INT") {
                    ::kill(pid, SIGINT);
                    continue;
                }
                // The newline completes the line, so the terminal passes the answer on to the
                // program's read of standard input.
                const std::string line = answer + "\n";
                // If the answer cannot be written to the terminal, collecting ends.
                if (::write(master, line.data(), line.size()) < 0) break;
            }
        }
        // The master also carries the program's standard output and the terminal's echo of each
        // answer. This text is read and dropped so the terminal's buffer never fills and stalls
        // the child.
        if (errFd != master && master >= 0 && (fds[1].revents & POLLIN))
            (void)!::read(master, buf, sizeof buf);
    }
    // Only a timeout kills the child. After end of file or a poll error, the parent waits for the
    // child to exit on its own.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(errPipe[0]);
    // The master is closed only after waitpid, once the child is gone.
    if (master >= 0) ::close(master);
    // A run ended by SIGINT gives 128 + 2 = 130, the value the Ctrl-C case below expects. A normal
    // exit passes its status through unchanged.
    r.code = timedOut ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Runs pelmora with no display and standard input from /dev/null (or from a
// terminal answering each prompt with the next of answers).
RunResult RunPelmora(const std::string& cwd, const std::vector<std::string>& args,
                     const std::string& registry,
                     const std::vector<std::string>* answers = nullptr) {
    // Default options: no display, standard error on the pipe, and a terminal only when answers
    // are given.
    RunOptions o;
    o.answers = answers;
    return RunPelmora(cwd, args, registry, o);
}

// Fixture: every test gets a fresh temporary folder, one encoded picture and a settings-store path
// inside that folder. The path goes to the program through PELMORA_REGISTRY, and the fixture never
// creates it.
class CommandLine : public testing::Test {
protected:
    void SetUp() override {
        // Each channel value is reduced to 0..255 by the mask. For example, channel 1 at x 0, y 47
        // gives 0 + 141 + 50 = 191.
        layout.sample = [](int c, int x, int y) { return (x * 7 + y * 3 + c * 50) & 255; };
        // The picture is encoded once per test. Write copies these same bytes under any name, so
        // every converted file must match ExpectPicture.
        codestream = EncodeJ2k(layout);
        registry = dir / "config/registry";
    }
    // name is relative to the temporary folder. Any subfolder in it must already exist.
    void Write(const std::string& name) { WriteFileBytes(dir / name, codestream); }
    // Checks that a BMP holds the fixture's picture.
    void ExpectPicture(const std::string& path) {
        const auto bmp = ReadFileBytes(path);
        // 54 header bytes plus 64 × 3 × 48 = 9216 pixel bytes makes 9270. A row of 192 bytes is
        // already a multiple of 4, so there is no row padding.
        ASSERT_EQ(bmp.size(), 54u + 64 * 3 * 48) << path;
        // Bottom-up rows: the file's first row is the picture's last.
        const uint8_t* px = &bmp[54];
        // BMP pixels are stored blue, green, red, so byte 2 is channel 0. The file's first pixel
        // is x 0 of the last row, y 47. For channel 0 that is 141.
        EXPECT_EQ(px[2], layout.sample(0, 0, 47));
        EXPECT_EQ(px[1], layout.sample(1, 0, 47));
        EXPECT_EQ(px[0], layout.sample(2, 0, 47));
    }
    TempDir dir;
    J2kParams layout;
    std::vector<uint8_t> codestream;
    std::string registry;
};

TEST_F(CommandLine, ConvertsJp2ArgumentsBesideTheirSources) {
    Write("a.JP2");
    Write("b.jp2");
    Write("notes.txt");
    fs::create_directory(dir / "Sub");
    Write("Sub/Photo.Final.JP2");
    // The arguments mix a relative name, an absolute path, an upper-case extension and a name with
    // two dots in a subfolder. notes.txt has no JPEG 2000 extension.
    const auto r = RunPelmora(
        dir.path, {"c", "a.JP2", "notes.txt", dir / "b.jp2", "Sub/Photo.Final.JP2"}, registry);
    EXPECT_EQ(r.code, 0) << r.err;
    // The skipped name is the only thing said, and it leaves the exit code at 0.
    EXPECT_EQ(r.err, "pelmora: notes.txt: not a JPEG 2000 file name, skipped\n");
    ExpectPicture(dir / "a.bmp");
    ExpectPicture(dir / "b.bmp");
    ExpectPicture(dir / "Sub/photo.bmp"); // folder kept, name lower-cased and cut
    EXPECT_FALSE(fs::exists(dir / "notes.bmp"));
    // The settings store holds the three verbs.
    TRegistry reg(registry);
    // The stored commands quote the canonical path of the executable and "%1" for the file.
    const std::string exe = fs::canonical(PELMORA_EXE).string();
    reg.OpenKey(".JP2\\Shell\\Open\\Command", false);
    // Open passes the file alone, View adds the verb v and Convert adds c.
    EXPECT_EQ(reg.ReadString(""), "\"" + exe + "\" \"%1\"");
    reg.OpenKey(".JP2\\Shell\\View\\Command", false);
    EXPECT_EQ(reg.ReadString(""), "\"" + exe + "\" v \"%1\"");
    reg.OpenKey(".JP2\\Shell\\Convert\\Command", false);
    EXPECT_EQ(reg.ReadString(""), "\"" + exe + "\" c \"%1\"");
}

TEST_F(CommandLine, OnlyALowerCaseCOrVIsAVerb) {
    Write("a.jp2");
    // Only the exact argument "c" selects conversion. An upper-case letter, a doubled letter or a
    // dash form does not, and no BMP appears.
    for (const std::string verb : {"C", "cc", "-c"}) {
        const auto r = RunPelmora(dir.path, {verb, "a.jp2"}, registry);
        EXPECT_NE(r.code, 0); // the window, which this build does not have yet
        EXPECT_FALSE(fs::exists(dir / "a.bmp")) << verb;
    }
    // "c" with no files at all is still a successful run.
    EXPECT_EQ(RunPelmora(dir.path, {"c"}, registry).code, 0);
}

TEST_F(CommandLine, TheFirstFailureStopsTheRunWithAnError) {
    Write("a.jp2");
    Write("c.jp2");
    // a.jp2 converts and missing.jp2 fails. c.jp2 is never tried, so "2 of 3" counts the failure
    // and the file after it.
    const auto r = RunPelmora(dir.path, {"c", "a.jp2", "missing.jp2", "c.jp2"}, registry);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("File Dos not exist : " + (dir / "missing.jp2")), std::string::npos)
        << r.err;
    // The count is the last line, after the message about the missing file.
    EXPECT_TRUE(r.err.ends_with("\npelmora: 2 of 3 files not converted\n")) << r.err;
    EXPECT_TRUE(fs::exists(dir / "a.bmp"));
    EXPECT_FALSE(fs::exists(dir / "c.bmp"));

    // A folder named like a code-stream is a folder (empty here), and a file
    // that is not one fails.
    fs::create_directory(dir / "d.jp2");
    // An empty folder whose name ends in .jp2 is searched, reported as empty, and counts as no
    // failure.
    const auto folder = RunPelmora(dir.path, {"c", "d.jp2"}, registry);
    EXPECT_EQ(folder.code, 0);
    EXPECT_NE(folder.err.find("d.jp2: no JPEG 2000 files in this folder"), std::string::npos)
        << folder.err;
    // Five bytes of text under a .jp2 name fail as a code-stream and leave no BMP.
    WriteFileBytes(dir / "e.jp2", {'h', 'e', 'l', 'l', 'o'});
    const auto bad = RunPelmora(dir.path, {"c", "e.jp2"}, registry);
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("Stream format is not a jpeg2000 code stream (part1)"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "e.bmp"));
}

// --keep-going goes on past failed files and ends with how many were not
// converted; without it the first failure ends the run and the count takes in
// the files after it. Names that are no JPEG 2000 names are said and skipped
// and leave the exit code alone.
TEST_F(CommandLine, KeepGoingAndTheCountOfFilesNotConverted) {
    // One row per command line. For example, the first row converts a.jp2, stops at gone.jp2 and
    // never reaches b.jp2, so its last line is "2 of 3".
    const struct {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> written; // of a, b, c
        size_t failures;                  // "File Dos not exist" lines
        std::string last;                 // the last line on stderr, or empty for none
    } cases[] = {
        {{"a.jp2", "gone.jp2", "b.jp2"}, 1, {"a"}, 1, "pelmora: 2 of 3 files not converted"},
        {{"gone.jp2", "a.jp2"}, 1, {}, 1, "pelmora: 2 of 2 files not converted"},
        {{"-k", "a.jp2", "gone.jp2", "b.jp2"},
         1,
         {"a", "b"},
         1,
         "pelmora: 1 of 3 files not converted"},
        {{"--keep-going", "gone.jp2", "a.jp2", "lost.jp2", "b.jp2"},
         1,
         {"a", "b"},
         2,
         "pelmora: 2 of 4 files not converted"},
        {{"-k", "a.jp2", "b.jp2", "gone.jp2"},
         1,
         {"a", "b"},
         1,
         "pelmora: 1 of 3 files not converted"},
        {{"a.jp2", "-k", "b.jp2", "c.jp2"}, 0, {"a", "b", "c"}, 0, ""},
        {{"-k", "a.jp2", "notes.txt", "b.jp2"},
         0,
         {"a", "b"},
         0,
         "pelmora: notes.txt: not a JPEG 2000 file name, skipped"},
        {{"notes.txt"}, 0, {}, 0, "pelmora: notes.txt: not a JPEG 2000 file name, skipped"},
        {{"-k", "notes.txt", "gone.jp2"}, 1, {}, 1, "pelmora: 1 of 1 files not converted"},
    };
    // Every case rewrites a, b and c and removes their BMPs, so no output carries over from an
    // earlier case.
    for (const auto& c : cases) {
        for (const char* n : {"a", "b", "c"}) {
            Write(std::string(n) + ".jp2");
            fs::remove(dir / (std::string(n) + ".bmp"));
        }
        // The verb always comes first. Options may follow files, as in the row where -k comes
        // after a.jp2.
        std::vector<std::string> args{"c"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = RunPelmora(dir.path, args, registry);
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        EXPECT_EQ(r.code, c.code) << trace << r.err;
        for (const char* n : {"a", "b", "c"}) {
            // A BMP must exist exactly when its letter is listed in written.
            const bool wanted = std::find(c.written.begin(), c.written.end(), n) != c.written.end();
            EXPECT_EQ(fs::exists(dir / (std::string(n) + ".bmp")), wanted) << trace << n;
        }
        // Counts the missing-file messages, one per file that failed to open.
        size_t failures = 0;
        for (size_t at = r.err.find("File Dos not exist"); at != std::string::npos;
             at = r.err.find("File Dos not exist", at + 1))
            ++failures;
        EXPECT_EQ(failures, c.failures) << trace << r.err;
        // Only one trailing newline is dropped; then the text after the last remaining newline is
        // taken. "x\ny\n" gives "y", and an empty err gives "".
        std::string last = r.err;
        if (!last.empty() && last.back() == '\n') last.pop_back();
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        EXPECT_EQ(last, c.last) << trace << r.err;
    }
}

TEST_F(CommandLine, DamagedCodeStreamIsWrittenButReported) {
    J2kParams tiled = layout;
    // With 32 × 24 tiles the 64 × 48 picture has 2 × 2 tiles. Cutting the stream to two thirds of
    // its bytes damages the later ones.
    tiled.tileWidth = 32, tiled.tileHeight = 24;
    auto cut = EncodeJ2k(tiled);
    cut.resize(cut.size() * 2 / 3);
    WriteFileBytes(dir / "cut.jp2", cut);
    const auto r = RunPelmora(dir.path, {"c", "cut.jp2"}, registry);
    EXPECT_EQ(r.code, 1);
    // OpenJPEG's own lines name the file too.
    EXPECT_NE(r.err.find("pelmora: " + (dir / "cut.jp2") + ": error: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("pelmora: " + (dir / "cut.jp2") + ": the code-stream is damaged"),
              std::string::npos)
        << r.err;
    // Despite exit code 1, a full-size BMP is still written from what could be decoded.
    EXPECT_EQ(ReadFileBytes(dir / "cut.bmp").size(), 54u + 64 * 3 * 48);
}

TEST_F(CommandLine, NotASingleTileWritesNothing) {
    // Tiles fail whole: a tiled file cut inside its first tile has none.
    J2kParams tiled;
    // The fixture's default picture, with 32 × 16 tiles. Cutting to an eighth of its bytes leaves
    // no tile whole.
    tiled.tileWidth = 32, tiled.tileHeight = 16;
    auto cut = EncodeJ2k(tiled);
    cut.resize(cut.size() / 8);
    WriteFileBytes(dir / "cut.jp2", cut);
    Write("later.jp2");
    const auto r = RunPelmora(dir.path, {"c", "cut.jp2", "later.jp2"}, registry);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("pelmora: " + (dir / "cut.jp2") +
                         ": Error Of Stream decoding , internal of Image Power"),
              std::string::npos)
        << r.err;
    // No BMP for the cut file, and later.jp2 is never reached because -k is not given.
    EXPECT_FALSE(fs::exists(dir / "cut.bmp"));
    EXPECT_FALSE(fs::exists(dir / "later.bmp"));
}

TEST_F(CommandLine, ExistingOutputIsReplacedOnlyWhenTheUserSaysSo) {
    Write("a.jp2");
    const std::vector<uint8_t> old{'o', 'l', 'd'};
    WriteFileBytes(dir / "a.bmp", old);
    // The exact question the program asks about an existing output.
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
    // On a terminal, a No given by the user is not a failure, so the exit code is 0 and the old
    // bytes stay.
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
    // The store's folder would be a plain file, so creating the store fails with "Not a
    // directory".
    const std::string store = dir / "plainfile/registry";
    const auto r = RunPelmora(dir.path, {"c", "a.jp2", "b.jp2"}, store);
    EXPECT_EQ(r.code, 0) << r.err;
    // One line, naming the store once and why it failed, and nothing more.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err, "pelmora: cannot record the file-manager commands: Cannot create file \"" +
                         store + "\". Not a directory\n");
    ExpectPicture(dir / "a.bmp");
    ExpectPicture(dir / "b.bmp");
}

TEST_F(CommandLine, AFailedWriteLeavesNothingBehind) {
    // Root ignores the folder's missing write permission, so the write would succeed and nothing
    // would be tested.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write into read-only folders";
    fs::create_directory(dir / "ro");
    Write("ro/a.jp2");
    ::chmod((dir / "ro").c_str(), 0555);
    const auto r = RunPelmora(dir.path, {"c", "ro/a.jp2"}, registry);
    ::chmod((dir / "ro").c_str(), 0755);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Cannot create file"), std::string::npos) << r.err;
    // Only the source remains: neither a BMP nor a temporary file was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "ro"), fs::directory_iterator()), 1);
}

// Each search starts one past the last match, so overlapping matches count. Count("aaa", "aa") is
// 2.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Temporary files of a write left in the folder.
size_t Leftovers(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".")) ++n;
    return n;
}

// A decode process that crashes, aborts or breaks the sandbox fails its file
// with the reason, and --keep-going converts the others; nothing is left behind.
TEST_F(CommandLine, AMisbehavingDecoderFailsOnlyItsFile) {
    TDecoderTestMode testMode;
    const struct {
        const char* mode;
        const char* reason;
    } cases[] = {
        {"crash", "the decoder stopped on damaged data (killed by signal 11)"},
        {"abort", "the decoder stopped on damaged data (killed by signal 6)"},
        {"socket", "the decoder stopped on damaged data (killed by signal 31)"},
        {"run", "the decoder stopped on damaged data (killed by signal 31)"},
        {"open", "opening a file was refused: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        for (const char* n : {"a", "b", "bad"})
            fs::remove(dir / (std::string(n) + ".bmp"));
        Write("a.jp2");
        Write("b.jp2");
        // bad.jp2 holds only a text line naming the mode, not a code-stream.
        const std::string marker = std::string("PELMORA-DECODER-TEST ") + c.mode + "\n";
        WriteFileBytes(dir / "bad.jp2", std::vector<uint8_t>(marker.begin(), marker.end()));
        // With -k, a.jp2 and b.jp2 are still converted around the failing file, giving "1 of 3".
        const auto r = RunPelmora(dir.path, {"c", "-k", "a.jp2", "bad.jp2", "b.jp2"}, registry);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(dir / "bad.jp2"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("pelmora: 1 of 3 files not converted"), std::string::npos) << r.err;
        ExpectPicture(dir / "a.bmp");
        ExpectPicture(dir / "b.bmp");
        EXPECT_FALSE(fs::exists(dir / "bad.bmp"));
        // No temporary file remains, even when the decode process was killed.
        EXPECT_EQ(Leftovers(dir.path), 0u);
    }
}

TEST_F(CommandLine, OutputNamesTakenEarlierInTheRunAreNeverReplaced) {
    // The later source's picture differs, so that a replacement would show.
    J2kParams other = layout;
    // A flat picture of 9s. If a later source replaced the first output, ExpectPicture would fail.
    other.sample = [](int, int, int) { return 9; };
    const auto otherStream = EncodeJ2k(other);
    // All files in a case map to one output name: scan.001/002/003 to scan.bmp, and
    // Photo.Final.JP2 and photo.jp2 to photo.bmp, even with --replace. sub/../a.jp2 and a.b.jp2
    // both map to a.bmp, here with one job.
    const struct {
        std::vector<std::string> files, extra;
        std::string first, clash, output;
    } cases[] = {
        {{"scan.001.jp2", "scan.002.jp2", "scan.003.jp2"},
         {},
         "scan.001.jp2",
         "scan.002.jp2",
         "scan.bmp"},
        {{"Photo.Final.JP2", "photo.jp2"},
         {"--replace"},
         "Photo.Final.JP2",
         "photo.jp2",
         "photo.bmp"},
        {{"sub/../a.jp2", "a.b.jp2"}, {"-j", "1"}, "sub/../a.jp2", "a.b.jp2", "a.bmp"},
    };
    // sub must exist so that "sub/../a.jp2" resolves to a file in the folder.
    fs::create_directory(dir / "sub");
    for (const auto& c : cases) {
        for (const auto& f : c.files)
            WriteFileBytes(dir / f, f == c.first ? codestream : otherStream);
        std::vector<std::string> args{"c"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), c.files.begin(), c.files.end());
        const auto r = RunPelmora(dir.path, args, registry);
        // The clash makes the run fail, while the first picture stays in place.
        EXPECT_EQ(r.code, 1) << c.clash;
        // One message naming the later source, the earlier one and the output.
        const std::string line = r.err.substr(0, r.err.find('\n'));
        EXPECT_NE(line.find("pelmora: " + (dir / c.clash) + ": "), std::string::npos) << r.err;
        EXPECT_NE(line.find(dir / c.first), std::string::npos) << r.err;
        EXPECT_NE(line.find(c.output), std::string::npos) << r.err;
        ExpectPicture(dir / c.output);
        for (const auto& f : c.files)
            fs::remove(dir / f);
        fs::remove(dir / c.output);
    }
    // The same file named twice is converted once, without a question.
    Write("a.jp2");
    // A relative and an absolute name for one file count as the same source.
    const auto r = RunPelmora(dir.path, {"c", "a.jp2", dir / "a.jp2"}, registry);
    EXPECT_EQ(r.code, 0) << r.err;
    // No question is asked and nothing is said.
    EXPECT_EQ(r.err, "");
    ExpectPicture(dir / "a.bmp");
}

// Each row gives the answers typed, how many questions must appear, and which of a, b, c end up
// replaced.
TEST_F(CommandLine, AnswersForAllFilesAndTheReplaceAndKeepOptions) {
    const std::vector<uint8_t> old{'o', 'l', 'd'};
    const struct {
        std::vector<std::string> options, answers;
        size_t questions;
        std::vector<bool> replaced;
    } cases[] = {
        {{}, {"a"}, 1, {true, true, true}},
        {{}, {"N"}, 1, {false, false, false}},
        {{}, {"n", "none"}, 2, {false, false, false}},
        {{}, {"n", "y", "no"}, 3, {false, true, false}},
        {{}, {"y", "all"}, 2, {true, true, true}},
        {{"--replace"}, {}, 0, {true, true, true}},
        {{"--keep"}, {}, 0, {false, false, false}},
        {{"--keep", "-j", "2"}, {}, 0, {false, false, false}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"c"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Every case starts with all three outputs already holding the three old bytes.
        for (const std::string f : {"a", "b", "c"}) {
            Write(f + ".jp2");
            WriteFileBytes(dir / (f + ".bmp"), old);
            args.push_back(f + ".jp2");
        }
        // --replace and --keep need no answers; standard input is then /dev/null.
        const auto r = c.answers.empty() ? RunPelmora(dir.path, args, registry)
                                         : RunPelmora(dir.path, args, registry, &c.answers);
        // Every row has either an option or an answer, so element 0 exists.
        const std::string label = c.options.empty() ? c.answers[0] : c.options[0];
        EXPECT_EQ(r.code, 0) << label << r.err;
        EXPECT_EQ(Count(r.err, "Continue save ?"), c.questions) << label << r.err;
        if (c.questions > 0) {
            // Any question also explains the all-files answers.
            EXPECT_NE(r.err.find("a: yes to all, N or none: no to all"), std::string::npos);
        }
        for (size_t i = 0; i < 3; ++i) {
            // i = 0, 1, 2 gives a.bmp, b.bmp, c.bmp.
            const std::string out = dir / (std::string(1, char('a' + i)) + ".bmp");
            if (c.replaced[i])
                ExpectPicture(out);
            else
                EXPECT_EQ(ReadFileBytes(out), old) << label << " " << out;
        }
    }
}

TEST_F(CommandLine, OptionsOfTheConversionAndTheirErrors) {
    Write("a.jp2");
    Write("-dash.jp2");
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"-j", "0", "a.jp2"}, 2},
        {{"-j", "x", "a.jp2"}, 2},
        {{"-j", "2x", "a.jp2"}, 2},
        {{"a.jp2", "-j"}, 2},
        {{"--jobs=1025", "a.jp2"}, 2},
        {{"--bogus", "a.jp2"}, 2},
        {{"--replace", "--keep", "a.jp2"}, 2},
        {{"-j", "1", "a.jp2"}, 0},
        {{"-j3", "a.jp2"}, 0},
        {{"--jobs", "2", "a.jp2"}, 0},
        {{"--jobs=4", "a.jp2"}, 0},
        {{"a.jp2", "-j", "2"}, 0},
        {{"--", "-dash.jp2"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"c"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = RunPelmora(dir.path, args, registry);
        std::string label;
        for (const auto& a : c.args)
            label += a + " ";
        EXPECT_EQ(r.code, c.code) << label << r.err;
        if (c.code == 2) {
            EXPECT_NE(r.err.find("Usage:"), std::string::npos) << label;
            // After a usage error, no conversion has taken place.
            EXPECT_FALSE(fs::exists(dir / "a.bmp")) << label;
        } else {
            // A successful run with no prompt prints nothing.
            EXPECT_EQ(r.err, "") << label;
        }
        // Only a.bmp is removed after each case, so the BMP from the final "--" case remains.
        fs::remove(dir / "a.bmp");
    }
    // This comes from the last case, where "--" made the dashed name a file.
    ExpectPicture(dir / "-dash.bmp");
}

// Five files decoded three at a time: prompts, writes and failures keep list order.
TEST_F(CommandLine, DecodingAheadKeepsTheListOrder) {
    const std::vector<uint8_t> old{'o', 'l', 'd'};
    // A few bytes that fail to decode.
    const std::vector<uint8_t> garbage{0xFF, 0x4F, 0xFF, 0x51, 0, 2};
    const std::vector<std::string> files{"f1.jp2", "f2.jp2", "f3.jp2", "f4.jp2", "f5.jp2"};
    const struct {
        const char* name;
        std::vector<std::string> args, answers;
        int broken;   // index of a file that cannot be decoded, or -1
        int existing; // index of a file whose output is there already, or -1
        int code;
        std::vector<char> result; // per file: 'w' written, 'o' old kept, '-' absent
    } cases[] = {
        {"second fails", files, {}, 1, -1, 1, {'w', '-', '-', '-', '-'}},
        {"third answered No", files, {"n"}, -1, 2, 0, {'w', 'w', 'o', 'w', 'w'}},
        {"fourth clashes with the second",
         {"f1.jp2", "f2.jp2", "f3.jp2", "f2.copy.jp2", "f5.jp2"},
         {},
         -1,
         -1,
         1,
         {'w', 'w', 'w', '-', '-'}},
        {"Ctrl-C at the third question",
         files,
         {"y", "y", "!INT"},
         -1,
         -2,
         130,
         {'w', 'w', 'o', 'o', 'o'}},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so no output or leftover carries over.
        TempDir run;
        std::vector<std::string> args{"c", "-j", "3"};
        for (size_t i = 0; i < c.args.size(); ++i) {
            WriteFileBytes(run / c.args[i], int(i) == c.broken ? garbage : codestream);
            args.push_back(c.args[i]);
            // -2: every output is there already.
            if (int(i) == c.existing || c.existing == -2)
                WriteFileBytes(run / ("f" + std::to_string(i + 1) + ".bmp"), old);
        }
        const auto r = c.answers.empty() ? RunPelmora(run.path, args, registry)
                                         : RunPelmora(run.path, args, registry, &c.answers);
        EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string out = run / ("f" + std::to_string(i + 1) + ".bmp");
            if (c.result[i] == 'w')
                ExpectPicture(out);
            else if (c.result[i] == 'o')
                EXPECT_EQ(ReadFileBytes(out), old) << c.name << " " << out;
            else
                EXPECT_FALSE(fs::exists(out)) << c.name << " " << out;
        }
        // Even an interrupted run leaves no temporary file.
        EXPECT_EQ(Leftovers(run.path), 0u) << c.name;
    }
}

TEST_F(CommandLine, TheProgressLineIsShownOnlyOnATerminal) {
    Write("a.jp2");
    Write("b.jp2");
    Write("c.jp2");
    RunOptions terminal;
    // Standard error goes to the terminal, so the progress line and its control characters are
    // collected.
    terminal.errOnTerminal = true;
    auto r = RunPelmora(dir.path, {"c", "a.jp2", "b.jp2", "c.jp2"}, registry, terminal);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("\r[1/3] a.jp2"), std::string::npos) << r.err;
    // The last step also shows a rate in files per second.
    EXPECT_NE(r.err.find("[3/3] c.jp2  ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" files/s)"), std::string::npos) << r.err;
    // ESC [ K erases from the cursor to the end of the line, so the progress text is gone at exit.
    EXPECT_TRUE(r.err.ends_with("\r\033[K")) << r.err; // cleared at the end
    // One file, or no terminal: nothing.
    r = RunPelmora(dir.path, {"c", "--replace", "a.jp2"}, registry, terminal);
    EXPECT_EQ(r.err, "");
    // Three files, but standard error is a pipe, so nothing is shown.
    r = RunPelmora(dir.path, {"c", "--replace", "a.jp2", "b.jp2", "c.jp2"}, registry);
    EXPECT_EQ(r.err, "");
}

// A display that is named but cannot be opened (nothing listens on :99).
TEST_F(CommandLine, ADisplayThatCannotBeOpened) {
    // A socket for :99 means a display may be listening there, which would defeat the test.
    if (fs::exists("/tmp/.X11-unix/X99")) GTEST_SKIP() << "a display :99 is there";
    Write("a.jp2");
    const std::vector<uint8_t> old{'o', 'l', 'd'};
    WriteFileBytes(dir / "a.bmp", old);
    RunOptions stale;
    stale.display = ":99";
    // c: the question falls back to the rule without a display.
    auto r = RunPelmora(dir.path, {"c", "a.jp2"}, registry, stale);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("answered No"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(dir / "a.bmp"), old);
    // The same when SIGCHLD is ignored and the child's status is gone.
    stale.ignoreSigchld = true;
    r = RunPelmora(dir.path, {"c", "a.jp2"}, registry, stale);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("answered No"), std::string::npos) << r.err;
    stale.ignoreSigchld = false;
    // The windows say so and end with 1.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"v", "a.jp2"}, std::vector<std::string>{}}) {
        r = RunPelmora(dir.path, args, registry, stale);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("pelmora: cannot open display :99"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos) << r.err;
    }
}

// Two runs over overlapping sets at once: every output is whole and right.
TEST_F(CommandLine, OverlappingRunsNeverLeaveATornFile) {
    // The first run converts p0 to p7 and the second p4 to p11 with one job, so p4 to p7 are
    // written by both.
    std::vector<std::string> first{"c", "--replace"}, second{"c", "--replace", "-j", "1"};
    for (int i = 0; i < 12; ++i) {
        const std::string name = "p" + std::to_string(i) + ".jp2";
        Write(name);
        if (i < 8) first.push_back(name);
        if (i >= 4) second.push_back(name);
    }
    for (int round = 0; round < 3; ++round) {
        RunResult a, b;
        // The second run starts on another thread while the first runs here. Both results are
        // written through references and read only after join.
        std::thread other([&] { b = RunPelmora(dir.path, second, registry); });
        a = RunPelmora(dir.path, first, registry);
        other.join();
        EXPECT_EQ(a.code, 0) << a.err;
        EXPECT_EQ(b.code, 0) << b.err;
        for (int i = 0; i < 12; ++i)
            ExpectPicture(dir / ("p" + std::to_string(i) + ".bmp"));
        // Three rounds must leave every picture whole and no temporary file.
        EXPECT_EQ(Leftovers(dir.path), 0u);
    }
}

TEST_F(CommandLine, ALongSourceNameConverts) {
    // 246 letters plus ".jp2" gives 250 characters. The output, 246 lower-case letters plus
    // ".bmp", is also 250.
    const std::string name = std::string(246, 'L') + ".jp2"; // 250 characters
    Write(name);
    const auto r = RunPelmora(dir.path, {"c", name}, registry);
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectPicture(dir / (std::string(246, 'l') + ".bmp"));
}

TEST(CodecScope, GathersTheLinesOfOneFileAndCountsRepeatedWarnings) {
    TCodecScope scope(1);
    // Five notes, three of them identical warnings.
    TCodecScope::Note("warning", "Expected SOP marker\n");
    TCodecScope::Note("error", "Failed to decode.\n");
    TCodecScope::Note("warning", "Expected SOP marker\n");
    TCodecScope::Note("warning", "Expected SOP marker\n");
    TCodecScope::Note("error", "Failed to decode.\n");
    // Identical warnings collapse into one line with a count, at the place of the first. Identical
    // errors stay separate, and the trailing newline is dropped.
    EXPECT_EQ(scope.Lines(),
              (std::vector<std::string>{"warning: Expected SOP marker (3 times)",
                                        "error: Failed to decode.", "error: Failed to decode."}));
    EXPECT_EQ(TCodecScope::Threads(), 1);
    // Another thread has its own (none).
    std::thread([] { EXPECT_GE(TCodecScope::Threads(), 1); }).join();
}

// The name is cut at its first dot and lower-cased. The folder keeps its case, and a trailing
// slash on it makes no difference.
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

namespace {

// The files below root, as relative paths in name order.
std::vector<std::string> FilesBelow(const std::string& root) {
    std::vector<std::string> files;
    // A missing root gives an empty list instead of an iterator error.
    if (!fs::exists(root)) return files;
    // recursive_directory_iterator does not descend into links to folders by default, so a link
    // pointing back up adds no files.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        if (it->is_regular_file() && !it->is_symlink())
            files.push_back(fs::relative(it->path(), root).string());
    // Sorting makes the result independent of directory order, so it can be compared with the
    // rows' lists.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// Output folders, folders as arguments and the picture options, each row a
// command line with the files it leaves and its exit code. The sources lie in
// src/ (a.jp2, b.J2K, notes.txt, sub/c.jp2, sub/deeper/d.jp2) and other/a.jp2.
TEST_F(CommandLine, OutputFoldersAndFoldersAsArguments) {
    // One command line per row. before runs after the sources are rebuilt, and said must appear in
    // stderr; an empty said always matches because find("") returns 0.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> out; // files below out/ afterwards
        std::vector<std::string> src; // .bmp files below src/ afterwards
        const char* said = "";        // part of stderr
        std::function<void()> before = {};
    };
    const std::vector<std::string> none;
    // A folder cannot be created under /proc, so -o fails.
    const std::string proc = "/proc/pelmora-test-no-such-folder";
    std::vector<Row> rows = {
        {"-o present",
         {"c", "-o", "out", "src/a.jp2", "src/b.J2K"},
         0,
         {"a.bmp", "b.bmp"},
         none,
         "",
         [&] { fs::create_directory(dir / "out"); }},
        {"-o missing, made with its parents",
         {"c", "--output-dir=out/x/y", "src/a.jp2"},
         0,
         {"x/y/a.bmp"},
         none},
        {"-o that cannot be made",
         {"c", "-o", proc, "src/a.jp2"},
         1,
         none,
         none,
         "cannot be used as the output folder"},
        {"-o a file",
         {"c", "-o", "out", "src/a.jp2"},
         1,
         {},
         none,
         "cannot be used as the output folder: ",
         [&] { WriteFileBytes(dir / "out", {'x'}); }},
        {"a folder: the files directly in it", {"c", "src"}, 0, none, {"a.bmp", "b.bmp"}},
        {"a folder with -r: beside each file",
         {"c", "-r", "src"},
         0,
         none,
         {"a.bmp", "b.bmp", "sub/c.bmp", "sub/deeper/d.bmp"}},
        {"-r -o: the tree mirrored",
         {"c", "-r", "-o", "out", "src/"},
         0,
         {"a.bmp", "b.bmp", "sub/c.bmp", "sub/deeper/d.bmp"},
         none},
        {"-r over a link to a folder above: not followed",
         {"c", "--recursive", "-o", "out", "src"},
         0,
         {"a.bmp", "b.bmp", "sub/c.bmp", "sub/deeper/d.bmp"},
         none,
         "",
         [&] { fs::create_directory_symlink(dir / "src", dir / "src/sub/loop"); }},
        {"two sources, one name in -o",
         {"c", "-o", "out", "src/a.jp2", "other/a.jp2"},
         1,
         {"a.bmp"},
         none,
         "was written from"},
        {"--reduce too large",
         {"c", "-o", "out", "--reduce", "3", "src/a.jp2"},
         1,
         {},
         none,
         "--reduce 3 is too large: this picture has 2 levels below full size (--reduce 2 at most)"},
        {"--region outside",
         {"c", "-o", "out", "--region", "64,0,8,8", "src/a.jp2"},
         1,
         {},
         none,
         "--region 64,0,8,8 lies outside the picture of 64 x 48 pixels"},
        {"--region of no pixel at that level",
         {"c", "-o", "out", "--reduce=2", "--region=1,1,2,2", "src/a.jp2"},
         1,
         {},
         none,
         "holds no pixel at --reduce 2"},
    };
    // Root ignores the modes these rows set, so they are added only for other users.
    if (::geteuid() != 0) {
        rows.push_back({"-o not writable",
                        {"c", "-o", "out", "src/a.jp2"},
                        1,
                        {},
                        none,
                        "cannot be used as the output folder: Permission denied",
                        [&] {
                            fs::create_directory(dir / "out");
                            // Read and list only: files cannot be created in out.
                            fs::permissions(dir / "out",
                                            fs::perms::owner_read | fs::perms::owner_exec);
                        }});
        // src/sub cannot be read, so with -r only a.bmp and b.bmp from src are written and the run
        // exits 1.
        rows.push_back({"an unreadable folder fails like a file",
                        {"c", "-r", "-o", "out", "src"},
                        1,
                        {"a.bmp", "b.bmp"},
                        none,
                        "cannot read the folder: Permission denied",
                        [&] { fs::permissions(dir / "src/sub", fs::perms::none); }});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from the same sources. remove_all also deletes a plain file named out
        // left by an earlier row.
        fs::remove_all(dir / "src");
        fs::remove_all(dir / "other");
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "src/sub/deeper");
        fs::create_directories(dir / "other");
        for (const char* name :
             {"src/a.jp2", "src/b.J2K", "src/sub/c.jp2", "src/sub/deeper/d.jp2", "other/a.jp2"})
            Write(name);
        // notes.txt is passed over without a message in the folder rows, which expect an empty
        // said.
        WriteFileBytes(dir / "src/notes.txt", {'n'});
        if (row.before) row.before();
        const RunResult r = RunPelmora(dir.path, row.args, registry);
        EXPECT_EQ(r.code, row.code) << r.err;
        EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
        // out may be missing after a failed or folder-only row, and then none of its files may be
        // expected.
        if (fs::is_directory(dir / "out")) {
            EXPECT_EQ(FilesBelow(dir / "out"), row.out);
            for (const std::string& name : FilesBelow(dir / "out"))
                ExpectPicture(dir / ("out/" + name));
        } else {
            EXPECT_TRUE(row.out.empty());
        }
        std::vector<std::string> bmps;
        for (const std::string& name : FilesBelow(dir / "src"))
            if (name.ends_with(".bmp")) bmps.push_back(name);
        EXPECT_EQ(bmps, row.src);
        // Restoring the modes lets the next row's remove_all delete both folders.
        fs::permissions(dir / "src/sub", fs::perms::owner_all);
        if (fs::exists(dir / "out")) fs::permissions(dir / "out", fs::perms::owner_all);
    }
}

// The progress line counts the files of the folders before the run starts.
TEST_F(CommandLine, TheProgressLineCountsTheFilesOfTheFolders) {
    fs::create_directories(dir / "tree/sub");
    Write("tree/a.jp2");
    Write("tree/sub/b.jp2");
    Write("c.jp2");
    RunOptions terminal;
    terminal.errOnTerminal = true;
    // The tree has two files and c.jp2 is one more, so the total is 3 before anything is
    // converted.
    const auto r = RunPelmora(dir.path, {"c", "-r", "tree", "c.jp2"}, registry, terminal);
    EXPECT_EQ(r.code, 0) << r.err;
    // The progress line shows a.jp2 without its folder, so its count is 1 of the 3 gathered.
    EXPECT_NE(r.err.find("[1/3] a.jp2"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[3/3] c.jp2"), std::string::npos) << r.err;
}

// pelmora thumbnail: a PNG whose longer side is the size asked for, or the
// picture's own when it is smaller; a damaged file writes nothing.
TEST_F(CommandLine, ThumbnailsAreSmallPngFilesOrNothing) {
    Write("a.jp2"); // 64 x 48
    struct Case {
        const char* size;
        uint32_t width, height;
    } cases[] = {{"32", 32, 24}, {"20", 20, 15}, {"64", 64, 48}, {"500", 64, 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const auto r =
            RunPelmora(dir.path, {"thumbnail", "-s", c.size, "a.jp2", "thumb.png"}, registry);
        EXPECT_EQ(r.code, 0) << r.err;
        const auto png = ReadFileBytes(dir / "thumb.png");
        // 8 signature bytes plus the IHDR chunk's length, type, 13 data bytes and CRC make 33.
        ASSERT_GE(png.size(), 33u);
        // Bytes 1 to 3 of the PNG signature spell "PNG".
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
        // Reads a big-endian 32-bit value. Width and height sit at offsets 16 and 20, inside IHDR.
        const auto be32 = [&](size_t at) {
            return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 |
                   uint32_t(png[at + 2]) << 8 | png[at + 3];
        };
        EXPECT_EQ(be32(16), c.width);
        EXPECT_EQ(be32(20), c.height);
    }
    // Nothing is read from the settings: no registry is written.
    EXPECT_FALSE(fs::exists(registry));
    // Damaged: cut short, not a code-stream, missing.
    std::vector<uint8_t> cut = codestream;
    // Half of the stream, so the picture cannot be decoded whole.
    cut.resize(cut.size() / 2);
    WriteFileBytes(dir / "cut.jp2", cut);
    WriteFileBytes(dir / "text.jp2", {'h', 'e', 'l', 'l', 'o'});
    for (const char* bad : {"cut.jp2", "text.jp2", "missing.jp2"}) {
        SCOPED_TRACE(bad);
        const auto r = RunPelmora(dir.path, {"thumbnail", "-s", "32", bad, "bad.png"}, registry);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_FALSE(fs::exists(dir / "bad.png"));
        // No partial PNG and no temporary file is left for any damaged source.
        EXPECT_EQ(Leftovers(dir.path), 0u);
    }
    // Without -s, or with -s 0, the command line is refused as a usage error.
    EXPECT_EQ(RunPelmora(dir.path, {"thumbnail", "a.jp2", "x.png"}, registry).code, 2);
    EXPECT_EQ(RunPelmora(dir.path, {"thumbnail", "-s", "0", "a.jp2", "x.png"}, registry).code, 2);
}
