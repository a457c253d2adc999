// The main window: its controls, showing and closing, notices and the
// enabling rules. The list, dragging, the tree, the batch and the layout are
// in the Addview*.cpp units beside this one.
#include "app/Addview_3.h"
#include "platform/Check.h"

#include "Components/Gauge/xGauge.h"
#include "Components/PkgFolder/FolderTree.h"
#include "app/AboutFrm.h"
#include "app/AddviewBatch.h"
#include "app/Artwork.h"
#include "app/CommandLine.h"
#include "app/DirDlg.h"
#include "app/FileTests.h"
#include "app/GuiPrompts.h"
#include "platform/Paths.h"
#include "platform/QtText.h"
#include "platform/Registry.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <climits>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace pelmora {

namespace {

// The selection of a view without the focus: the highlight mixed half with the
// base colour, and the ordinary text colour on it.
QPalette WithQuietInactiveSelection(QPalette Palette) {
    // The colours are taken from the Active group, so the quiet highlight is derived from what a
    // focused view shows, not from the palette's own inactive entries.
    const QColor strong = Palette.color(QPalette::Active, QPalette::Highlight);
    const QColor base = Palette.color(QPalette::Active, QPalette::Base);
    // Each channel is the integer mean of highlight and base: a highlight red of 0 and a base red
    // of 255 give (0 + 255) / 2 = 127.
    const QColor quiet((strong.red() + base.red()) / 2, (strong.green() + base.green()) / 2,
                       (strong.blue() + base.blue()) / 2);
    Palette.setColor(QPalette::Inactive, QPalette::Highlight, quiet);
    // The text on the paler highlight is drawn in the colour of unselected text.
    Palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     Palette.color(QPalette::Active, QPalette::Text));
    return Palette;
}

// LastTreeFolder and StoreTreeFolder share this key and value name, so the tree reopens where the
// last close left it.
const char* const kSettingsKey = "Pelmora\\MainWindow";
const char* const kTreeFolderValue = "TreeFolder";

// The tree's folder when the window last closed; a store that cannot be read
// or written forgets it, nothing else.
std::string LastTreeFolder() {
    try {
        TRegistry registry;
        // Opened with false, the key is not created: at a first start there is no key and the
        // result is empty, and a missing value also gives empty through value_or.
        if (registry.OpenKey(kSettingsKey, false))
            return registry.ReadString(kTreeFolderValue).value_or("");
    } catch (const std::exception&) {
    }
    // FormShow takes an empty result to mean there is no remembered folder.
    return {};
}

void StoreTreeFolder(const std::string& Folder) {
    try {
        TRegistry registry;
        // Opened with true, so the key is created at the first close that stores a folder.
        registry.OpenKey(kSettingsKey, true);
        registry.WriteString(kTreeFolderValue, Folder);
    } catch (const std::exception&) {
    }
}

} // namespace

// ---- the window ---------------------------------------------------------------------

