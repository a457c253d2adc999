#pragma once
// Change notifications of the name space on Linux.
//
// A notification on a directory tree covers the tree's root and the folders
// below it that the name space has listed (enumerated), including those listed
// after the notification was made: its cost follows what the user has browsed,
// not the size of the disk. Folders that are deleted or moved away are
// dropped. Underneath is inotify.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelmora {

// The folders listed so far (file-system folders whose contents were
// enumerated). Thread-safe.
void ShellNoteListed(const std::string& path);
// Forgets a folder and everything below it.
void ShellForgetListed(const std::string& path);
// The listed folders at or below root.
std::vector<std::string> ShellListedBelow(const std::string& root);

class TShellChangeNotification {
public:
    // Watches root and the listed folders below it: with files, names of files
    // and folders, attributes and writes; otherwise only folders (names and
    // attributes). Null, with an errno value in *error, when the root cannot be
    // watched. A folder beyond the system's watch limit stays unwatched (said
    // once on stderr).
    static std::unique_ptr<TShellChangeNotification> Create(const std::string& root, bool files,
                                                            int* error = nullptr);
    ~TShellChangeNotification();
    TShellChangeNotification(const TShellChangeNotification&) = delete;
    TShellChangeNotification& operator=(const TShellChangeNotification&) = delete;

    // Readable (poll) when events are waiting.
    int Handle() const { return FFd; }
    // Reads the waiting events: true when one of the kind asked for was among
    // them, or when the system's queue overflowed (changes were lost).
    bool Next();
    // Number of folders watched now.
    std::size_t WatchCount() const;

private:
    TShellChangeNotification(int fd, std::string root, bool files);
    friend void ShellNoteListed(const std::string& path);
    void AddWatch(const std::string& path); // the caller holds no lock of ours
    void DropBelow(const std::string& path);

    int FFd;
    std::string FRoot;
    bool FFiles;
    mutable std::mutex FLock; // guards FPaths (listing threads add watches)
    std::map<int, std::string> FPaths;
};

// Tells when the mount table changes: /proc/self/mounts signals priority data
// (POLLPRI); a table file named by $PELMORA_MOUNTS is followed through its folder.
class TShellMountNotification {
public:
    TShellMountNotification();
    ~TShellMountNotification();
    TShellMountNotification(const TShellMountNotification&) = delete;
    TShellMountNotification& operator=(const TShellMountNotification&) = delete;

    int Handle() const { return FFd; } // -1 when the table cannot be followed
    bool Priority() const { return FPriority; }
    // Consumes the signal; true when the table may have changed (the name
    // space then reads it afresh).
    bool Next();

private:
    int FFd = -1;
    bool FPriority = false;
    std::string FName; // the table file's name in its folder (inotify)
};

// Makes the name space read the mount table afresh at its next question.
void ShellMountsChanged();

} // namespace pelmora
