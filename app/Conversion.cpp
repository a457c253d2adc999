#include "app/Conversion.h"
#include "platform/Check.h"

#include "Components/Decode/DecoderChild.h"
#include "Components/JPEG2000/BmpBandWriter.h"
#include "Components/JPEG2000/CodestreamHeader.h"
#include "Components/JPEG2000/J2kRegion.h"
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/Jpeg2000Check.h"
#include "Components/JPEG2000/hb_bands.h"
#include "Components/JPEG2000/hb_image.h"
#include "Components/JPEG2000/hb_jpdec.h"
#include "app/CommandLine.h"
#include "platform/CodecScope.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/Streams.h"
#include "platform/SysError.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numeric>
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

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}
uint64_t CeilShift(uint64_t a, int n) {
    return (a + (uint64_t(1) << n) - 1) >> n;
}

// The picture's pixels on the reference grid, as TPictureRows sizes them: a
// pixel is a grid point, or a sample when every component is sub-sampled alike.
struct TPixelGrid {
    uint32_t Dx = 1, Dy = 1;
    explicit TPixelGrid(const TCodestreamHeader& siz) {
        const TSizComponent& first = siz.Components[0];
        bool uniform = first.Dx != 1 || first.Dy != 1;
        for (const TSizComponent& c : siz.Components)
            uniform = uniform && c.Dx == first.Dx && c.Dy == first.Dy;
        if (uniform) Dx = first.Dx, Dy = first.Dy;
    }
    // Pixels of the grid's [a0, a1) at reduction n, as the decoder sizes them.
    uint64_t Across(uint64_t a0, uint64_t a1, int n) const {
        return CeilShift(CeilDiv(a1, Dx), n) - CeilShift(CeilDiv(a0, Dx), n);
    }
    uint64_t Down(uint64_t a0, uint64_t a1, int n) const {
        return CeilShift(CeilDiv(a1, Dy), n) - CeilShift(CeilDiv(a0, Dy), n);
    }
};

std::string RegionText(const TPictureOptions& p) {
    return std::to_string(p.RegionX) + "," + std::to_string(p.RegionY) + "," +
           std::to_string(p.RegionWidth) + "," + std::to_string(p.RegionHeight);
}

// Whether the components will make a picture with alpha (TPictureRows decides
// for good): channel definitions naming an opacity, or without them one
// component more than grey, colour or CMYK has.
bool LikelyAlpha(const TCodestreamHeader& siz, const Jp2Header* jp2) {
    if (jp2 && !jp2->channels.empty()) {
        for (const Jp2Channel& c : jp2->channels)
            if (c.type == JP2_CHANNEL_OPACITY || c.type == JP2_CHANNEL_PREMULTIPLIED) return true;
        return false;
    }
    const size_t n = siz.Components.size();
    return n == 2 || n == 4 || n == 5;
}

