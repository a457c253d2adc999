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
    PELMORA_CHECK(screen != nullptr, return );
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

} // namespace pelmora
