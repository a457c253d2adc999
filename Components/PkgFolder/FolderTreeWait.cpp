// TFolderTree: the wait row ("Loading....") with its progress and animation,
// and the view's delegate that paints it.
#include "Components/PkgFolder/FolderTreeParts.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>
#include <cmath>

namespace pelmora {

// Paints the "Loading...." row with its progress bar and refuses or performs
// renames for the tree.
class TFolderTreeDelegate : public QStyledItemDelegate {
public:
    TFolderTreeDelegate(TFolderTree* tree, TFolderTreeView* view)
        : QStyledItemDelegate(view), FTree(tree), FView(view) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        if (!FTree->BeginLabelEdit(FView->itemFromIndex(index))) return nullptr;
        auto* editor =
            qobject_cast<QLineEdit*>(QStyledItemDelegate::createEditor(parent, option, index));
        if (editor) editor->setMaxLength(TFolderTree::MaxLabelLength);
        return editor;
    }
    void setModelData(QWidget* editor, QAbstractItemModel*,
                      const QModelIndex& index) const override {
        auto* line = qobject_cast<QLineEdit*>(editor);
        QTreeWidgetItem* item = FView->itemFromIndex(index);
        if (!line || !item || line->text() == item->text(0)) return;
        FTree->EndLabelEdit(item, FromQ(line->text()));
    }
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        // Tool tips show labels that do not fit; over the others the control's
        // own hint shows, as it does over empty space.
        if (event->type() == QEvent::ToolTip && FTree->GetToolTips()) {
            const QString text = index.data().toString();
            const int need =
                option.fontMetrics.horizontalAdvance(text) + option.decorationSize.width() + 8;
            if (need > view->viewport()->width() - option.rect.left()) {
                QToolTip::showText(event->globalPos(), text, view);
                return true;
            }
            if (!FTree->toolTip().isEmpty()) {
                QToolTip::showText(event->globalPos(), FTree->toolTip(), view);
                return true;
            }
            QToolTip::hideText();
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        if (!FTree->Animation || FView->itemFromIndex(index) != FTree->WaitItem()) return;
        // The progress bar starts 3 pixels after the label: a 56-pixel frame
        // at most 16 pixels high, filled 3 pixels inside up to 50 pixels.
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
        text.setWidth(opt.fontMetrics.horizontalAdvance(opt.text) + 4);
        const int d = std::max(0, (text.height() - 16) / 2);
        QRect frame = text.adjusted(0, d, 0, -d).translated(text.width() + 3, 0);
        frame.setWidth(56);
        int total = 0;
        const int count = FTree->GetPopulationCount(&total);
        const int w = TFolderTree::ProgressWidth(total, count);
        painter->save();
        painter->setPen(Qt::black);
        painter->drawRect(frame.adjusted(0, 0, -1, -1));
        const QRect fill(frame.left() + 3, frame.top() + 3, w, frame.height() - 6);
        if (w > 0 && fill.height() > 0) painter->fillRect(fill, QColor(0x00, 0x80, 0xC0));
        // A turning wait mark in the icon place left of the label, a tenth of a
        // turn per frame.
        const int side = std::min(16, text.height() - 2);
        const QRect icon(text.left() - side - 3, text.center().y() - side / 2, side, side);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(opt.palette.color(QPalette::Text), 2));
        painter->drawArc(icon, -FTree->FFrame * 36 * 16, 270 * 16);
        painter->restore();
    }

private:
    TFolderTree* FTree;
    TFolderTreeView* FView;
};

QStyledItemDelegate* NewFolderTreeDelegate(TFolderTree* tree, TFolderTreeView* view) {
    return new TFolderTreeDelegate(tree, view);
}

// ---- the wait display ---------------------------------------------------------------

void TFolderTree::SetWaitMessage(const std::string& text) {
    FWaitText = text;
}

int TFolderTree::GetPopulationCount(int* total) const {
    if (total) *total = FPopulationTotal;
    return FPopulationCount;
}
void TFolderTree::SetPopulationCount(int total, int count) {
    FPopulationTotal = total;
    FPopulationCount = count;
}
void TFolderTree::IncreasePopulation(int n) {
    FPopulationCount += n;
}

int TFolderTree::ProgressWidth(int total, int count) {
    if (total > 0) return static_cast<int>(std::clamp<long long>(50LL * count / total, 0, 50));
    // 50 * (1 - 0.5 * ln(1 + (e^2 - 1) * e^(-0.4 n))): no overflow for large n.
    const double n = std::max(count, 0);
    const double w = 50.0 * (1.0 - 0.5 * std::log1p((std::exp(2.0) - 1.0) * std::exp(-0.4 * n)));
    return std::clamp(static_cast<int>(w), 0, 50);
}

void TFolderTree::PaintProgress() {
    if (QTreeWidgetItem* wait = ItemOf(FWaitItem))
        FView->viewport()->update(FView->visualItemRect(wait));
}

void TFolderTree::StartAnimation() {
    StopAnimation();
    FFrame = 0;
    if (FAnimationDelay) FAnimTimer.start(static_cast<int>(FAnimationDelay));
}

void TFolderTree::StopAnimation() {
    FAnimTimer.stop();
}

} // namespace pelmora