// Checks the picture options against the code-stream's headers and sets the
// decoder's options for them. Raises Exception, before anything is decoded,
// for a reduction the picture does not have, a region that misses it and a
// BMP file past the format's 4 GiB (naming the smallest reduction that fits).
void PlanPicture(TStream& codestream, const Jp2Header* jp2, const TPictureOptions& picture,
                 hb_jpdec_options& options) {
    options.reduce = picture.Reduce;
    const int64_t start = codestream.Position();
    TCodestreamHeader siz;
    const bool read = ReadCodestreamHeader(codestream, siz) && siz.Sound();
    codestream.Seek(start, soBeginning);
    if (!read) return; // the decode says what is wrong
    const TPixelGrid grid(siz);
    uint64_t x0 = siz.X0, y0 = siz.Y0, x1 = siz.X1, y1 = siz.Y1;
    if (picture.HasRegion()) {
        const uint64_t width = grid.Across(x0, x1, 0), height = grid.Down(y0, y1, 0);
        if (picture.RegionX < 0 || picture.RegionY < 0 || uint64_t(picture.RegionX) >= width ||
            uint64_t(picture.RegionY) >= height)
            throw Exception("--region " + RegionText(picture) + " lies outside the picture of " +
                            std::to_string(width) + " x " + std::to_string(height) + " pixels");
        // Pixel k is grid point (first pixel + k) x the pixel's span.
        const uint64_t px = CeilDiv(x0, grid.Dx), py = CeilDiv(y0, grid.Dy);
        x0 = std::max<uint64_t>(x0, (px + uint64_t(picture.RegionX)) * grid.Dx);
        y0 = std::max<uint64_t>(y0, (py + uint64_t(picture.RegionY)) * grid.Dy);
        x1 = std::min<uint64_t>(
            x1, (px + uint64_t(picture.RegionX) + uint64_t(picture.RegionWidth)) * grid.Dx);
        y1 = std::min<uint64_t>(
            y1, (py + uint64_t(picture.RegionY) + uint64_t(picture.RegionHeight)) * grid.Dy);
        // Components sampled more coarsely than the picture (4:2:0 chroma)
        // give a pixel the sample at or before it: the rectangle starts where
        // such a sample does, so that its pixels are those of the whole picture.
        uint64_t stepX = 1, stepY = 1;
        for (const TSizComponent& c : siz.Components)
            if (grid.Dx == 1 && grid.Dy == 1 && c.Dx > 0 && c.Dy > 0)
                stepX = std::min<uint64_t>(std::lcm(stepX, c.Dx), 256),
                stepY = std::min<uint64_t>(std::lcm(stepY, c.Dy), 256);
        if (stepX > 1)
            x0 = std::max<uint64_t>(siz.X0,
                                    x0 / (stepX << picture.Reduce) * (stepX << picture.Reduce));
        if (stepY > 1)
            y0 = std::max<uint64_t>(siz.Y0,
                                    y0 / (stepY << picture.Reduce) * (stepY << picture.Reduce));
        options.area_x0 = uint32_t(x0), options.area_y0 = uint32_t(y0);
        options.area_x1 = uint32_t(x1), options.area_y1 = uint32_t(y1);
    }
    int levels = -2; // not read yet; -1: unknown
    const auto Levels = [&] {
        if (levels == -2) {
            TJ2kCodingInfo coding;
            levels = ReadJ2kCodingInfo(codestream, coding) ? coding.Levels : -1;
        }
        return levels;
    };
    if (picture.Reduce > 0 && Levels() >= 0 && picture.Reduce > Levels())
        throw Exception("--reduce " + std::to_string(picture.Reduce) +
                        " is too large: this picture has " + std::to_string(Levels()) +
                        " levels below full size (--reduce " + std::to_string(Levels()) +
                        " at most)");
    const uint64_t width = grid.Across(x0, x1, picture.Reduce);
    const uint64_t height = grid.Down(y0, y1, picture.Reduce);
    if (width == 0 || height == 0)
        throw Exception("--region " + RegionText(picture) + " holds no pixel at --reduce " +
                        std::to_string(picture.Reduce));
    const bool alpha = picture.Alpha && LikelyAlpha(siz, jp2);
    const uint64_t bytes = BmpFileBytes(width, height, alpha);
    if (bytes <= kBmpMaxFileBytes) return;
    int fits = -1;
    uint64_t fitBytes = 0;
    for (int n = picture.Reduce + 1; n <= Levels(); ++n) {
        fitBytes = BmpFileBytes(grid.Across(x0, x1, n), grid.Down(y0, y1, n), alpha);
        if (fitBytes <= kBmpMaxFileBytes) {
            fits = n;
            break;
        }
    }
    throw Exception(BmpTooLargeMessage(width, height, bytes, fits, fitBytes));
}

const std::string& Existing(const std::string& path) {
    if (!FileExists(path)) throw Exception("File Dos not exist : " + path);
    return path;
}

} // namespace

TJ2kSource::TJ2kSource(const std::string& path)
    : FFile(Existing(path), fmOpenRead | fmShareDenyRead) {
    // A JP2 file is read box by box; its code-stream box is then decoded
    // through a window on the file, just as a bare code-stream is.
    uint8_t magic[12] = {};
    const int64_t got = FFile.Read(magic, sizeof magic);
    FFile.Seek(0, soBeginning);
    FBoxed = got > 0 && IsJp2Signature(magic, size_t(got));
    if (FBoxed) {
        FHeader = ReadJp2Header(FFile);
        FWindow = std::make_unique<TStreamWindow>(FFile, FHeader.codestreamStart,
                                                  FHeader.codestreamLength);
    } else if (got < 2 || magic[0] != 0xFF || magic[1] != 0x4F) {
        throw Exception("Stream format is not a jpeg2000 code stream (part1)\n compartible "
                        "format by JASPER (C)");
    }
}

