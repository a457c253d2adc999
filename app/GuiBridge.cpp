/*
 * Starts the companion program pelmora-gui from the running program's folder and reads its answers
 * back. ExecGui replaces the process with it, and RunGui spawns it and waits for its exit status.
 * GuiAsk turns that status into a TAnswer by subtracting kAskExitBase, and GuiShowError takes a
 * status of 0 as a box that was shown. DisplayName decides whether a window can be tried at all,
 * checking WAYLAND_DISPLAY before DISPLAY.
 */
#include "app/GuiBridge.h"

#include "app/CommandLine.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// The process environment, passed whole to the spawned program.
extern char** environ;

namespace pelmora {

namespace {

// Runs pelmora-gui with the arguments and returns its exit code; -1, said on
// stderr, when it could not run or did not end normally.
int RunGui(const std::vector<std::string>& args) {
    const std::string program = GuiProgramPath();
    // The pointers refer to program and args, which outlive the spawn and the wait.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (const int err =
            ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
        err != 0) {
        std::fprintf(stderr, "pelmora: cannot start %s: %s\n", program.c_str(), std::strerror(err));
        return -1;
    }
    int status = 0;
    // A wait interrupted by a signal is simply retried.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        // ECHILD when SIGCHLD is ignored: the child was reaped for us, its status is gone.
        std::fprintf(stderr, "pelmora: lost track of %s: %s\n", program.c_str(),
                     std::strerror(errno));
        return -1;
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "pelmora: %s ended by signal %d (%s)\n", program.c_str(),
                     WTERMSIG(status), strsignal(WTERMSIG(status)));
        return -1;
    }
    // A status that is neither an exit nor a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool DisplayAvailable() {
    return !DisplayName().empty();
}

std::string DisplayName() {
    // Wayland comes first when both are set; empty values count as unset.
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return w;
    if (const char* x = std::getenv("DISPLAY"); x && *x) return x;
    return {};
}

std::string GuiProgramPath() {
    return pelmora::FolderPart(ExecutablePath()) + "pelmora-gui";
}

void ExecGui(const std::vector<std::string>& args) {
    const std::string program = GuiProgramPath();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    // args[0] is this program's own name, so it is skipped and the GUI program's path takes its
    // place.
    for (size_t i = 1; i < args.size(); ++i)
        argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
}

std::optional<TAnswer> GuiAsk(const std::string& text, const std::string& caption, bool allowAll) {
    std::vector<std::string> args{"--ask", text, caption};
    if (allowAll) args.push_back("all");
    // Every status from kAskExitBase plus Yes up to kAskExitBase plus NoToAll is cast to its
    // answer; any other status, RunGui's -1 among them, gives nullopt.
    const int code = RunGui(args) - kAskExitBase;
    if (code < int(TAnswer::Yes) || code > int(TAnswer::NoToAll)) return std::nullopt;
    return TAnswer(code);
}

bool GuiShowError(const std::string& message) {
    return RunGui({"--error", message}) == 0;
}

} // namespace pelmora