TVWAdd3::TVWAdd3(const std::string& OpenPath, QWidget* parent)
    : QWidget(parent), FReport(std::make_shared<TWorkerReport>(this)), FOpenPath(OpenPath) {
    setWindowTitle(QStringLiteral("JPEG 2000 to BMP format Converter"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Drops on the window itself go to the dragEnterEvent and dropEvent overrides declared on the
    // window.
    setAcceptDrops(true);

    // The placeholder picture, in the bitmap form the panel takes.
    // Drawn for the screen's device pixels: the panel shows a bitmap one pixel
    // per device pixel.
    const QImage logo = PlaceholderLogo(kPlaceholderLogoWidth, devicePixelRatioF())
                            .convertToFormat(QImage::Format_BGR888);
    // EmptyImage takes the logo's size in device pixels. Each row copies width * 3 bytes, three
    // bytes per Format_BGR888 pixel, so a logo 200 pixels wide copies 600 bytes per row and leaves
    // any row padding untouched.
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
    // The tree lists files as well as folders, filtered to the JPEG 2000 extensions, so its
    // current path may name a file; FTExplorerChange tells the two apart on a worker.
    FTExplorer->SetFilterExt(Jpeg2000FilterExt());
    FTExplorer->View()->setAutoScroll(false); // the drag timer scrolls
    // The tree is narrow: a smaller indentation leaves room for deep labels.
    FTExplorer->View()->setIndentation(12);
    // OnChange starts the worker probe; OnMouseDown only reloads the panel from what the last
    // probe found, with no disk access.
    FTExplorer->OnChange = [this](TFolderTree*, QTreeWidgetItem**) { FTExplorerChange(); };
    FTExplorer->OnMouseDown = [this](TFolderTree*, Qt::MouseButton, Qt::KeyboardModifiers, int,
                                     int) { FTExplorerMouseDown(); };
    FTExplorer->OnStartDrag = [this](TFolderTree*, std::unique_ptr<TDragObject>& object) {
        object = FTExplorerStartDrag();
    };
    // Nothing may be dropped on the tree, whatever the drag carries.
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
    // The panel's background is the window palette's button colour as it is at construction.
    IPPreview->SetColor(palette().color(QPalette::Button));
    IPPreview->setAcceptDrops(true);
    // A panel without a file (the placeholder, or emptied after a failed load)
    // has nothing to preview: the double click does nothing there.
    IPPreview->OnDblClick = [this](TImgPanelCtrl*) {
        if (!IPPreview->ImageFile().empty()) PreviewBtnClick();
    };
    IPPreview->OnDragOver = [this](TImgPanelCtrl*, QDragMoveEvent* e) {
        // No drop is accepted on the panel while a batch runs; otherwise IPPreviewDragOver decides
        // from the drag object.
        if (!FConverting && IPPreviewDragOver(DragObjectOf(e->mimeData())))
            e->acceptProposedAction();
        else
            e->ignore();
    };
    IPPreview->OnDragDrop = [this](TImgPanelCtrl*, QDropEvent* e) {
        IPPreviewDragDrop(DragObjectOf(e->mimeData()));
        e->acceptProposedAction();
    };

    // The model keeps a reference to FFiles, so it reads the window's list directly; its row count
    // changes only through SetItemCount.
    FModel = new TFilesModel(FFiles, this);
    // The view is also given the window, to which it hands its events.
    LVFiles = new TFilesView(this, this);
    LVFiles->setModel(FModel);
    LVFiles->setShowGrid(true);
    LVFiles->verticalHeader()->hide();
    // Each row is the font's height plus 4 pixels.
    LVFiles->verticalHeader()->setDefaultSectionSize(LVFiles->fontMetrics().height() + 4);
    LVFiles->horizontalHeader()->setHighlightSections(false);
    LVFiles->horizontalHeader()->setSectionsClickable(true);
    LVFiles->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The single column is sized to the viewport below, so there is no horizontal scroll bar.
    LVFiles->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LVFiles->setSelectionMode(QAbstractItemView::ExtendedSelection);
    LVFiles->setSelectionBehavior(QAbstractItemView::SelectRows);
    LVFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
    LVFiles->setWordWrap(false);
    LVFiles->setTabKeyNavigation(false); // Tab leaves the list
    LVFiles->setDragEnabled(true);
    LVFiles->setAcceptDrops(true);
    LVFiles->setDropIndicatorShown(false);
    LVFiles->setAutoScroll(false); // the drag timer scrolls
    // The selection stays visible without the focus, in a quieter colour, so
    // that the pane with the keyboard is the one with the strong colour.
    for (QWidget* view :
         {static_cast<QWidget*>(LVFiles), static_cast<QWidget*>(FTExplorer->View())})
        view->setPalette(WithQuietInactiveSelection(view->palette()));
    connect(LVFiles->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this] { LVFilesColumnClick(); });
    // Only column-0 indexes are taken, so each newly selected row is reported once; deselected
    // rows are not reported here.
    connect(LVFiles->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection&) {
                for (const QModelIndex& i : selected.indexes())
                    if (i.column() == 0) LVFilesSelectItem(i.row());
            });
    // The first column starts as wide as the viewport is at this point, which is before
    // BuildLayout has placed the view.
    LVFiles->horizontalHeader()->resizeSection(0, LVFiles->viewport()->width());

    // MakeButton builds every button disabled; AppIdle enables them by its rules, and About is
    // enabled at once below.
    AboutBtn =
        MakeButton({23, 22}, {}, QStringLiteral("About Pelmora"), ButtonGlyph(TGlyph::About));
    PreviewBtn = MakeButton({130, 22}, QStringLiteral("&Preview"),
                            QStringLiteral("Full-screen preview"), ButtonGlyph(TGlyph::Preview));
    btnCnvrt = MakeButton({130, 22}, QStringLiteral("&Convert"), QStringLiteral("Convert to BMP"),
                          ButtonGlyph(TGlyph::Convert));
    SBTNAdd = MakeButton({71, 22}, QStringLiteral("A&dd"),
                         QStringLiteral("Add to selected images list"), ButtonGlyph(TGlyph::Add));
    SBTNAddAll =
        MakeButton({71, 22}, QStringLiteral("Add &all"),
                   QStringLiteral("Add all to selected images list"), ButtonGlyph(TGlyph::AddAll));
    // Up and Down have neither caption nor tooltip: only their icon.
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

    // The batch row stays hidden outside a batch; FormShow hides it again at first show.
    FBatchRow = new QWidget(this);
    FBatchText = new QLabel(FBatchRow);
    FBatchText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    xGauge = new TxGauge(FBatchRow);
    btnCancel = new QToolButton(FBatchRow);
    btnCancel->setText(QStringLiteral("Cancel"));
    btnCancel->setToolTip(QStringLiteral("Stop the conversion (Esc)"));
    // With tab focus only, a click on Cancel does not take the keyboard from the tree or the list.
    btnCancel->setFocusPolicy(Qt::TabFocus);
    connect(btnCancel, &QToolButton::clicked, this, [this] { BatchCancel(); });
    // Ctrl+Q closes as the close box does (asking first during a run); F1 is About.
    connect(new QShortcut(QKeySequence::Quit, this), &QShortcut::activated, this,
            [this] { close(); });
    connect(new QShortcut(QKeySequence(Qt::Key_F1), this), &QShortcut::activated, this,
            [this] { AboutBtnClick(); });
    // Escape starts disabled, so it cancels nothing until it is turned on.
    FEscape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    FEscape->setEnabled(false);
    connect(FEscape, &QShortcut::activated, this, [this] { BatchCancel(); });
    FBatchRow->hide();

    // BuildLayout places the controls made above, so it comes after all of them and before the tab
    // chain is set.
    BuildLayout();

    // Tab runs down the columns: the tree and its buttons, the panel's buttons,
    // the list and its buttons.
    QWidget* order[] = {FTExplorer, SBTNAdd,  SBTNAddAll, AboutBtn,   PreviewBtn,    btnCnvrt,
                        SBTNUp,     SBTNDown, LVFiles,    SBTNRemove, SBTNRemoveAll, btnCancel};
    // Each call links two neighbours, which gives one chain from FTExplorer to btnCancel: 12
    // entries take 11 calls.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // These defaults open real dialogs; tests may replace any of them after construction.
    BrowseForFolder = [this](const std::string& initial) {
        return BrowseDirectory(initial, "Convert and save to...", "", false, this);
    };
    AskReplace = [this](const std::string& path) {
        return AskAllBox(ReplaceQuestion(path), kReplaceCaption, true, this);
    };
    PreviewMessage = PreviewMessageBox;
    ShowMessage = [this](const std::string& text, const std::string& caption) {
        ShowErrorBox(text, caption, this);
    };
    ShowSummary = [this](const std::string& text, const std::string& folder) {
        // The box is modal, and Close is its default button, so Enter does not open a file
        // manager.
        QMessageBox box(QMessageBox::Information, QApplication::applicationName(), ToQ(text),
                        QMessageBox::Close, this);
        QPushButton* open = box.addButton(QStringLiteral("&Open Folder"), QMessageBox::ActionRole);
        box.setDefaultButton(QMessageBox::Close);
        box.exec();
        // No file manager answered: the folder is named, so the user can go there.
        if (box.clickedButton() == open &&
            !QDesktopServices::openUrl(QUrl::fromLocalFile(ToQ(folder))))
            ShowMessage("No file manager opened the folder:\n" + folder, "");
    };
    // Stop is both the default and the escape button, so Enter, Esc or closing the box all answer
    // Stop; any result other than Skip or Skip all counts as Stop.
    AskFailure = [this](const std::string& text, const std::string& details) {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), ToQ(text),
                        QMessageBox::NoButton, this);
        if (!details.empty()) box.setDetailedText(ToQ(details));
        QPushButton* stop = box.addButton(QStringLiteral("&Stop"), QMessageBox::RejectRole);
        QPushButton* skip = box.addButton(QStringLiteral("S&kip"), QMessageBox::AcceptRole);
        QPushButton* all =
            box.addButton(QStringLiteral("Skip &all failures"), QMessageBox::AcceptRole);
        box.setDefaultButton(stop);
        box.setEscapeButton(stop);
        box.exec();
        return box.clickedButton() == skip  ? TFailureAnswer::Skip
               : box.clickedButton() == all ? TFailureAnswer::SkipAll
                                            : TFailureAnswer::Stop;
    };
    // No is the default, so an Enter pressed by accident keeps the batch running.
    AskStopBatch = [this] {
        return QMessageBox::question(this, QApplication::applicationName(),
                                     QStringLiteral("A conversion is running. Stop it?"),
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };

    // aboutToBlock fires whenever the loop is about to wait, so AppIdle runs after each burst of
    // events. Without a dispatcher, the buttons stay as MakeButton left them.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        FIdle = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                        [this] { AppIdle(); });
    RestorePlacement();
}