TConvertedFile ConvertJ2kStream(TStream& file, std::unique_ptr<TAtomicOutput> output,
                                std::stop_token stop, int threads, uint64_t memory,
                                const std::function<void(int64_t, int64_t)>& progress,
                                const TPictureOptions& picture) {
    TConvertedFile result;
    TCodecScope scope(threads);
    try {
        if (stop.stop_requested()) {
            result.Stopped = true;
            return result;
        }
        // A JP2 file is read box by box; its code-stream box is then decoded
        // through a window on the file, just as a bare code-stream is.
        uint8_t magic[12] = {};
        const int64_t got = file.Read(magic, sizeof magic);
        file.Seek(0, soBeginning);
        const bool boxed = got > 0 && IsJp2Signature(magic, size_t(got));
        Jp2Header header;
        std::unique_ptr<TStreamWindow> window;
        if (boxed) {
            header = ReadJp2Header(file);
            window = std::make_unique<TStreamWindow>(file, header.codestreamStart,
                                                     header.codestreamLength);
        } else if (got < 2 || magic[0] != 0xFF || magic[1] != 0x4F) {
            throw Exception("Stream format is not a jpeg2000 code stream (part1)\n compartible "
                            "format by JASPER (C)");
        }
        TStream& codestream = boxed ? static_cast<TStream&>(*window) : file;
        hb_jpdec_options options;
        PlanPicture(codestream, boxed ? &header : nullptr, picture, options);
        TBmpBandWriter writer(*output, boxed ? &header : nullptr, TCodecScope::Threads(), progress,
                              picture.Alpha);
        options.memory = memory ? memory : DefaultDecodeBudget();
        options.parallel_tiles = true;
        const hb_band_result r = hb_decode_bands(codestream, options, writer, stop);
        writer.Rethrow();
        if (r.stopped || stop.stop_requested()) {
            result.Stopped = true;
        } else if (r.header && r.tiles_decoded == 0) {
            result.Empty = true;
            result.Error = kDecodingFailedMessage;
        } else if (!r.header || !writer.Full()) {
            result.Error = kDecodingFailedMessage;
        } else {
            result.Complete = r.complete && !header.codestreamCut;
            result.Output = std::move(output);
        }
    } catch (const std::bad_alloc&) {
        result.OutOfMemory = true;
        result.Error = SysErrorMessage(8);
    } catch (const std::exception& e) {
        result.Error = e.what();
    } catch (...) { // whatever a library raised: this file's failure
        result.Error = kDecodingFailedMessage;
    }
    result.Notes = scope.Lines();
    return result;
}

namespace {

// Opens the source and runs convert on it, with the failures every way of
// converting reports alike. A failed file gets its own problem added to the
// reason, in the words the panel and the preview use, unless convert says the
// reason is the end of the decoder (died).
template <class F>
TConvertedFile ConvertSource(const std::string& source, std::stop_token stop, F&& convert) {
    TConvertedFile result;
    bool died = false;
    try {
        if (stop.stop_requested()) {
            result.Stopped = true;
            return result;
        }
        if (!FileExists(source)) throw Exception("File Dos not exist : " + source);
        TFileStream file(source, fmOpenRead | fmShareDenyRead);
        result = convert(file, died);
    } catch (const std::bad_alloc&) {
        result.OutOfMemory = true;
        result.Error = SysErrorMessage(8);
    } catch (const std::exception& e) {
        result.Error = e.what();
    }
    if (!died && !result.Ok() && !result.Stopped && !result.OutOfMemory)
        AddReason(result.Error, Jpeg2000FileProblem(source));
    return result;
}

} // namespace

TConvertedFile ConvertJ2kFileInProcess(const std::string& source, const std::string& output,
                                       std::stop_token stop, int threads, uint64_t memory,
                                       const std::function<void(int64_t, int64_t)>& progress,
                                       const TPictureOptions& picture) {
    return ConvertSource(source, stop, [&](TFileStream& file, bool&) {
        return ConvertJ2kStream(file, std::make_unique<TAtomicOutput>(output), stop, threads,
                                memory, progress, picture);
    });
}

