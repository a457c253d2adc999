#include "GuiBridge.h"

#include "CommandLine.h"

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Runs pelmora-gui with the arguments and returns its exit code (-1 when it could not run).
int RunGui(const std::vector<std::string>& args) {
    const std::string program = GuiProgramPath();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool DisplayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

std::string GuiProgramPath() {
    const std::string self = ExecutablePath();
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "pelmora-gui";
}

void ExecGui(const std::vector<std::string>& args) {
    const std::string program = GuiProgramPath();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (size_t i = 1; i < args.size(); ++i)
        argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
}

bool GuiAsk(const std::string& text, const std::string& caption) {
    return RunGui({"--ask", text, caption}) == 0;
}

void GuiShowError(const std::string& message) {
    RunGui({"--error", message});
}
