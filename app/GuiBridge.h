#pragma once
// The command-line program links no window system, so that a conversion run
// stays small; windows and message boxes live in the companion program
// pelmora-gui beside it, which this bridge starts.
#include <string>
#include <vector>

// True when a window system is there to show boxes on.
bool DisplayAvailable();
// Full path of pelmora-gui next to the running program.
std::string GuiProgramPath();
// Replaces this process by pelmora-gui with the same arguments; returns only on failure.
void ExecGui(const std::vector<std::string>& args);
// Asks a Yes/No question in a message box; false when no box could be shown.
bool GuiAsk(const std::string& text, const std::string& caption);
// Shows the standard error box.
void GuiShowError(const std::string& message);
