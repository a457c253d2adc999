// The replay program of a fuzz target in the normal build: every input of a
// regression folder goes to the target's entry, each in a child process of its
// own, and must end as the folder's MANIFEST says.
//
//   fuzz_TARGET FOLDER
//
// MANIFEST has a line per input, "FILE OUTCOME [MIB]", and '#' comments.
// OUTCOME is
//   ok          the entry returns;
//   crash       the child ends by a signal or a failure status in every build
//               (a fault inside a library that our code cannot prevent);
//   crash-asan  the same under the address sanitizer; without it either end
//               is taken (a bad read inside a library that only it sees).
// MIB bounds the child's peak resident memory in MiB (the address sanitizer's
// own memory included). Every file of the folder must be listed, and every
// listed file must be there, so that no input is kept without its outcome.
#include "platform/Sanitizer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Seconds an input may take: a hang is a fault like a crash.
constexpr unsigned kSecondsPerInput = 120;

struct TExpected {
    std::string outcome;
    uint64_t mib = 0; // 0: no bound
};

struct TEnded {
    bool returned = false;
    std::string how; // "returned", "signal 11", "status 1"
    uint64_t peakKib = 0;
};

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs the entry on the file's bytes in a child whose stderr goes to log.
TEnded Run(const std::filesystem::path& file, FILE* log) {
    const std::vector<uint8_t> bytes = ReadAll(file);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (pid == 0) {
        ::dup2(::fileno(log), STDERR_FILENO);
        ::alarm(kSecondsPerInput);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    TEnded ended;
    ended.peakKib = uint64_t(usage.ru_maxrss);
    ended.returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ended.how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                : ended.returned    ? std::string("returned")
                                    : "status " + std::to_string(WEXITSTATUS(status));
    return ended;
}

// The end of what the child wrote, for a report.
std::string Tail(FILE* log) {
    std::fflush(log);
    const long size = std::ftell(log);
    const long from = std::max(0L, size - 4000);
    std::string text(size_t(size - from), '\0');
    std::fseek(log, from, SEEK_SET);
    text.resize(std::fread(text.data(), 1, text.size(), log));
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s REGRESSION-FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::ifstream manifest(folder / "MANIFEST");
    if (!manifest) {
        std::fprintf(stderr, "%s: no MANIFEST\n", folder.c_str());
        return 2;
    }
    std::map<std::string, TExpected> expected;
    int failures = 0;
    std::string line;
    for (int number = 1; std::getline(manifest, line); ++number) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        std::string name;
        TExpected e;
        if (!(fields >> name)) continue;
        fields >> e.outcome;
        if (!(fields >> e.mib)) e.mib = 0;
        if (e.outcome != "ok" && e.outcome != "crash" && e.outcome != "crash-asan") {
            std::fprintf(stderr, "MANIFEST:%d: unknown outcome \"%s\"\n", number,
                         e.outcome.c_str());
            ++failures;
            continue;
        }
        expected[name] = e;
    }

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().filename() != "MANIFEST")
            files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    for (const auto& [name, e] : expected)
        if (!std::binary_search(files.begin(), files.end(), name)) {
            std::fprintf(stderr, "%s: listed but not there\n", name.c_str());
            ++failures;
        }

    for (const std::string& name : files) {
        const auto it = expected.find(name);
        if (it == expected.end()) {
            std::fprintf(stderr, "%s: not listed in MANIFEST\n", name.c_str());
            ++failures;
            continue;
        }
        const TExpected& e = it->second;
        FILE* log = std::tmpfile();
        if (!log) {
            std::perror("tmpfile");
            return 2;
        }
        const TEnded ended = Run(folder / name, log);
        const bool outcomeHolds = e.outcome == "ok" ? ended.returned
                                  : e.outcome == "crash"
                                      ? !ended.returned
                                      : !ended.returned || !pelmora::kAddressSanitizer;
        const bool memoryHolds = e.mib == 0 || ended.peakKib <= e.mib * 1024;
        std::printf("%-40s %-10s %-12s %6llu MiB%s\n", name.c_str(), e.outcome.c_str(),
                    ended.how.c_str(), (unsigned long long)(ended.peakKib / 1024),
                    outcomeHolds && memoryHolds ? "" : "  <- FAILS");
        if (!outcomeHolds || !memoryHolds) {
            ++failures;
            if (!memoryHolds)
                std::printf("  peak memory over the bound of %llu MiB\n",
                            (unsigned long long)e.mib);
            std::printf("  its output ends:\n%s\n", Tail(log).c_str());
        }
        std::fclose(log);
    }
    std::printf("%zu inputs, %d failures\n", files.size(), failures);
    return failures == 0 ? 0 : 1;
}
