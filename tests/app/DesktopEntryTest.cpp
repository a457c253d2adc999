/*
 * Tests the desktop entry and thumbnailer text built for a program path, and that installing and
 * uninstalling under a temporary XDG_DATA_HOME touch only the entry, icon and thumbnailer files.
 * The first test uses a path with a space, a percent sign and a double quote to check how Exec
 * lines are quoted, while TryExec keeps the raw path. The second test installs, reinstalls and
 * uninstalls in that order, then puts other content at the entry path and expects both calls to
 * throw and leave it unchanged.
 */
#include "app/DesktopEntry.h"
#include "platform/Exception.h"
#include "tests/support/J2kFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace pelmora;

namespace fs = std::filesystem;

namespace {

TEST(DesktopEntry, NamesTheProgramForEveryAction) {
    const std::string text = DesktopEntryText("/opt/my apps/50%/pel\"mora");
    // The expected Exec value wraps the path in double quotes, doubles the percent sign and writes
    // the quote as two backslashes and a quote.
    const std::string exec = R"("/opt/my apps/50%%/pel\\"mora")";
    EXPECT_NE(text.find("Exec=" + exec + " %f\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=" + exec + " v %f\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=" + exec + " c %F\n"), std::string::npos);
    EXPECT_NE(
        text.find("MimeType=image/jp2;image/jpx;image/x-jp2-codestream;image/jph;image/jphc;\n"),
        std::string::npos);
    EXPECT_NE(text.find("Actions=View;Convert;\n"), std::string::npos);
    // rfind from position 0 returns 0 only when the text begins with the header.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    // The thumbnailer runs the same program for the same types.
    const std::string thumbnailer = ThumbnailerText("/opt/my apps/50%/pel\"mora");
    EXPECT_EQ(thumbnailer.rfind("[Thumbnailer Entry]\n", 0), 0u);
    EXPECT_NE(thumbnailer.find("\nExec=" + exec + " thumbnail -s %s %i %o\n"), std::string::npos)
        << thumbnailer;
    EXPECT_NE(thumbnailer.find("\nTryExec=/opt/my apps/50%/pel\"mora\n"), std::string::npos);
    EXPECT_NE(thumbnailer.find(
                  "\nMimeType=image/jp2;image/jpx;image/x-jp2-codestream;image/jph;image/jphc;\n"),
              std::string::npos);
}

TEST(DesktopEntry, InstallsAndRemovesOnlyItsOwnFiles) {
    TempDir home;
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    const std::string entry = home / "applications/pelmora.desktop";
    const std::string icon = home / "icons/hicolor/scalable/apps/pelmora.svg";
    const std::string thumbnailer = home / "thumbnailers/pelmora.thumbnailer";

    InstallDesktopEntry("/usr/bin/pelmora");
    // Only the size of the written entry is compared, not its bytes.
    EXPECT_EQ(ReadFileBytes(entry).size(), DesktopEntryText("/usr/bin/pelmora").size());
    EXPECT_TRUE(fs::is_regular_file(icon));
    const auto written = ReadFileBytes(thumbnailer);
    EXPECT_EQ(std::string(written.begin(), written.end()), ThumbnailerText("/usr/bin/pelmora"));
    InstallDesktopEntry("/usr/local/bin/pelmora"); // replacing our own entry is fine
    UninstallDesktopEntry();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(icon));
    EXPECT_FALSE(fs::exists(thumbnailer));
    EXPECT_NO_THROW(UninstallDesktopEntry()); // nothing left to remove

    // Someone else's entry is neither replaced nor removed.
    fs::create_directories(home / "applications");
    // Content that no install wrote now sits at the entry path.
    WriteFileBytes(entry, {'m', 'i', 'n', 'e'});
    EXPECT_THROW(InstallDesktopEntry("/usr/bin/pelmora"), Exception);
    EXPECT_FALSE(fs::exists(icon)); // refused before anything was written
    EXPECT_THROW(UninstallDesktopEntry(), Exception);
    EXPECT_EQ(ReadFileBytes(entry), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    ::unsetenv("XDG_DATA_HOME");
}

} // namespace
