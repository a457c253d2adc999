// Drives: the mount points a file manager would show, read from the mount
// table without touching the mounted file systems.
#include "platform/Paths.h"
#include "platform/shell/Shell.h"
#include "platform/shell/ShellRecord.h"

#include "platform/shell/ShellNotify.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace pelmora {

namespace {

// The mount table escapes blanks and backslashes as octal (\040).
std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool IsNetworkType(const std::string& type) {
    static const char* const types[] = {
        "nfs",       "nfs4",          "cifs", "smb3",  "smbfs",      "ncpfs",       "afs",
        "ceph",      "glusterfs",     "9p",   "davfs", "fuse.sshfs", "fuse.rclone", "fuse.davfs2",
        "fuse.s3fs", "fuse.curlftpfs"};
    for (const char* t : types)
        if (type == t) return true;
    return false;
}

bool IsRemovableDevice(const std::string& source) {
    if (!StartsWith(source, "/dev/")) return false;
    std::string name = source.substr(5);
    // A partition (sdb1, mmcblk0p1) reports through its disk.
    std::ifstream f("/sys/class/block/" + name + "/removable");
    if (!f) {
        while (!name.empty() && name.back() >= '0' && name.back() <= '9')
            name.pop_back();
        if (!name.empty() && name.back() == 'p') name.pop_back();
        f.open("/sys/class/block/" + name + "/removable");
    }
    int v = 0;
    return f >> v && v == 1;
}

struct TMountLine {
    std::string Source, Target, Type;
};

std::vector<TMountLine> ParseMountTable(const std::string& file) {
    std::ifstream in(file);
    std::vector<TMountLine> lines;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TMountLine m;
        if (!(fields >> m.Source >> m.Target >> m.Type)) continue;
        m.Source = Unescape(m.Source);
        m.Target = Unescape(m.Target);
        if (m.Target.empty() || m.Target[0] != '/') continue;
        lines.push_back(std::move(m));
    }
    return lines;
}

std::atomic<bool> mountsStale{false};

// The table is read again at most once a second: listing a folder asks about
// every item, and mounts change rarely. A change notice reads it at once.
std::vector<TMountLine> ReadMountTable() {
    static std::mutex lock;
    static std::string cachedFile;
    static std::chrono::steady_clock::time_point cachedAt;
    static std::vector<TMountLine> cached;
    const char* env = std::getenv("PELMORA_MOUNTS");
    const std::string file = env && *env ? env : "/proc/self/mounts";
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock);
    if (mountsStale.exchange(false) || file != cachedFile ||
        now - cachedAt > std::chrono::seconds(1)) {
        cached = ParseMountTable(file);
        cachedFile = file;
        cachedAt = now;
    }
    return cached;
}

TDriveKind KindOf(const TMountLine& m) {
    if (IsNetworkType(m.Type)) return TDriveKind::Network;
    if (m.Type == "tmpfs" || m.Type == "ramfs") return TDriveKind::Ram;
    if (IsAtOrBelow(m.Target, "/media") || IsAtOrBelow(m.Target, "/run/media") ||
        IsRemovableDevice(m.Source))
        return TDriveKind::Removable;
    return TDriveKind::Fixed;
}

// Whether a mount stands for a drive the user browses, as file managers decide.
bool IsDrive(const TMountLine& m, TDriveKind kind) {
    if (m.Target == "/") return true;
    for (const char* system :
         {"/proc", "/sys", "/dev", "/run", "/boot", "/snap", "/var", "/etc", "/usr"})
        if (IsAtOrBelow(m.Target, system) && !IsAtOrBelow(m.Target, "/run/media")) return false;
    if (kind == TDriveKind::Network) return true;
    const bool userPlace = IsAtOrBelow(m.Target, "/media") || IsAtOrBelow(m.Target, "/run/media") ||
                           IsAtOrBelow(m.Target, "/mnt");
    if (kind == TDriveKind::Ram) return userPlace;
    if (!StartsWith(m.Source, "/dev/") && !userPlace) return false;
    // Bind mounts of single files are no drives. Only local mounts get here.
    struct stat st;
    return stat(m.Target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void ShellMountsChanged() {
    mountsStale = true;
}

std::vector<TMountPoint> ShellDrives() {
    std::vector<TMountPoint> drives;
    for (const auto& m : ReadMountTable()) {
        const TDriveKind kind = KindOf(m);
        if (!IsDrive(m, kind)) continue;
        TMountPoint d{m.Target, m.Source, m.Type, kind, {}};
        d.Label = shellrec::MountLabel(m.Target);
        // A later mount on the same place hides the earlier one.
        std::erase_if(drives, [&](const TMountPoint& e) { return e.Path == d.Path; });
        drives.push_back(std::move(d));
    }
    return drives;
}

TDriveKind ShellDriveKindOf(const std::string& path) {
    if (path.empty() || path[0] != '/') return TDriveKind::Unknown;
    const TMountLine* best = nullptr;
    const auto lines = ReadMountTable();
    for (const auto& m : lines)
        if (IsAtOrBelow(path, m.Target) && (!best || m.Target.size() >= best->Target.size()))
            best = &m;
    return best ? KindOf(*best) : TDriveKind::Unknown;
}

bool ShellIsDriveRoot(const std::string& path) {
    for (const auto& d : ShellDrives())
        if (d.Path == path) return true;
    return false;
}

std::string ShellHomePath() {
    const char* home = std::getenv("HOME");
    return WithoutTrailingSlashes(home ? home : "");
}

namespace {
std::string FindDesktopPath(const std::string& home) {
    std::string desktop = home + "/Desktop";
    // The XDG user directories may name another folder.
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    std::ifstream dirs(std::string(cfg && *cfg ? cfg : home + "/.config") + "/user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
        const std::string key = "XDG_DESKTOP_DIR=\"";
        if (!StartsWith(line, key) || line.back() != '"') continue;
        std::string v = line.substr(key.size(), line.size() - key.size() - 1);
        if (StartsWith(v, "$HOME")) v = home + v.substr(5);
        if (!v.empty() && v[0] == '/') desktop = v;
    }
    desktop = WithoutTrailingSlashes(desktop);
    struct stat st;
    if (desktop == home || stat(desktop.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return desktop;
}
} // namespace

// Paths of items below the desktop folder ask for it once per item: a found
// folder is kept for a second.
std::string ShellDesktopPath() {
    const std::string home = ShellHomePath();
    if (home.empty()) return {};
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    const std::string key = home + '\n' + (cfg ? cfg : "");
    static std::mutex lock;
    static std::string cachedKey, cached;
    static std::chrono::steady_clock::time_point cachedAt;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock);
    // Only a found folder is kept: one made meanwhile is seen at once.
    if (cached.empty() || key != cachedKey || now - cachedAt > std::chrono::seconds(1)) {
        cached = FindDesktopPath(home);
        cachedKey = key;
        cachedAt = now;
    }
    return cached;
}

std::string shellrec::MountLabel(const std::string& mountPath) {
    return mountPath == "/" ? "File System" : NamePart(mountPath);
}

std::string shellrec::JoinPath(const std::string& path, std::string_view name) {
    std::string out = path;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

} // namespace pelmora
