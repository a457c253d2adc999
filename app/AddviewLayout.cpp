// The main window's layout and its size and position across starts.
#include "app/Addview_3.h"

#include "Components/Gauge/xGauge.h"
#include "Components/PkgFolder/FolderTree.h"
#include "platform/Check.h"
#include "platform/Registry.h"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <optional>

namespace pelmora {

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

// Three columns in a splitter: the tree with its two buttons, the panel with
// the buttons that act on it, the list with its two buttons. At 517 x 296 every
// control sits at its designed place but Up and Down, which sit left of the
// splitter's handle; extra width goes to the tree, the panel and the list in
// proportion to their designed widths, extra height to the same three, and
// the handles move the share between them. The window's smallest client area
// is 517 x 316, so the button rows sit 4 pixels above its bottom edge instead
// of leaving a strip below them.
void TVWAdd3::BuildLayout() {
    FTExplorer->setMinimumSize(160, 261);
    FTExplorer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    StaticText1->setFixedSize(156, 17);
    IPPreview->setMinimumSize(180, 209);
    IPPreview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    LVFiles->setMinimumSize(160, 260);
    LVFiles->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    FBatchRow->setFixedHeight(kGaugeHeight);
    btnCancel->setFixedHeight(kGaugeHeight);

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
    captionRow->addSpacing(5 - kHandleWidth);
    middle->addLayout(captionRow);
    middle->addSpacing(5);
    QHBoxLayout* panelRow = Row();
    panelRow->addSpacing(4);
    panelRow->addWidget(IPPreview, 1);
    panelRow->addSpacing(5 - kHandleWidth);
    middle->addLayout(panelRow, 1);
    middle->addSpacing(4);
    QHBoxLayout* previewRow = Row();
    previewRow->addWidget(AboutBtn);
    previewRow->addSpacing(kHandleWidth); // centred on the panel
    previewRow->addWidget(PreviewBtn, 1, Qt::AlignHCenter);
    previewRow->addWidget(SBTNUp);
    middle->addLayout(previewRow);
    middle->addSpacing(3);
    QHBoxLayout* convertRow = Row();
    convertRow->addSpacing(AboutBtn->width() + kHandleWidth);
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

    FColumns = new QSplitter(Qt::Horizontal, this);
    FColumns->setHandleWidth(kHandleWidth);
    FColumns->setChildrenCollapsible(false);
    const struct {
        QLayout* layout;
        int stretch;
    } columns[] = {{left, 160}, {middle, 189 - kHandleWidth}, {right, 160}};
    for (const auto& c : columns) {
        auto* holder = new QWidget(FColumns);
        holder->setLayout(c.layout);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        policy.setHorizontalStretch(c.stretch);
        holder->setSizePolicy(policy);
        FColumns->addWidget(holder);
    }
    FColumns->setSizes({160, 189 - kHandleWidth, 160});

    auto* window = new QVBoxLayout(this);
    window->setContentsMargins(3, 0, 3, 0);
    window->setSpacing(0);
    window->addWidget(FColumns, 1);
    auto* batchRow = new QHBoxLayout(FBatchRow);
    batchRow->setContentsMargins(0, 0, 0, 0);
    batchRow->setSpacing(4);
    batchRow->addWidget(FBatchText, 1);
    batchRow->addWidget(xGauge, 1);
    batchRow->addWidget(btnCancel);
    window->addWidget(FBatchRow);
    setMinimumSize(kClientWidth, kClientHeight);
}

// ---- size and position across starts ----------------------------------------------

namespace {

const char* const kPlacementKey = "Pelmora\\MainWindow";
const char* const kPlacementValue = "Placement";

} // namespace

// The frame around the client area: the window manager's once the window is
// on the screen, before that a title bar and thin borders as the style draws them.
QMargins TVWAdd3::FrameMargins() const {
    const QRect frame = frameGeometry(), client = geometry();
    if (frame != client)
        return {client.left() - frame.left(), client.top() - frame.top(),
                frame.right() - client.right(), frame.bottom() - client.bottom()};
    const int border = 4;
    return {border, style()->pixelMetric(QStyle::PM_TitleBarHeight) + border, border, border};
}

// Client size and frame position made to fit the area with the frame; never
// below the smallest client size.
void TVWAdd3::FitInto(const QRect& Area, QPoint At, QSize Size) {
    const QMargins m = FrameMargins();
    const int w =
        std::max(kClientWidth, std::min(Size.width(), Area.width() - m.left() - m.right()));
    const int h =
        std::max(kClientHeight, std::min(Size.height(), Area.height() - m.top() - m.bottom()));
    const int fw = w + m.left() + m.right(), fh = h + m.top() + m.bottom();
    At.setX(std::max(Area.left(), std::min(At.x(), Area.right() + 1 - fw)));
    At.setY(std::max(Area.top(), std::min(At.y(), Area.bottom() + 1 - fh)));
    resize(w, h);
    move(At);
}

QRect TVWAdd3::ScreenArea() const {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect();
}

// "left top width height maximised tree panel list": the frame's position, the
// idle client size, and the widths of the three columns. Without one the window opens at twice its
// smallest size, within 70 % of the screen's work area, centred.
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
    PELMORA_CHECK(screen != nullptr, return );
    const QRect area = screen->availableGeometry();
    if (!valid) {
        const QSize first(std::min(2 * kClientWidth, area.width() * 7 / 10),
                          std::min(2 * kClientHeight, area.height() * 7 / 10));
        const QMargins m = FrameMargins();
        const QSize frame = first.expandedTo(QSize(kClientWidth, kClientHeight)) +
                            QSize(m.left() + m.right(), m.top() + m.bottom());
        FitInto(area, area.center() - QPoint(frame.width() / 2, frame.height() / 2) + QPoint(1, 1),
                first);
        return;
    }
    FitInto(area, QPoint(x, y), QSize(w, h));
    if (maximised) setWindowState(windowState() | Qt::WindowMaximized);
    // The columns' shares: applied once the window has its size.
    int tree = 0, panel = 0, list = 0;
    if (stored &&
        std::sscanf(stored->c_str(), "%*d %*d %*d %*d %*d %d %d %d", &tree, &panel, &list) == 3 &&
        tree > 0 && panel > 0 && list > 0)
        QTimer::singleShot(0, this, [this, tree, panel, list] {
            FColumns->setSizes({tree, panel, list});
        });
}

