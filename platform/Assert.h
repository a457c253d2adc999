#pragma once
// Debug assertion for calls whose failure is not expected. The handler is
// replaceable: the GUI installs a message box, tests and tools keep stderr.
#include <functional>
#include <string>

enum class TAssertAnswer { Abort, Retry, Ignore };

using TAssertHandler = std::function<TAssertAnswer(const std::string& message)>;

// Builds the standard assertion text for a source, line and operation.
std::string AssertMessage(const char* file, int line, const char* function);
void SetAssertHandler(TAssertHandler handler);
// Reports a failed assertion; Abort ends the process with exit code 3.
void AssertFailed(const char* file, int line, const char* function);

#define PELMORA_ASSERT(cond, function)                                                             \
    do {                                                                                           \
        if (!(cond)) AssertFailed(__FILE__, __LINE__, function);                                   \
    } while (0)
