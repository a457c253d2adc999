#include "app/Conversion.h"
#include "platform/Check.h"

#include "Components/JPEG2000/Jpeg2000_io.h"
#include "app/CommandLine.h"
#include "platform/CodecScope.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/SysError.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

const char* const kDecodingFailedMessage = "Error Of Stream decoding , internal of Image Power";

namespace {

// The path with its folder resolved (". .." and links), so that two spellings
// of one file compare equal; the name itself is kept, as a rename replaces it.
// Identities by inode would not do: a file that another program replaced frees
// its inode for the next new file.
std::string Canonical(const std::string& path, bool wholePath) {
    const std::string folder = pelmora::FolderPart(path).empty() ? "." : pelmora::FolderPart(path);
    const std::string name = pelmora::NamePart(path);
    char* real = ::realpath((wholePath ? path : folder).c_str(), nullptr);
    PELMORA_CHECK(real, return path);
    std::string out = real;
    std::free(real);
    return wholePath ? out : (out == "/" ? "" : out) + "/" + name;
}

} // namespace

TDecodedPicture DecodeJ2kFile(const std::string& source, const std::atomic<bool>* stop,
                              int threads) {
    TDecodedPicture result;
    TCodecScope scope(threads);
    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    try {
        if (stopped()) {
            result.Stopped = true;
            return result;
        }
        auto bitmap = std::make_unique<TBitmap>();
        TJPEG2000_IO io;
        if (stop)
            io.OnProgress = [&](TObject*, int) {
                if (stopped()) io.CancelOperation();
            };
        io.LoadFromFileInTo(bitmap.get(), source);
        if (stopped()) {
            result.Stopped = true;
        } else if (io.LastDecodeEmpty()) {
            result.Empty = true;
            result.Error = kDecodingFailedMessage;
        } else {
            result.Complete = io.LastDecodeComplete();
            result.Bitmap = std::move(bitmap);
        }
    } catch (const std::bad_alloc&) {
        result.OutOfMemory = true;
        result.Error = SysErrorMessage(8);
    } catch (const std::exception& e) {
        result.Error = e.what();
    }
    result.Notes = scope.Lines();
    return result;
}

bool OutputExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TConversionPlan TConversionRun::Plan(const std::string& source, const std::string& folder) const {
    TConversionPlan plan;
    plan.Source = source;
    plan.Output = BmpFileName(source, folder);
    if (FSources.count(Canonical(source, true))) {
        plan.Repeat = true;
        return plan;
    }
    plan.Exists = OutputExists(plan.Output);
    if (const auto it = FOutputs.find(Canonical(plan.Output, false)); it != FOutputs.end())
        plan.Error = "its output " + plan.Output + " was written from " + it->second +
                     " earlier in this run; not replaced";
    return plan;
}

void TConversionRun::Write(const TConversionPlan& plan, const TDecodedPicture& picture) {
    if (!picture.Ok())
        throw Exception(picture.Error.empty() ? kDecodingFailedMessage : picture.Error);
    picture.Bitmap->SaveToFile(plan.Output);
    FOutputs[Canonical(plan.Output, false)] = plan.Source;
    FSources.insert(Canonical(plan.Source, true));
}

// ---- decoding ahead ---------------------------------------------------------

namespace {

uint32_t Big32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

uint64_t DecodeMemoryEstimate(const std::string& source) {
    // The image header (SIZ) follows the start of the code-stream, at the file's
    // start or inside a JP2 file's first boxes.
    std::vector<uint8_t> head(64 * 1024);
    FILE* f = std::fopen(source.c_str(), "rb");
    PELMORA_CHECK(f, return 0);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
    for (size_t i = 0; i + 42 <= head.size(); ++i) {
        const uint8_t* p = &head[i];
        if (p[0] != 0xFF || p[1] != 0x4F || p[2] != 0xFF || p[3] != 0x51) continue;
        const uint64_t x1 = Big32(p + 8), y1 = Big32(p + 12), x0 = Big32(p + 16),
                       y0 = Big32(p + 20);
        const uint64_t comps = uint64_t(p[40]) << 8 | p[41];
        if (x1 <= x0 || y1 <= y0) return 0;
        // Samples of every component at 4 bytes while decoding, plus the bitmap.
        return (x1 - x0) * (y1 - y0) * (comps * 4 + 3);
    }
    return 0;
}

uint64_t DefaultDecodeBudget() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return uint64_t(1) << 30;
    return uint64_t(pages) * uint64_t(pageSize) / 4;
}

TDecodeAhead::TDecodeAhead(std::vector<std::string> sources, int jobs, uint64_t budget,
                           std::function<void(size_t)> onReady)
    : FJobs(std::max(1, jobs)), FBudget(budget), FOnReady(std::move(onReady)) {
    for (auto& s : sources) {
        FItems.push_back(std::make_unique<TItem>());
        FItems.back()->source = std::move(s);
    }
}

