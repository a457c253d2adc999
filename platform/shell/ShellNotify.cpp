// inotify under the name space's change notifications.
#include "platform/shell/ShellNotify.h"
#include "platform/Paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/inotify.h>
#include <unistd.h>

namespace pelmora {

namespace {

// The listed folders and the notifications that follow them. Lock order: this
// registry's lock before a notification's own.
struct TRegistry {
    // Guards both members below. AddWatch is called while this lock is held, so FLock is always
    // taken inside it and never the other way round.
    std::mutex Lock;
    // Normalized absolute paths, each kept once.
    std::set<std::string> Listed;
    // Notifications register themselves in Create and remove themselves in their destructor.
    std::vector<TShellChangeNotification*> Subscribers;
};
TRegistry& Registry() {
    static TRegistry r;
    return r;
}

// Makes the watch-limit message print once per process.
std::atomic<bool> limitSaid{false};

} // namespace

// Only the first listing of a path adds watches, one to each notification whose root covers the
// path. Relative paths are ignored.
void ShellNoteListed(const std::string& raw) {
    const std::string path = WithoutTrailingSlashes(raw);
    if (path.empty() || path[0] != '/') return;
    TRegistry& r = Registry();
    std::lock_guard guard(r.Lock);
    if (!r.Listed.insert(path).second) return;
    for (TShellChangeNotification* n : r.Subscribers)
        if (IsAtOrBelow(path, n->FRoot)) n->AddWatch(path);
}

void ShellForgetListed(const std::string& raw) {
    const std::string path = WithoutTrailingSlashes(raw);
    TRegistry& r = Registry();
    std::lock_guard guard(r.Lock);
    // Per the header, forgetting a folder also forgets the listed folders below it.
    std::erase_if(r.Listed, [&](const std::string& p) { return IsAtOrBelow(p, path); });
}

std::vector<std::string> ShellListedBelow(const std::string& raw) {
    const std::string root = WithoutTrailingSlashes(raw);
    TRegistry& r = Registry();
    std::lock_guard guard(r.Lock);
    std::vector<std::string> out;
    for (const auto& p : r.Listed)
        if (IsAtOrBelow(p, root)) out.push_back(p);
    return out;
}

// ---- directory trees -----------------------------------------------------------

TShellChangeNotification::TShellChangeNotification(int fd, std::string root, bool files)
    : FFd(fd), FRoot(std::move(root)), FFiles(files) {}

std::unique_ptr<TShellChangeNotification> TShellChangeNotification::Create(const std::string& raw,
                                                                           bool files, int* error) {
    const std::string root = WithoutTrailingSlashes(raw);
    // Zero means success; it is set on failure only.
    if (error) *error = 0;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<TShellChangeNotification> n(new TShellChangeNotification(fd, root, files));
    TRegistry& r = Registry();
    // The registry lock is held until the notification is subscribed. A folder listed at the same
    // moment is then either already in Listed or reaches this notification through Subscribers.
    std::lock_guard guard(r.Lock);
    n->AddWatch(root);
    // AddWatch stores nothing on failure. The errno it left behind is reported, with ENOENT when
    // none was set.
    if (n->FPaths.empty()) { // the root itself cannot be watched
        if (error) *error = errno ? errno : ENOENT;
        return nullptr;
    }
    // The root was already added above, so it is skipped here.
    for (const auto& p : r.Listed)
        if (p != root && IsAtOrBelow(p, root)) n->AddWatch(p);
    r.Subscribers.push_back(n.get());
    return n;
}

TShellChangeNotification::~TShellChangeNotification() {
    {
        TRegistry& r = Registry();
        std::lock_guard guard(r.Lock);
        // Unsubscribing comes before close, so no listing thread can add a watch to a closed
        // descriptor.
        std::erase(r.Subscribers, this);
    }
    close(FFd);
}

void TShellChangeNotification::AddWatch(const std::string& path) {
    // IN_ONLYDIR makes watches on non-folders fail. IN_EXCL_UNLINK ignores events from children
    // that are already unlinked.
    std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (FFiles) mask |= IN_CLOSE_WRITE;
    const int wd = inotify_add_watch(FFd, path.c_str(), mask);
    if (wd < 0) {
        // ENOSPC here means the per-user watch limit was reached.
        if (errno == ENOSPC && !limitSaid.exchange(true))
            std::fprintf(stderr, "pelmora: the system's limit of watched folders is reached; "
                                 "changes in further folders are not followed\n");
        return;
    }
    std::lock_guard guard(FLock);
    // inotify returns the existing descriptor for an inode it already watches, so this overwrites
    // the entry instead of adding a second one.
    FPaths[wd] = path;
}

std::size_t TShellChangeNotification::WatchCount() const {
    std::lock_guard guard(FLock);
    return FPaths.size();
}

// A folder was deleted or moved away: its watches and those below it go; the
// name space forgets that it was listed.
void TShellChangeNotification::DropBelow(const std::string& path) {
    {
        std::lock_guard guard(FLock);
        for (auto it = FPaths.begin(); it != FPaths.end();) {
            if (IsAtOrBelow(it->second, path)) {
                // Removing a watch later queues an IN_IGNORED event. Next then finds no entry and
                // skips it.
                inotify_rm_watch(FFd, it->first);
                it = FPaths.erase(it);
            } else {
                ++it;
            }
        }
    }
    // This runs after FLock is released because it takes the registry lock, which must come before
    // FLock.
    ShellForgetListed(path);
}

bool TShellChangeNotification::Next() {
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    std::vector<std::string> gone;
    for (;;) {
        const ssize_t got = read(FFd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so the loop drains every waiting event.
        if (got <= 0) break; // EAGAIN: nothing more waiting
        // Each record is a header followed by ev.len name bytes. The loop stops when a whole
        // header no longer fits.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event ev;
            std::memcpy(&ev, buffer + at, sizeof ev);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            // Events were lost, so the caller must assume anything changed.
            if (ev.mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            // Deleted folders are collected and dropped after the loop, because DropBelow takes
            // FLock and the registry lock. An IN_IGNORED event alone does not count as a change.
            if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                std::lock_guard guard(FLock);
                auto it = FPaths.find(ev.wd);
                if (it != FPaths.end()) {
                    if (ev.mask & IN_IGNORED)
                        FPaths.erase(it); // the kernel dropped it (deleted, unmounted)
                    else
                        gone.push_back(it->second);
                }
                if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) changed = true;
                continue;
            }
            const std::uint32_t names = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
            // Without files, only events about folders count: a file created in a watched folder
            // is ignored.
            if (FFiles ? (ev.mask & (names | IN_ATTRIB | IN_CLOSE_WRITE)) != 0
                       : (ev.mask & IN_ISDIR) && (ev.mask & (names | IN_ATTRIB)))
                changed = true;
        }
    }
    for (const auto& path : gone)
        if (path != FRoot) DropBelow(path);
    return changed;
}

