#pragma once
// Diagnostic lines for developers: written to stderr only when PELMORA_TRACE is set.
#include <cstdarg>

namespace pelmora {

// printf-style; the formatted line is cut to 512 characters.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool TraceEnabled();

} // namespace pelmora
