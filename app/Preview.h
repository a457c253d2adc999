#pragma once
// The full-size preview window: one image pixel per device pixel, scroll bars
// when the picture does not fit, dragging by hand, and a status bar with the
// file's icon, its path and the picture's size. The picture is decoded on a
// worker; the window shows at once and says "Loading…" until it arrives.
#include "platform/Bitmap.h"
#include "platform/WorkerReport.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QImage>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QStatusBar;

namespace pelmora {

// What the preview's worker made of a file.
struct TPreviewPicture {
    std::shared_ptr<const TBitmap> Bitmap; // null when it failed
    bool Complete = true;                  // false: damaged, the missing parts are black
    std::string Error;                     // why there is no bitmap
};

// Whether the preview can show files of this name: ".bmp" and the JPEG 2000
// names, in any letter case.
bool IsPreviewName(const std::string& FileName);
// Loads FileName for the preview: ".bmp" through the BMP reader, JPEG 2000
// names through the JPEG 2000 component. Stop, when set, ends a JPEG 2000 decode at
// its next progress report. Needs no Qt; runs on a worker.
TPreviewPicture LoadPreviewPicture(const std::string& FileName, const std::atomic<bool>* Stop);

// A scroll box that paints one picture, centred when it is smaller than the
// view, or a line of text while there is no picture.
class TPaintScroll : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Tracking makes the picture follow a dragged scroll thumb.
    TPaintScroll(QWidget* Owner, bool Tracking);
    ~TPaintScroll() override;

    void SetPicture(std::shared_ptr<const TBitmap> Bitmap);
    void SetText(const QString& Text);
    const QString& Text() const { return FText; }

    // The picture's size in pixels; 0 while there is none.
    int ImageWidth() const { return FImageWidth; }
    int ImageHeight() const { return FImageHeight; }
    // The picture's size in the view's units, one image pixel per device pixel.
    QSize PictureSize() const;
    // Where the picture's top-left corner sits in the view while it is not scrolled.
    int OffsetX() const { return FOffsetX; }
    int OffsetY() const { return FOffsetY; }
    const TBitmap* Bitmap() const { return FBitmap.get(); }

    // The colour around the picture.
    QColor Color() const { return FColor; }
    void SetColor(const QColor& Value);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void LayoutPicture();

    std::shared_ptr<const TBitmap> FBitmap;
    QImage FImage; // wraps FBitmap's rows; no copy
    QString FText;
    QColor FColor;
    int FImageWidth = 0;
    int FImageHeight = 0;
    int FOffsetX = 0;
    int FOffsetY = 0;
    int FDownX = 0;
    int FDownY = 0;
};

// Status bar panel 0: the file's icon and its path.
class TPreviewPathPanel : public QWidget {
    Q_OBJECT
public:
    TPreviewPathPanel(QWidget* parent, const QIcon& Icon, const QString& Path);
    const QString& Path() const { return FPath; }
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
    // Panel 1: "width x height", or "Loading…" until the picture is there.
    QLabel* SizePanel() const { return FSizePanel; }
    const std::string& ImagePath() const { return FImagePath; }

    TState State() const { return FState; }
    // "path: reason" when the picture could not be loaded.
    const std::string& Failure() const { return FFailure; }
    // False when a damaged code-stream left parts of the picture black.
    bool LoadComplete() const { return FComplete; }

    // When set, a failure or a damaged picture is told through it; after a
    // failure the window then closes, having nothing to show.
    TPreviewMessage ShowMessage;

    // Sizes and places the window on the work area of its screen.
    void FitToWorkArea();

signals:
    // The worker's result has arrived: State() is Shown or Failed.
    void LoadFinished();

private:
    struct TJob;
    void FormCreate();
    void Loaded(const TPreviewPicture& Picture);

    TPaintScroll* FPaintScroll = nullptr;
    std::string FImagePath;
    bool FTracking;
    QStatusBar* FStatusBar = nullptr;
    TPreviewPathPanel* FPathPanel = nullptr;
    QLabel* FSizePanel = nullptr;
    TState FState = TState::Loading;
    std::string FFailure;
    bool FComplete = true;
    std::shared_ptr<TJob> FJob;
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
