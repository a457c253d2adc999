#pragma once
// TImgPanelCtrl: a widget that shows one image file scaled to fit, centred in
// itself, with an optional three-dimensional frame around the picture, and an
// error text in its middle when the file cannot be shown. A request only
// records the file and starts the delay timer; when it fires, a worker thread
// finds the file's format, makes the loader for it and runs it. The worker
// reports back with queued calls tagged with the number of its load; reports
// of a superseded load change nothing on screen. At most two workers run for
// a panel: the current load and one superseded load that is finishing; a
// request that finds both busy waits for one to end, and a later request
// takes its place. TImgPanel publishes the properties as Qt properties.
#include "Components/ImgPanel/Imgctrl.h"
#include "platform/Bitmap.h"
#include "platform/JobTicket.h"
#include "platform/WorkerReport.h"
#include "platform/WorkerThreads.h"

#include <QBasicTimer>
#include <QCursor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QThread>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QDragMoveEvent;
class QDropEvent;

namespace pelmora {

enum TFrameType : uint8_t { ftNone = 0, ftLowered = 1, ftRaised = 2, ftFrame = 3 };

// Everything the picture's rectangle depends on besides the picture's size.
// A copy is taken when a load starts, so the worker computes its display
// scale without touching the widget.
struct TFrameGeometry {
    int Width = 0; // outer size of the panel
    int Height = 0;
    int ImageSplit = 0; // margin between the panel's edge and the frame
    TFrameType FrameType = ftLowered;
    double Scale = -1.0; // fixed scale when above 0, otherwise fitted

    int FrameWidth() const { return FrameType != ftNone ? 2 : 0; }
    // Room for the picture inside margin and frame (may be 0 or negative).
    int AvailWidth() const { return Width - 2 * ImageSplit - 2 * FrameWidth(); }
    int AvailHeight() const { return Height - 2 * ImageSplit - 2 * FrameWidth(); }
};

struct TFrameRect {
    QRect ImageRect;          // (0, 0, shown width, shown height); empty when nothing fits
    long double Coeff = 0.0L; // display coefficient; 0 when ImageRect is empty
};

// The shown rectangle and the display coefficient of a PictureWidth x
// PictureHeight picture: the fixed scale when there is one, else 1 when the
// picture fits (both sides strictly smaller), else the tighter ratio; the
// rectangle is cut to the available room. Nothing (coefficient 0) for an
// empty picture or when margin and frame leave no room.
TFrameRect CalcFrameRect(const TFrameGeometry& Geometry, int PictureWidth, int PictureHeight);
// The same in device pixels, Ratio of them to a logical pixel: a fitted
// picture (Scale below 0) is fitted into the room inside margin and frame
// counted in device pixels, so that it can be drawn one to one; at a fixed
// scale (and at 0) the logical result.
TFrameRect CalcDeviceFrameRect(const TFrameGeometry& Geometry, double Ratio, int PictureWidth,
                               int PictureHeight);

// A QImage over the buffer's stored rows (bottom row first), without a copy
// for 1, 8, 16, 24 and 32 bits (palette buffers get their colour table). A
// 4-bit buffer has no such format: its stored rows FirstRow..EndRow - 1 are
// expanded into an 8-bit image of the same size. Null for other depths.
QImage DibImage(PDIB Dib, int FirstRow = 0, int EndRow = -1);

class TLoadJob;

class TImgPanelCtrl : public QWidget {
    Q_OBJECT
public:
    // Raised on the GUI thread for each report of the current load, before the
    // panel acts on it. Sender is the loader; pDib its buffer (valid during
    // the call; null after a failure).
    using TProgressLoadingEvent = std::function<void(TObject* Sender, PDIB pDib, int nScanLineFrom,
                                                     int nScanLineTo, TImgEvent ImgEvent)>;
    // Raised on the GUI thread for every failure report, aborted and
    // superseded loads included (unless their loader has been freed since).
    // Sender is the loader, or null for the panel's own texts
    // ("Unsupported image's format.").
    using TErrorLoadingEvent = std::function<void(TObject* Sender, const std::string& sError)>;

    // Makes the loader for a format on the worker thread; null for formats
    // it does not know.
    using TLoaderFactory = std::function<std::unique_ptr<TImgCtrl>(TImageFormat Format)>;

    explicit TImgPanelCtrl(QWidget* Parent = nullptr);
    // Asks every running load to stop and returns without waiting: a worker
    // that is still busy finishes on its own and no longer reports here.
    ~TImgPanelCtrl() override;

    // Records the file and (re)starts the delay timer; only the last request
    // of a quick series is loaded. An empty name does nothing. The file is
    // first opened on the worker (to find its format), never here.
    void LoadFromFile(const std::string& FileName);
    // Loads ImageFile again after the delay.
    void Refresh();
    // Ends any load, frees the picture, forgets the file and the error text.
    void Clear();
    // Shows a bitmap that is already in memory; ImageFile becomes empty.
    void AssignBitmap(const TBitmap* Bitmap);
    // Asks the running load to stop and returns at once; what it still
    // reports is ignored, and its loader goes when its worker has finished.
    void TerminateThread();

