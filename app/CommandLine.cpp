#include "app/CommandLine.h"
#include "platform/Check.h"

#include "app/Conversion.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/Prompt.h"
#include "platform/Registry.h"
#include "platform/SysError.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <new>
#include <set>
#include <thread>
#include <unistd.h>

namespace pelmora {

namespace {

std::string CurrentDirectory() {
    std::string dir(PATH_MAX, '\0');
    if (!::getcwd(dir.data(), dir.size())) throw Exception("Cannot read the current directory");
    dir.resize(dir.find('\0'));
    return dir;
}

} // namespace

std::string ExecutablePath() {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return {};
    path.resize(size_t(n));
    return path;
}

void RegisterShellVerbs(const std::string& programPath) {
    const std::string quoted = "\"" + programPath + "\"";
    const struct {
        const char* key;
        std::string value;
    } verbs[] = {
        {".JP2\\Shell\\Open\\Command", quoted + " \"%1\""},
        {".JP2\\Shell\\View\\Command", quoted + " v \"%1\""},
        {".JP2\\Shell\\Convert\\Command", quoted + " c \"%1\""},
    };
    TRegistry registry;
    for (const auto& verb : verbs) {
        registry.OpenKey(verb.key, true);
        registry.WriteString("", verb.value);
        registry.CloseKey();
    }
}

std::string BmpFileName(const std::string& source, const std::string& folder) {
    std::string name = AsciiLower(NamePart(source));
    if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    return out + name + ".bmp";
}

const char* const kReplaceCaption = "Continue save ?";

std::string ReplaceQuestion(const std::string& path) {
    return path + " already exist. Do you want to replace it?";
}

bool ConfirmReplace(const std::string& path,
                    const std::function<bool(const std::string&, const std::string&)>& ask) {
    return ask(ReplaceQuestion(path), kReplaceCaption);
}

bool ConfirmReplace(const std::string& path) {
    return ConfirmReplace(path, AskYesNo);
}

uint64_t ParseMemorySize(const std::string& text) {
    uint64_t n = 0;
    const char* end = text.data() + text.size();
    const auto [rest, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || rest == text.data() || n == 0) return 0;
    std::string unit(rest, end);
    if (unit.size() == 2 && (unit[1] == 'B' || unit[1] == 'b')) unit.resize(1);
    if (unit.size() == 3 && unit[1] == 'i' && unit[2] == 'B') unit.resize(1);
    int shift = 0;
    if (unit.empty()) {
        shift = 0;
    } else if (unit.size() == 1 && std::string("kKmMgGtT").find(unit[0]) != std::string::npos) {
        shift = 10 * int(1 + std::string("kmgt").find(char(std::tolower(unit[0]))));
    } else {
        return 0;
    }
    if (n > (UINT64_MAX >> shift)) return 0;
    return n << shift;
}

TConvertOptions ParseConvertArguments(const std::vector<std::string>& args) {
    TConvertOptions options;
    const auto jobs = [&](const std::string& text) {
        int n = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 1024)
            throw EUsage("-j wants a number of files from 1 to 1024, not '" + text + "'");
        options.Jobs = n;
    };
    const auto memory = [&](const std::string& text) {
        options.Memory = ParseMemorySize(text);
        if (options.Memory == 0)
            throw EUsage("--memory wants a size such as 512M or 2G, not '" + text + "'");
    };
    bool optionsEnded = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            options.Files.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--keep-going" || a == "-k") {
            options.KeepGoing = true;
        } else if (a == "--replace" || a == "--keep") {
            const TAnswer answer = a == "--replace" ? TAnswer::YesToAll : TAnswer::NoToAll;
            if (options.Answer && *options.Answer != answer)
                throw EUsage("--replace and --keep exclude each other");
            options.Answer = answer;
        } else if (a == "--memory") {
            if (++i == args.size()) throw EUsage(a + " wants a size");
            memory(args[i]);
        } else if (a.rfind("--memory=", 0) == 0) {
            memory(a.substr(9));
        } else if (a == "-j" || a == "--jobs") {
            if (++i == args.size()) throw EUsage(a + " wants a number of files");
            jobs(args[i]);
        } else if (a.rfind("--jobs=", 0) == 0) {
            jobs(a.substr(7));
        } else if (a.rfind("-j", 0) == 0 && a[1] == 'j') {
            jobs(a.substr(2));
        } else if (IsJpeg2000Name(a)) {
            options.Files.push_back(a); // a file whose name starts with a dash
        } else {
            throw EUsage("unknown option '" + a + "'");
        }
    }
    return options;
}

