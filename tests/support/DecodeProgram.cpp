// Compiled into the test programs that decode through the decode process: they
// do not sit beside it, so they name it (PELMORA_DECODE_EXE, set by CMake)
// before any test runs. A name set from outside is kept.
#include <cstdlib>

namespace {
const bool named = ::setenv("PELMORA_DECODE_PROGRAM", PELMORA_DECODE_EXE, 0) == 0;
} // namespace