TVWAdd3::~TVWAdd3() {
    // The stop request comes first, so the join at the end waits on a batch worker that has
    // already been told to finish.
    if (FBatch) FBatch->Stop.request_stop();
    // The detached thread of the tree probe holds its own pointer to the report and may still post
    // to it after this point.
    FReport->Detach();
    // The dispatcher outlives the window, so it must no longer call AppIdle on it.
    disconnect(FIdle);
    // The batch's decode and the list's checks end before the window goes.
    FWorkers.StopAndJoin();
}

// A non-empty caption puts its text beside the 16 by 16 icon, and an empty hint leaves the button
// without a tooltip.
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
    b->setFocusPolicy(Qt::StrongFocus);
    b->setEnabled(false);
    return b;
}

void TVWAdd3::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // showEvent runs at every show, for example after a minimise, and FShown limits FormShow to
    // the first one.
    if (!FShown) {
        FShown = true;
        FormShow();
        // The single shot defers the screen check to a later loop turn, after this show has been
        // handled.
        QTimer::singleShot(0, this, [this] { KeepOnScreen(); });
    }
}

// Runs once, at the first show: it posts the queued notices, puts up the placeholder, then selects
// the start path or else the remembered folder in the tree.
void TVWAdd3::FormShow() {
    // Notices wait until the window is on the screen, then show above it.
    for (const std::string& text : std::exchange(FPendingNotices, {}))
        QTimer::singleShot(0, this, [this, text] { ShowMessage(text, ""); });
    // The panel is given a pointer to EmptyImage, a member that lives as long as the window.
    IPPreview->AssignBitmap(&EmptyImage);
    if (!FOpenPath.empty()) {
        std::string path = FOpenPath;
        // A relative path is made absolute from the current directory; if getcwd fails, the path
        // stays relative and PathExists is asked about it as it is.
        if (path[0] != '/') {
            std::string dir(PATH_MAX, '\0');
            if (::getcwd(dir.data(), dir.size())) {
                // getcwd leaves a NUL-terminated name in the larger buffer, and the resize trims
                // the buffer to that name: "/home/u" keeps 7 characters.
                dir.resize(std::strlen(dir.c_str()));
                path = dir + "/" + path;
            }
        }
        // A name given on the command line that is not there is said, then
        // the window goes on as if started without it.
        if (PathExists(path))
            FTExplorer->SelectFolder(path);
        else
            ShowNoticeOnce(path + ": the file does not exist");
    } else if (const std::string last = LastTreeFolder(); !last.empty() && PathExists(last)) {
        // The tree opens where the user left it.
        FTExplorer->SelectFolder(last);
    }
    // At start the tree holds the keyboard; it is first in the tab chain.
    FTExplorer->setFocus();
    FBatchRow->hide();
}

