#include "app/Addview_3.h"

#include "Components/Gauge/xGauge.h"
#include "Components/JPEG2000/Jpeg2000_io.h"
#include "Components/PkgFolder/FolderTree.h"
#include "Components/PkgFolder/ShellWrappers.h"
#include "app/AboutFrm.h"
#include "app/Artwork.h"
#include "app/CommandLine.h"
#include "app/Conversion.h"
#include "app/DirDlg.h"
#include "app/GuiPrompts.h"
#include "app/Preview.h"
#include "app/QtText.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/SysError.h"
#include "platform/shell/Shell.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kClientWidth = 517;
constexpr int kClientHeight = 316;
constexpr int kGaugeHeight = 20;

using pelmora::FolderPart;
using pelmora::LowerExtension;
using pelmora::NamePart;

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

// ---- free helpers ---------------------------------------------------------------

bool IsJp2Name(const std::string& Path) {
    const std::string ext = LowerExtension(Path);
    return IsJpeg2000Name(Path) ||
           (!ext.empty() && std::string(".jp2").find(ext) != std::string::npos);
}

// Relative folders (an item without a path reports its label) list nothing.
// Reads the disk: not for the GUI thread.
void ListFolderFiles(std::vector<std::string>& List, const std::string& Folder) {
    List.clear();
    if (Folder.empty() || Folder[0] != '/') return;
    std::string dir = Folder;
    if (dir.back() != '/') dir += '/';
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (IsJp2Name(path)) List.push_back(path);
    }
    ::closedir(d);
    // The tree's order: natural and without regard to case.
    std::sort(List.begin(), List.end(), [&dir](const std::string& a, const std::string& b) {
        return ShellCompareNames(a.substr(dir.size()), b.substr(dir.size())) < 0;
    });
}

// On a network drive that does not answer within the probe limit, not a folder.
bool IsFolder(const std::string& Path) {
    bool folder = false;
    ShellProbe(ShellDriveKindOf(Path), SHELL_PROBE_LIMIT_MS, folder,
               [Path](bool& result) { result = IsDirectoryPath(Path); });
    return folder;
}

// ---- the list's model and view ---------------------------------------------

TFilesModel::TFilesModel(const std::vector<std::string>& Files, QObject* parent)
    : QAbstractTableModel(parent), FFiles(Files) {}

int TFilesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : FCount;
}
int TFilesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 1;
}

QVariant TFilesModel::data(const QModelIndex& index, int role) const {
    const size_t row = size_t(index.row());
    if (!index.isValid() || row >= FFiles.size()) return {};
    if (role == Qt::DisplayRole) return ToQ(NamePart(FFiles[row]));
    if (role == Qt::ToolTipRole) return QStringLiteral("Full path : \"%1\"").arg(ToQ(FFiles[row]));
    return {};
}

QVariant TFilesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (section == 0 && orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return QStringLiteral("Selected : %1").arg(FCount);
    return {};
}

Qt::ItemFlags TFilesModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled
                           : Qt::ItemIsDropEnabled;
}

void TFilesModel::SetItemCount(int Count) {
    if (Count > FCount) {
        beginInsertRows({}, FCount, Count - 1);
        FCount = Count;
        endInsertRows();
    } else if (Count < FCount) {
        beginRemoveRows({}, Count, FCount - 1);
        FCount = Count;
        endRemoveRows();
    }
    if (FCount > 0) emit dataChanged(index(0, 0), index(FCount - 1, 0));
    emit headerDataChanged(Qt::Horizontal, 0, 0);
}

TFilesView::TFilesView(TVWAdd3* Window, QWidget* parent) : QTableView(parent), FWindow(Window) {}

void TFilesView::startDrag(Qt::DropActions) {
    std::unique_ptr<TDragObjectList> object = FWindow->LVFilesStartDrag();
    RunDrag(this, std::move(object), QPixmap(), QPoint());
}

// Entering is judged like moving: an enter event is a move event.
void TFilesView::dragEnterEvent(QDragEnterEvent* event) {
    dragMoveEvent(event);
}

void TFilesView::dragMoveEvent(QDragMoveEvent* event) {
    TDragObject* source = DragObjectOf(event->mimeData());
    if (source ? FWindow->LVFilesDragOver(source) : event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TFilesView::dropEvent(QDropEvent* event) {
    if (TDragObject* source = DragObjectOf(event->mimeData())) {
        FWindow->LVFilesDragDrop(source, event->position().toPoint());
        event->acceptProposedAction();
        return;
    }
    // Files from a file manager go to the window, which drops them here.
    std::vector<std::string> files;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) files.push_back(FromQ(url.toLocalFile()));
    FWindow->OnDropFiles(viewport()->mapTo(FWindow, event->position().toPoint()), files);
    event->acceptProposedAction();
}

void TFilesView::mousePressEvent(QMouseEvent* event) {
    QTableView::mousePressEvent(event);
    FWindow->LVFilesMouseDown(event->position().toPoint());
}

void TFilesView::keyReleaseEvent(QKeyEvent* event) {
    QTableView::keyReleaseEvent(event);
    FWindow->LVFilesKeyUp(event->key(), event->modifiers());
}

void TFilesView::focusInEvent(QFocusEvent* event) {
    QTableView::focusInEvent(event);
    FWindow->LVFilesEnter();
}

void TFilesView::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    horizontalHeader()->resizeSection(0, viewport()->width());
}

// ---- drag objects ---------------------------------------------------------------