namespace {

// The decode of an opened source in a decode process, into output.
TConvertedFile ConvertInChild(TFileStream& file, std::unique_ptr<TAtomicOutput> out, bool& died,
                              std::stop_token stop, int threads, uint64_t memory,
                              const std::function<void(int64_t, int64_t)>& progress,
                              const TPictureOptions& picture) {
    TConvertedFile result;
    TDecodeRequest request;
    request.Job = TDecodeJob::Convert;
    request.Threads =
        threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
    request.Memory = memory ? memory : DefaultDecodeBudget();
    request.Reduce = picture.Reduce;
    request.RegionX = picture.RegionX, request.RegionY = picture.RegionY;
    request.RegionWidth = picture.RegionWidth, request.RegionHeight = picture.RegionHeight;
    request.Alpha = picture.Alpha;
    request.Name = out->Path();
    TDecoderChild child;
    if (!child.Start(request, file.Handle(), out->Descriptor())) throw Exception(child.EndReason());
    // The next file's process starts while this one decodes.
    PrepareSpareDecoder();
    std::optional<TDecodeResult> answer;
    while (const std::optional<TDecodePacket> packet = child.Next(stop)) {
        if (packet->Kind == TDecodeMessage::Band) {
            TDecodeBand band;
            if (packet->Read(band) && progress) progress(band.To, band.Rows);
        } else if (packet->Kind == TDecodeMessage::Note) {
            result.Notes.push_back(packet->Text());
        } else if (packet->Kind == TDecodeMessage::Result) {
            answer.emplace();
            if (!packet->Read(*answer)) answer.reset();
        }
    }
    if (child.Stopped() || stop.stop_requested()) {
        result.Stopped = true;
    } else if (!answer) {
        // The reason is the decoder's end, not the file.
        result.Error = DecoderDiedMessage(child.EndReason());
        died = true;
    } else if (answer->Outcome == TDecodeOutcome::Done ||
               answer->Outcome == TDecodeOutcome::Partial) {
        result.Complete = answer->Outcome == TDecodeOutcome::Done;
        result.Output = std::move(out);
    } else if (answer->Outcome == TDecodeOutcome::Stopped) {
        result.Stopped = true;
    } else {
        result.Empty = answer->Empty;
        result.OutOfMemory = answer->OutOfMemory;
        result.Error = answer->Error.empty() ? kDecodingFailedMessage : answer->Error;
    }
    return result;
}

} // namespace

TConvertedFile ConvertJ2kFile(const std::string& source, const std::string& output,
                              std::stop_token stop, int threads, uint64_t memory,
                              const std::function<void(int64_t, int64_t)>& progress,
                              const TPictureOptions& picture) {
    return ConvertSource(source, stop, [&](TFileStream& file, bool& died) {
        return ConvertInChild(file, std::make_unique<TAtomicOutput>(output), died, stop, threads,
                              memory, progress, picture);
    });
}

