#include "app/Preview.h"
#include "platform/Check.h"

#include "Components/Decode/DescriptorStream.h"
#include "Components/Decode/RegionChild.h"
#include "Components/JPEG2000/Jpeg2000Check.h"
#include "app/Conversion.h"
#include "app/GuiPrompts.h"
#include "platform/AtomicFile.h"
#include "platform/Event.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/QtText.h"

#include <QApplication>
#include <QLabel>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <sys/mman.h>
#include <thread>

namespace pelmora {

namespace {

// Decoded blocks of a region view are this many pixels square.
constexpr int kRegionBlock = 256;
// Pixels around the view decoded ahead of a move.
constexpr int kRegionMargin = 256;
// Pixels decoded in one step, between two looks at the view's wish.
constexpr uint64_t kRegionStepPixels = uint64_t(2048) * 2048;

} // namespace

TPreviewLimits& PreviewLimits() {
    static TPreviewLimits limits;
    return limits;
}

void TPreviewWork::RequestStop() {
    FStop.request_stop();
    std::lock_guard lock(FLock);
    FWake.notify_all();
}

void TPreviewWork::Want(std::shared_ptr<TRegionCache> Cache, const TRegionRect& Wanted,
                        const TRegionRect& Shown) {
    std::lock_guard lock(FLock);
    FCache = std::move(Cache);
    FWanted = Wanted;
    FShown = Shown;
    ++FAsked;
    FWake.notify_all();
}

bool TPreviewWork::NextWant(std::shared_ptr<TRegionCache>& Cache, TRegionRect& Wanted,
                            TRegionRect& Shown, bool Wait) {
    std::unique_lock lock(FLock);
    if (Wait) FWake.wait(lock, FStop.get_token(), [this] { return FAsked != FTaken; });
    if (FStop.stop_requested()) return false;
    Cache = FCache;
    Wanted = FWanted;
    Shown = FShown;
    FTaken = FAsked;
    return true;
}

void TPreviewWork::Finish(bool Cancelled) {
    {
        // The worker is done with the view's cache.
        std::lock_guard lock(FLock);
        FCache.reset();
    }
    FCancelled = Cancelled;
    FFinished = true;
    FDone.Set();
}

bool IsPreviewName(const std::string& FileName) {
    return LowerExtension(FileName) == ".bmp" || IsJpeg2000Name(FileName);
}

TPreviewPicture LoadPreviewPicture(const std::string& FileName, TPreviewWork* Work) {
    TPreviewPicture result;
    auto cancelled = [&] {
        result = TPreviewPicture();
        result.Cancelled = true;
        result.Error = "cancelled";
        return result;
    };
    const std::stop_token stop = Work ? Work->Token() : std::stop_token();
    try {
        auto bitmap = std::make_shared<TBitmap>();
        const std::string ext = LowerExtension(FileName);
        if (ext == ".bmp") {
            bitmap->LoadFromFile(FileName);
        } else if (IsJpeg2000Name(FileName)) {
            // The BMP Convert would write, made by a decode process in memory
            // that goes back to the system when it is closed.
            const int memory = ::memfd_create("pelmora-preview", MFD_CLOEXEC);
            if (memory < 0) throw std::bad_alloc();
            TDescriptorStream bmp(memory);
            const int given = ::fcntl(memory, F_DUPFD_CLOEXEC, 0);
            if (given < 0) throw std::bad_alloc();
            TConvertedFile converted =
                ConvertJ2kFileTo(FileName, std::make_unique<TAtomicOutput>(given, FileName), stop);
            if (converted.Stopped || stop.stop_requested()) return cancelled();
            if (!converted.Ok()) {
                result.Error =
                    converted.OutOfMemory ? "not enough memory for the picture" : converted.Error;
                AddReason(result.Error, DecoderReason(converted.Notes));
                AddReason(result.Error, Jpeg2000FileProblem(FileName));
                return result;
            }
            converted.Output.reset();
            bmp.Seek(0, soBeginning);
            bitmap->LoadFromStream(bmp);
            result.Complete = converted.Complete;
        } else {
            result.Error = "the preview shows JPEG 2000 and BMP files only";
            return result;
        }
        if (stop.stop_requested()) return cancelled();
        if (bitmap->Empty()) {
            result.Error = "the file holds no picture";
            return result;
        }
        result.Bitmap = std::move(bitmap);
    } catch (const Exception& e) {
        result.Error = e.Message;
    } catch (const std::bad_alloc&) {
        result.Error = "not enough memory for the picture";
    } catch (const std::exception& e) {
        result.Error = e.what();
    }
    // In the words the panel and Convert use for the same file.
    if (!result.Error.empty())
        AddReason(result.Error, IsJpeg2000Name(FileName) ? Jpeg2000FileProblem(FileName)
                                                         : FileOpenProblem(FileName));
    return result;
}

TPreviewHeader ReadPreviewHeader(const std::string& FileName) {
    TPreviewHeader header;
    if (!IsJpeg2000Name(FileName)) return header;
    try {
        auto decoder = std::make_shared<TChildRegionSource>(FileName);
        header.Width = decoder->Width();
        header.Height = decoder->Height();
        header.Regions = std::move(decoder);
    } catch (const std::exception&) {
        // The whole decode says why.
    }
    return header;
}

TPreviewPathPanel::TPreviewPathPanel(QWidget* parent, const QIcon& Icon, const QString& Path)
    : QWidget(parent), FIcon(Icon), FPath(Path) {
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setToolTip(Path);
}

// The path with its middle left out when the panel is too narrow for it, so
// that both the folder's start and the file's name stay readable.
QString TPreviewPathPanel::ShownPath() const {
    const int room = width() - (height() + 2) - 2;
    return fontMetrics().elidedText(FPath, Qt::ElideMiddle, std::max(room, 0));
}

void TPreviewPathPanel::paintEvent(QPaintEvent*) {
    if (FIcon.isNull()) return;
    QPainter painter(this);
    const QRect r = rect();
    const int h = r.height();
    const int side = std::max(h - 2, 1);
    painter.drawPixmap(QRect(r.left() + 1, r.top() + 1, side, side), FIcon.pixmap(side, side));
    const QFontMetrics metrics(font());
    const int y = r.top() + (h - metrics.height()) / 2;
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QPoint(r.left() + h + 2, y + metrics.ascent()), ShownPath());
}