TMainDragObject::TMainDragObject(QWidget* Control, TVWAdd3* Window)
    : FControl(Control), FWnd(Window) {
    FTimer.setInterval(200);
    QObject::connect(&FTimer, &QTimer::timeout, Window,
                     [this] { FWnd->DragScrollTimerProc(this); });
    FTimer.start();
}

// One row shows its picture under the cursor; several show none.
QPixmap TDragObjectList::GetDragImages(QPoint* HotSpot) {
    auto* view = qobject_cast<QTableView*>(FControl);
    if (!view || FIndices.Count() >= 2) return {};
    const QModelIndexList rows = view->selectionModel()->selectedRows();
    if (rows.isEmpty()) return {};
    int first = INT_MAX;
    for (const QModelIndex& i : rows)
        first = std::min(first, i.row());
    const QRect r = view->visualRect(view->model()->index(first, 0));
    if (r.isEmpty()) return {};
    *HotSpot = view->viewport()->mapFromGlobal(QCursor::pos()) - r.topLeft();
    return view->viewport()->grab(r);
}

// The state of a running batch conversion (below).
struct TVWAdd3::TBatch {
    std::vector<std::string> Files; // the list as it stood at the start
    std::string Target;
    TConversionRun Run;
    size_t Index = 0;
    TConversionPlan Plan;
    std::optional<TAnswer> ToAll; // a "to all" answer holds for the rest of the run
    std::shared_ptr<std::atomic<bool>> Stop = std::make_shared<std::atomic<bool>>(false);
    bool Decoding = false;
    std::vector<std::string> Partial; // written from damaged code-streams
};

// ---- the window ---------------------------------------------------------------------

