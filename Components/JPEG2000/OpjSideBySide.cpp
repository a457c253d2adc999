#include "Components/JPEG2000/OpjSideBySide.h"

#include "Components/JPEG2000/CodestreamScan.h"
#include "Components/JPEG2000/Jp2File.h"
#include "Components/JPEG2000/OpjDecoder.h"
#include "Components/JPEG2000/OpjSamples.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmora {

bool TOpjSideBySide::Possible() const {
    tag_stream* in = FDecoder.In();
    const int64_t back = tag_stream_seek(in, 0, soCurrent);
    if (back < 0 || tag_stream_seek(in, in->start, soBeginning) < 0) return false;
    const MainHeader main = ScanMainHeader(*in->host, true);
    const bool alone =
        main.firstTilePart >= 0 && !main.ppm &&
        CountTiles(*in->host, in->start, main.firstTilePart, FDecoder.Layout().Tiles()).whole;
    tag_stream_seek(in, back, soBeginning);
    return alone;
}

TOpjSideBySide::TOutcome TOpjSideBySide::Run(int workers, size_t& emit) {
    TOpjDecoder& d = FDecoder;
    hb_band_result& result = d.Result();
    const TOpjLayout& l = d.Layout();
    const hb_image& picture = l.picture;
    const uint32_t tiles = l.Tiles();
    std::vector<TTileBand>& bands = FBands.bands;
    tag_stream* const in = d.In();
    // Each worker reads the code-stream through its own adapter and codec;
    // all of them are made before any starts, so that a failure leaves the
    // decode to the one codec as if nothing happened.
    struct TWorker {
        std::unique_ptr<TStreamWindow> reader;
        TOpjSession session;
    };
    std::mutex hostLock;
    // The workers' messages count only if their tiles are used.
    TCodecScope notes{TCodecScope::Aside{}};
    const auto note = [&notes](const char* text) { TCodecScope::Note(&notes, "error", text); };
    std::vector<TWorker> team(static_cast<size_t>(workers));
    for (TWorker& w : team) {
        w.reader = std::make_unique<TStreamWindow>(*in->host, in->start, in->length, &hostLock);
        TAdapterPtr adapter(tag_stream_open(w.reader.get(), in->mode));
        if (!adapter) return TOutcome::NotRun;
        adapter->stop = d.Hook().Token();
        w.session.Own(std::move(adapter));
        if (!w.session.MakeCodec(true, 0, d.Messages(&notes))) return TOutcome::NotRun;
        if (!w.session.ReadHeader() || (l.reduce > 0 && !w.session.SetReduce(l.reduce)))
            return TOutcome::NotRun;
    }

    // Tiles are taken in raster order, only from the band being filled: the
    // band handed over and that one are all that is held.
    std::mutex lock;
    std::condition_variable changed;
    uint32_t next = 0, decoded = 0;
    emit = 0; // bands before it are handed over or being handed over
    int running = 0;
    bool failed = false, quit = false;
    const auto decodeTiles = [&](TWorker& w) {
        std::unique_lock hold(lock);
        for (;;) {
            changed.wait(hold, [&] {
                return quit || failed || next >= tiles || FBands.bandOfRow[next / l.tw] <= emit;
            });
            if (quit || failed || next >= tiles) break;
            const uint32_t index = next++;
            hold.unlock();
            opj_image_t& image = *w.session.Header();
            const bool ok =
                !d.Hook().Stop() &&
                opj_get_decoded_tile(w.session.Codec(), w.session.In()->opj, &image, index);
            hold.lock();
            TTileBand& band = FBands.OfTile(index, l.tw);
            if (ok && !band.image) {
                auto made = std::make_unique<hb_image>(BandShape(picture, band.y0, band.y1));
                if (made->Allocate()) {
                    band.image = std::move(made);
                } else {
                    note("not enough memory for the image");
                }
            }
            // Tiles fill parts of the band of their own: copied unlocked.
            hb_image* target = band.image.get();
            hold.unlock();
            const bool copied = ok && target && CopyDecodedTile(*target, image, l.reduce);
            if (ok && target && !copied)
                note(("tile " + std::to_string(index) + " does not fit the image").c_str());
            w.session.FreeSamples();
            hold.lock();
            if (!copied) {
                failed = true;
                changed.notify_all();
                break;
            }
            ++band.arrived;
            ++decoded;
            changed.notify_all();
        }
    };
    const auto work = [&](TWorker& w) {
        try {
            decodeTiles(w);
        } catch (...) { // no memory for a note or a band's description
            std::lock_guard hold(lock);
            failed = true;
        }
        std::lock_guard hold(lock);
        --running;
        changed.notify_all();
    };
    {
        std::vector<std::thread> threads;
        // However the hand-over below ends, the workers are told to quit and joined.
        struct TJoin {
            std::vector<std::thread>& threads;
            std::mutex& lock;
            std::condition_variable& changed;
            bool& quit;
            ~TJoin() {
                {
                    std::lock_guard hold(lock);
                    quit = true;
                }
                changed.notify_all();
                for (std::thread& t : threads)
                    t.join();
            }
        } join{threads, lock, changed, quit};
        for (TWorker& w : team) {
            std::lock_guard hold(lock); // each worker starts by taking it
            try {
                threads.emplace_back(work, std::ref(w));
                ++running;
            } catch (const std::system_error&) {
                break; // fewer threads: those there take every tile
            }
        }
        if (threads.empty()) return TOutcome::NotRun;

        // Bands go out in order as they fill.
        {
            std::unique_lock hold(lock);
            while (emit < bands.size()) {
                changed.wait(hold, [&] {
                    return bands[emit].arrived == bands[emit].tiles || running == 0 || failed;
                });
                if (bands[emit].arrived != bands[emit].tiles) break;
                std::unique_ptr<hb_image> image = std::move(bands[emit].image);
                ++emit;
                changed.notify_all();
                hold.unlock();
                d.Hook().Progress(15);
                const bool given = d.Give(*image);
                image.reset();
                hold.lock();
                if (!given) break;
            }
        }
    } // the workers have ended

    if (!result.stopped && d.Hook().Stop()) result.stopped = true;
    if (result.stopped) {
        result.tiles_decoded = result.tiles_side_by_side = decoded;
        return TOutcome::Done; // nothing more is handed over
    }
    bool ranOut = false;
    for (const TWorker& w : team)
        ranOut = ranOut || w.session.In()->ranOut;
    if (failed || ranOut || decoded != tiles || emit != bands.size()) return TOutcome::Redo;
    notes.PassTo(TCodecScope::Current());
    result.tiles_decoded = result.tiles_side_by_side = decoded;
    result.complete = true;
    return TOutcome::Done;
}

} // namespace pelmora
