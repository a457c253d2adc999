#pragma once
#include "platform/Prompt.h"

#include <string>

class QWidget;

namespace pelmora {

// Message-box handlers of the windowed program: questions and the assertion box.
void InstallGuiPrompts();
// Shows msg in the standard error box (stop icon, OK) above owner, titled with
// caption, or with the program's name when caption is empty.
void ShowErrorBox(const std::string& msg, const std::string& caption = {},
                  QWidget* owner = nullptr);
// Asks a Yes/No question with the stop icon; true for Yes.
bool AskBox(const std::string& text, const std::string& caption);
// The same with "Yes to All" and "No to All" as well when allowAll; closing the box is No.
TAnswer AskAllBox(const std::string& text, const std::string& caption, bool allowAll,
                  QWidget* owner = nullptr);

} // namespace pelmora
