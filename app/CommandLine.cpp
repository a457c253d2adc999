/*
 * Converts the files and folders named on the command line to BMP files. ParseConvertArguments
 * reads the options; the names are then expanded into sources, each with its output folder or an
 * error kept for its turn. A TDecodeAhead decoder works ahead of the main loop, which takes the
 * files strictly in order. At each turn the loop plans the output with TConversionRun, asks about
 * an existing output unless an answer for all is known, takes the decoded picture and commits it.
 * Failures go to reportFailure, or leave as EFileFailed when none is given.
 */
#include "app/CommandLine.h"
#include "platform/Check.h"

#include "app/Conversion.h"
#include "platform/Exception.h"
#include "platform/HeapPolicy.h"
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
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pelmora {

namespace {

std::string CurrentDirectory() {
    // getcwd writes a terminated string into the PATH_MAX buffer, and the string is cut at the
    // terminator; a path too long for the buffer, or any other getcwd failure, throws.
    std::string dir(PATH_MAX, '\0');
    if (!::getcwd(dir.data(), dir.size())) throw Exception("Cannot read the current directory");
    dir.resize(dir.find('\0'));
    return dir;
}

} // namespace

std::string ExecutablePath() {
    std::string path(PATH_MAX, '\0');
    // readlink does not terminate what it writes, so its byte count sets the length; an empty
    // string means the link could not be read.
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0) return {};
    path.resize(size_t(n));
    return path;
}

void RegisterShellVerbs(const std::string& programPath) {
    // The quotes keep a program path with spaces as one word of the command, and the shell puts
    // the file's path in place of %1; Open passes no letter, View passes v and Convert passes c.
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
    // The name is lowered by AsciiLower and cut at its first dot, not its last, so Scan.Part.JP2
    // gives scan.bmp.
    std::string name = AsciiLower(NamePart(source));
    if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    std::string out = folder;
    // A slash is added only when missing, so /out and /out/ both give /out/scan.bmp.
    if (out.empty() || out.back() != '/') out += '/';
    return out + name + ".bmp";
}

// The caption and question are shared by ConfirmReplace and the command-line loop's AskYesNoAll,
// so both ask in the same words.
const char* const kReplaceCaption = "Continue save ?";

std::string ReplaceQuestion(const std::string& path) {
    return path + " already exist. Do you want to replace it?";
}

// ask gets the question and then the caption, and its answer is returned as is; the one-argument
// form passes AskYesNo.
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
    // from_chars takes only leading digits, with no sign or spaces; no digits, a value past 64
    // bits, or zero all give 0, which the --memory option takes as invalid.
    const auto [rest, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || rest == text.data() || n == 0) return 0;
    std::string unit(rest, end);
    // A b or B after one letter, or iB after one letter, is dropped, so 512MB, 512Mb and 512MiB
    // all leave M; a lone B is one letter not in the list and is refused.
    if (unit.size() == 2 && (unit[1] == 'B' || unit[1] == 'b')) unit.resize(1);
    if (unit.size() == 3 && unit[1] == 'i' && unit[2] == 'B') unit.resize(1);
    int shift = 0;
    if (unit.empty()) {
        shift = 0;
    } else if (unit.size() == 1 && std::string("kKmMgGtT").find(unit[0]) != std::string::npos) {
        // The letter's place in kmgt gives the power of 1024: k is 10 bits, m 20, g 30, t 40; 512M
        // is 512 << 20 = 536870912 bytes.
        shift = 10 * int(1 + std::string("kmgt").find(char(std::tolower(unit[0]))));
    } else {
        return 0;
    }
    // Refused rather than wrapped when the shift would push bits past 64, as with 16777216T.
    if (n > (UINT64_MAX >> shift)) return 0;
    return n << shift;
}

