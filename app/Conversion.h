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
#include "Components/JPEG2000/Jp2File.h"
#include "platform/AtomicFile.h"
#include "platform/Streams.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

// A JPEG 2000 file opened for decoding: a bare code-stream, or a JP2 file
// whose code-stream box is read through a window on the file. Raises Exception
// with the component's texts when the file is missing or holds no JPEG 2000
// code-stream, EStreamError when it cannot be read.
class TJ2kSource {
public:
    explicit TJ2kSource(const std::string& path);
    TStream& Codestream() { return FWindow ? static_cast<TStream&>(*FWindow) : FFile; }
    // The JP2 file's boxes; null for a bare code-stream.
    const Jp2Header* Boxes() const { return FBoxed ? &FHeader : nullptr; }
    // The JP2 file ends inside its code-stream box.
    bool Cut() const { return FBoxed && FHeader.codestreamCut; }

private:
    TFileStream FFile;
    bool FBoxed = false;
    Jp2Header FHeader;
    std::unique_ptr<TStreamWindow> FWindow;
};

// What of the picture a conversion writes. Plain values, so that they can go
// wherever the decode runs; the defaults write the whole picture at full size
// as a 24-bit BMP, alpha laid on white.
struct TPictureOptions {
    // Resolution levels left out: each halves the width and the height. More
    // than the picture has is an error.
    int Reduce = 0;
    // A rectangle of the picture in full-resolution pixels from its top left
    // corner; RegionWidth 0: the whole picture. It is clipped to the picture
    // (an error when nothing is left) and reduced with it. In a picture whose
    // colour components are sampled more coarsely than the picture, its left
    // and top edges move back to where such a sample starts.
    int64_t RegionX = 0, RegionY = 0, RegionWidth = 0, RegionHeight = 0;
    // A picture with alpha is written with it: 32 bits a pixel, BITMAPV5
    // header with an alpha mask. Pictures without alpha stay 24-bit.
    bool Alpha = false;

    bool HasRegion() const { return RegionWidth > 0 && RegionHeight > 0; }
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
// picture: the level, the rectangle and the alpha; errors in them (a reduction
// the picture does not have, a rectangle outside it) and a BMP file past the
// format's 4 GiB are said in Error before anything is decoded.
TConvertedFile ConvertJ2kFile(const std::string& source, const std::string& output,
                              std::stop_token stop = {}, int threads = 0, uint64_t memory = 0,
                              const std::function<void(int64_t, int64_t)>& progress = {},
                              const TPictureOptions& picture = {});
// ConvertJ2kFile into an output the caller made (the preview's shared memory):
// the whole picture, as a 24-bit BMP.
TConvertedFile ConvertJ2kFileTo(const std::string& source, std::unique_ptr<TAtomicOutput> output,
                                std::stop_token stop = {});
// The same decode in this process, through the same decoder classes: what the
// decode process runs, and what tests and tools may call directly. A stop ends
// it between bands and in its reads.
TConvertedFile ConvertJ2kFileInProcess(const std::string& source, const std::string& output,
                                       std::stop_token stop = {}, int threads = 0,
                                       uint64_t memory = 0,
                                       const std::function<void(int64_t, int64_t)>& progress = {},
                                       const TPictureOptions& picture = {});
// The in-process decode of an open file into an open output (taken by the
// result when the decode gives a file).
TConvertedFile ConvertJ2kStream(TStream& file, std::unique_ptr<TAtomicOutput> output,
                                std::stop_token stop, int threads, uint64_t memory,
                                const std::function<void(int64_t, int64_t)>& progress,
                                const TPictureOptions& picture = {});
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
    // What of each picture is written (before the first Advance or Take).
    void SetPictureOptions(const TPictureOptions& picture) { FPicture = picture; }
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

    // Set before the first Advance or Take: called on a worker after each band
    // of file i, with its rows written and its rows in all.
    std::function<void(size_t i, int64_t done, int64_t total)> OnRows;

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
    TPictureOptions FPicture;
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