TVWAdd3::TVWAdd3(const std::string& OpenPath, QWidget* parent)
    : QWidget(parent), FReport(std::make_shared<TWorkerReport>(this)), FOpenPath(OpenPath) {
    setWindowTitle(QStringLiteral("JPEG 2000 to BMP format Converter"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setAcceptDrops(true);

    // The placeholder picture, in the bitmap form the panel takes.
    const QImage logo = PlaceholderLogo().convertToFormat(QImage::Format_BGR888);
    EmptyImage.SetSize(logo.width(), logo.height());
    for (int y = 0; y < logo.height(); ++y)
        std::memcpy(EmptyImage.ScanLine(y), logo.constScanLine(y), size_t(logo.width()) * 3);

    FTExplorer = new TFolderTree(this);
    FTExplorer->setToolTip(QStringLiteral("Select folder contained JP2 file"));
    FTExplorer->SetHideFolders(false);
    FTExplorer->SetSysFolders(false);
    FTExplorer->SetRootStyle(false);
    FTExplorer->SetHideSelection(false);
    FTExplorer->SetDragMode(dmAutomatic);
    FTExplorer->SetFiles(true);
    FTExplorer->SetFilterExt(Jpeg2000FilterExt());
    FTExplorer->View()->setAutoScroll(false); // the drag timer scrolls
    // The tree is narrow: a smaller indentation leaves room for deep labels.
    FTExplorer->View()->setIndentation(12);
    FTExplorer->OnChange = [this](TFolderTree*, QTreeWidgetItem**) { FTExplorerChange(); };
    FTExplorer->OnMouseDown = [this](TFolderTree*, Qt::MouseButton, Qt::KeyboardModifiers, int,
                                     int) { FTExplorerMouseDown(); };
    FTExplorer->OnStartDrag = [this](TFolderTree*, std::unique_ptr<TDragObject>& object) {
        object = FTExplorerStartDrag();
    };
    FTExplorer->OnDragOver = [](TFolderTree*, TDragObject*, int, int, TDragState, bool& accept) {
        accept = false;
    };

    StaticText1 = new QLabel(QStringLiteral("Selected image"), this);
    StaticText1->setAlignment(Qt::AlignCenter);
    QFont bold = StaticText1->font();
    bold.setBold(true);
    StaticText1->setFont(bold);

    IPPreview = new TImgPanel(this);
    IPPreview->setToolTip(
        QStringLiteral("Double click on the image to view image in the original size"));
    IPPreview->SetFilterType(12);
    IPPreview->SetScrollCursor(Qt::PointingHandCursor);
    IPPreview->SetDelayLoading(100);
    IPPreview->SetProgressiveDisplay(true);
    IPPreview->SetFrameType(ftLowered);
    IPPreview->SetScaleType(sctSquare);
    IPPreview->SetDisplayScanlines(20);
    IPPreview->SetLoadingPriority(QThread::NormalPriority);
    IPPreview->SetColor(palette().color(QPalette::Button));
    IPPreview->setAcceptDrops(true);
    IPPreview->OnDblClick = [this](TImgPanelCtrl*) { PreviewBtnClick(); };
    IPPreview->OnDragOver = [this](TImgPanelCtrl*, QDragMoveEvent* e) {
        if (!FConverting && IPPreviewDragOver(DragObjectOf(e->mimeData())))
            e->acceptProposedAction();
        else
            e->ignore();
    };
    IPPreview->OnDragDrop = [this](TImgPanelCtrl*, QDropEvent* e) {
        IPPreviewDragDrop(DragObjectOf(e->mimeData()));
        e->acceptProposedAction();
    };

    FModel = new TFilesModel(FFiles, this);
    LVFiles = new TFilesView(this, this);
    LVFiles->setModel(FModel);
    LVFiles->setShowGrid(true);
    LVFiles->verticalHeader()->hide();
    LVFiles->verticalHeader()->setDefaultSectionSize(LVFiles->fontMetrics().height() + 4);
    LVFiles->horizontalHeader()->setHighlightSections(false);
    LVFiles->horizontalHeader()->setSectionsClickable(true);
    LVFiles->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    LVFiles->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LVFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
    LVFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
    LVFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LVFiles->setWordWrap(false);
    LVFiles->setDragEnabled(true);
    LVFiles->setAcceptDrops(true);
    LVFiles->setDropIndicatorShown(false);
    LVFiles->setAutoScroll(false); // the drag timer scrolls
    {                              // the selection stays visible without the focus
        QPalette pal = LVFiles->palette();
        pal.setColor(QPalette::Inactive, QPalette::Highlight,
                     pal.color(QPalette::Active, QPalette::Highlight));
        pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     pal.color(QPalette::Active, QPalette::HighlightedText));
        LVFiles->setPalette(pal);
    }
    connect(LVFiles->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this] { LVFilesColumnClick(); });
    connect(LVFiles->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection&) {
                for (const QModelIndex& i : selected.indexes())
                    if (i.column() == 0) LVFilesSelectItem(i.row());
            });
    LVFiles->horizontalHeader()->resizeSection(0, LVFiles->viewport()->width());

    AboutBtn =
        MakeButton({23, 22}, {}, QStringLiteral("About Pelmora"), ButtonGlyph(TGlyph::About));
    PreviewBtn = MakeButton({130, 22}, QStringLiteral("Preview"),
                            QStringLiteral("Full-screen preview"), ButtonGlyph(TGlyph::Preview));
    btnCnvrt = MakeButton({130, 22}, QStringLiteral("Convert"), QStringLiteral("Convert to BMP"),
                          ButtonGlyph(TGlyph::Convert));
    SBTNAdd = MakeButton({71, 22}, QStringLiteral("A&dd"),
                         QStringLiteral("Add to selected images list"), ButtonGlyph(TGlyph::Add));
    SBTNAddAll =
        MakeButton({71, 22}, QStringLiteral("Add &all"),
                   QStringLiteral("Add all to selected images list"), ButtonGlyph(TGlyph::AddAll));
    SBTNUp = MakeButton({23, 22}, {}, {}, ButtonGlyph(TGlyph::Up));
    SBTNDown = MakeButton({23, 22}, {}, {}, ButtonGlyph(TGlyph::Down));
    SBTNRemove =
        MakeButton({71, 22}, QStringLiteral("Re&move"),
                   QStringLiteral("Remove from selected images list"), ButtonGlyph(TGlyph::Remove));
    SBTNRemoveAll = MakeButton({71, 22}, QStringLiteral("&Rem. all"),
                               QStringLiteral("Remove all from selected images list"),
                               ButtonGlyph(TGlyph::RemoveAll));
    AboutBtn->setEnabled(true);
    connect(AboutBtn, &QToolButton::clicked, this, [this] { AboutBtnClick(); });
    connect(PreviewBtn, &QToolButton::clicked, this, [this] { PreviewBtnClick(); });
    connect(btnCnvrt, &QToolButton::clicked, this, [this] { btnCnvrtClick(); });
    connect(SBTNAdd, &QToolButton::clicked, this, [this] { SBTNAddClick(); });
    connect(SBTNAddAll, &QToolButton::clicked, this, [this] { SBTNAddAllClick(); });
    connect(SBTNUp, &QToolButton::clicked, this, [this] { SBTNUpClick(); });
    connect(SBTNDown, &QToolButton::clicked, this, [this] { SBTNDownClick(); });
    connect(SBTNRemove, &QToolButton::clicked, this, [this] { SBTNRemoveClick(); });
    connect(SBTNRemoveAll, &QToolButton::clicked, this, [this] { SBTNRemoveAllClick(); });

    xGauge = new TxGauge(this);
    xGauge->hide();

    BuildLayout();

    setTabOrder(FTExplorer, LVFiles);

    BrowseForFolder = [this](const std::string& initial) {
        return BrowseDirectory(initial, "Convert and save to...", "", false, this);
    };
    AskReplace = [this](const std::string& path) {
        return AskAllBox(ReplaceQuestion(path), kReplaceCaption, true, this);
    };
    PreviewMessage = PreviewMessageBox;
    ShowMessage = [this](const std::string& text, const std::string& caption) {
        QMessageBox box(QMessageBox::Critical,
                        caption.empty() ? QApplication::applicationName()
                                        : QString::fromStdString(caption),
                        ToQ(text), QMessageBox::Ok, this);
        box.exec();
    };

    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        FIdle = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                        [this] { AppIdle(); });
    resize(kClientWidth, kClientHeight);
    RestorePlacement();
}

namespace {

QVBoxLayout* Column(int Top) {
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, Top, 0, 4);
    column->setSpacing(0);
    return column;
}

QHBoxLayout* Row() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    return row;
}

} // namespace