// Closing during a batch asks whether to stop it. Stopped, the file being
// decoded is not written and the window closes once the batch has ended.
void TVWAdd3::closeEvent(QCloseEvent* event) {
    // The close is ignored in every branch while a batch runs; only a close with no batch running
    // is passed on.
    if (FConverting) {
        event->ignore();
        // A second close while a stop is pending asks nothing more and is ignored again.
        if (FCloseAfterBatch || !AskStopBatch()) return;
        // Set before the cancel, so that the end of the batch knows the window is to close.
        FCloseAfterBatch = true;
        // The batch may have ended while the question was up.
        if (FConverting)
            BatchCancel();
        else
            QTimer::singleShot(0, this, &QWidget::close);
        return;
    }
    // The placement and the tree's folder are stored only when a close goes through.
    SavePlacement();
    const std::string folder = FTExplorer->GetFolder();
    // Only absolute paths are stored; an item without a path reports its label, which is no folder
    // to reopen.
    if (!folder.empty() && folder[0] == '/') StoreTreeFolder(folder);
    QWidget::closeEvent(event);
}

// The tooltip promises a double click, so it is shown only while the panel holds a file that the
// double click can preview.
void TVWAdd3::SetPanelHint(bool On) {
    IPPreview->setToolTip(
        On ? QStringLiteral("Double click on the image to view image in the original size")
           : QString());
}