// ---- the mount table ---------------------------------------------------------------

TShellMountNotification::TShellMountNotification() {
    const char* env = std::getenv("PELMORA_MOUNTS");
    // Without the variable, the kernel table is polled for priority data instead of being watched
    // through inotify.
    if (!env || !*env) {
        FFd = open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
        FPriority = true;
        return;
    }
    const std::string file = env;
    const auto slash = file.find_last_of('/');
    // For example, "/m" gives the folder "/", "t/m" gives "t", and a bare "m" gives ".".
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash ? slash : 1);
    FName = slash == std::string::npos ? file : file.substr(slash + 1);
    FFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The folder is watched rather than the file, so a table replaced by renaming (IN_MOVED_TO) is
    // still seen. On failure the handle becomes -1.
    if (FFd >= 0 &&
        inotify_add_watch(FFd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
        close(FFd);
        FFd = -1;
    }
}

TShellMountNotification::~TShellMountNotification() {
    if (FFd >= 0) close(FFd);
}

bool TShellMountNotification::Next() {
    if (FFd < 0) return false;
    bool changed = false;
    if (FPriority) {
        // The signal is consumed by the poll that saw it; reading keeps the
        // file's position where the next poll expects it.
        char buffer[4096];
        // Rereading from the start to the end also clears the priority signal for the next poll.
        lseek(FFd, 0, SEEK_SET);
        while (read(FFd, buffer, sizeof buffer) > 0) {
        }
        changed = true;
    } else {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = read(FFd, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                // Only events that name the table file count. Events on the folder itself carry no
                // name.
                if (ev->len && FName == ev->name) changed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
    // Makes the cached mount table be read again at the next question.
    if (changed) ShellMountsChanged();
    return changed;
}

} // namespace pelmora