// Three columns: the tree with its two buttons, the panel with the buttons that
// act on it, the list with its two buttons. At 517 x 296 every control sits at
// its designed place; extra width goes to the tree, the panel and the list in
// proportion to their designed widths, extra height to the same three. The
// window's smallest client area is 517 x 316, so the button rows sit 4 pixels
// above its bottom edge instead of leaving a strip below them.
void TVWAdd3::BuildLayout() {
    FTExplorer->setMinimumSize(160, 261);
    FTExplorer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    StaticText1->setFixedSize(156, 17);
    IPPreview->setMinimumSize(180, 209);
    IPPreview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    LVFiles->setMinimumSize(160, 260);
    LVFiles->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    xGauge->setFixedHeight(kGaugeHeight);

    QVBoxLayout* left = Column(5);
    left->addWidget(FTExplorer, 1);
    left->addSpacing(4);
    QHBoxLayout* addRow = Row();
    addRow->addSpacing(5);
    addRow->addWidget(SBTNAdd);
    addRow->addSpacing(6);
    addRow->addWidget(SBTNAddAll);
    addRow->addStretch(1);
    left->addLayout(addRow);

    // The caption and the Preview and Convert buttons stay centred on the panel;
    // About keeps to the left edge, Up and Down to the right one.
    QVBoxLayout* middle = Column(10);
    QHBoxLayout* captionRow = Row();
    captionRow->addSpacing(3);
    captionRow->addWidget(StaticText1, 1, Qt::AlignHCenter);
    captionRow->addSpacing(5);
    middle->addLayout(captionRow);
    middle->addSpacing(5);
    QHBoxLayout* panelRow = Row();
    panelRow->addSpacing(4);
    panelRow->addWidget(IPPreview, 1);
    panelRow->addSpacing(5);
    middle->addLayout(panelRow, 1);
    middle->addSpacing(4);
    QHBoxLayout* previewRow = Row();
    previewRow->addWidget(AboutBtn);
    previewRow->addWidget(PreviewBtn, 1, Qt::AlignHCenter);
    previewRow->addWidget(SBTNUp);
    middle->addLayout(previewRow);
    middle->addSpacing(3);
    QHBoxLayout* convertRow = Row();
    convertRow->addSpacing(AboutBtn->width());
    convertRow->addWidget(btnCnvrt, 1, Qt::AlignHCenter);
    convertRow->addWidget(SBTNDown);
    middle->addLayout(convertRow);

    QVBoxLayout* right = Column(6);
    right->addWidget(LVFiles, 1);
    right->addSpacing(4);
    QHBoxLayout* removeRow = Row();
    removeRow->addSpacing(6);
    removeRow->addWidget(SBTNRemove);
    removeRow->addSpacing(7);
    removeRow->addWidget(SBTNRemoveAll);
    removeRow->addStretch(1);
    right->addLayout(removeRow);

    auto* columns = Row();
    columns->setContentsMargins(3, 0, 3, 0);
    columns->addLayout(left, 160);
    columns->addSpacing(2);
    columns->addLayout(middle, 189);
    columns->addLayout(right, 160);

    auto* window = new QVBoxLayout(this);
    window->setContentsMargins(0, 0, 0, 0);
    window->setSpacing(0);
    window->addLayout(columns, 1);
    window->addWidget(xGauge);
    setMinimumSize(kClientWidth, kClientHeight);
}

// ---- size and position across starts ----------------------------------------------

namespace {

const char* const kPlacementKey = "Pelmora\\MainWindow";
const char* const kPlacementValue = "Placement";

} // namespace

// "left top width height maximised", the idle client size and the frame's position.
void TVWAdd3::RestorePlacement() {
    std::optional<std::string> stored;
    try {
        TRegistry registry;
        if (registry.OpenKey(kPlacementKey, false)) stored = registry.ReadString(kPlacementValue);
    } catch (const std::exception&) {
    }
    int x = 0, y = 0, w = 0, h = 0, maximised = 0;
    const bool valid =
        stored && std::sscanf(stored->c_str(), "%d %d %d %d %d", &x, &y, &w, &h, &maximised) == 5;
    QScreen* screen = valid ? QGuiApplication::screenAt(QPoint(x + w / 2, y + h / 2)) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    if (!valid) {
        move(area.center() - rect().center());
        return;
    }
    w = std::max(kClientWidth, std::min(w, area.width()));
    h = std::max(kClientHeight, std::min(h, area.height()));
    x = std::max(area.left(), std::min(x, area.right() + 1 - w));
    y = std::max(area.top(), std::min(y, area.bottom() + 1 - h));
    resize(w, h);
    move(x, y);
    if (maximised) setWindowState(windowState() | Qt::WindowMaximized);
}

// A store that cannot be written loses the placement, nothing else.
void TVWAdd3::SavePlacement() const {
    const bool maximised = isMaximized();
    const QRect normal = maximised || isFullScreen() ? normalGeometry() : geometry();
    const QPoint at = maximised ? normal.topLeft() : pos();
    const int idleHeight = normal.height() - (FGrewForGauge ? kGaugeHeight : 0);
    char text[80];
    std::snprintf(text, sizeof text, "%d %d %d %d %d", at.x(), at.y(), normal.width(), idleHeight,
                  maximised ? 1 : 0);
    try {
        TRegistry registry;
        registry.OpenKey(kPlacementKey, true);
        registry.WriteString(kPlacementValue, text);
    } catch (const std::exception&) {
    }
}

TVWAdd3::~TVWAdd3() {
    if (FBatch) FBatch->Stop->store(true);
    FReport->Detach();
    disconnect(FIdle);
}

QToolButton* TVWAdd3::MakeButton(const QSize& Size, const QString& Caption, const QString& Hint,
                                 const QIcon& Glyph) {
    auto* b = new QToolButton(this);
    b->setFixedSize(Size);
    b->setAutoRaise(true);
    b->setIcon(Glyph);
    b->setIconSize(QSize(16, 16));
    if (!Caption.isEmpty()) {
        b->setText(Caption);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    if (!Hint.isEmpty()) b->setToolTip(Hint);
    b->setFocusPolicy(Qt::NoFocus);
    b->setEnabled(false);
    return b;
}

void TVWAdd3::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!FShown) {
        FShown = true;
        FormShow();
    }
}