TConvertedFile ConvertJ2kFileTo(const std::string& source, std::unique_ptr<TAtomicOutput> output,
                                std::stop_token stop) {
    return ConvertSource(source, stop, [&](TFileStream& file, bool& died) {
        return ConvertInChild(file, std::move(output), died, stop, 0, 0, {}, {});
    });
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

void TConversionRun::Commit(const TConversionPlan& plan, TConvertedFile& file) {
    if (!file.Ok()) throw Exception(file.Error.empty() ? kDecodingFailedMessage : file.Error);
    if (file.Output->Path() != plan.Output)
        throw Exception("Cannot write file \"" + plan.Output + "\"");
    file.Output->Commit();
    file.Output.reset();
    FOutputs[Canonical(plan.Output, false)] = plan.Source;
    FSources.insert(Canonical(plan.Source, true));
}

// ---- decoding ahead ---------------------------------------------------------

uint64_t DecodeMemoryEstimate(const std::string& source, uint64_t memory) {
    try {
        TFileStream file(source, fmOpenRead | fmShareDenyWrite);
        const int64_t size = file.Size();
        uint8_t magic[12] = {};
        const int64_t got = file.Read(magic, sizeof magic);
        file.Seek(0, soBeginning);
        if (got > 0 && IsJp2Signature(magic, size_t(got)))
            file.Seek(ReadJp2Header(file).codestreamStart, soBeginning);
        TCodestreamHeader siz;
        if (!ReadCodestreamHeader(file, siz) || !siz.Sound()) return 0;
        if (memory == 0) memory = DefaultDecodeBudget();
        // Sizes a header claims stop at UINT64_MAX rather than wrap.
        const auto add = hb_add_bytes;
        const auto mul = hb_mul_bytes;
        // Bytes of one row of the picture in every component, as the decoder
        // stores it, and of its 24-bit row.
        uint64_t rowBytes = 0, rowSamples = 0;
        for (size_t c = 0; c < siz.Components.size(); ++c) {
            const uint64_t w = siz.ComponentWidth(c);
            rowBytes = add(rowBytes,
                           w * uint64_t(siz.Components[c].BytesPerSample()) / siz.Components[c].Dy);
            rowSamples = add(rowSamples, w / siz.Components[c].Dy + 1);
        }
        const uint64_t width = siz.Width(), height = siz.Height();
        const uint64_t converted =
            std::min<uint64_t>(height, 1 + (uint64_t(8) << 20) / (3 * width + 3)) * (3 * width + 3);
        // The codec's coding parameters of every tile claimed, held all along.
        const uint64_t setUp = siz.Tiles() ? std::min(siz.SetUpBytes(), memory) : 0;
        const bool oneTile = siz.TileX0 + uint64_t(siz.TileWidth) >= siz.X1 &&
                             siz.TileY0 + uint64_t(siz.TileHeight) >= siz.Y1;
        if (oneTile) {
            // The library's buffers for the whole tile, or strips that fit.
            const uint64_t whole = add(mul(mul(rowSamples, height), 4), uint64_t(size));
            return add(std::min(add(whole, setUp), memory), converted);
        }
        // A row of tiles as it is gathered, and the tile being decoded; or
        // areas that fit, when that is more.
        const uint64_t tileRows = std::min<uint64_t>(siz.TileHeight, height);
        const uint64_t tileCols = std::min<uint64_t>(siz.TileWidth, width);
        const uint64_t band =
            add(mul(rowBytes, tileRows), mul(mul(tileRows * tileCols, siz.Components.size()), 4));
        return add(std::min(add(band, setUp), memory), converted);
    } catch (const std::exception&) {
        return 0;
    }
}

uint64_t DefaultDecodeBudget() {
    return hb_default_conversion_memory();
}

TDecodeAhead::TDecodeAhead(std::vector<std::string> sources, std::vector<std::string> outputs,
                           int jobs, uint64_t budget, std::function<void(size_t)> onReady)
    : FJobs(std::max(1, jobs)), FBudget(budget), FOnReady(std::move(onReady)) {
    for (size_t i = 0; i < sources.size(); ++i) {
        FItems.push_back(std::make_unique<TItem>());
        FItems.back()->source = std::move(sources[i]);
        FItems.back()->output = i < outputs.size() ? std::move(outputs[i]) : std::string();
    }
}

void TDecodeAhead::StartWorkers() {
    if (!FWorkers.empty()) return;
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
        item->stop.request_stop();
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
    item.stop.request_stop();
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

TConvertedFile TDecodeAhead::Take(size_t i) {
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
    TConvertedFile result;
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
            const uint64_t estimate = DecodeMemoryEstimate(item.source, FBudget);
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
        TConvertedFile result = ConvertJ2kFile(
            item.source, item.output, item.stop.get_token(), threads, FBudget,
            [this, i](int64_t done, int64_t total) {
                if (OnRows) OnRows(i, done, total);
            },
            FPicture);
        lock.lock();
        --FRunning;
        if (item.dropped) {
            item.state = TState::Dropped;
            FInFlight -= std::min(FInFlight, item.estimate);
        } else {
            // A finished decode holds only its file; its memory is free again.
            FInFlight -= std::min(FInFlight, item.estimate);
            item.estimate = 0;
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