TConvertOptions ParseConvertArguments(const std::vector<std::string>& args) {
    TConvertOptions options;
    // Each value lambda fills options directly and throws EUsage quoting the refused text, so the
    // first bad value ends the parse; here the whole text must be the number, so 4x fails.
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
    const auto reduce = [&](const std::string& text) {
        int n = -1;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > 32)
            throw EUsage("--reduce wants a number of levels from 0 to 32, not '" + text + "'");
        options.Picture.Reduce = n;
    };
    const auto region = [&](const std::string& text) {
        int64_t v[4] = {};
        const char* at = text.data();
        const char* end = text.data() + text.size();
        bool ok = true;
        for (int k = 0; k < 4 && ok; ++k) {
            const auto [next, ec] = std::from_chars(at, end, v[k]);
            // Each value must be followed by a comma, except the last, which must end the text; X
            // and Y may be 0, width and height must be at least 1, and none may pass UINT32_MAX.
            // 10,20,300,200 sets X 10, Y 20, width 300 and height 200.
            ok = ec == std::errc() && next != at && v[k] >= (k < 2 ? 0 : 1) &&
                 v[k] <= int64_t(UINT32_MAX) &&
                 (k == 3 ? next == end : next != end && *next == ',');
            at = next + 1;
        }
        if (!ok)
            throw EUsage("--region wants X,Y,WIDTH,HEIGHT in pixels, the width and height above "
                         "0, not '" +
                         text + "'");
        options.Picture.RegionX = v[0], options.Picture.RegionY = v[1];
        options.Picture.RegionWidth = v[2], options.Picture.RegionHeight = v[3];
    };
    // An option and its value, as "--name VALUE" or "--name=VALUE".
    size_t i = 2;
    // valued shares i with the loop: in the spaced form it moves i onto the value, which the
    // loop's ++i then steps past. The short name takes only the spaced form, so -o=dir is not read
    // as -o. Scanning starts at index 2, past the first two arguments.
    const auto valued = [&](const std::string& a, const char* name, const char* shortName,
                            const std::function<void(const std::string&)>& take) {
        const std::string n = name;
        if (a == n || (shortName && a == shortName)) {
            if (++i == args.size()) throw EUsage(a + " wants a value");
            take(args[i]);
            return true;
        }
        if (a.rfind(n + "=", 0) == 0) {
            take(a.substr(n.size() + 1));
            return true;
        }
        return false;
    };
    const auto outputDir = [&](const std::string& text) {
        if (text.empty()) throw EUsage("-o wants a folder");
        options.OutputDir = text;
    };
    bool optionsEnded = false;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone dash, anything not starting with a dash, and everything after -- are names;
        // option spellings are tested before names, so a file called -k must come after --.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            options.Files.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--keep-going" || a == "-k") {
            options.KeepGoing = true;
        } else if (a == "--replace" || a == "--keep") {
            // Repeating the same one is allowed; the two together are refused whatever their
            // order.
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
            // The attached form, as in -j8; a bare -j was taken above with its value in the next
            // argument.
            jobs(a.substr(2));
        } else if (a == "-r" || a == "--recursive") {
            options.Recursive = true;
        } else if (a == "--alpha") {
            options.Picture.Alpha = true;
        } else if (valued(a, "--output-dir", "-o", outputDir) ||
                   valued(a, "--reduce", nullptr, reduce) ||
                   valued(a, "--region", nullptr, region)) {
            // taken with its value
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
    // The line shows only for more than one file and only when stderr is a terminal, so piped or
    // redirected output gets no carriage returns or escape codes.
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
        // \r returns to the line's start and ESC [K erases what a longer earlier name left. done
        // is the index of the file now starting, shown counting from 1, and the rate counts every
        // file passed, skipped or failed ones included: index 3 of 10 after 1.5 seconds shows
        // [4/10] at 2.0 files/s.
        std::fprintf(stderr, "\r[%zu/%zu] %s%s\033[K", done + 1, FTotal, name.c_str(), rate);
        std::fflush(stderr);
        FShown = true;
    }
    // Before anything else is written to stderr.
    void Clear() {
        if (!FShown) return;
        // Nothing ends the progress line, so other stderr text would continue after it; erasing it
        // first gives that text a clean line.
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

namespace {

// A file of the run: where its output goes, or why it fails at its turn.
struct TSource {
    std::string path;   // absolute
    std::string folder; // of its output
    std::string error;  // a folder that could not be read or made
};

std::string SystemReason(int error) {
    return std::strerror(error);
}

// Whether the entry is a folder, without following a link.
bool IsFolderEntry(const std::string& path, const dirent& entry) {
    // Some file systems leave d_type as DT_UNKNOWN, and only then is lstat asked; as lstat does
    // not follow links, a link to a folder counts as no folder here.
    if (entry.d_type == DT_DIR) return true;
    if (entry.d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The JPEG 2000 files of a folder in name order, then (recursive) those of its
// subfolders, each subfolder in name order, its outputs in a folder of the same
// name under outFolder when mirror. Links to folders are not followed, so a
// walk never loops; a link to a file counts as the file.
void WalkFolder(const std::string& dir, const std::string& outFolder, bool recursive, bool mirror,
                std::vector<TSource>& into) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        into.push_back({dir, outFolder, "cannot read the folder: " + SystemReason(errno)});
        return;
    }
    std::vector<std::string> files, folders;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        if (IsFolderEntry(path, *e)) {
            if (recursive) folders.push_back(name);
        } else if (IsJpeg2000Name(name)) {
            files.push_back(name);
        }
        errno = 0;
    }
    // Read before closedir, which may set errno itself; a folder that failed partway adds only its
    // error item, none of the files already read.
    const int readError = errno;
    ::closedir(d);
    if (readError != 0) {
        into.push_back({dir, outFolder, "cannot read the folder: " + SystemReason(readError)});
        return;
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const std::string& name : files) {
        // A link to a folder with a picture's name is no picture either.
        struct stat st {};
        if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        into.push_back({dir + "/" + name, outFolder, {}});
    }
    // Without mirroring, each subfolder's outputs go beside its own files; with mirroring, they go
    // to the same relative place under outFolder, so dir/a/b under out gives out/a/b.
    for (const std::string& name : folders)
        WalkFolder(dir + "/" + name, mirror ? outFolder + "/" + name : dir + "/" + name, recursive,
                   mirror, into);
}

// Makes the folder and those above it; the reason when that fails, else empty.
std::string MakeFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return ec.message();
    struct stat st {};
    // stat follows links, so an existing link to a folder is accepted as the folder.
    if (::stat(path.c_str(), &st) != 0) return SystemReason(errno);
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    return {};
}

} // namespace