void TVWAdd3::FormShow() {
    // Notices wait until the window is on the screen, then show above it.
    for (const std::string& text : std::exchange(FPendingNotices, {}))
        QTimer::singleShot(0, this, [this, text] { ShowMessage(text, ""); });
    IPPreview->AssignBitmap(&EmptyImage);
    if (!FOpenPath.empty()) {
        std::string path = FOpenPath;
        if (path[0] != '/') {
            std::string dir(PATH_MAX, '\0');
            if (::getcwd(dir.data(), dir.size())) {
                dir.resize(std::strlen(dir.c_str()));
                path = dir + "/" + path;
            }
        }
        // A name given on the command line that is not there is said, then
        // the window goes on as if started without it.
        if (Exists(path))
            FTExplorer->SelectFolder(path);
        else
            ShowNoticeOnce(path + ": the file does not exist");
    }
    FTExplorer->setFocus();
    xGauge->hide();
}

// Closing during a batch asks nothing: the file in hand is finished, then
// the batch stops and the window closes.
void TVWAdd3::closeEvent(QCloseEvent* event) {
    if (FConverting) {
        FCloseAfterBatch = true;
        event->ignore();
        return;
    }
    SavePlacement();
    QWidget::closeEvent(event);
}

void TVWAdd3::SetPanelHint(bool On) {
    IPPreview->setToolTip(
        On ? QStringLiteral("Double click on the image to view image in the original size")
           : QString());
}

void TVWAdd3::ShowPlaceholder() {
    IPPreview->AssignBitmap(&EmptyImage);
}

// ---- enabling rules -------------------------------------------------------------

std::vector<int> TVWAdd3::SelectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& i : LVFiles->selectionModel()->selectedRows())
        if (i.row() < int(FFiles.size())) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

int TVWAdd3::LastSelectedIndex() const {
    const std::vector<int> rows = SelectedRows();
    return rows.empty() ? -1 : rows.back();
}

int TVWAdd3::InsertionPoint() const {
    const std::vector<int> rows = SelectedRows();
    return rows.empty() ? 0 : rows.front();
}

void TVWAdd3::AppIdle() {
    if (FConverting) return;
    const int count = FModel->rowCount();
    const std::vector<int> rows = SelectedRows();
    SBTNRemoveAll->setEnabled(count > 0);
    SBTNRemove->setEnabled(!rows.empty());
    SBTNAddAll->setEnabled(!FFolderFiles.empty());
    SBTNAdd->setEnabled(IsJp2Name(FTExplorer->GetFolder()));
    SBTNUp->setEnabled(!rows.empty() && rows.front() > 0);
    SBTNDown->setEnabled(!rows.empty() && LastSelectedIndex() < count - 1);
    PreviewBtn->setEnabled(!IPPreview->ImageFile().empty());
    btnCnvrt->setEnabled(count > 0);
}

// ---- the tree and the panel --------------------------------------------------------

// Whether the tree's path is a file, and the .jp2 files of its folder, are
// found on a worker: the disk may be a network mount that does not answer. Only
// the answer to the latest change is applied.
void TVWAdd3::FTExplorerChange() {
    ProbeTreePath(FTExplorer->GetFolder());
}

void TVWAdd3::ProbeTreePath(const std::string& Path) {
    const unsigned number = ++FProbeNumber;
    FFolderFiles.clear();
    FProbedFile.clear();
    FProbing = true;
    setCursor(Qt::BusyCursor);
    std::thread([report = FReport, Path, number, this] {
        auto files = std::make_shared<std::vector<std::string>>();
        const bool isFile = IsRegularFile(Path);
        ListFolderFiles(*files, isFile ? FolderPart(Path) : Path);
        report->Post([this, Path, number, isFile, files] {
            TreePathProbed(number, Path, isFile, std::move(*files));
        });
    }).detach();
}

void TVWAdd3::TreePathProbed(unsigned Number, const std::string& Path, bool IsFile,
                             std::vector<std::string> Files) {
    if (Number != FProbeNumber) return; // a later change is on its way
    FProbing = false;
    unsetCursor();
    FFolderFiles = std::move(Files);
    if (IsFile) {
        FProbedFile = Path;
        SetPanelHint(true);
        IPPreview->LoadFromFile(Path);
    } else if (!IPPreview->ImageFile().empty()) {
        SetPanelHint(false);
        IPPreview->Clear();
        ShowPlaceholder();
    }
}

// The file the last tree change found; no disk access here.
void TVWAdd3::FTExplorerMouseDown() {
    if (!IPPreview->ImageFile().empty() || FProbedFile.empty()) return;
    if (FTExplorer->GetFolder() != FProbedFile) return;
    SetPanelHint(true);
    IPPreview->LoadFromFile(FProbedFile);
}

void TVWAdd3::PreviewBtnClick() {
    PreviewFile(IPPreview->ImageFile(), this, nullptr, PreviewMessage);
}

void TVWAdd3::ShowNoticeOnce(const std::string& Text) {
    if (!FNoticesShown.insert(Text).second) return;
    if (FShown)
        QTimer::singleShot(0, this, [this, Text] { ShowMessage(Text, ""); });
    else
        FPendingNotices.push_back(Text);
}

void TVWAdd3::AboutBtnClick() {
    TAboutForm about(this);
    about.exec();
}

// ---- the list -----------------------------------------------------------------------

