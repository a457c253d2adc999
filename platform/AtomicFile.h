#pragma once
// Writing a user's file without ever destroying what was there: the content goes
// to an unnamed file in the target's folder (a named temporary file where the file
// system has no unnamed ones or /proc is not there to link one), which is flushed
// to disk while it still has no name, then linked under the target's name (a new
// file) or under a short temporary name and at once renamed over the target, only
// after a complete, checked write; the folder is flushed after the rename. On
// failure nothing is left behind and the target is left as it was.
#include "platform/Streams.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace pelmora {

// A file that appears under its final name only when complete: an unnamed temporary
// file in the target's folder (a hidden named one where the file system has no
// unnamed files, or where /proc is not there to link it), written at any offset,
// flushed, and renamed over the target by Commit. Destroying it uncommitted leaves
// nothing behind and the target as it was; the signal clean-up covers it too.
// One thread uses an object at a time; objects may live on different threads.
class TAtomicOutput {
public:
    // Creates the temporary file next to path. Raises EStreamError "Cannot create
    // file "<path>". <reason>" when the folder is not writable.
    explicit TAtomicOutput(const std::string& path);
    // Writes into a file made elsewhere: the decode process writes the unnamed
    // output its parent made this way. SetSize and WriteAt only; Commit raises.
    // Takes the descriptor, closed with the object; path names it in messages.
    TAtomicOutput(int descriptor, const std::string& path);
    ~TAtomicOutput(); // discards the temporary file unless committed; never throws
    TAtomicOutput(const TAtomicOutput&) = delete;
    TAtomicOutput& operator=(const TAtomicOutput&) = delete;

    // Both raise EStreamError "Cannot write file "<path>". <reason>" on failure.
    void SetSize(uint64_t bytes);
    void WriteAt(uint64_t offset, const void* data, size_t bytes);
    // Reserves the file's blocks up to bytes, so that a full disk fails here
    // rather than at a later write; a file system that cannot reserve is left
    // to fail at the write. SetSize reserves what it sets.
    void Reserve(uint64_t bytes);
    // Puts what was written on the disk (the long part of a commit), so that
    // a caller may do it on a worker and leave only the naming to Commit.
    // Raises EStreamError on failure. Optional: Commit flushes what is not.
    void Flush();
    // Flushes what is not yet flushed, gives the file its name (replacing what
    // is there, keeping an existing target's mode; new files get 0666 less the
    // umask) and flushes the folder. Raises EStreamError on failure; the target
    // is then as it was and the output is gone, temporary name and all.
    void Commit();
    const std::string& Path() const { return FPath; }
    // The open temporary file, for handing to the decode process.
    int Descriptor() const { return FFile; }

private:
    void CreateNamed(const char* failure);
    bool Linkable() const; // /proc is there to link the unnamed file
    void NameUnnamedFile();
    void RenameNamedFile();
    void CommitSteps();

    void CopyToNamedFile();
    void Discard() noexcept;

    std::string FPath;
    std::string FFolder; // with its trailing slash; empty for the current folder
    int FFile = -1;
    std::string FTemp;     // the temporary file's name; empty while it has none
    int FSlot = -1;        // where the signal clean-up finds FTemp
    mode_t FNewMode = 0;   // what the kernel gave a new file here (0666 less the umask)
    bool FFlushed = false; // nothing written since the last flush
    bool FCommitted = false;
    bool FAdopted = false; // a file made elsewhere: never named here
};

// Runs writer on a stream over a TAtomicOutput for path and commits it.
void WriteFileAtomically(const std::string& path, const std::function<void(TStream&)>& writer);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of writes in
// progress before the process ends with the signal's usual status.
void RemoveTemporaryFilesOnSignals();

// Tests switch the unnamed file off to reach the named one.
void UseUnnamedTemporaryFiles(bool use);
// Where a descriptor's file is reached by name, "/proc/self/fd/" normally; tests
// point it at a missing folder to act as if /proc were not mounted.
void UseDescriptorFolder(const char* folder);
// Tests: called where the temporary name comes and goes with the signals held
// back, so a test can raise a signal exactly there.
void SetNamingHook(void (*hook)());
// Tests: called between the steps of Commit, so a test can end the process or
// fail the commit there: once the content is on the disk, and once it has its name.
enum class TCommitStep { Flushed, Named };
void SetCommitHook(void (*hook)(TCommitStep));

} // namespace pelmora
