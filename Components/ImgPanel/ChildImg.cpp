/*
 * Runs a load in a separate decode process and presents its result as this process's own. The
 * parent side (TChildImgCtrl::LoadFromFile) makes a sealed memfd arena, starts the process and
 * turns its messages into this control's state and events: Header gives the size and raises
 * ieStart, answered by Start with the scale; Buffer maps the rows out of the arena; Band repeats
 * progress; Note and Result give the outcome. The child side (RunChildLoad) runs the ordinary
 * loader with TArenaDibs as its buffer memory and sends those messages from the loader's events.
 * Both sides keep rows on page boundaries of the arena, which is what lets MapBuffer map them in
 * place.
 */
#include "Components/ImgPanel/ChildImg.h"

#include "platform/CodecScope.h"

#include "Components/Decode/DecoderChild.h"
#include "platform/Trace.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace pelmora {

namespace {

uint64_t PageSize() {
    return uint64_t(::sysconf(_SC_PAGESIZE));
}

// Rounds n up to a multiple of to: RoundUp(1064, 4096) is 4096.
uint64_t RoundUp(uint64_t n, uint64_t to) {
    return (n + to - 1) / to * to;
}

// The pixel buffer of a Buffer message, mapped here: the header and colour
// table on a private page of this process, the rows right after it from the
// arena. Null when the message does not describe a sound buffer.
TDibRef MapBuffer(const TDecodeBuffer& buffer, int arena) {
    BITMAPINFOHEADER head{};
    // The header is copied out of the message and checked before anything is mapped: a 40-byte
    // info header, a positive width and height, and a bit count the dib code accepts.
    if (buffer.Header.size() < sizeof head) return {};
    std::memcpy(&head, buffer.Header.data(), sizeof head);
    if (head.biSize != 40 || head.biWidth <= 0 || head.biHeight <= 0 ||
        !dib_bits_valid(head.biBitCount))
        return {};
    const uint64_t table = 4 * dib_table_entries(head.biBitCount);
    const uint64_t headerBytes = 40 + table;
    const uint64_t rows =
        dib_stride(uint64_t(head.biWidth), head.biBitCount) * uint64_t(head.biHeight);
    const uint64_t page = PageSize();
    // The message's header must be exactly the info header plus its colour table, the whole buffer
    // within DIB_MAX_BYTES, and the rows page-aligned and inside the arena; the end test is a
    // subtraction, so RowsOffset + rows is never formed.
    if (buffer.Header.size() != headerBytes || headerBytes + rows > DIB_MAX_BYTES ||
        buffer.RowsOffset % page != 0 || buffer.RowsOffset > kChildArenaBytes - rows)
        return {};
    // Size and colour count are set from the checked geometry, not taken from the message.
    head.biSizeImage = uint32_t(rows);
    head.biClrUsed = head.biBitCount == 4 ? 16 : head.biBitCount == 8 ? 256 : 0;
    // A private anonymous region of lead + rows bytes is reserved and the arena's rows are mapped
    // over its tail, so the header sits on this process's own page just before the rows: with an
    // 8-bit header of 1064 bytes and 4096-byte pages, lead is 4096 and the header starts at base +
    // 3032.
    const uint64_t lead = RoundUp(headerBytes, page);
    const size_t length = size_t(lead + rows);
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return {};
    auto* at = static_cast<uint8_t*>(base);
    // MAP_FIXED replaces the reserved pages from at + lead; on failure the whole reservation is
    // released.
    if (::mmap(at + lead, size_t(rows), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, arena,
               off_t(buffer.RowsOffset)) == MAP_FAILED) {
        ::munmap(base, length);
        return {};
    }
    auto* dib = reinterpret_cast<PDIB>(at + lead - headerBytes);
    std::memcpy(dib, &head, sizeof head);
    std::memcpy(reinterpret_cast<uint8_t*>(dib) + 40, buffer.Header.data() + 40, size_t(table));
    // Unmapping the whole reserved range removes both the private header page and the shared rows.
    return TDibRef(dib, [base, length](BITMAPINFOHEADER*) { ::munmap(base, length); });
}

// The decode process's buffers, in the arena: each at the next free place,
// its rows on a page boundary, so that the parent can map them after a
// header page of its own.
class TArenaDibs : public TDibMemory {
public:
    explicit TArenaDibs(int arena) : FArena(arena) {}
    // Lays each buffer out as MapBuffer expects: the header ends on a page boundary and the rows
    // follow, each block taking lead plus the rows rounded up to pages, so FNext stays
    // page-aligned. Space comes only from the front: Release unmaps but FNext never moves back.
    // The size test avoids forming FNext + length.
    void* Allocate(size_t total, size_t headerBytes) override {
        const uint64_t page = PageSize();
        const uint64_t lead = RoundUp(headerBytes, page);
        const uint64_t rows = total - headerBytes;
        const uint64_t length = lead + RoundUp(rows, page);
        if (FNext > kChildArenaBytes || length > kChildArenaBytes - FNext) return nullptr;
        void* base = ::mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, FArena,
                            off_t(FNext));
        if (base == MAP_FAILED) return nullptr;
        auto* dib = static_cast<uint8_t*>(base) + lead - headerBytes;
        // Keyed by the pointer handed out, which Release and RowsOffset look up.
        FBlocks[dib] = {base, size_t(length), FNext + lead};
        FNext += length;
        return dib;
    }
    // Pointers this allocator did not hand out give false.
    bool Release(void* dib) override {
        const auto it = FBlocks.find(dib);
        if (it == FBlocks.end()) return false;
        ::munmap(it->second.base, it->second.length);
        FBlocks.erase(it);
        return true;
    }
    // Where the rows of a buffer start in the arena.
    uint64_t RowsOffset(const void* dib) const {
        const auto it = FBlocks.find(const_cast<void*>(dib));
        // UINT64_MAX for an unknown buffer is not page-aligned, so MapBuffer refuses it.
        return it == FBlocks.end() ? UINT64_MAX : it->second.rows;
    }

private:
    struct TBlock {
        void* base;
        size_t length;
        uint64_t rows;
    };
    int FArena;
    uint64_t FNext = 0;
    std::map<void*, TBlock> FBlocks;
};

} // namespace

