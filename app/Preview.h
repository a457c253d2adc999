#pragma once
// The full-size preview window: one image pixel per screen pixel, scroll bars when
// the picture does not fit, dragging by hand, and a status bar with the file's
// icon, its path and the picture's size.
#include "Bitmap.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QImage>

#include <memory>
#include <string>

class QLabel;
class QStatusBar;
class TJPEG2000_IO;

// A scroll box that paints one picture, centred when it is smaller than the view.
class TPaintScroll : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Loads FileName: ".bmp" through the BMP reader, ".jp2" through the JPEG 2000
    // component (extensions in any letter case); any other name leaves the view
    // empty. Tracking makes the picture follow a dragged scroll thumb. Raises
    // Exception when the file cannot be loaded.
    TPaintScroll(QWidget* Owner, bool Tracking, const std::string& FileName);
    ~TPaintScroll() override;

    int ImageWidth() const { return FImageWidth; }
    int ImageHeight() const { return FImageHeight; }
    // Where the picture's top-left corner sits in the view while it is not scrolled.
    int OffsetX() const { return FOffsetX; }
    int OffsetY() const { return FOffsetY; }
    const TBitmap* Bitmap() const { return FBitmap.get(); }
    // False when a JPEG 2000 code-stream was damaged and parts of the picture are black.
    bool LoadComplete() const { return FLoadComplete; }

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

    std::unique_ptr<TBitmap> FBitmap;
    std::unique_ptr<TJPEG2000_IO> FImageIO;
    QImage FImage; // wraps FBitmap's rows; no copy
    QColor FColor;
    bool FLoadComplete = true;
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

// The modal preview window for one file.
class TfrmPreview : public QDialog {
    Q_OBJECT
public:
    // Loads the picture; raises Exception when it cannot be loaded (nothing of the
    // window is left then).
    TfrmPreview(QWidget* Owner, bool Tracking, const std::string& ImagePath);

    TPaintScroll* PaintScroll() const { return FPaintScroll; }
    QStatusBar* StatusBar() const { return FStatusBar; }
    TPreviewPathPanel* PathPanel() const { return FPathPanel; }
    // Panel 1: "width x height".
    QLabel* SizePanel() const { return FSizePanel; }
    const std::string& ImagePath() const { return FImagePath; }

    // Sizes and places the window on the work area of its screen.
    void FitToWorkArea();

private:
    void FormCreate();

    TPaintScroll* FPaintScroll = nullptr;
    std::string FImagePath;
    bool FTracking;
    QStatusBar* FStatusBar = nullptr;
    TPreviewPathPanel* FPathPanel = nullptr;
    QLabel* FSizePanel = nullptr;
};

// The icon of a file from the desktop's icon theme by the file's type, or the
// style's generic file icon when the theme has none.
QIcon FileTypeIcon(const std::string& FileName);

// Shows the picture at FileName in a modal preview window above Parent and
// returns when it is closed. Returns false, with the reason in *Error when given,
// when no window was shown: FileName is no regular file, or it cannot be loaded.
// Callers that want no message simply ignore the result.
bool PreviewFile(const std::string& FileName, QWidget* Parent = nullptr,
                 std::string* Error = nullptr);
