#pragma once
// The full-size preview window: one image pixel per device pixel at first,
// scroll bars when the picture does not fit, dragging by hand, zoom (fit, 1:1,
// in and out), and a status bar with the file's icon, its path and the
// picture's size. The picture is decoded on a worker; the window takes the
// picture's size from its header at once and says "Loading…" until the
// pixels arrive. A JPEG 2000 picture larger than the screen is shown by
// regions: the worker decodes what the view shows, plus a margin, at the
// resolution level the zoom needs, into a bounded cache of blocks as the user
// moves about, and the view is black with "Loading…" where no block has
// arrived yet.
#include "Components/JPEG2000/RegionCache.h"
#include "app/PaintScroll.h"
#include "platform/Bitmap.h"
#include "platform/Event.h"
#include "platform/WorkerReport.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QImage>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

class QLabel;
class QStatusBar;

namespace pelmora {

// What the preview's worker made of a file.
struct TPreviewPicture {
    std::shared_ptr<const TBitmap> Bitmap; // null when it failed
    bool Complete = true;                  // false: damaged, the missing parts are black
    bool Cancelled = false;                // the window asked the worker to stop
    std::string Error;                     // why there is no bitmap
};

// JPEG 2000 pictures wider or taller than the screen are shown by regions, from
// a cache of at most CacheBytes of decoded blocks; RegionPixels, when not 0,
// puts the limit at that many pixels instead. A picture that cannot be shown
// by regions is decoded whole up to WholePixels (its BMP is held twice while
// it arrives). Read when a preview starts.
struct TPreviewLimits {
    uint64_t RegionPixels = 0;
    uint64_t CacheBytes = uint64_t(128) << 20;
    uint64_t WholePixels = uint64_t(1) << 27;
};
TPreviewLimits& PreviewLimits();

// What a preview window shares with its worker. The window asks it to stop
// when it closes and does not wait for it; the worker lets go of all it made
// before it marks itself finished.
class TPreviewWork {
public:
    explicit TPreviewWork(QObject* Receiver) : Report(std::make_shared<TWorkerReport>(Receiver)) {}

    // From the window's thread: the stop token fires, which kills a running
    // decode process.
    void RequestStop();
    bool StopRequested() const { return FStop.stop_requested(); }
    std::stop_token Token() const { return FStop.get_token(); }

    // The view's wish (region views): Wanted to decode into Cache (at its
    // level), Shown first.
    void Want(std::shared_ptr<TRegionCache> Cache, const TRegionRect& Wanted,
              const TRegionRect& Shown);
    // The worker takes the newest wish; with Wait, it waits for one it has not
    // taken yet. False when a stop was asked.
    bool NextWant(std::shared_ptr<TRegionCache>& Cache, TRegionRect& Wanted, TRegionRect& Shown,
                  bool Wait);

    void Finish(bool Cancelled);
    bool Finished() const { return FFinished.load(); }
    bool Cancelled() const { return FCancelled.load(); }
    // Waits up to Ms milliseconds for the worker to finish.
    bool WaitFinished(int Ms) { return FDone.WaitFor(Ms); }

