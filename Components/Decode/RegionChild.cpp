/*
 * Decodes rectangles of a JPEG 2000 picture in a separate decode process and carries the rows back
 * through shared memory. On the parent's side, TChildRegionSource creates a sealed memfd arena,
 * starts the child with the Regions job, and reads the Header for the level sizes. Each Decode is
 * split into row strips that fit the arena, each strip is one Region request answered by
 * RegionDone, and the rows are then copied out of a read-only mapping. On the child's side,
 * RunChildRegions opens the picture, reports its levels, maps the same arena writable and serves
 * requests until the socket closes. Once the child dies, the source fails every later call.
 */
#include "Components/Decode/RegionChild.h"

#include "Components/Decode/DescriptorStream.h"
#include "Components/JPEG2000/HtRegion.h"
#include "Components/JPEG2000/Jpeg2000Check.h"
#include "Components/JPEG2000/hb_image.h"
#include "platform/CodecScope.h"
#include "platform/Exception.h"
#include "platform/Streams.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace pelmora {

namespace {

// What a high-throughput decoder's set-up for the whole picture may take
// (about 32 bytes a code-block): a claim beyond it is refused, not decoded.
constexpr uint64_t kRegionSetUpBytes = uint64_t(256) << 20;

// Four bytes, low byte first: 640 becomes 80 02 00 00.
void PutInt32(std::string& out, int32_t v) {
    const uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i)
        out.push_back(char((u >> (8 * i)) & 0xff));
}

// The caller must have 4 bytes from at; the constructor checks that the length is a multiple of 8.
int32_t GetInt32(const std::string& in, size_t at) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= uint32_t(uint8_t(in[at + size_t(i)])) << (8 * i);
    return int32_t(u);
}

// The reason of a failure with the decoder's own notes.
std::string WithNotes(std::string error, const std::vector<std::string>& notes) {
    AddReason(error, DecoderReason(notes));
    return error;
}

} // namespace

