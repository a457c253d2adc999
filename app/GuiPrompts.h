#pragma once
#include <string>

// Message-box handlers of the windowed program: questions and the assertion box.
void InstallGuiPrompts();
// Shows msg in the standard error box (stop icon, OK, program title).
void ShowErrorBox(const std::string& msg);
// Asks a Yes/No question with the stop icon; true for Yes.
bool AskBox(const std::string& text, const std::string& caption);