QIcon FileTypeIcon(const std::string& FileName) {
    const QMimeType type = QMimeDatabase().mimeTypeForFile(ToQ(FileName));
    for (const QString& name : {type.iconName(), type.genericIconName()}) {
        if (name.isEmpty()) continue;
        const QIcon icon = QIcon::fromTheme(name);
        if (!icon.isNull()) return icon;
    }
    return QApplication::style()->standardIcon(QStyle::SP_FileIcon);
}

// Nobody could read or answer a box on the offscreen platform.
void PreviewMessageBox(QWidget* Owner, const std::string& Text) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    ShowErrorBox(Text, {}, Owner);
}

// The worker of one preview. It reads the header first, so the window takes
// the picture's size at once; a JPEG 2000 picture larger than the screen is
// then shown by regions, decoded as the view asks for them until the window
// stops the worker; any other picture is decoded whole.
struct TPreviewWorker {
    std::shared_ptr<TPreviewWork> Work;
    std::string Path;
    TfrmPreview* Form; // used only on the GUI thread, through Work->Report
    QSize Screen;      // device pixels

    void operator()() {
        bool cancelled = false;
        TPreviewHeader header = ReadPreviewHeader(Path);
        if (header.Width > 0 && header.Height > 0)
            Work->Report->Post(
                [form = Form, w = header.Width, h = header.Height] { form->HeaderRead(w, h); });
        if (header.Regions && ByRegions(header) && !Work->StopRequested()) {
            std::vector<QSize> levels;
            for (int level = 0; level <= header.Regions->MaxLevel(); ++level)
                levels.emplace_back(header.Regions->LevelWidth(level),
                                    header.Regions->LevelHeight(level));
            Work->Report->Post([form = Form, levels] { form->RegionsReady(levels); });
            cancelled = ShowRegions(*header.Regions);
        } else if (uint64_t(header.Width) * uint64_t(header.Height) > PreviewLimits().WholePixels) {
            TPreviewPicture picture;
            picture.Error = "the picture is too large to show whole (" +
                            std::to_string(header.Width) + " x " + std::to_string(header.Height) +
                            ")";
            Work->Report->Post(
                [form = Form, picture = std::move(picture)] { form->Loaded(picture); });
        } else {
            header.Regions.reset();
            TPreviewPicture picture = LoadPreviewPicture(Path, Work.get());
            cancelled = picture.Cancelled;
            if (!cancelled)
                Work->Report->Post(
                    [form = Form, picture = std::move(picture)] { form->Loaded(picture); });
        }
        Work->Finish(cancelled);
    }

