#pragma once
// The command-line program links no window system, so that a conversion run
// stays small; windows and message boxes live in the companion program
// pelmora-gui beside it, which this bridge starts.
#include "platform/Prompt.h"

#include <optional>
#include <string>
#include <vector>

namespace pelmora {

// True when a window system is named in the environment (it may still fail to open).
bool DisplayAvailable();
// The display named in the environment, for messages (":0", "wayland-0").
std::string DisplayName();
// Full path of pelmora-gui next to the running program.
std::string GuiProgramPath();
// Replaces this process by pelmora-gui with the same arguments; returns only on failure.
void ExecGui(const std::vector<std::string>& args);
// Asks in a message box (with the "to all" buttons when allowAll); nullopt when no
// box could be shown.
std::optional<TAnswer> GuiAsk(const std::string& text, const std::string& caption, bool allowAll);
// Shows the standard error box; false when it could not be shown.
bool GuiShowError(const std::string& message);

// pelmora-gui --ask TEXT CAPTION [all] ends with kAskExitBase plus the answer
// (TAnswer::Yes … NoToAll); any other status means no box was shown.
constexpr int kAskExitBase = 10;

} // namespace pelmora