void TVWAdd3::RefreshFileList() {
    FModel->SetItemCount(int(FFiles.size()));
    LVFiles->viewport()->update();
}

void TVWAdd3::InsertFile(int Position, const std::string& Path) {
    if (!IsRegularFile(Path)) return;
    if (std::find(FFiles.begin(), FFiles.end(), Path) != FFiles.end()) return;
    if (Position >= 0 && size_t(Position) < FFiles.size())
        FFiles.insert(FFiles.begin() + Position, Path);
    else
        FFiles.push_back(Path);
    RefreshFileList();
}

void TVWAdd3::InsertFiles(int Position, const std::vector<std::string>& Paths) {
    int inserted = 0;
    for (const std::string& path : Paths) {
        if (std::find(FFiles.begin(), FFiles.end(), path) != FFiles.end()) continue;
        const int at = Position + inserted;
        if (at >= 0 && size_t(at) < FFiles.size())
            FFiles.insert(FFiles.begin() + at, path);
        else
            FFiles.push_back(path);
        ++inserted;
    }
    RefreshFileList();
}

void TVWAdd3::SetRowSelected(int Row, bool Selected) {
    const QModelIndex i = FModel->index(Row, 0);
    if (!i.isValid()) return;
    LVFiles->selectionModel()->select(
        i, (Selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
               QItemSelectionModel::Rows);
}

void TVWAdd3::SelectRow(int Row, bool Focus) {
    SetRowSelected(Row, true);
    if (Focus)
        LVFiles->selectionModel()->setCurrentIndex(FModel->index(Row, 0),
                                                   QItemSelectionModel::NoUpdate);
}

void TVWAdd3::SBTNAddClick() {
    const std::string path = FTExplorer->GetFolder();
    if (!path.empty()) InsertFile(InsertionPoint(), path);
}

void TVWAdd3::SBTNAddAllClick() {
    if (!FTExplorer->GetFolder().empty()) InsertFiles(InsertionPoint(), FFolderFiles);
}

void TVWAdd3::SBTNRemoveClick() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) return;
    const int first = rows.front();
    LVFiles->setUpdatesEnabled(false);
    LVFiles->selectionModel()->clearSelection();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        FFiles.erase(FFiles.begin() + *it);
    FModel->SetItemCount(int(FFiles.size()));
    const int count = int(FFiles.size());
    if (count > 0) SelectRow(first >= count ? count - 1 : first, true);
    RefreshFileList();
    LVFiles->setUpdatesEnabled(true);
}

void TVWAdd3::SBTNRemoveAllClick() {
    FFiles.clear();
    RefreshFileList();
}

void TVWAdd3::SBTNUpClick() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty() || rows.front() == 0) return;
    const int first = rows.front();
    std::vector<bool> sel(FFiles.size(), false);
    for (int r : rows)
        sel[size_t(r)] = true;
    int focus = -1;
    for (size_t i = size_t(first); i < FFiles.size(); ++i)
        if (sel[i]) {
            std::swap(FFiles[i], FFiles[i - 1]);
            sel[i - 1] = true;
            sel[i] = false;
            focus = int(i) - 1;
        }
    QItemSelection selection;
    for (size_t i = 0; i < sel.size(); ++i)
        if (sel[i]) selection.select(FModel->index(int(i), 0), FModel->index(int(i), 0));
    LVFiles->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
    LVFiles->selectionModel()->setCurrentIndex(FModel->index(focus, 0),
                                               QItemSelectionModel::NoUpdate);
    RefreshFileList();
    LVFiles->scrollTo(FModel->index(first - 1, 0));
}

void TVWAdd3::SBTNDownClick() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty() || rows.back() >= int(FFiles.size()) - 1) return;
    const int first = rows.front();
    std::vector<bool> sel(FFiles.size(), false);
    for (int r : rows)
        sel[size_t(r)] = true;
    int focus = -1;
    for (int i = int(FFiles.size()) - 1; i >= first; --i)
        if (sel[size_t(i)] && i + 1 < int(FFiles.size())) {
            std::swap(FFiles[size_t(i)], FFiles[size_t(i) + 1]);
            sel[size_t(i) + 1] = true;
            sel[size_t(i)] = false;
            focus = i + 1;
        }
    QItemSelection selection;
    for (size_t i = 0; i < sel.size(); ++i)
        if (sel[i]) selection.select(FModel->index(int(i), 0), FModel->index(int(i), 0));
    LVFiles->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
    LVFiles->selectionModel()->setCurrentIndex(FModel->index(focus, 0),
                                               QItemSelectionModel::NoUpdate);
    RefreshFileList();
    LVFiles->scrollTo(FModel->index(first + 1, 0));
}

void TVWAdd3::LVFilesColumnClick() {
    if (FConverting) return;
    std::reverse(FFiles.begin(), FFiles.end());
    RefreshFileList();
}

void TVWAdd3::LVFilesKeyUp(int Key, Qt::KeyboardModifiers Shift) {
    if (Key == Qt::Key_Delete) {
        if (SBTNRemove->isEnabled()) SBTNRemoveClick();
        return;
    }
    if ((Shift & Qt::ControlModifier) && Key == Qt::Key_A) LVFiles->selectAll();
}

void TVWAdd3::LVFilesSelectItem(int Row) {
    if (Row < 0 || size_t(Row) >= FFiles.size()) return;
    if (IPPreview->ImageFile() != FFiles[size_t(Row)]) {
        IPPreview->LoadFromFile(FFiles[size_t(Row)]);
        SetPanelHint(true);
    }
}

