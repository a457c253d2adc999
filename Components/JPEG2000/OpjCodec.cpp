/*
 * Builds OpenJPEG decompressors of bare code-streams with default parameters and sends their
 * messages where a TOpjMessages asks, and gives decoded samples back to the library. Every handler
 * is noexcept and catches what its body throws, so nothing unwinds through the library's frames.
 */
#include "Components/JPEG2000/OpjCodec.h"

#include "platform/Check.h"
#include "platform/CodecScope.h"

#include <cstdio>

namespace pelmora {

namespace {

// When the note cannot be made, the line goes to stderr instead.
void NoteOrPrint(const char* kind, const char* message, void* scope) noexcept {
    try {
        TCodecScope::Note(static_cast<TCodecScope*>(scope), kind, message);
    } catch (...) {
        std::fprintf(stderr, "%s: %s", kind, message ? message : "");
    }
}

void Quiet(const char*, void*) noexcept {}

void PrintInfo(const char* message, void*) noexcept {
    std::fprintf(stderr, "%s", message ? message : "");
}

} // namespace

void OpjNoteError(const char* Message, void* Scope) noexcept {
    NoteOrPrint("error", Message, Scope);
}

void OpjNoteWarning(const char* Message, void* Scope) noexcept {
    NoteOrPrint("warning", Message, Scope);
}

void OpjKeepError(const char* Message, void* Text) noexcept {
    auto* text = static_cast<std::string*>(Text);
    try {
        // The cap is checked before appending, so the kept text can pass 1000: at 990 characters a
        // 50-character message still goes in, giving 1040, and every later one is dropped.
        if (text->size() < 1000 && Message) *text += Message;
    } catch (...) {
        // The reason stays as far as it got.
    }
}

TOpjCodecPtr MakeOpjCodec(bool Strict, int Threads, const TOpjMessages& Messages) {
    TOpjCodecPtr codec(opj_create_decompress(OPJ_CODEC_J2K));
    PELMORA_CHECK(codec, return nullptr);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    // On this failure the unique_ptr destroys the codec, so nothing leaks.
    PELMORA_CHECK(opj_setup_decoder(codec.get(), &params), return nullptr);
    // Quiet wins over Errors, and Errors over Scope.
    if (Messages.Quiet) {
        opj_set_error_handler(codec.get(), Quiet, nullptr);
        opj_set_warning_handler(codec.get(), Quiet, nullptr);
    } else if (Messages.Errors) {
        opj_set_error_handler(codec.get(), OpjKeepError, Messages.Errors);
        opj_set_warning_handler(codec.get(), Quiet, nullptr);
    } else {
        opj_set_error_handler(codec.get(), OpjNoteError, Messages.Scope);
        opj_set_warning_handler(codec.get(), OpjNoteWarning, Messages.Scope);
    }
    opj_set_info_handler(codec.get(), Messages.Infos && !Messages.Quiet ? PrintInfo : Quiet,
                         nullptr);
    opj_decoder_set_strict_mode(codec.get(), Strict ? OPJ_TRUE : OPJ_FALSE);
    // One thread asked for means none of the library's own: a pool of one
    // worker only adds a hand-over per code-block.
    opj_codec_set_threads(codec.get(), Threads > 1 ? Threads : 0);
    return codec;
}

void FreeOpjSamples(opj_image_t& Image) {
    for (OPJ_UINT32 i = 0; i < Image.numcomps; ++i) {
        opj_image_data_free(Image.comps[i].data);
        // Nulling each pointer keeps these samples from being freed twice.
        Image.comps[i].data = nullptr;
    }
}

} // namespace pelmora
