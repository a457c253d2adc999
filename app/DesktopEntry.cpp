/*
 * Writes and removes three per-user files under UserDataFolder: the desktop entry, the scalable
 * icon and the thumbnailer description. Each carries a mark, and only a file that holds the mark
 * is replaced or removed. Install checks all three paths before writing any, then writes each
 * through WriteFileAtomically. Uninstall unlinks each existing marked file in turn and stops with
 * an Exception at the first one that is unmarked or cannot be removed.
 */
#include "app/DesktopEntry.h"

#include "platform/AtomicFile.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

namespace {

// Marks every file we write, so that we never replace or remove another's.
const char* const kMark = "X-Pelmora-Generated=true";
const char* const kSvgMark = "<!-- written by pelmora -->";

const char* const kIcon =
#include "resources/pelmora.svg.inc"
    ;

// Quotes a path for an Exec key: double quotes, with ", `, $ and \ escaped,
// then the desktop file's own escaping of \ and the field-code escape of %.
std::string ExecQuote(const std::string& path) {
    // Two passes. For the path a"b%c, the first gives "a\"b%c" and the second doubles the
    // backslash and the percent sign, giving "a\\"b%%c".
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

// A file that cannot be opened gives empty text, so Ours reports it as not marked.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Ours(const std::string& path, const char* mark) {
    return ReadText(path).find(mark) != std::string::npos;
}

// Makes every prefix that ends before a slash, and then the whole path. Starting at 1 keeps a
// leading slash from producing an empty prefix, and folders that already exist are accepted
// through EEXIST.
void MakeFolders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                throw Exception("Cannot create folder \"" + part + "\". " + std::strerror(errno));
        }
    }
}

// The mark is checked again here, so each call stays guarded on its own. The text must contain the
// mark, or a later run will refuse to touch the file.
void WriteOurs(const std::string& path, const std::string& text, const char* mark) {
    if (::access(path.c_str(), F_OK) == 0 && !Ours(path, mark))
        throw Exception("Not replacing \"" + path + "\": Pelmora did not write it");
    // The folder is everything before the last slash. Every path given here is UserDataFolder plus
    // a subfolder, so one is always present.
    MakeFolders(path.substr(0, path.rfind('/')));
    WriteFileAtomically(path,
                        [&](TStream& s) { s.WriteBuffer(text.data(), int64_t(text.size())); });
}

// The JPEG 2000 types of the entry and of the thumbnailer.
const char* const kMimeTypes = "image/jp2;image/jpx;image/x-jp2-codestream;image/jph;image/jphc;";

std::string ThumbnailerPath() {
    return UserDataFolder() + "/thumbnailers/pelmora.thumbnailer";
}

std::string EntryPath() {
    return UserDataFolder() + "/applications/pelmora.desktop";
}
std::string IconPath() {
    return UserDataFolder() + "/icons/hicolor/scalable/apps/pelmora.svg";
}

} // namespace

std::string UserDataFolder() {
    // XDG_DATA_HOME is taken only when it is absolute; an empty or relative value falls back to
    // HOME.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw Exception("HOME is not set");
    return std::string(home) + "/.local/share";
}

// The main Exec and View take a single file (%f), while Convert takes any number (%F). The mark
// sits in the main group.
std::string DesktopEntryText(const std::string& programPath) {
    const std::string exec = ExecQuote(programPath);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pelmora\n"
           "GenericName=JPEG 2000 to BMP Converter\n"
           "Comment=View JPEG 2000 code-streams and convert them into Windows bitmaps\n"
           "Exec=" +
           exec +
           " %f\n"
           "Icon=pelmora\n"
           "Terminal=false\n"
           "Categories=Graphics;Viewer;\n"
           "MimeType=" +
           std::string(kMimeTypes) +
           "\n"
           "Actions=View;Convert;\n" +
           std::string(kMark) +
           "\n"
           "\n"
           "[Desktop Action View]\n"
           "Name=View\n"
           "Exec=" +
           exec +
           " v %f\n"
           "\n"
           "[Desktop Action Convert]\n"
           "Name=Convert to BMP\n"
           "Exec=" +
           exec + " c %F\n";
}

std::string ThumbnailerText(const std::string& programPath) {
    // TryExec carries the path as it is, while Exec carries it quoted and escaped.
    return "[Thumbnailer Entry]\n"
           "TryExec=" +
           programPath +
           "\n"
           "Exec=" +
           ExecQuote(programPath) +
           " thumbnail -s %s %i %o\n"
           "MimeType=" +
           std::string(kMimeTypes) + "\n" + std::string(kMark) + "\n";
}

void InstallDesktopEntry(const std::string& programPath) {
    std::string icon = kIcon;
    // The SVG mark goes after the icon's first line. With no newline, npos + 1 wraps to 0 and the
    // mark goes first.
    icon.insert(icon.find('\n') + 1, std::string(kSvgMark) + "\n");
    // Check them all before writing any, so a refusal leaves nothing half done.
    for (const auto& [path, mark] : {std::pair{EntryPath(), kMark}, std::pair{IconPath(), kSvgMark},
                                     std::pair{ThumbnailerPath(), kMark}})
        if (::access(path.c_str(), F_OK) == 0 && !Ours(path, mark))
            throw Exception("Not replacing \"" + path + "\": Pelmora did not write it");
    // The entry is written last. A write that fails after the check above still leaves the earlier
    // files in place.
    WriteOurs(IconPath(), icon, kSvgMark);
    WriteOurs(ThumbnailerPath(), ThumbnailerText(programPath), kMark);
    WriteOurs(EntryPath(), DesktopEntryText(programPath), kMark);
}

void UninstallDesktopEntry() {
    for (const auto& [path, mark] : {std::pair{EntryPath(), kMark}, std::pair{IconPath(), kSvgMark},
                                     std::pair{ThumbnailerPath(), kMark}}) {
        // Missing files are skipped, so a second uninstall succeeds and does nothing.
        if (::access(path.c_str(), F_OK) != 0) continue;
        if (!Ours(path, mark))
            throw Exception("Not removing \"" + path + "\": Pelmora did not write it");
        if (::unlink(path.c_str()) != 0)
            throw Exception("Cannot remove \"" + path + "\". " + std::strerror(errno));
    }
}

} // namespace pelmora