void TVWAdd3::LVFilesEnter() {
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) return;
    const std::string& path = FFiles[size_t(rows.front())];
    if (path != IPPreview->ImageFile()) {
        SetPanelHint(true);
        IPPreview->LoadFromFile(path);
    }
}

void TVWAdd3::LVFilesMouseDown(QPoint Pos) {
    if (!LVFiles->indexAt(Pos).isValid() && !IPPreview->ImageFile().empty()) ShowPlaceholder();
}

void TVWAdd3::OnDropFiles(QPoint Pos, const std::vector<std::string>& Files) {
    if (FConverting) return;
    const QRect r = LVFiles->geometry();
    if (Pos.x() < r.left() || Pos.x() > r.left() + r.width() || Pos.y() < r.top() ||
        Pos.y() > r.top() + r.height())
        return;
    for (const std::string& file : Files)
        if (IsJpeg2000Name(file)) InsertFile(InsertionPoint(), file);
}

void TVWAdd3::dragEnterEvent(QDragEnterEvent* event) {
    if (!DragObjectOf(event->mimeData()) && event->mimeData()->hasUrls())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TVWAdd3::dropEvent(QDropEvent* event) {
    std::vector<std::string> files;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) files.push_back(FromQ(url.toLocalFile()));
    OnDropFiles(event->position().toPoint(), files);
    event->acceptProposedAction();
}

// ---- dragging -------------------------------------------------------------------------

std::unique_ptr<TDragObjectList> TVWAdd3::LVFilesStartDrag() {
    auto object = std::make_unique<TDragObjectList>(LVFiles, this);
    for (int row : SelectedRows())
        object->FIndices.Add(row);
    return object;
}

// The dragged item's own path: the tree reports a new caret item only after
// its change delay, which a quick drag does not wait for.
std::unique_ptr<TDragObject> TVWAdd3::FTExplorerStartDrag() {
    auto object = std::make_unique<TDragObjectTree>(FTExplorer, this);
    QTreeWidgetItem* item = FTExplorer->GetDragItem();
    const std::string path = item ? PidlToPath(FTExplorer->GetItemIDList(item)) : std::string();
    object->FPath = path.empty() ? FTExplorer->GetFolder() : path;
    return object;
}

bool TVWAdd3::LVFilesDragOver(TDragObject* Source) const {
    return !FConverting &&
           (dynamic_cast<TDragObjectTree*>(Source) || dynamic_cast<TDragObjectList*>(Source));
}

void TVWAdd3::LVFilesDragDrop(TDragObject* Source, QPoint Pos) {
    if (FConverting) return;
    const QModelIndex at = LVFiles->indexAt(Pos);
    int p = at.isValid() ? at.row() + 1 : 0;
    if (auto* tree = dynamic_cast<TDragObjectTree*>(Source)) {
        if (IsDirectoryPath(tree->FPath)) {
            std::vector<std::string> files;
            ListFolderFiles(files, tree->FPath);
            InsertFiles(p, files);
        } else {
            InsertFile(p, tree->FPath);
        }
        if (p < int(FFiles.size())) SetRowSelected(p, true);
        return;
    }
    auto* list = dynamic_cast<TDragObjectList*>(Source);
    if (!list) return;
    std::vector<std::string> moved;
    int m = 0;
    for (int k : list->FIndices) {
        if (k - m < 0 || size_t(k - m) >= FFiles.size()) break;
        moved.push_back(FFiles[size_t(k - m)]);
        SetRowSelected(k, false);
        FFiles.erase(FFiles.begin() + (k - m));
        if (k - m < p && p > 0) --p;
        ++m;
    }
    InsertFiles(p, moved);
    if (p < int(FFiles.size())) SelectRow(p, true);
}

bool TVWAdd3::IPPreviewDragOver(TDragObject* Source) const {
    auto* tree = dynamic_cast<TDragObjectTree*>(Source);
    return tree && IsRegularFile(tree->FPath);
}

void TVWAdd3::IPPreviewDragDrop(TDragObject* Source) {
    if (!FConverting && IPPreviewDragOver(Source)) SetPanelHint(true);
    if (!FConverting && IPPreviewDragOver(Source))
        IPPreview->LoadFromFile(static_cast<TDragObjectTree*>(Source)->FPath);
}

void TVWAdd3::DragScrollTimerProc(TMainDragObject* Object) {
    QWidget* w = childAt(mapFromGlobal(QCursor::pos()));
    while (w && w->parentWidget() != this)
        w = w->parentWidget();
    if (w) OnDragScroll(w, Object);
}

// Scrolls by one item per tick while the cursor is near the top or bottom edge.
void TVWAdd3::OnDragScroll(QWidget* W, TMainDragObject*) {
    const QPoint pos = W->mapFromGlobal(QCursor::pos());
    const int y = pos.y();
    const int bottom = W->height();
    if (W == FTExplorer) {
        QTreeWidget* view = FTExplorer->View();
        QTreeWidgetItem* top = view->itemAt(0, 0);
        QTreeWidgetItem* target = nullptr;
        if (top && y < 10)
            target = view->itemAbove(top);
        else if (top && y > bottom - 10)
            target = view->itemBelow(top);
        if (target) view->scrollToItem(target, QAbstractItemView::PositionAtTop);
    } else if (W == LVFiles) {
        const int header = LVFiles->horizontalHeader()->height();
        const int row = LVFiles->rowAt(y - header - LVFiles->frameWidth());
        const int count = FModel->rowCount();
        if (y < header + 5 && row > 0)
            LVFiles->scrollTo(FModel->index(row - 1, 0));
        else if (y > bottom - 10 && row != -1 && row < count - 1)
            LVFiles->scrollTo(FModel->index(row + 1, 0));
    }
    W->repaint();
}

