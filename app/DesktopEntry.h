#pragma once
// A freedesktop desktop entry for the user, so file managers offer Pelmora for
// JPEG 2000 files with its Open action and the View and Convert actions.
#include <string>

namespace pelmora {

// The entry's text for the program at programPath.
std::string DesktopEntryText(const std::string& programPath);
// The thumbnailer entry (share/thumbnailers/pelmora.thumbnailer) for the
// program at programPath: file managers run "pelmora thumbnail -s %s %i %o"
// for the JPEG 2000 types the desktop entry lists.
std::string ThumbnailerText(const std::string& programPath);
// Folder for the user's data files: $XDG_DATA_HOME or ~/.local/share.
std::string UserDataFolder();
// Writes the entry, the icon and the thumbnailer under the user's data folder. Never replaces a
// file it did not write; raises Exception with the reason.
void InstallDesktopEntry(const std::string& programPath);
// Removes what InstallDesktopEntry wrote; files it did not write stay.
void UninstallDesktopEntry();

} // namespace pelmora
