/*
 * Writes formatted diagnostic lines to stderr, checking PELMORA_TRACE only on the first call.
 */
#include "platform/Trace.h"

#include <cstdio>
#include <cstdlib>

namespace pelmora {

bool TraceEnabled() {
    static const bool enabled = std::getenv("PELMORA_TRACE") != nullptr;
    return enabled;
}

void Trace(const char* format, ...) {
    if (!TraceEnabled()) return;
    // 512 characters plus the NUL; vsnprintf truncates longer output.
    char line[513];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
}

} // namespace pelmora
