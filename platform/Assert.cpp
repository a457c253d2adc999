#include "platform/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace pelmora {

namespace {
std::mutex handlerLock;
TAssertHandler handler;
std::thread::id handlerThread; // the thread that installed the handler
} // namespace

std::string AssertMessage(const char* file, int line, const char* function) {
    std::string text = "Debug Assertion Failed!\r\n\r\nFile ";
    text += file;
    text += "\r\nLine " + std::to_string(line) + "\r\nFunction ";
    text += function;
    text += "\r\n\r\nFor information on how your program can cause an assertion \r\nfailure, see "
            "documentation on asserts. \r\n\r\n (Press Retry to debug the application)";
    return text;
}

void SetAssertHandler(TAssertHandler h) {
    std::lock_guard lock(handlerLock);
    handler = std::move(h);
    handlerThread = std::this_thread::get_id();
}

void AssertFailed(const char* file, int line, const char* function) {
    const std::string message = AssertMessage(file, line, function);
    TAssertHandler h;
    {
        std::lock_guard lock(handlerLock);
        if (handlerThread == std::this_thread::get_id()) h = handler;
    }
    if (!h) {
        // No handler here (tools, tests, worker threads): the caller goes on,
        // as Ignore would, to its own handling of the failed case.
        std::fprintf(stderr, "%s\n", message.c_str());
        return;
    }
    if (h(message) == TAssertAnswer::Abort) std::_Exit(3);
}

} // namespace pelmora