    // The loaders' maker; CreateChildImgCtrl (every load in a decode process)
    // unless set. Called on the worker.
    void SetLoaderFactory(TLoaderFactory Factory) { FLoaderFactory = std::move(Factory); }

    // Properties. Setters ignore values outside their range.
    int FilterType() const { return FFilterType; }
    void SetFilterType(int Value); // 0..12
    QCursor ScrollCursor() const { return FScrollCursor; }
    void SetScrollCursor(const QCursor& Value) { FScrollCursor = Value; }
    const std::string& ImageFile() const { return FImageFile; }
    int GetDelayLoading() const { return FDelayLoading; }
    void SetDelayLoading(int Value); // 10..1000 ms
    int ImageSplit() const { return FImageSplit; }
    void SetImageSplit(int Value); // 0 or more
    bool ShowErrorMsg() const { return FShowErrorMsg; }
    bool ProgressiveDisplay() const { return FProgressiveDisplay; }
    void SetProgressiveDisplay(bool Value) { FProgressiveDisplay = Value; }
    const std::string& SupportedFormat() const { return FSupportedFormat; }
    TFrameType FrameType() const { return FFrameType; }
    void SetFrameType(TFrameType Value);
    SCALETYPE ScaleType() const { return FScaleType; }
    void SetScaleType(SCALETYPE Value) { FScaleType = Value; }
    int DisplayScanlines() const { return FDisplayScanlines; }
    void SetDisplayScanlines(int Value); // above 0
    QThread::Priority LoadingPriority() const { return FLoadingPriority; }
    void SetLoadingPriority(QThread::Priority Value) { FLoadingPriority = Value; }
    // Above 0: fixed scale (the picture can be dragged); below 0: fitted; 0
    // draws a fitted buffer one to one.
    double Scale() const { return FScale; }
    void SetScale(double Value);
    // The colour of the picture area while no picture covers it (the
    // palette's window colour); the room around the picture is button face.
    QColor Color() const;
    void SetColor(const QColor& Value);

    TProgressLoadingEvent OnProgressLoading;
    TErrorLoadingEvent OnErrorLoading;
    // The owner's handlers for a double click, and for files dragged over and
    // dropped on the panel (the owner also calls setAcceptDrops(true)).
    std::function<void(TImgPanelCtrl* Sender)> OnDblClick;
    std::function<void(TImgPanelCtrl* Sender, QDragMoveEvent* Event)> OnDragOver;
    std::function<void(TImgPanelCtrl* Sender, QDropEvent* Event)> OnDragDrop;