// Once the window manager has framed the window, the frame is known: the
// window is fitted again when the frame would hang off the work area.
void TVWAdd3::KeepOnScreen() {
    if (isMaximized() || isFullScreen()) return;
    const QRect area = ScreenArea();
    PELMORA_CHECK(area.isValid(), return );
    if (area.contains(frameGeometry())) return;
    FitInto(area, pos(), size());
}

// A store that cannot be written loses the placement, nothing else.
void TVWAdd3::SavePlacement() const {
    const bool maximised = isMaximized();
    const QRect normal = maximised || isFullScreen() ? normalGeometry() : geometry();
    const QPoint at = maximised ? normal.topLeft() : pos();
    const int idleHeight =
        normal.height() - (FGrewForGauge && normal.height() == FGrownHeight ? kGaugeHeight : 0);
    const QList<int> columns = FColumns->sizes();
    char text[120];
    std::snprintf(text, sizeof text, "%d %d %d %d %d %d %d %d", at.x(), at.y(), normal.width(),
                  idleHeight, maximised ? 1 : 0, int(columns.value(0)), int(columns.value(1)),
                  int(columns.value(2)));
    try {
        TRegistry registry;
        registry.OpenKey(kPlacementKey, true);
        registry.WriteString(kPlacementValue, text);
    } catch (const std::exception&) {
    }
}

} // namespace pelmora
