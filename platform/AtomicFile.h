#pragma once
// Writing a user's file without ever destroying what was there: the content goes
// to an unnamed file in the target's folder (a named temporary file where the file
// system has no unnamed ones), which is flushed to disk, given a short temporary
// name and renamed over the target only after a complete, checked write; the
// folder is flushed after the rename. On failure nothing is left behind and the
// target is left as it was.
#include "platform/Streams.h"

#include <functional>
#include <string>

namespace pelmora {

void WriteFileAtomically(const std::string& path, const std::function<void(TStream&)>& writer);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary file of a write in
// progress before the process ends with the signal's usual status.
void RemoveTemporaryFilesOnSignals();

// Tests switch the unnamed file off to reach the named one.
void UseUnnamedTemporaryFiles(bool use);

} // namespace pelmora