TChildRegionSource::TChildRegionSource(const std::string& FileName) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    FArena = ::memfd_create("pelmora-regions", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Sealing the size means neither side can shrink the memory under the other's mapping, and
    // F_SEAL_SEAL stops any later change to the seals.
    if (FArena < 0 || ::ftruncate(FArena, off_t(kRegionArenaBytes)) != 0 ||
        ::fcntl(FArena, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        throw Exception(FileName + ": no shared memory for the decoder");
    // The parent only reads; the child maps the same memory writable.
    void* rows = ::mmap(nullptr, size_t(kRegionArenaBytes), PROT_READ, MAP_SHARED, FArena, 0);
    if (rows == MAP_FAILED) throw Exception(FileName + ": no shared memory for the decoder");
    FRows = static_cast<const uint8_t*>(rows);

    TDecodeRequest request;
    request.Job = TDecodeJob::Regions;
    // The child's allowance is the codec's budget plus the arena it writes into.
    request.Memory = hb_memory_budget() + kRegionArenaBytes;
    request.Threads = int(std::max(1u, std::thread::hardware_concurrency()));
    request.BufferBytes = kRegionArenaBytes;
    request.Name = FileName;
    if (!FChild.Start(request, file.Handle(), FArena)) throw Exception(FChild.EndReason());
    std::vector<std::string> notes;
    while (const std::optional<TDecodePacket> packet = FChild.Next()) {
        if (packet->Kind == TDecodeMessage::Note) {
            notes.push_back(packet->Text());
        } else if (packet->Kind == TDecodeMessage::Header) {
            TDecodeHeader header;
            // Accepts only sizes that fit an int and 1 to 33 levels of 8 bytes each. Anything else
            // falls through to the throw below, and as the constructor throws, FChild's destructor
            // kills and reaps the process.
            if (!packet->Read(header) || header.Width <= 0 || header.Height <= 0 ||
                header.Width > INT32_MAX || header.Height > INT32_MAX ||
                header.LevelSizes.empty() || header.LevelSizes.size() % 8 != 0 ||
                header.LevelSizes.size() > 8 * 33)
                break;
            FWidth = int(header.Width), FHeight = int(header.Height);
            // Negative level sizes are clamped to 0.
            for (size_t at = 0; at < header.LevelSizes.size(); at += 8)
                FLevels.emplace_back(std::max(GetInt32(header.LevelSizes, at), 0),
                                     std::max(GetInt32(header.LevelSizes, at + 4), 0));
            // The child now waits for its first Region.
            return;
        } else if (packet->Kind == TDecodeMessage::Result) {
            TDecodeResult result;
            packet->Read(result);
            // The result is thrown even if unreadable; its Error is then empty, and the notes
            // still give a reason.
            throw Exception(WithNotes(result.Error, notes));
        }
    }
    // Reached when the process ended, timed out or sent something malformed, or after a rejected
    // header.
    throw Exception(DecoderDiedMessage(FChild.EndReason()));
}

TChildRegionSource::~TChildRegionSource() {
    // The process is killed and reaped by FChild's destructor.
    if (FRows) ::munmap(const_cast<uint8_t*>(FRows), size_t(kRegionArenaBytes));
    if (FArena >= 0) ::close(FArena);
}

int TChildRegionSource::LevelWidth(int Level) const {
    // Clamping keeps any level in range; FLevels holds at least one entry once the constructor has
    // returned.
    return FLevels[size_t(std::clamp(Level, 0, MaxLevel()))].first;
}

int TChildRegionSource::LevelHeight(int Level) const {
    return FLevels[size_t(std::clamp(Level, 0, MaxLevel()))].second;
}

TRegionStatus TChildRegionSource::Decode(const TRegionRect& Rect, uint8_t* Out, ptrdiff_t Stride,
                                         std::stop_token Stop, int Level) {
    if (Stop.stop_requested()) return TRegionStatus::Cancelled;
    if (FDead) return TRegionStatus::Failed; // FError says why
    if (Level < 0 || Level > MaxLevel()) {
        FError = "the picture has not that many resolution levels";
        return TRegionStatus::Failed;
    }
    // Clipped to the level, and with nothing left the call succeeds without touching Out.
    const TRegionRect r = Rect.Intersected({0, 0, LevelWidth(Level), LevelHeight(Level)});
    if (r.Empty()) return TRegionStatus::Done;
    // As many rows at a time as the arena holds.
    const uint64_t rowBytes = uint64_t(r.Width) * 3;
    // Not even one row of this width fits in the arena.
    if (rowBytes > kRegionArenaBytes) {
        FError = "the region is too wide";
        return TRegionStatus::Failed;
    }
    // For example, if the arena holds 10 rows of this width and the rectangle is 25 rows high,
    // strips of 10, 10 and 5 rows are decoded.
    const int step = int(std::min<uint64_t>(kRegionArenaBytes / rowBytes, uint64_t(r.Height)));
    TRegionStatus worst = TRegionStatus::Done;
    for (int y = r.Y; y < r.Bottom(); y += step) {
        const TRegionRect part{r.X, y, r.Width, std::min(step, r.Bottom() - y)};
        const TRegionStatus status =
            DecodePart(part, Out + ptrdiff_t(y - r.Y) * Stride, Stride, Stop, Level);
        // Failed or Cancelled ends the call at once, while Incomplete is remembered and the
        // remaining strips still go.
        if (status != TRegionStatus::Done && status != TRegionStatus::Incomplete) return status;
        if (status == TRegionStatus::Incomplete) worst = status;
    }
    return worst;
}

TRegionStatus TChildRegionSource::DecodePart(const TRegionRect& Rect, uint8_t* Out,
                                             ptrdiff_t Stride, std::stop_token& Stop, int Level) {
    TDecodeRegion region;
    region.X = Rect.X, region.Y = Rect.Y, region.Width = Rect.Width, region.Height = Rect.Height;
    region.Level = Level;
    // A failed send means the child is gone.
    if (!FChild.Send(EncodeMessage(TDecodeMessage::Region, region))) return Died(Stop);
    std::vector<std::string> notes;
    while (const std::optional<TDecodePacket> packet = FChild.Next(Stop)) {
        if (packet->Kind == TDecodeMessage::Note) {
            notes.push_back(packet->Text());
            continue;
        }
        // Any other kind is ignored, and the wait goes on.
        if (packet->Kind != TDecodeMessage::RegionDone) continue;
        TDecodeResult result;
        // An unreadable result is treated as a dead child.
        if (!packet->Read(result)) break;
        if (result.Outcome != TDecodeOutcome::Done && result.Outcome != TDecodeOutcome::Partial) {
            FError = WithNotes(result.Error, notes);
            return TRegionStatus::Failed;
        }
        const size_t rowBytes = size_t(Rect.Width) * 3;
        // The child packs rows at 3 x Width bytes from the arena's start; they are copied only
        // after RegionDone, when its writing has finished.
        for (int y = 0; y < Rect.Height; ++y)
            std::memcpy(Out + ptrdiff_t(y) * Stride, FRows + size_t(y) * rowBytes, rowBytes);
        if (result.Outcome == TDecodeOutcome::Done) return TRegionStatus::Done;
        FError = WithNotes(result.Error, notes);
        // Partial rows are still copied, and the decoder's reason is kept in FError.
        return TRegionStatus::Incomplete;
    }
    return Died(Stop);
}

TRegionStatus TChildRegionSource::Died(std::stop_token& Stop) {
    // FDead makes every later Decode fail at once, since the process is no longer used.
    FDead = true;
    FChild.Kill();
    // A stop, from this token or the one given to Next, counts as cancelled, not as a crash.
    if (FChild.Stopped() || Stop.stop_requested()) {
        FError = "cancelled";
        return TRegionStatus::Cancelled;
    }
    FError = DecoderDiedMessage(FChild.EndReason());
    return TRegionStatus::Failed;
}

int RunChildRegions(const TDecodeRequest& request, int input, int arena, int control) {
    const auto send = [control](const std::vector<uint8_t>& message) {
        return SendMessage(control, message);
    };
    // Notes go before the result, because the parent collects them only until the RegionDone or
    // Result arrives.
    const auto finish = [&](TDecodeMessage kind, TDecodeOutcome outcome, const std::string& error,
                            const std::vector<std::string>& notes) {
        for (const std::string& line : notes)
            send(EncodeMessage(TDecodeMessage::Note, line));
        TDecodeResult result;
        result.Outcome = outcome;
        result.Error = error;
        return send(EncodeMessage(kind, result));
    };
    std::unique_ptr<TRegionSource> source;
    {
        // The notes gathered while opening are sent only if opening fails.
        TCodecScope notes;
        try {
            // The source gets a stream that closes the input descriptor when freed.
            source = OpenRegionSource(std::make_unique<TDescriptorStream>(input), request.Name,
                                      kRegionSetUpBytes);
        } catch (const std::exception& e) {
            finish(TDecodeMessage::Result, TDecodeOutcome::Failed, e.what(), notes.Lines());
            return 0;
        }
    }
    TDecodeHeader header;
    header.Width = source->Width();
    header.Height = source->Height();
    for (int level = 0; level <= source->MaxLevel(); ++level) {
        PutInt32(header.LevelSizes, source->LevelWidth(level));
        PutInt32(header.LevelSizes, source->LevelHeight(level));
    }
    send(EncodeMessage(TDecodeMessage::Header, header));
    const uint64_t arenaBytes = request.BufferBytes;
    // The size comes from the request and is taken to match the parent's arena.
    void* mapped =
        ::mmap(nullptr, size_t(arenaBytes), PROT_READ | PROT_WRITE, MAP_SHARED, arena, 0);
    if (mapped == MAP_FAILED) {
        finish(TDecodeMessage::Result, TDecodeOutcome::Failed, "no shared memory", {});
        return 0;
    }
    auto* rows = static_cast<uint8_t*>(mapped);
    // One rectangle after another, until the parent closes the socket.
    while (const std::optional<TDecodePacket> packet = ReceiveMessage(control)) {
        TDecodeRegion region;
        // Any other message, or an unreadable Region, ends the loop and the process.
        if (packet->Kind != TDecodeMessage::Region || !packet->Read(region)) break;
        const TRegionRect rect{region.X, region.Y, region.Width, region.Height};
        // Serves only a non-empty rectangle at an existing level, lying wholly inside that level,
        // whose rows fit the arena: 100 x 50 needs 15000 bytes.
        const bool sound = !rect.Empty() && region.Level >= 0 &&
                           region.Level <= source->MaxLevel() &&
                           rect.Intersected({0, 0, source->LevelWidth(region.Level),
                                             source->LevelHeight(region.Level)}) == rect &&
                           uint64_t(rect.Width) * uint64_t(rect.Height) * 3 <= arenaBytes;
        // Rejected with a RegionDone, so the parent's wait ends, and the loop goes on.
        if (!sound) {
            finish(TDecodeMessage::RegionDone, TDecodeOutcome::Failed, "malformed region", {});
            continue;
        }
        TCodecScope notes;
        // The stride is 3 x Width, the packed layout the parent copies from. The stop token is
        // empty, so a cancel comes only through the parent killing the process.
        const TRegionStatus status =
            source->Decode(rect, rows, ptrdiff_t(rect.Width) * 3, {}, region.Level);
        const TDecodeOutcome outcome = status == TRegionStatus::Done ? TDecodeOutcome::Done
                                       : status == TRegionStatus::Incomplete
                                           ? TDecodeOutcome::Partial
                                           : TDecodeOutcome::Failed;
        // The error text is sent only when the region was not fully decoded.
        finish(TDecodeMessage::RegionDone, outcome,
               outcome == TDecodeOutcome::Done ? std::string() : source->Error(), notes.Lines());
    }
    // Returns 0 on every path; failures travel in the messages.
    return 0;
}

} // namespace pelmora