int ConvertCommandLineFiles(const std::vector<std::string>& args,
                            const TFailureReport& reportFailure) {
    const TConvertOptions options = ParseConvertArguments(args);
    // Relative paths are joined to the current directory as they stand, without resolving . or ..
    const auto absolute = [](std::string path) {
        if (path.empty() || path[0] != '/') path = CurrentDirectory() + "/" + path;
        return path;
    };
    // The output folder is made before anything else, and must take files.
    std::string outDir;
    if (!options.OutputDir.empty()) {
        outDir = WithoutTrailingSlashes(absolute(options.OutputDir));
        std::string why = MakeFolder(outDir);
        // Making files in the folder needs both write and search permission; access checks them
        // for the real user.
        if (why.empty() && ::access(outDir.c_str(), W_OK | X_OK) != 0) why = SystemReason(errno);
        if (!why.empty()) {
            why = "cannot be used as the output folder: " + why;
            // With reportFailure, the run ends with exit code 1 before any file is looked at.
            if (!reportFailure) throw EFileFailed(outDir, why);
            reportFailure(outDir, why);
            return 1;
        }
    }
    std::vector<TSource> items;
    for (const std::string& given : options.Files) {
        const std::string path = absolute(given);
        struct stat st {};
        // stat follows links, so a link to a folder named here is walked, while links met inside
        // the walk are not. Outputs mirror the tree only under -o; otherwise they go beside their
        // sources.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const std::string dir = WithoutTrailingSlashes(path);
            const size_t before = items.size();
            WalkFolder(dir, outDir.empty() ? dir : outDir, options.Recursive, !outDir.empty(),
                       items);
            // An unreadable folder adds its error item, so this message means the folder was read
            // and held no matching file.
            if (items.size() == before)
                std::fprintf(stderr, "pelmora: %s: no JPEG 2000 files in this folder%s\n",
                             given.c_str(), options.Recursive ? " or below it" : "");
            continue;
        }
        // Such names are skipped with a message and are not counted as failures; a single file
        // given with -o writes straight into the output folder.
        if (!IsJpeg2000Name(NamePart(given))) {
            std::fprintf(stderr, "pelmora: %s: not a JPEG 2000 file name, skipped\n",
                         given.c_str());
            continue;
        }
        items.push_back({path, outDir.empty() ? FolderPart(path) : outDir, {}});
    }
    // Nothing to convert is not a failure.
    if (items.empty()) return 0;
    if (items.size() > 1) KeepBuffersForNextFile();
    // Mirrored folders are made before the decodes that write into them.
    if (!outDir.empty()) {
        // Each distinct folder is made once, and its result, empty or a reason, is kept, so every
        // item bound for a folder that failed gets the same error.
        std::map<std::string, std::string> made; // folder -> why it cannot be made
        for (TSource& item : items) {
            if (!item.error.empty()) continue;
            auto it = made.find(item.folder);
            if (it == made.end()) it = made.emplace(item.folder, MakeFolder(item.folder)).first;
            if (!it->second.empty())
                item.error = "cannot make the output folder " + item.folder + ": " + it->second;
        }
    }
    std::vector<std::string> sources, outputs;
    for (const TSource& item : items) {
        sources.push_back(item.path);
        // sources and outputs stay index-aligned with items; an item with an error gets an empty
        // output name and is dropped from the decoder below.
        outputs.push_back(item.error.empty() ? BmpFileName(item.path, item.folder) : std::string());
    }

    // hardware_concurrency may return 0, so at least one is used; -j and --memory override the
    // core count and DefaultDecodeBudget.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    TDecodeAhead decoder(sources, outputs, options.Jobs > 0 ? options.Jobs : cores,
                         options.Memory > 0 ? options.Memory : DefaultDecodeBudget());
    decoder.SetPictureOptions(options.Picture);
    std::optional<TAnswer> answerAll = options.Answer;
    // Files whose output is there already wait for their answer before decoding,
    // and so do those that share an output name with an earlier file.
    std::vector<bool> shared(sources.size());
    {
        std::set<std::string> taken;
        for (size_t i = 0; i < sources.size(); ++i) {
            if (!items[i].error.empty()) {
                decoder.Drop(i);
                continue;
            }
            // The first file to claim an output name is not held for sharing; later ones with the
            // same name are, and so are files whose output exists unless --replace was given. With
            // -o out, a/x.jp2 and b/X.JP2 both make out/x.bmp, so the second waits.
            shared[i] = !taken.insert(outputs[i]).second;
            if (shared[i] || (answerAll != TAnswer::YesToAll && OutputExists(outputs[i])))
                decoder.Hold(i);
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
            if (!items[i].error.empty()) throw EFileFailed(path, items[i].error);
            progress.Show(i, NamePart(path));
            const TConversionPlan plan = run.Plan(path, items[i].folder);
            // A Repeat plan is dropped with no message and does not count as a failure.
            if (plan.Repeat) {
                decoder.Drop(i);
                continue;
            }
            if (!plan.Error.empty()) throw EFileFailed(path, plan.Error);
            if (plan.Exists) {
                // A known answer for all is used as is; otherwise the user is asked, and
                // Yes-to-all or No-to-all is kept for every later file. Yes-to-all also releases
                // the later held files, except those sharing an earlier output name, which still
                // get their own check at their turn.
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
                // An Unasked answer skips the file like a No and also makes the exit code 1.
                if (answer == TAnswer::Unasked) exitCode = 1;
                if (answer != TAnswer::Yes && answer != TAnswer::YesToAll) {
                    decoder.Drop(i);
                    continue;
                }
            }
            TConvertedFile converted = decoder.Take(i);
            // Notes are printed before the failure check, so they show even for a file that then
            // fails.
            if (!converted.Notes.empty()) progress.Clear();
            for (const std::string& note : converted.Notes)
                std::fprintf(stderr, "pelmora: %s: %s\n", path.c_str(), note.c_str());
            if (!converted.Ok()) throw EFileFailed(path, converted.Error);
            // An incomplete picture is still committed, with its undecoded parts black; it sets
            // the exit code to 1 but is not counted as failed.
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
                // This counts the current file and the ones after it that were not reached:
                // failing at index 3 of 10 gives 1 + 10 - 1 - 3 = 7.
                notConverted(failed + sources.size() - 1 - i);
                return 1;
            }
            decoder.Drop(i);
            // Without reportFailure the exception leaves even under --keep-going, so carrying on
            // past a failure needs the callback.
            if (!reportFailure) throw;
            reportFailure(e.Path, e.Message);
        }
    }
    // Skipped files, kept outputs and repeats are not failures, so exitCode alone decides: 1 after
    // an incomplete picture or an Unasked answer, otherwise 0.
    if (failed == 0) return exitCode;
    notConverted(failed);
    return 1;
}

} // namespace pelmora