std::unique_ptr<TImgCtrl> CreateChildImgCtrl(TImageFormat Format) {
    if (Format == ifUnknown) return nullptr;
    return std::make_unique<TChildImgCtrl>();
}

void TChildImgCtrl::LoadFromFile(const std::string& FileName) {
    TImgCtrl::LoadFromFile(FileName);
    FEndReason.clear();
    int arena = -1;
    RunLoad([&] {
        TLoaderFile file(FileName);
        // The arena is sized once and sealed against shrinking, growing and further seals, so
        // neither process can change its size under the mappings.
        arena = ::memfd_create("pelmora-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (arena < 0 || ::ftruncate(arena, off_t(kChildArenaBytes)) != 0 ||
            ::fcntl(arena, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            Fail(IMG_ERR_NOMEMORY);
        TDecodeRequest request;
        request.Job = TDecodeJob::Load;
        request.BoxWidth = FBoxWidth;
        request.BoxHeight = FBoxHeight;
        request.DisplayCoeff = FDisplayCoeff;
        request.ScaleType = uint32_t(FScaleType);
        request.FilterType = FFilterType;
        request.DisplayScanlines = FDisplayScanlines;
        request.BufferBytes = kChildArenaBytes;
        request.Memory = DIB_MAX_BYTES + IMG_MAX_SOURCE_BYTES;
        request.Threads = int(std::max(1u, std::thread::hardware_concurrency()));
        request.Name = FileName;
        TDecoderChild child;
        // If the process cannot start, its end reason is kept for EndReason and the load fails
        // with IMG_ERR_UNKNOWN.
        if (!child.Start(request, file.Handle(), arena)) {
            FEndReason = child.EndReason();
            Trace("TChildImgCtrl: %s: %s", FileName.c_str(), FEndReason.c_str());
            Fail(IMG_ERR_UNKNOWN);
        }
        // The next load's process starts while this one decodes.
        PrepareSpareDecoder();
        std::optional<TDecodeResult> result;
        // Packets are handled in arrival order; the stop token goes to Next, and the loop ends
        // when Next returns none.
        while (const std::optional<TDecodePacket> packet = child.Next(StopToken())) {
            switch (packet->Kind) {
            case TDecodeMessage::Header: {
                TDecodeHeader header;
                // Sizes must be positive and fit an int before they become FWidth and FHeight.
                if (!packet->Read(header) || header.Width <= 0 || header.Height <= 0 ||
                    header.Width > INT32_MAX || header.Height > INT32_MAX)
                    Fail(IMG_ERR_UNKNOWN);
                FWidth = int(header.Width);
                FHeight = int(header.Height);
                FBitCount = unsigned(header.BitCount);
                // ieStart reaches the owner first, and Start carries FDisplayCoeff as it stands
                // after that; the decode process waits for this reply before going on.
                DoProgress(0, 0, ieStart);
                TDecodeStart start;
                start.DisplayCoeff = FDisplayCoeff;
                child.Send(EncodeMessage(TDecodeMessage::Start, start));
                break;
            }
            case TDecodeMessage::Buffer: {
                TDecodeBuffer buffer;
                TDibRef dib;
                // A new buffer replaces the previous one; the display size comes from the header
                // MapBuffer checked.
                if (!packet->Read(buffer) || !(dib = MapBuffer(buffer, arena)))
                    Fail(IMG_ERR_UNKNOWN);
                FDispWidth = dib->biWidth;
                FDispHeight = dib->biHeight;
                FDib.Adopt(std::move(dib));
                break;
            }
            case TDecodeMessage::Band: {
                TDecodeBand band;
                // Unreadable bands and bands before any buffer are dropped; rows are clamped to
                // 0..FDispHeight, and any event but ieComplete is passed on as ieProgress.
                if (!packet->Read(band) || !FDib.load()) break;
                const int from = int(std::clamp<int64_t>(band.From, 0, FDispHeight));
                const int to = int(std::clamp<int64_t>(band.To, 0, FDispHeight));
                DoProgress(from, to, band.Event == uint32_t(ieComplete) ? ieComplete : ieProgress);
                break;
            }
            case TDecodeMessage::Note: {
                // The decoder's own lines ("error: …"), for the reason of a failure.
                const std::string line = packet->Text();
                // Split at the first ": " into the two parts Note takes, so "error: bad data"
                // gives "error" and "bad data"; a line without it is dropped.
                const size_t colon = line.find(": ");
                if (colon != std::string::npos)
                    TCodecScope::Note(line.substr(0, colon).c_str(),
                                      line.substr(colon + 2).c_str());
                break;
            }
            case TDecodeMessage::Result:
                result.emplace();
                // A Result that does not read counts as no Result.
                if (!packet->Read(*result)) result.reset();
                break;
            default:
                break;
            }
        }
        // The abort check comes before any outcome is looked at.
        CheckAbort();
        if (result && (result->Outcome == TDecodeOutcome::Done ||
                       result->Outcome == TDecodeOutcome::Partial)) {
            FPartial = result->Outcome == TDecodeOutcome::Partial;
            FFileName = FileName;
            return;
        }
        // A failure passes its own code on; code 0 becomes IMG_ERR_UNKNOWN.
        if (result) {
            const unsigned long code = result->Code;
            Fail(code != 0 ? code : IMG_ERR_UNKNOWN);
        }
        // No usable Result came: the end reason is logged, and with no buffer mapped the load
        // fails.
        FEndReason = child.EndReason();
        Trace("TChildImgCtrl: %s: the decoder stopped: %s", FileName.c_str(), FEndReason.c_str());
        if (!FDib.load()) Fail(IMG_ERR_UNKNOWN);
        // What arrived stays, the rest is black: as for a damaged file.
        FPartial = true;
        DoProgress(0, FDispHeight, ieComplete);
        FFileName = FileName;
    });
    // Closing the descriptor leaves the mappings made from it in place; they keep the arena's
    // pages until FDib releases them.
    if (arena >= 0) ::close(arena);
}

// Every buffer the loader makes comes from the arena through TArenaDibs, and the file is read from
// the inherited descriptor. finish sends the lines TCodecScope gathered as Note messages, then the
// Result, and returns 0 in every case: the outcome travels in the message, not the exit code.
int RunChildLoad(const TDecodeRequest& request, int input, int arena, int control) {
    TArenaDibs dibs(arena);
    SetDibMemory(&dibs);
    UseOpenedFile(input);
    TCodecScope notes;
    const auto finish = [&](TDecodeOutcome outcome, unsigned long code) {
        for (const std::string& line : notes.Lines())
            SendMessage(control, EncodeMessage(TDecodeMessage::Note, line));
        TDecodeResult result;
        result.Outcome = outcome;
        result.Code = uint32_t(code);
        SendMessage(control, EncodeMessage(TDecodeMessage::Result, result));
        return 0;
    };
    // The loader is chosen from the format of request.Name; with none, a Failed result is sent.
    std::unique_ptr<TImgCtrl> loader = CreateImgCtrl(GetImageFormat(request.Name));
    if (!loader) return finish(TDecodeOutcome::Failed, IMG_ERR_UNKNOWN);
    loader->SetDisplayScanlines(request.DisplayScanlines);
    loader->SetScaleType(SCALETYPE(request.ScaleType));
    loader->SetFilterType(request.FilterType);
    loader->SetBox(request.BoxWidth, request.BoxHeight);
    // A DisplayCoeff of 0 or less leaves the loader's own.
    if (request.DisplayCoeff > 0) loader->SetDisplayCoeff(request.DisplayCoeff);
    PDIB sent = nullptr;
    bool failed = false;
    // ieStart sends Header and blocks for the parent's reply; its DisplayCoeff is used only when
    // the reply is a readable Start with a positive value.
    loader->OnProgress = [&](TObject*, PDIB, int from, int to, TImgEvent event) {
        if (event == ieStart) {
            TDecodeHeader header;
            header.Width = loader->Width();
            header.Height = loader->Height();
            header.BitCount = int32_t(loader->BitCount());
            SendMessage(control, EncodeMessage(TDecodeMessage::Header, header));
            // The parent decides the scale from the picture's size.
            TDecodeStart start;
            const std::optional<TDecodePacket> answer = ReceiveMessage(control);
            if (answer && answer->Kind == TDecodeMessage::Start && answer->Read(start) &&
                start.DisplayCoeff > 0)
                loader->SetDisplayCoeff(start.DisplayCoeff);
            return;
        }
        // A Buffer message goes out the first time each new buffer is seen, before the band that
        // refers to it, so the parent maps it first; its Header holds every byte from the dib's
        // start to its rows, the info header and colour table.
        if (PDIB dib = loader->Dib(); dib && dib != sent) {
            TDecodeBuffer buffer;
            buffer.RowsOffset = dibs.RowsOffset(dib);
            buffer.Header.assign(reinterpret_cast<const char*>(dib),
                                 size_t(dib_bits(dib) - reinterpret_cast<uint8_t*>(dib)));
            SendMessage(control, EncodeMessage(TDecodeMessage::Buffer, buffer));
            sent = dib;
        }
        TDecodeBand band;
        band.From = from;
        band.To = to;
        band.Rows = loader->DispHeight();
        band.Event = event;
        SendMessage(control, EncodeMessage(TDecodeMessage::Band, band));
    };
    // An error only marks the load failed; the code is read from the loader after LoadFromFile
    // returns.
    loader->OnError = [&](TObject*, const std::string&) { failed = true; };
    loader->LoadFromFile(request.Name);
    if (failed) return finish(TDecodeOutcome::Failed, loader->ErrorCode());
    return finish(loader->Partial() ? TDecodeOutcome::Partial : TDecodeOutcome::Done, 0);
}

} // namespace pelmora