    bool ByRegions(const TPreviewHeader& Header) const {
        const uint64_t limit = PreviewLimits().RegionPixels;
        if (limit > 0) return uint64_t(Header.Width) * uint64_t(Header.Height) > limit;
        return Header.Width > Screen.width() || Header.Height > Screen.height();
    }

    // Decodes what the view wants, into the cache of the level it shows,
    // until a stop; true then.
    bool ShowRegions(TRegionSource& Decoder) {
        std::shared_ptr<TRegionCache> cache;
        TRegionRect wanted, shown;
        bool more = false;
        while (Work->NextWant(cache, wanted, shown, !more)) {
            if (!cache) continue;
            bool damaged = false;
            switch (FillRegionCache(Decoder, *cache, wanted, shown, kRegionStepPixels,
                                    Work->Token(), &damaged)) {
            case TRegionStep::Cancelled:
                return true;
            case TRegionStep::Idle:
                more = false;
                break;
            case TRegionStep::Decoded:
                more = true;
                Work->Report->Post([form = Form, damaged] { form->RegionsArrived(damaged); });
                break;
            case TRegionStep::Failed:
                more = false;
                Work->Report->Post(
                    [form = Form, error = Decoder.Error()] { form->RegionFailed(error); });
                break;
            }
        }
        return true;
    }
};

TfrmPreview::TfrmPreview(QWidget* Owner, bool Tracking, const std::string& ImagePath)
    : QDialog(Owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                         Qt::WindowCloseButtonHint),
      FImagePath(ImagePath), FTracking(Tracking) {
    setWindowTitle(ToQ(NamePart(FImagePath)) + QStringLiteral(" — Image preview"));
    FPaintScroll = new TPaintScroll(this, FTracking);
    FPaintScroll->OnViewMoved = [this](const TRegionRect& visible) { ViewMoved(visible); };
    FPaintScroll->OnZoomChanged = [this] {
        FollowZoom();
        if (FState == TState::Shown) ShowSize();
    };
    FormCreate();
    FPaintScroll->setFocus();

    FWork = std::make_shared<TPreviewWork>(this);
    const QSize screen = this->screen()->availableGeometry().size() * devicePixelRatioF();
    FWorker = std::jthread(TPreviewWorker{FWork, FImagePath, this, screen});
}

// The worker is asked to stop and waited for: its reports are dropped, and it
// lets go of its picture or its regions as it ends.
TfrmPreview::~TfrmPreview() {
    FWork->Report->Detach();
    FWork->RequestStop();
    FPaintScroll->OnViewMoved = nullptr;
    FPaintScroll->OnZoomChanged = nullptr;
    FPaintScroll->SetPicture(nullptr);
    if (FWorker.joinable()) FWorker.join();
}