    const TWorkerReportPtr Report;

private:
    std::stop_source FStop;
    std::mutex FLock;
    std::condition_variable_any FWake;
    std::shared_ptr<TRegionCache> FCache;
    TRegionRect FWanted, FShown;
    uint64_t FAsked = 0, FTaken = 0;
    std::atomic<bool> FFinished{false}, FCancelled{false};
    TEvent FDone;
};

// Whether the preview can show files of this name: ".bmp" and the JPEG 2000
// names, in any letter case.
bool IsPreviewName(const std::string& FileName);
// Loads FileName whole for the preview: ".bmp" through the BMP reader, JPEG 2000
// names in a decode process, as Convert writes them, through shared memory. A
// stop asked through Work (when given) kills the decode and drops what was
// made. Needs no Qt; runs on a worker.
TPreviewPicture LoadPreviewPicture(const std::string& FileName, TPreviewWork* Work);

// The header of a JPEG 2000 file and the region decoder over it (a decode
// process); null decoder when the header cannot be read, and the whole decode
// then says why. Needs no Qt; runs on a worker. The one place a preview opens
// a region decoder.
struct TPreviewHeader {
    int Width = 0, Height = 0;
    std::shared_ptr<TRegionSource> Regions;
};
TPreviewHeader ReadPreviewHeader(const std::string& FileName);

// Status bar panel 0: the file's icon and its path.
class TPreviewPathPanel : public QWidget {
    Q_OBJECT
public:
    TPreviewPathPanel(QWidget* parent, const QIcon& Icon, const QString& Path);
    const QString& Path() const { return FPath; }
    // The path as drawn: elided in the middle to the panel's width.
    QString ShownPath() const;
    bool HasIcon() const { return !FIcon.isNull(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon FIcon;
    QString FPath;
};

// Tells the user something about a preview, above Owner.
using TPreviewMessage = std::function<void(QWidget* Owner, const std::string& Text)>;
// A message box with the stop icon and the program's title.
void PreviewMessageBox(QWidget* Owner, const std::string& Text);

// The modal preview window for one file.
class TfrmPreview : public QDialog {
    Q_OBJECT
public:
    enum class TState { Loading, Shown, Failed };

    // Shows at once and starts decoding ImagePath on a worker.
    TfrmPreview(QWidget* Owner, bool Tracking, const std::string& ImagePath);
    ~TfrmPreview() override;

    TPaintScroll* PaintScroll() const { return FPaintScroll; }
    QStatusBar* StatusBar() const { return FStatusBar; }
    TPreviewPathPanel* PathPanel() const { return FPathPanel; }
    // Panel 1: "width x height" (and the zoom when it is not 1:1), or
    // "Loading…" until the picture's size is known.
    QLabel* SizePanel() const { return FSizePanel; }
    const std::string& ImagePath() const { return FImagePath; }

    TState State() const { return FState; }
    // "path: reason" when the picture could not be loaded.
    const std::string& Failure() const { return FFailure; }
    // False when a damaged code-stream left parts of the picture black.
    bool LoadComplete() const { return FComplete; }
    // The picture is shown by regions.
    bool ShowsRegions() const { return FPaintScroll->Regions() != nullptr; }
    // What the window shares with its worker.
    std::shared_ptr<const TPreviewWork> Work() const { return FWork; }

    // When set, a failure or a damaged picture is told through it; after a
    // failure the window then closes, having nothing to show.
    TPreviewMessage ShowMessage;

    // Sizes and places the window on the work area of its screen.
    void FitToWorkArea();

signals:
    // The worker's result has arrived: State() is Shown or Failed.
    void LoadFinished();

private:
    friend struct TPreviewWorker;
    void FormCreate();
    void HeaderRead(int Width, int Height);
    void Loaded(const TPreviewPicture& Picture);
    // Levels: the picture's size at each resolution level a region may be
    // decoded at, from the full size on.
    void RegionsReady(std::vector<QSize> Levels);
    // A region cache at the level the zoom needs, when it is not the shown one.
    void FollowZoom();
    void RegionsArrived(bool Damaged);
    void RegionFailed(const std::string& Error);
    void ViewMoved(const TRegionRect& Visible);
    void TellDamaged();
    void ShowSize();

    TPaintScroll* FPaintScroll = nullptr;
    std::string FImagePath;
    bool FTracking;
    QStatusBar* FStatusBar = nullptr;
    TPreviewPathPanel* FPathPanel = nullptr;
    QLabel* FSizePanel = nullptr;
    TState FState = TState::Loading;
    std::string FFailure;
    bool FComplete = true;
    bool FRegionFailureTold = false;
    std::vector<QSize> FLevels; // region views: the picture's size at each level
    std::shared_ptr<TPreviewWork> FWork;
    std::jthread FWorker; // asked to stop and joined when the window goes
};

// The icon of a file from the desktop's icon theme by the file's type, or the
// style's generic file icon when the theme has none.
QIcon FileTypeIcon(const std::string& FileName);

// Shows the picture at FileName in a modal preview window above Parent and
// returns when it is closed. Returns false, with the reason in *Error when
// given, when the picture could not be shown: FileName is no regular file, is
// neither a BMP nor a JPEG 2000 file, or cannot be loaded. Every such reason, and a damaged
// picture, is told through Message (a message box when none is given).
bool PreviewFile(const std::string& FileName, QWidget* Parent = nullptr,
                 std::string* Error = nullptr, const TPreviewMessage& Message = {});

} // namespace pelmora
