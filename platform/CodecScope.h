#pragma once
// What a decode on this thread needs to know about its caller, without passing it
// through every layer: how many codec threads it may use, and where the codec
// library's error and warning lines go. Without a scope on the thread the lines go
// to stderr as they come and the codec uses every core.
#include <mutex>
#include <string>
#include <vector>

namespace pelmora {

class TCodecScope {
public:
    // threads: codec threads for decodes on this thread (0: every core).
    explicit TCodecScope(int threads = 0);
    // A scope that gathers lines without becoming this thread's scope: for
    // work whose messages count only if its result is used.
    struct Aside {};
    explicit TCodecScope(Aside);
    ~TCodecScope();
    TCodecScope(const TCodecScope&) = delete;
    TCodecScope& operator=(const TCodecScope&) = delete;

    // The gathered lines in arrival order ("error: …", "warning: …"); a warning
    // that came several times is listed once, at its first place, with its count.
    std::vector<std::string> Lines() const;
    // Notes every gathered line again in `to` (null: stderr), counts kept.
    void PassTo(TCodecScope* to) const;

    // This thread's scope, or null. The codec's handlers get it when the decode
    // starts, since the library may report from its own worker threads.
    static TCodecScope* Current();
    // Called by the codec's message handlers with the scope of the decode (null:
    // straight to stderr); kind is "error" or "warning". Safe from any thread.
    static void Note(TCodecScope* scope, const char* kind, const char* text);
    // The same for this thread's scope.
    static void Note(const char* kind, const char* text) { Note(Current(), kind, text); }
    // A formatted note of our own for this thread's scope (printf rules).
    [[gnu::format(printf, 2, 3)]] static void Notef(const char* kind, const char* format, ...);
    // Codec threads for a decode starting on this thread.
    static int Threads();

private:
    struct TLine {
        std::string text;
        int count;
        bool warning;
    };
    int FThreads;
    mutable std::mutex FLock;
    std::vector<TLine> FLines;
    TCodecScope* FOuter;
    bool FCurrent = true; // whether the constructor made it this thread's scope
};

} // namespace pelmora