void TfrmPreview::FormCreate() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(FPaintScroll, 1);
    FPaintScroll->SetColor(Qt::black);
    FPaintScroll->SetText(QStringLiteral("Loading…"));

    FStatusBar = new QStatusBar(this);
    FStatusBar->setFixedHeight(style()->pixelMetric(QStyle::PM_SmallIconSize) + 6);
    FPathPanel = new TPreviewPathPanel(FStatusBar, FileTypeIcon(FImagePath), ToQ(FImagePath));
    FSizePanel = new QLabel(FStatusBar);
    FSizePanel->setAlignment(Qt::AlignCenter);
    FSizePanel->setFixedWidth(80);
    FStatusBar->addWidget(FPathPanel, 1);
    FStatusBar->addWidget(FSizePanel);
    layout->addWidget(FStatusBar);

    setMinimumSize(100, 100);
    FitToWorkArea();
    FSizePanel->setText(QStringLiteral("Loading…"));
}

// The size from the header: the window is laid out for the picture before
// its pixels arrive.
void TfrmPreview::HeaderRead(int Width, int Height) {
    if (FState != TState::Loading) return;
    FPaintScroll->SetPictureSize(Width, Height);
    FitToWorkArea();
    ShowSize();
}

void TfrmPreview::Loaded(const TPreviewPicture& Picture) {
    if (FState != TState::Loading) return;
    if (!Picture.Bitmap) {
        FState = TState::Failed;
        FFailure = FImagePath + ": " + Picture.Error;
        FPaintScroll->SetText(ToQ(FFailure));
        FSizePanel->clear();
        emit LoadFinished();
        if (ShowMessage) {
            ShowMessage(this, FFailure);
            reject();
        }
        return;
    }
    FState = TState::Shown;
    FComplete = Picture.Complete;
    FPaintScroll->SetText({});
    FPaintScroll->SetPicture(Picture.Bitmap);
    FitToWorkArea();
    ShowSize();
    emit LoadFinished();
    if (!FComplete) TellDamaged();
}

void TfrmPreview::RegionsReady(std::vector<QSize> Levels) {
    if (FState != TState::Loading || Levels.empty()) return;
    FState = TState::Shown;
    FLevels = std::move(Levels);
    FPaintScroll->SetText({});
    FPaintScroll->SetPictureSize(FLevels[0].width(), FLevels[0].height());
    FollowZoom();
    FitToWorkArea();
    ShowSize();
    emit LoadFinished();
}

// Each zoom-out step is a resolution level of the file; between two levels the
// larger one is drawn smaller.
void TfrmPreview::FollowZoom() {
    if (FLevels.empty()) return;
    const int level = TPaintScroll::LevelForZoom(FPaintScroll->Zoom(), int(FLevels.size()) - 1);
    const std::shared_ptr<TRegionCache>& shown = FPaintScroll->Regions();
    if (shown && shown->Level() == level) return;
    const QSize size = FLevels[size_t(level)];
    FPaintScroll->SetRegions(std::make_shared<TRegionCache>(
        size.width(), size.height(), kRegionBlock, PreviewLimits().CacheBytes, level));
}

void TfrmPreview::RegionsArrived(bool Damaged) {
    FPaintScroll->viewport()->update();
    if (Damaged && FComplete) {
        FComplete = false;
        TellDamaged();
    }
}

// Told once; the view stays, black where nothing could be decoded.
void TfrmPreview::RegionFailed(const std::string& Error) {
    FComplete = false;
    if (FRegionFailureTold) return;
    FRegionFailureTold = true;
    if (ShowMessage) ShowMessage(this, FImagePath + ": " + Error);
}