void TDecodeAhead::StartWorkers() {
    PELMORA_CHECK(FWorkers.empty(), return );
    const int workers = int(std::min<size_t>(size_t(FJobs), FItems.size()));
    for (int i = 0; i < workers; ++i)
        FWorkers.emplace_back([this] { Work(); });
}

TDecodeAhead::~TDecodeAhead() {
    StopAll();
    for (auto& w : FWorkers)
        w.join();
}

void TDecodeAhead::StopAll() {
    std::lock_guard lock(FLock);
    FStopping = true;
    for (auto& item : FItems)
        item->stop = true;
    FChanged.notify_all();
}

void TDecodeAhead::Hold(size_t i) {
    std::lock_guard lock(FLock);
    if (FItems.at(i)->state == TState::Waiting) FItems[i]->state = TState::Held;
}

void TDecodeAhead::Release(size_t i) {
    std::lock_guard lock(FLock);
    if (FItems.at(i)->state == TState::Held) FItems[i]->state = TState::Waiting;
    FChanged.notify_all();
}

void TDecodeAhead::Drop(size_t i) {
    std::lock_guard lock(FLock);
    TItem& item = *FItems.at(i);
    item.stop = true;
    item.dropped = true;
    if (item.state == TState::Done) {
        FInFlight -= std::min(FInFlight, item.estimate);
        item.result = {};
    }
    if (item.state != TState::Running) item.state = TState::Dropped;
    FChanged.notify_all();
}

void TDecodeAhead::Advance(size_t first) {
    StartWorkers();
    std::lock_guard lock(FLock);
    FFirst = first;
    FChanged.notify_all();
}

bool TDecodeAhead::Ready(size_t i) const {
    std::lock_guard lock(FLock);
    return FItems.at(i)->state == TState::Done;
}

TDecodedPicture TDecodeAhead::Take(size_t i) {
    StartWorkers();
    std::unique_lock lock(FLock);
    TItem& item = *FItems.at(i);
    if (item.state == TState::Held) item.state = TState::Waiting;
    FWanted = i;
    FChanged.notify_all();
    FChanged.wait(lock, [&] {
        return item.state == TState::Done || item.state == TState::Dropped ||
               (FStopping && item.state != TState::Running);
    });
    FWanted = SIZE_MAX;
    TDecodedPicture result;
    if (item.state == TState::Done) {
        result = std::move(item.result);
        FInFlight -= std::min(FInFlight, item.estimate);
    } else {
        result.Stopped = true;
    }
    item.state = TState::Dropped;
    FChanged.notify_all();
    return result;
}

size_t TDecodeAhead::NextToStart() {
    const size_t n = FItems.size();
    const auto startable = [&](size_t i) {
        const TItem& item = *FItems[i];
        if (item.state != TState::Waiting) return false;
        return !item.estimated || FInFlight == 0 || FInFlight + item.estimate <= FBudget;
    };
    // The file the caller waits for goes first, whatever the budget.
    if (FWanted < n && FItems[FWanted]->state == TState::Waiting) return FWanted;
    const size_t ahead = FJobs == 1 ? 0 : size_t(FJobs);
    for (size_t i = FFirst; i < n && i <= FFirst + ahead; ++i)
        if (startable(i)) return i;
    return n;
}

void TDecodeAhead::Work() {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::unique_lock lock(FLock);
    for (;;) {
        size_t i = FItems.size();
        FChanged.wait(lock, [&] { return FStopping || (i = NextToStart()) < FItems.size(); });
        if (FStopping) return;
        TItem& item = *FItems[i];
        item.state = TState::Running;
        ++FRunning;
        if (!item.estimated) {
            lock.unlock();
            const uint64_t estimate = DecodeMemoryEstimate(item.source);
            lock.lock();
            item.estimate = estimate;
            item.estimated = true;
            if (i != FWanted && FInFlight > 0 && FInFlight + estimate > FBudget && !item.dropped) {
                // Not now: wait until pictures in flight are taken.
                item.state = TState::Waiting;
                --FRunning;
                continue;
            }
        }
        FInFlight += item.estimate;
        size_t remaining = 0;
        for (size_t k = FFirst; k < FItems.size(); ++k)
            if (FItems[k]->state != TState::Done && FItems[k]->state != TState::Dropped)
                ++remaining;
        const int threads =
            std::max(1, cores / int(std::clamp<size_t>(remaining, 1, size_t(FJobs))));
        lock.unlock();
        TDecodedPicture result = DecodeJ2kFile(item.source, &item.stop, threads);
        lock.lock();
        --FRunning;
        if (item.dropped) {
            item.state = TState::Dropped;
            FInFlight -= std::min(FInFlight, item.estimate);
        } else {
            // A failed or stopped decode holds no picture.
            if (!result.Ok()) FInFlight -= std::min(FInFlight, item.estimate);
            if (!result.Ok()) item.estimate = 0;
            item.result = std::move(result);
            item.state = TState::Done;
        }
        const bool report = item.state == TState::Done;
        FChanged.notify_all();
        if (FOnReady && report) {
            lock.unlock();
            FOnReady(i);
            lock.lock();
        }
    }
}

} // namespace pelmora