namespace {

// One updating line on a terminal: "[k/N] name  (x files/s)".
class TProgressLine {
public:
    explicit TProgressLine(size_t total)
        : FOn(total > 1 && ::isatty(STDERR_FILENO)), FTotal(total),
          FStart(std::chrono::steady_clock::now()) {}
    ~TProgressLine() { Clear(); }
    void Show(size_t done, const std::string& name) {
        if (!FOn) return;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - FStart).count();
        char rate[32] = "";
        if (done > 0 && seconds > 0)
            std::snprintf(rate, sizeof rate, "  (%.1f files/s)", double(done) / seconds);
        std::fprintf(stderr, "\r[%zu/%zu] %s%s\033[K", done + 1, FTotal, name.c_str(), rate);
        std::fflush(stderr);
        FShown = true;
    }
    // Before anything else is written to stderr.
    void Clear() {
        if (!FShown) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        FShown = false;
    }

private:
    bool FOn;
    size_t FTotal;
    std::chrono::steady_clock::time_point FStart;
    bool FShown = false;
};

} // namespace

int ConvertCommandLineFiles(const std::vector<std::string>& args,
                            const TFailureReport& reportFailure) {
    const TConvertOptions options = ParseConvertArguments(args);
    std::vector<std::string> sources;
    for (std::string path : options.Files) {
        const std::string name = NamePart(path);
        if (!IsJpeg2000Name(name)) {
            std::fprintf(stderr, "pelmora: %s: not a JPEG 2000 file name, skipped\n", path.c_str());
            continue;
        }
        if (path.empty() || path[0] != '/') path = CurrentDirectory() + "/" + path;
        sources.push_back(std::move(path));
    }
    if (sources.empty()) return 0;

    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::string> outputs;
    for (const std::string& path : sources)
        outputs.push_back(BmpFileName(path, FolderPart(path)));
    TDecodeAhead decoder(sources, outputs, options.Jobs > 0 ? options.Jobs : cores,
                         options.Memory > 0 ? options.Memory : DefaultDecodeBudget());
    std::optional<TAnswer> answerAll = options.Answer;
    // Files whose output is there already wait for their answer before decoding,
    // and so do those that share an output name with an earlier file.
    std::vector<bool> shared(sources.size());
    {
        std::set<std::string> outputs;
        for (size_t i = 0; i < sources.size(); ++i) {
            const std::string out = BmpFileName(sources[i], FolderPart(sources[i]));
            shared[i] = !outputs.insert(out).second;
            if (shared[i] || (answerAll != TAnswer::YesToAll && OutputExists(out))) decoder.Hold(i);
        }
    }

    TConversionRun run;
    TProgressLine progress(sources.size());
    int exitCode = 0;
    size_t failed = 0;
    // Without --keep-going the first failure ends the run; the files after it
    // count as not converted.
    const auto notConverted = [&](size_t count) {
        std::fprintf(stderr, "pelmora: %zu of %zu files not converted\n", count, sources.size());
    };
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string& path = sources[i];
        try {
            decoder.Advance(i);
            progress.Show(i, NamePart(path));
            const TConversionPlan plan = run.Plan(path, FolderPart(path));
            if (plan.Repeat) {
                decoder.Drop(i);
                continue;
            }
            if (!plan.Error.empty()) throw EFileFailed(path, plan.Error);
            if (plan.Exists) {
                TAnswer answer = answerAll.value_or(TAnswer::No);
                if (!answerAll) {
                    progress.Clear();
                    answer = AskYesNoAll(ReplaceQuestion(plan.Output), kReplaceCaption);
                    if (answer == TAnswer::YesToAll || answer == TAnswer::NoToAll)
                        answerAll = answer;
                    // From here on the files waiting for this answer may decode ahead.
                    if (answer == TAnswer::YesToAll)
                        for (size_t k = i + 1; k < sources.size(); ++k)
                            if (!shared[k]) decoder.Release(k);
                }
                if (answer == TAnswer::Unasked) exitCode = 1;
                if (answer != TAnswer::Yes && answer != TAnswer::YesToAll) {
                    decoder.Drop(i);
                    continue;
                }
            }
            TConvertedFile converted = decoder.Take(i);
            if (!converted.Notes.empty()) progress.Clear();
            for (const std::string& note : converted.Notes)
                std::fprintf(stderr, "pelmora: %s: %s\n", path.c_str(), note.c_str());
            if (!converted.Ok()) throw EFileFailed(path, converted.Error);
            if (!converted.Complete) {
                progress.Clear();
                std::fprintf(stderr,
                             "pelmora: %s: the code-stream is damaged or cut short; the parts that "
                             "could not be decoded are black\n",
                             path.c_str());
                exitCode = 1;
            }
            try {
                run.Commit(plan, converted);
            } catch (const std::bad_alloc&) {
                throw EFileFailed(path, SysErrorMessage(8));
            } catch (const std::exception& e) {
                throw EFileFailed(path, e.what());
            }
        } catch (const EFileFailed& e) {
            progress.Clear();
            ++failed;
            if (!options.KeepGoing) {
                // Said before the decodes still running are waited for.
                decoder.StopAll();
                if (!reportFailure) throw;
                reportFailure(e.Path, e.Message);
                notConverted(failed + sources.size() - 1 - i);
                return 1;
            }
            decoder.Drop(i);
            if (!reportFailure) throw;
            reportFailure(e.Path, e.Message);
        }
    }
    if (failed == 0) return exitCode;
    notConverted(failed);
    return 1;
}

} // namespace pelmora
