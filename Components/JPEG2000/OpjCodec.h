#pragma once
// OpenJPEG codecs as every decode here sets them up, and the library's message
// handlers. The handlers are C callbacks: nothing may leave them by an
// exception, or it would unwind through the library's frames.
#include <openjpeg.h>

#include <memory>
#include <string>

namespace pelmora {

class TCodecScope;

struct TOpjCodecFree {
    void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct TOpjImageFree {
    void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};
using TOpjCodecPtr = std::unique_ptr<opj_codec_t, TOpjCodecFree>;
using TOpjImagePtr = std::unique_ptr<opj_image_t, TOpjImageFree>;

// Where a codec's messages go.
struct TOpjMessages {
    // Error and warning lines become notes of this scope (null: stderr).
    TCodecScope* Scope = nullptr;
    // When set, error lines are kept here instead (the first thousand
    // characters or so) and warnings are dropped.
    std::string* Errors = nullptr;
    bool Quiet = false; // nothing is reported at all
    bool Infos = false; // the library's infos go to stderr (debugging)
};

// A decompressor of bare code-streams; null when the library cannot make one.
// strict: a tile cut short fails rather than decoding what there is. threads:
// the library's own worker threads (1 or less: none).
TOpjCodecPtr MakeOpjCodec(bool Strict, int Threads, const TOpjMessages& Messages);

// Gives the samples of a decoded image back to the library's allocator.
void FreeOpjSamples(opj_image_t& Image);

// The handlers MakeOpjCodec installs. A message that cannot be stored (no
// memory) is written to stderr as it is, or dropped.
void OpjNoteError(const char* Message, void* Scope) noexcept;
void OpjNoteWarning(const char* Message, void* Scope) noexcept;
void OpjKeepError(const char* Message, void* Text) noexcept;

} // namespace pelmora
