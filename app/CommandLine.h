#pragma once
// Program entry pieces that need no window: the shell verbs, the BMP output name,
// the replace prompt and the command-line conversion.
#include "app/Conversion.h"
#include "platform/Exception.h"
#include "platform/Prompt.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelmora {

// Writes the Open, View and Convert commands for ".JP2" into the settings store.
// Raises Exception "Failed to set data for ''" when the store cannot be written.
void RegisterShellVerbs(const std::string& programPath);
// The running executable's absolute path.
std::string ExecutablePath();

// Output path for a source file: the target folder, the file name cut at its
// first "." and lower-cased, and ".bmp". The folder is kept as given.
std::string BmpFileName(const std::string& source, const std::string& folder);
// Asks whether an existing output file may be replaced.
bool ConfirmReplace(const std::string& path);
// The same question through the given asker (text, caption; true for Yes).
bool ConfirmReplace(const std::string& path,
                    const std::function<bool(const std::string&, const std::string&)>& ask);
// The question's text and caption, for askers that offer more answers.
std::string ReplaceQuestion(const std::string& path);
extern const char* const kReplaceCaption;

// A file of a run failed: Path names it, Message is the failure's own text.
class EFileFailed : public Exception {
public:
    EFileFailed(std::string path, std::string message)
        : Exception(std::move(message)), Path(std::move(path)) {}
    std::string Path;
};
// Command-line arguments that make no sense (exit code 2).
class EUsage : public Exception {
public:
    using Exception::Exception;
};

// What follows "c" on the command line.
struct TConvertOptions {
    std::vector<std::string> Files; // every argument that is no option: files and folders
    int Jobs = 0;                   // files decoded at once; 0: one per core
    std::optional<TAnswer> Answer;  // --replace (YesToAll) or --keep (NoToAll)
    bool KeepGoing = false;         // --keep-going, -k: a failed file does not end the run
    uint64_t Memory = 0;            // --memory: bytes for decoding; 0: the default
    std::string OutputDir;          // -o, --output-dir: outputs go there, not beside the sources
    bool Recursive = false;         // -r, --recursive: folders with their subfolders
    TPictureOptions Picture;        // --reduce N, --region X,Y,W,H, --alpha
};
// A size such as 1G, 512M, 300k or 2GiB (powers of 1024; a bare number is
// bytes); 0 when the text is no size.
uint64_t ParseMemorySize(const std::string& text);
// Reads --replace, --keep, --keep-going (-k), -j N (-jN, --jobs N, --jobs=N), --memory SIZE
// (--memory=SIZE), -o DIR (--output-dir DIR, --output-dir=DIR), -r (--recursive), --reduce N
// (--reduce=N), --region X,Y,W,H (--region=X,Y,W,H), --alpha and "--" (the end of options).
// Raises EUsage for an unknown option or a bad value.
TConvertOptions ParseConvertArguments(const std::vector<std::string>& args);

using TFailureReport = std::function<void(const std::string& path, const std::string& message)>;
// The "c" mode: converts every ".jp2" argument (args[0] is the program, args[1]
// "c") into a ".bmp" beside it, or in the output folder; other names are said on
// stderr and skipped. A folder argument stands for the JPEG 2000 files in it, in
// name order, and with Recursive for those of its subfolders after them (the
// subfolders mirrored under the output folder); links to folders are not
// followed. A folder that cannot be read, or made in the output folder, fails
// as a file does. An output folder that cannot be made or written ends the run
// before anything is converted.
// A failure goes to reportFailure, or without one is raised as EFileFailed;
// it ends the run (files after it are not written) unless KeepGoing. After a
// failure stderr gets "pelmora: K of N files not converted". Raises EUsage for
// bad options. Returns the exit code: 0 when every file was converted or
// deliberately skipped, 1 when a file failed, a picture was written from a
// damaged code-stream or a file was skipped because nobody could be asked.
int ConvertCommandLineFiles(const std::vector<std::string>& args,
                            const TFailureReport& reportFailure = {});

} // namespace pelmora