// The view and a margin around it, as far as the cache holds them with room to
// spare; the view alone when not.
void TfrmPreview::ViewMoved(const TRegionRect& Visible) {
    const std::shared_ptr<TRegionCache>& cache = FPaintScroll->Regions();
    if (!cache || Visible.Empty()) return;
    const TRegionRect picture{0, 0, cache->PictureWidth(), cache->PictureHeight()};
    TRegionRect wanted =
        TRegionRect{Visible.X - kRegionMargin, Visible.Y - kRegionMargin,
                    Visible.Width + 2 * kRegionMargin, Visible.Height + 2 * kRegionMargin}
            .Intersected(picture);
    // Whole blocks: one more on each side at most.
    const uint64_t block = uint64_t(cache->BlockSize());
    const uint64_t bytes =
        (uint64_t(wanted.Width) + 2 * block) * (uint64_t(wanted.Height) + 2 * block) * 3;
    if (bytes > cache->MaxBytes() / 2) wanted = Visible;
    FWork->Want(cache, wanted, Visible);
}

// "width x height" in panel 1, which grows beyond its 80 pixels when the
// numbers need it rather than cut them off.
void TfrmPreview::ShowSize() {
    QString text =
        QString::asprintf("%d x %d", FPaintScroll->ImageWidth(), FPaintScroll->ImageHeight());
    const double zoom = FPaintScroll->Zoom();
    if (std::abs(zoom - 1) > 1e-9)
        text += QStringLiteral("  %1%").arg(zoom * 100, 0, 'g', zoom < 0.1 ? 2 : 3);
    FSizePanel->setText(text);
    const int needed = FSizePanel->fontMetrics().horizontalAdvance(text) + 8;
    FSizePanel->setFixedWidth(std::max(80, needed));
}

void TfrmPreview::TellDamaged() {
    if (ShowMessage)
        ShowMessage(this, FImagePath +
                              ": the file is damaged or cut short; the parts that could not be "
                              "decoded are black.");
}

void TfrmPreview::FitToWorkArea() {
    const QRect area = screen()->availableGeometry();
    const int workW = area.width();
    const int workH = area.height();
    const QSize picture = FPaintScroll->PictureSize();
    const int imageW = picture.width();
    const int imageH = picture.height();
    const int edges = 2 * FPaintScroll->frameWidth();
    // Nothing but the client size is known before the window manager has framed it.
    const QSize frame = frameGeometry().size() - geometry().size();

    // Room for the scroll bar across a side that does not fit, so the other side does
    // not need a bar of its own.
    const int bar = FPaintScroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                                       FPaintScroll->horizontalScrollBar());

    int x, y, clientW, clientH;
    if (workW < imageW) {
        clientW = workW - frame.width();
        x = area.left();
    } else {
        clientW = std::max(imageW, 100) + edges + (workH < imageH ? bar : 0);
        x = area.left() + (workW - clientW) / 2;
    }
    if (workH < imageH) {
        clientH = workH - frame.height();
        y = area.top();
    } else {
        clientH = std::max(imageH, 100) + FStatusBar->height() + edges + (workW < imageW ? bar : 0);
        y = area.top() + (workH - clientH) / 2;
    }
    resize(clientW, clientH);
    move(x, y);
    if (workW < imageW && workH < imageH) setWindowState(windowState() | Qt::WindowMaximized);
}

bool PreviewFile(const std::string& FileName, QWidget* Parent, std::string* Error,
                 const TPreviewMessage& Message) {
    const TPreviewMessage tell = Message ? Message : TPreviewMessage(PreviewMessageBox);
    std::string reason;
    std::error_code ec;
    if (FileName.empty())
        reason = "no file named to preview";
    else if (!std::filesystem::is_regular_file(FileName, ec))
        reason = "no such file: " + FileName;
    else if (!IsPreviewName(FileName))
        reason = FileName + ": the preview shows JPEG 2000 and BMP files only";
    if (!reason.empty()) {
        if (Error) *Error = reason;
        tell(Parent, reason);
        return false;
    }
    TfrmPreview form(Parent, true, FileName);
    form.ShowMessage = tell;
    form.exec();
    if (form.State() == TfrmPreview::TState::Failed) {
        if (Error) *Error = form.Failure();
        return false;
    }
    return true;
}

} // namespace pelmora