// ---- batch conversion ------------------------------------------------------------------

void TVWAdd3::SetConverting(bool On) {
    FConverting = On;
    LVFiles->setDragEnabled(!On);
    if (On) {
        // The gauge's row adds to the window unless the window fills the screen.
        xGauge->show();
        FGrewForGauge = !(isMaximized() || isFullScreen());
        if (FGrewForGauge) resize(width(), height() + kGaugeHeight);
    }
    btnCnvrt->setEnabled(!On);
    SBTNRemove->setEnabled(!On);
    SBTNRemoveAll->setEnabled(!On);
    if (!On) {
        xGauge->SetProgress(0);
        xGauge->hide();
        if (FGrewForGauge && !isMaximized() && !isFullScreen())
            resize(width(), height() - kGaugeHeight);
        FGrewForGauge = false;
        AppIdle();
    }
}

// The batch runs as a small state machine on the GUI thread: for each listed
// file, in list order, the output name, the replace question (before any
// decoding), the decode on a worker, and on its queued report the write and a
// gauge step. The window paints and moves meanwhile; its idle rules stay off.

void TVWAdd3::btnCnvrtClick() {
    if (FFiles.empty() || FConverting) return;
    const std::string p = FTExplorer->GetFolder();
    const std::string initial = IsFolder(p) ? p : FolderPart(p);
    const std::string target = BrowseForFolder(initial);
    if (target.empty()) return;
    if (!IsDirectoryPath(target)) {
        ShowMessage("Converted error", "Error");
        return;
    }
    FBatch = std::make_unique<TBatch>();
    FBatch->Files = FFiles; // the list cannot change while the batch runs
    FBatch->Target = target;
    ++FBatchNumber;
    SetConverting(true);
    xGauge->SetMinValue(0);
    xGauge->SetMaxValue(int(FBatch->Files.size()));
    xGauge->SetProgress(0);
    BatchNextFile();
}

void TVWAdd3::BatchNextFile() {
    TBatch& batch = *FBatch;
    if (FCloseAfterBatch || batch.Index >= batch.Files.size()) return BatchFinish({});
    const std::string& source = batch.Files[batch.Index];
    batch.Plan = batch.Run.Plan(source, batch.Target);
    if (!batch.Plan.Error.empty()) return BatchFinish(source + "\n" + batch.Plan.Error);
    if (batch.Plan.Repeat) return BatchFileDone();
    if (batch.Plan.Exists) {
        TAnswer answer = batch.ToAll ? *batch.ToAll : AskReplace(batch.Plan.Output);
        if (answer == TAnswer::YesToAll || answer == TAnswer::NoToAll) batch.ToAll = answer;
        if (answer != TAnswer::Yes && answer != TAnswer::YesToAll) return BatchFileDone();
    }
    batch.Decoding = true;
    std::thread([report = FReport, source, stop = batch.Stop, number = FBatchNumber, this] {
        auto picture = std::make_shared<TDecodedPicture>(DecodeJ2kFile(source, stop.get()));
        report->Post([this, number, picture] { BatchDecoded(number, picture); });
    }).detach();
}

void TVWAdd3::BatchDecoded(unsigned Number, const std::shared_ptr<TDecodedPicture>& Picture) {
    if (!FBatch || Number != FBatchNumber) return;
    TBatch& batch = *FBatch;
    batch.Decoding = false;
    const std::string& source = batch.Files[batch.Index];
    if (!Picture->Ok()) return BatchFinish(source + "\n" + Picture->Error);
    if (!Picture->Complete) batch.Partial.push_back(source);
    try {
        batch.Run.Write(batch.Plan, *Picture);
    } catch (const Exception& e) {
        return BatchFinish(source + "\n" + e.Message);
    } catch (const std::bad_alloc&) {
        return BatchFinish(source + "\n" + SysErrorMessage(8));
    } catch (const std::exception& e) {
        return BatchFinish(source + "\n" + e.what());
    }
    BatchFileDone();
}

// One gauge step per file, written or skipped; the next file comes from the
// event loop, so the window repaints between files and long runs of skipped
// files do not nest.
void TVWAdd3::BatchFileDone() {
    xGauge->SetProgress(xGauge->Progress() + 1);
    ++FBatch->Index;
    QMetaObject::invokeMethod(
        this,
        [this, number = FBatchNumber] {
            if (FBatch && number == FBatchNumber) BatchNextFile();
        },
        Qt::QueuedConnection);
}

// Back to the idle layout first, then the error, naming the file above it.
void TVWAdd3::BatchFinish(const std::string& Error) {
    const std::vector<std::string> partial = std::move(FBatch->Partial);
    FBatch->Stop->store(true);
    FBatch.reset();
    ++FBatchNumber;
    SetConverting(false);
    if (FCloseAfterBatch) {
        // The user is leaving: nothing more is asked or shown.
        if (!Error.empty()) std::fprintf(stderr, "pelmora: %s\n", Error.c_str());
        close();
        return;
    }
    if (!Error.empty()) ShowMessage(Error, "");
    if (!partial.empty()) {
        std::string text = "These files are damaged or cut short; the parts that could not be "
                           "decoded are black in their bitmaps:";
        for (const std::string& f : partial)
            text += "\n" + f;
        ShowMessage(text, "");
    }
}
