#pragma once
// Debug assertion for calls whose failure is not expected. The handler is
// replaceable: the GUI installs a message box, tests and tools keep stderr.
//
// The handler belongs to the thread that installs it (the GUI thread for the
// message box): only a failed assertion on that thread calls it. On any other
// thread, and when no handler is installed, AssertFailed writes the message to
// stderr and returns, as Ignore does. Every caller follows its assertion with
// the handling of the failed case (an empty copy, an entry left out), so a
// worker's operation goes on to that path; nothing is thrown, because workers
// such as the folder tree's refresh thread have no catch around their loop.
#include <functional>
#include <string>

namespace pelmora {

enum class TAssertAnswer { Abort, Retry, Ignore };

using TAssertHandler = std::function<TAssertAnswer(const std::string& message)>;

// Builds the standard assertion text for a source, line and operation.
std::string AssertMessage(const char* file, int line, const char* function);
// Installs the handler for assertions on the calling thread; null removes it.
void SetAssertHandler(TAssertHandler handler);
// Reports a failed assertion; Abort ends the process with exit code 3.
void AssertFailed(const char* file, int line, const char* function);

#define PELMORA_ASSERT(cond, function)                                                             \
    do {                                                                                           \
        if (!(cond)) AssertFailed(__FILE__, __LINE__, function);                                   \
    } while (0)

} // namespace pelmora
