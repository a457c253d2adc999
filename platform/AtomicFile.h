#pragma once
// Writing a user's file without ever destroying what was there: the content goes
// to a temporary file in the target's folder, which replaces the target only after
// a complete, checked write. On failure the temporary file is removed and the
// target is left as it was.
#include "Streams.h"

#include <functional>
#include <string>

void WriteFileAtomically(const std::string& path, const std::function<void(TStream&)>& writer);