    // Sets ImageRect for a panel of Width x Height showing the current
    // picture; returns the display coefficient.
    long double CalcFrameRect(int Width, int Height);
    // A picture is ready and there is a buffer to draw.
    bool IsReadyForPaint() const;
    // The picture's rectangle (0, 0, shown width, shown height), empty when none.
    QRect ImageRect() const { return FImageRect; }
    // Where the picture area lies in the widget: ImageRect centred, or the
    // whole widget while there is no picture.
    QRect ClientRect() const;
    // Origin of the picture inside ClientRect at a fixed scale (0 or negative).
    QPoint ImageOffset() const { return FImageOffset; }
    const std::string& ErrorMsg() const { return FErrorMsg; }
    bool ErrorOccurred() const { return FErrorOccurred; }
    // A request waits for its timer, or the current load has not reported its end.
    bool Loading() const;
    bool Dragging() const { return FDragging; }

protected:
    void paintEvent(QPaintEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;
    void timerEvent(QTimerEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    void mouseDoubleClickEvent(QMouseEvent* Event) override;
    void dragEnterEvent(QDragEnterEvent* Event) override;
    void dragMoveEvent(QDragMoveEvent* Event) override;
    void dropEvent(QDropEvent* Event) override;
    void hideEvent(QHideEvent* Event) override;
    void changeEvent(QEvent* Event) override;

private:
    friend class TLoadJob;
    // What a worker reports; made on the worker when the loader calls.
    struct TLoadReport {
        unsigned Load = 0;
        TImgCtrl* Sender = nullptr; // lives as long as the panel holds its load
        TDibRef Dib;                // keeps the buffer for the receiver
        TImgEvent Event = ieStart;
        int From = 0, To = 0;
        int Width = 0, Height = 0;         // the picture
        int DispWidth = 0, DispHeight = 0; // its buffer
    };

    TFrameGeometry Geometry() const;
    double PixelRatio() const;
    // The picture's rectangle in device pixels for the current size.
    QRect DeviceImageRect() const;
    void StartTimer();
    void StopTimer();
    void StartLoad();
    // Asks every running worker to stop.
    void AbortWorkers();
    // Lets go of the current load and its picture: whatever it still reports
    // is ignored from now on.
    void FreeGraphic();
    void ClearOldImage();
    void UpdateRects();
    // Recomputes ImageRect for the current size (the picture's layout).
    void UpdateNonClientArea();
    void ProgressReport(const TLoadReport& Report);
    // Reason: what the file or the decoder says beyond the loader's message.
    void ErrorReport(unsigned Load, TImgCtrl* Sender, const std::string& Message,
                     const std::string& Reason);
    void UnsupportedReport(unsigned Load, const std::string& Reason);
    void WorkerFinished(std::shared_ptr<TLoadJob> Job);
    // The error receiver: shows "Error loading file." for a failed load, or
    // Message when the panel itself reports (Sender null); nothing for an abort.
    void OnErrorOccur(TObject* Sender, const std::string& Message, const std::string& Reason = {});
    void DrawFrame(QPainter& Painter, const QRect& Client);
    void DrawImage(QPainter& Painter, const QRect& Client);
    void DrawErrorMsg(QPainter& Painter, const QRect& Client);
    void EndDrag();

    // The workers' way back here, detached when the panel goes.
    TWorkerReportPtr FReport;
    TLoaderFactory FLoaderFactory;
    // Loads whose worker has not finished yet: the current one and at most
    // one superseded one.
    std::vector<std::shared_ptr<TLoadJob>> FWorkers;
    TWorkerThreads FThreads; // the workers' threads, joined when the panel goes
    // The current load; its reports carry the ticket's current number.
    std::shared_ptr<TLoadJob> FCurrent;
    TJobTicket FLoadTicket;
    bool FLoadEnded = true;
    bool FStartWaiting = false; // the timer fired while two workers were busy
    // The picture being shown (a load's buffer or an assigned bitmap).
    TDibRef FPicture;

    std::string FImageFile;
    QBasicTimer FTimer;
    bool FLoadDeferred = false; // the timer fired while the panel had no room

    // The current picture as its reports gave it.
    int FPictureWidth = 0, FPictureHeight = 0;
    int FDispWidth = 0, FDispHeight = 0;
    // Buffer rows (from the top) announced as final: FRowsFrom..FRowsTo - 1.
    int FRowsFrom = 0, FRowsTo = 0;

    QRect FImageRect;
    QRect FErrorRect;
    int FDelayLoading = 100;
    int FImageSplit = 0;
    std::string FErrorMsg;
    bool FShowErrorMsg = true;
    bool FErrorOccurred = false;
    bool FReadyForPaint = false;
    bool FProgressiveDisplay = true;
    std::string FSupportedFormat = "*.bmp, *.ico, *.gif, *.jpeg, *.tiff, *.png, *.wic, *.j2k";
    SCALETYPE FScaleType = sctSquare;
    int FDisplayScanlines = 20;
    QThread::Priority FLoadingPriority = QThread::NormalPriority;
    double FScale = -1.0;
    QCursor FScrollCursor{Qt::PointingHandCursor};
    TFrameType FFrameType = ftLowered;
    QPoint FImageOffset{0, 0};
    int FFilterType = 12;

    // Dragging at a fixed scale.
    bool FDragging = false;
    QPoint FDragLast;
    bool FHadCursor = false;
    QCursor FSavedCursor;
};

// The panel with its properties published to Qt's property system.
class TImgPanel : public TImgPanelCtrl {
    Q_OBJECT
    Q_PROPERTY(int FilterType READ FilterType WRITE SetFilterType)
    Q_PROPERTY(QCursor ScrollCursor READ ScrollCursor WRITE SetScrollCursor)
    Q_PROPERTY(QString ImageFile READ ImageFileText)
    Q_PROPERTY(int DelayLoading READ GetDelayLoading WRITE SetDelayLoading)
    Q_PROPERTY(int ImageSplit READ ImageSplit WRITE SetImageSplit)
    Q_PROPERTY(bool ShowErrorMsg READ ShowErrorMsg)
    Q_PROPERTY(bool ProgressiveDisplay READ ProgressiveDisplay WRITE SetProgressiveDisplay)
    Q_PROPERTY(QString SupportedFormat READ SupportedFormatText)
    Q_PROPERTY(int FrameType READ FrameTypeValue WRITE SetFrameTypeValue)
    Q_PROPERTY(int ScaleType READ ScaleTypeValue WRITE SetScaleTypeValue)
    Q_PROPERTY(int DisplayScanlines READ DisplayScanlines WRITE SetDisplayScanlines)
    Q_PROPERTY(int LoadingPriority READ LoadingPriorityValue WRITE SetLoadingPriorityValue)
public:
    explicit TImgPanel(QWidget* Parent = nullptr) : TImgPanelCtrl(Parent) {}

private:
    QString ImageFileText() const;
    QString SupportedFormatText() const;
    int FrameTypeValue() const { return FrameType(); }
    void SetFrameTypeValue(int Value);
    int ScaleTypeValue() const { return ScaleType(); }
    void SetScaleTypeValue(int Value);
    int LoadingPriorityValue() const { return LoadingPriority(); }
    void SetLoadingPriorityValue(int Value);
};

} // namespace pelmora
