#include "CommandLine.h"

#include "Bitmap.h"
#include "Exception.h"
#include "Jpeg2000_io.h"
#include "Paths.h"
#include "Prompt.h"
#include "Registry.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

namespace {

std::string AsciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string NamePart(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderPart(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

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

bool ConfirmReplace(const std::string& path,
                    const std::function<bool(const std::string&, const std::string&)>& ask) {
    return ask(path + " already exist. Do you want to replace it?", "Continue save ?");
}

bool ConfirmReplace(const std::string& path) {
    return ConfirmReplace(path, AskYesNo);
}

int ConvertCommandLineFiles(const std::vector<std::string>& args) {
    TBitmap bitmap;
    TJPEG2000_IO io;
    int exitCode = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string path = args[i];
        const std::string name = NamePart(path);
        if (!IsJpeg2000Name(name)) continue;
        if (path.empty() || path[0] != '/') path = CurrentDirectory() + "/" + path;

        io.LoadFromFileInTo(&bitmap, path);
        if (!io.LastDecodeComplete()) {
            std::fprintf(stderr,
                         "%s: the code-stream is damaged or cut short; the parts that "
                         "could not be decoded are black\n",
                         path.c_str());
            exitCode = 1;
        }
        const std::string out = BmpFileName(path, FolderPart(path));
        if (::access(out.c_str(), F_OK) == 0 && !ConfirmReplace(out)) continue;
        bitmap.SaveToFile(out);
    }
    return exitCode;
}
