/*
 * Routes codec error and warning lines to a scope gathered on the decoding thread, or straight to
 * stderr when there is none. A scope made with a thread count puts itself on a thread_local chain
 * and remembers the one before it; its destructor puts that one back, so scopes on one thread must
 * end in reverse order of creation. Note locks the scope's mutex, so handlers on the codec's own
 * threads can report into a scope taken at decode start.
 */
#include "platform/CodecScope.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <thread>

namespace pelmora {

namespace {
// One per thread, so scopes on different threads never see each other.
thread_local TCodecScope* current = nullptr;
} // namespace

TCodecScope::TCodecScope(int threads) : FThreads(threads), FOuter(current) {
    current = this;
}

TCodecScope::TCodecScope(Aside) : FThreads(0), FOuter(nullptr), FCurrent(false) {}

TCodecScope::~TCodecScope() {
    // An Aside scope never became current, so it leaves the chain as it is.
    if (FCurrent) current = FOuter;
}

TCodecScope* TCodecScope::Current() {
    return current;
}

void TCodecScope::Note(TCodecScope* scope, const char* kind, const char* text) {
    std::string line = std::string(kind) + ": " + (text ? text : "");
    // Trailing newlines are dropped so the same warning with or without one counts as a repeat,
    // and stderr gets exactly one newline.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (!scope) {
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    const bool warning = std::string_view(kind) == "warning";
    std::lock_guard lock(scope->FLock);
    // Only warnings are merged: "warning: x" noted twice stays one entry with count 2, while each
    // error is kept separately.
    if (warning)
        for (TLine& l : scope->FLines)
            if (l.warning && l.text == line) {
                ++l.count;
                return;
            }
    scope->FLines.push_back({std::move(line), 1, warning});
}

void TCodecScope::Notef(const char* kind, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Text longer than the buffer is cut to 511 bytes plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Note(kind, text);
}

int TCodecScope::Threads() {
    if (current && current->FThreads > 0) return current->FThreads;
    // hardware_concurrency may return 0 when it is unknown; the max keeps at least one thread.
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

void TCodecScope::PassTo(TCodecScope* to) const {
    std::lock_guard lock(FLock);
    for (const TLine& l : FLines) {
        const char* kind = l.warning ? "warning" : "error";
        // The kind and ": " are put back by Note.
        const std::string text = l.text.substr(std::string_view(kind).size() + 2);
        // Noting once per count builds the same count again in `to`, or repeats the line on
        // stderr.
        for (int i = 0; i < l.count; ++i)
            Note(to, kind, text.c_str());
    }
}

std::vector<std::string> TCodecScope::Lines() const {
    std::lock_guard lock(FLock);
    std::vector<std::string> out;
    for (const TLine& l : FLines)
        out.push_back(l.count > 1 ? l.text + " (" + std::to_string(l.count) + " times)" : l.text);
    return out;
}

} // namespace pelmora
