#pragma once
#include <string>

// True when a window system is there to show boxes on.
bool DisplayAvailable();
// Installs message-box handlers for questions and the assertion box. Used when
// standard input is no terminal; makes the application object on first use
// when the program has none yet.
void InstallGuiPrompts(int& argc, char** argv);
// Shows msg in the standard error box (stop icon, OK, program title).
void ShowErrorBox(const std::string& msg);
