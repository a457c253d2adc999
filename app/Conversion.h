#pragma once
// Converting one JPEG 2000 file into a BMP file, the same way for the command line
// and for the window's batch. The steps are separate so that the caller asks its
// own questions (terminal or box) between them and may decode on a worker:
//
//   TConversionPlan plan = run.Plan(source, folder);  // name; clash with this run
//   if (!plan.Error.empty()) fail;                     // the later file fails
//   if (plan.Exists) ask, before any decoding;         // No: skip the file
//   TConvertedFile f = ConvertJ2kFile(source, plan.Output, stop);  // any thread
//   if (!f.Ok()) fail with f.Error;                    // nothing is written
//   run.Commit(plan, f);                               // named; recorded in the run
//
// The decode streams into the output file as it goes: the file is made at its
// full size under no name, each band of rows is written where it belongs, and
// the file takes its name only at the commit. A file that is not committed
// vanishes. Files are read under the name given; only the output name is
// lower-cased.
#include "platform/AtomicFile.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmora {

// The message of a decode that gave not a single tile: nothing is written then.
extern const char* const kDecodingFailedMessage;

struct TConvertedFile {
    // The BMP file, written in full but not yet under its name; null on
    // failure and when stopped.
    std::unique_ptr<TAtomicOutput> Output;
    bool Complete = false;          // every tile was decoded
    bool Empty = false;             // not one tile was decoded (then Error is set)
    bool Stopped = false;           // the stop ended the decode
    std::string Error;              // the component's message text on failure
    bool OutOfMemory = false;       // the failure was an allocation
    std::vector<std::string> Notes; // the codec's lines for this file ("warning: …")
    bool Ok() const { return Output != nullptr; }
};

// Decodes a JPEG 2000 file into a BMP file for output, band by band, in a
// decode process of its own (pelmora-decode, locked down): this process opens
// the file and makes the unnamed output, the decode process reads the one and
// writes the other. Safe on any thread, several at once. A stop kills the
// decode process; the result is then Stopped and the output gone. A decode
// process that dies or runs out of time makes a failed file ("the decoder
// stopped on damaged data (killed by signal 11)"). threads: codec threads for
// this file (0: every core). memory: bytes the decode may hold (0: the default,
// a quarter of physical memory); a single tile larger than that is decoded in
// strips. progress: rows written and rows in all, after each band.
TConvertedFile ConvertJ2kFile(const std::string& source, const std::string& output,
                              std::stop_token stop = {}, int threads = 0, uint64_t memory = 0,
                              const std::function<void(int64_t, int64_t)>& progress = {});
// The same decode in this process, through the same decoder classes: what the
// decode process runs, and what tests and tools may call directly. A stop ends
// it between bands and in its reads.
TConvertedFile ConvertJ2kFileInProcess(const std::string& source, const std::string& output,
                                       std::stop_token stop = {}, int threads = 0,
                                       uint64_t memory = 0,
                                       const std::function<void(int64_t, int64_t)>& progress = {});
// The in-process decode of an open file into an open output (taken by the
// result when the decode gives a file).
TConvertedFile ConvertJ2kStream(TStream& file, std::unique_ptr<TAtomicOutput> output,
                                std::stop_token stop, int threads, uint64_t memory,
                                const std::function<void(int64_t, int64_t)>& progress);
// The reason of a file whose decode process ended without its result.
std::string DecoderDiedMessage(const std::string& reason);

// Whether anything is at path, a dangling symbolic link included (it would be replaced).
bool OutputExists(const std::string& path);

struct TConversionPlan {
    std::string Source;  // as given
    std::string Output;  // BmpFileName(Source, folder)
    bool Exists = false; // something is at Output: ask before decoding
    bool Repeat = false; // this very source was converted earlier in this run: skip it
    std::string Error;   // Output was written earlier in this run from another source
};

// One run (a command line or a batch): remembers what it wrote, so that a later
// file never replaces an earlier one's output.
class TConversionRun {
public:
    TConversionPlan Plan(const std::string& source, const std::string& folder) const;
    // Gives file (Ok(), made for plan.Output) its name and records it. Raises
    // Exception when that fails; the old file is then left as it was.
    void Commit(const TConversionPlan& plan, TConvertedFile& file);

private:
    std::map<std::string, std::string> FOutputs; // written output (folder resolved) -> source
    std::set<std::string> FSources;              // converted sources (resolved)
};

// Bytes a decode of the file into a BMP file is expected to hold at its peak,
// from its image header (found through the JP2 boxes wherever the code-stream
// starts), when the decode may hold `memory` bytes (0: the default); 0 when the
// header cannot be read (the decode will say why).
uint64_t DecodeMemoryEstimate(const std::string& source, uint64_t memory = 0);
// The default budget for decodes in flight and for one decode: a quarter of
// physical memory.
uint64_t DefaultDecodeBudget();

// Decodes the files of a run ahead of their use, on worker threads, while the
// caller prompts for and writes earlier files in list order. At most `jobs`
// decodes run at once; with more than one job, up to `jobs` files past the one in
// use are decoded ahead (one job: only the file in use, one after another). A file
// is not started while the estimated memory of the pictures in flight would pass
// the budget, unless nothing else is in flight. Codec threads are shared out so
// that all decodes together use about every core.
class TDecodeAhead {
public:
    // File i goes to outputs[i]. budget: bytes of decodes in flight, and what
    // one decode may hold. onReady(i), when set, is called on a worker once file
    // i's result is there.
    TDecodeAhead(std::vector<std::string> sources, std::vector<std::string> outputs, int jobs,
                 uint64_t budget = DefaultDecodeBudget(), std::function<void(size_t)> onReady = {});
    // Advance, Take and the destructor belong to one thread, the consumer's.
    // Stops every decode and waits for the workers.
    ~TDecodeAhead();
    TDecodeAhead(const TDecodeAhead&) = delete;
    TDecodeAhead& operator=(const TDecodeAhead&) = delete;

    // A held file is not decoded ahead (its output exists and the answer is not
    // known yet); Release or Take lets it go.
    void Hold(size_t i);
    void Release(size_t i);
    // File i is not wanted: its decode is stopped and its picture dropped.
    void Drop(size_t i);
    // Files before `first` are finished with; decoding ahead counts from there.
    // The workers start at the first Advance or Take, so that holds come first.
    void Advance(size_t first);
    // Whether file i's result is there (Take will not wait).
    bool Ready(size_t i) const;
    // Waits for file i's result (starting its decode when needed) and hands it over.
    TConvertedFile Take(size_t i);
    // Stops every decode; later Takes return Stopped results.
    void StopAll();

private:
    enum class TState { Waiting, Held, Running, Done, Dropped };
    struct TItem {
        std::string source, output;
        TState state = TState::Waiting;
        uint64_t estimate = 0;
        bool estimated = false;
        bool dropped = false;
        std::stop_source stop;
        TConvertedFile result;
    };
    void StartWorkers();
    void Work();
    // The next file a worker may start, or the file count when there is none.
    size_t NextToStart();

    std::vector<std::unique_ptr<TItem>> FItems;
    int FJobs;
    uint64_t FBudget;
    std::function<void(size_t)> FOnReady;
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    size_t FFirst = 0;
    size_t FWanted = SIZE_MAX; // a Take is waiting for this file
    uint64_t FInFlight = 0;    // estimated bytes of running and held-back results
    int FRunning = 0;
    bool FStopping = false;
    std::vector<std::thread> FWorkers;
};

} // namespace pelmora