void TVWAdd3::ShowPlaceholder() {
    IPPreview->AssignBitmap(&EmptyImage);
}

void TVWAdd3::PreviewBtnClick() {
    PreviewFile(IPPreview->ImageFile(), this, nullptr, PreviewMessage);
}

// insert returns false for a text already in FNoticesShown, so each text is shown at most once in
// the window's life.
void TVWAdd3::ShowNoticeOnce(const std::string& Text) {
    if (!FNoticesShown.insert(Text).second) return;
    // After the first show, the box is posted to a later loop turn instead of opening inside the
    // caller; before it, FormShow takes the queue.
    if (FShown)
        QTimer::singleShot(0, this, [this, Text] { ShowMessage(Text, ""); });
    else
        FPendingNotices.push_back(Text);
}

// Modal: the call returns once the About form is closed.
void TVWAdd3::AboutBtnClick() {
    TAboutForm about(this);
    about.exec();
}

// ---- enabling rules -------------------------------------------------------------

void TVWAdd3::AppIdle() {
    // While a batch runs, the buttons are left as they are.
    if (FConverting) return;
    const int count = FModel->rowCount();
    const std::vector<int> rows = SelectedRows();
    SBTNRemoveAll->setEnabled(count > 0);
    SBTNRemove->setEnabled(!rows.empty());
    SBTNAddAll->setEnabled(!FFolderFiles.empty());
    // Add needs the tree's current path to have a JPEG 2000 name; only the name is judged, so no
    // disk is read at each idle.
    SBTNAdd->setEnabled(IsJp2Name(FTExplorer->GetFolder()));
    // Up is off when the first entry of SelectedRows is row 0. Down is off when LastSelectedIndex
    // is the last row: with 5 rows, that is index 4.
    SBTNUp->setEnabled(!rows.empty() && rows.front() > 0);
    SBTNDown->setEnabled(!rows.empty() && LastSelectedIndex() < count - 1);
    // Preview follows the same rule as the panel's double click: a file must be in the panel.
    PreviewBtn->setEnabled(!IPPreview->ImageFile().empty());
    // Convert needs only rows in the list; the selection does not matter to it.
    btnCnvrt->setEnabled(count > 0);
}

} // namespace pelmora
