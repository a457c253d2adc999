// TFolderTree as a drag source and a drop target, and its hit testing.
#include "Components/PkgFolder/FolderTree.h"
#include "platform/Check.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMouseEvent>
#include <QPainter>

namespace pelmora {

QTreeWidgetItem* TFolderTree::GetNodeAt(int x, int y) const {
    const QPoint p = FView->viewport()->mapFrom(this, QPoint(x, y));
    if (!FView->viewport()->rect().contains(p)) return nullptr;
    return FView->itemAt(p);
}

QTreeWidgetItem* TFolderTree::GetDropTarget() const {
    if (QTreeWidgetItem* hilite = ItemOf(FDropHilite)) return hilite;
    return ItemOf(FDropTarget);
}

// The highlight is painted through the item's colours, as the view's
// selection colours, so that it shows beside the caret item.
void TFolderTree::SetDropTarget(QTreeWidgetItem* item) {
    QTreeWidgetItem* old = ItemOf(FDropHilite);
    if (item == old) return;
    if (old) {
        old->setData(0, Qt::BackgroundRole, QVariant());
        old->setData(0, Qt::ForegroundRole, QVariant());
    }
    FDropHilite = RefOf(item);
    if (item) {
        const QPalette& pal = FView->palette();
        item->setBackground(0, pal.brush(QPalette::Active, QPalette::Highlight));
        item->setForeground(0, pal.brush(QPalette::Active, QPalette::HighlightedText));
    }
}

std::string TFolderTree::GetDropPath() const {
    QTreeWidgetItem* target = GetDropTarget();
    if (!target) return {};
    return GetItemPath(target);
}

// The icon and the whole label, drawn afresh: the row on the screen may cut the
// label short in a narrow tree.
QPixmap TFolderTree::ItemImage(QTreeWidgetItem* item) const {
    PELMORA_CHECK(item, return {});
    const QRect row = FView->visualItemRect(item);
    if (row.isEmpty()) return {};
    const QSize icon = FView->iconSize();
    const QFontMetrics metrics = FView->fontMetrics();
    const QString text = item->text(0);
    const QSize size(2 + icon.width() + 4 + metrics.horizontalAdvance(text) + 4, row.height());
    const qreal ratio = FView->devicePixelRatioF();
    QPixmap image(size * ratio);
    image.setDevicePixelRatio(ratio);
    image.fill(FView->palette().color(QPalette::Base));
    QPainter painter(&image);
    item->icon(0).paint(&painter, QRect(QPoint(2, (size.height() - icon.height()) / 2), icon));
    painter.setFont(FView->font());
    painter.setPen(FView->palette().color(QPalette::Text));
    painter.drawText(QRect(2 + icon.width() + 4, 0, size.width(), size.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text);
    return image;
}

void TFolderTree::ViewMousePressed(QMouseEvent* event) {
    if (!OnMouseDown) return;
    const QPoint p = FView->viewport()->mapTo(this, event->position().toPoint());
    OnMouseDown(this, event->button(), Qt::NoModifier, p.x(), p.y());
}

// The view decided that a drag begins: the pressed item is the caret item.
void TFolderTree::DoStartDrag() {
    FDropTarget = QPersistentModelIndex();
    QTreeWidgetItem* item = FView->currentItem();
    if (!item) {
        const QPoint p = mapFromGlobal(QCursor::pos());
        item = GetNodeAt(p.x(), p.y());
    }
    if (!item) return; // a press outside any item starts no drag
    FDragItem = RefOf(item);
    const QPixmap image = ItemImage(item);
    std::unique_ptr<TDragObject> object;
    if (OnStartDrag) OnStartDrag(this, object);
    FDragItem = QPersistentModelIndex();
    if (!object) object = std::make_unique<TDragObject>();
    const bool dropped = RunDrag(FView, std::move(object), image, QPoint(2, 2));
    DoEndDrag(dropped);
}

void TFolderTree::DoEndDrag(bool dropped) {
    SetDropTarget(nullptr);
    FDropTarget = QPersistentModelIndex();
    if (OnEndDrag) OnEndDrag(this, dropped);
}

void TFolderTree::DoDragOver(TDragObject* source, int x, int y, TDragState state, bool& accept) {
    QTreeWidgetItem* item = GetNodeAt(x, y);
    if (item && (item != GetDropTarget() || item == ItemOf(FDropTarget))) {
        FDropTarget = QPersistentModelIndex();
        SetDropTarget(item);
    }
    if (OnDragOver) OnDragOver(this, source, x, y, state, accept);
}

void TFolderTree::ViewDragEnter(QDragEnterEvent* event) {
    ViewDragOver(event, dsDragEnter);
}

void TFolderTree::ViewDragMove(QDragMoveEvent* event) {
    ViewDragOver(event, dsDragMove);
}

// Drags of other programs are left to the window behind the tree. Ours are
// taken on entering, so that the moves keep arriving; each move decides
// whether a drop is allowed there.
void TFolderTree::ViewDragOver(QDragMoveEvent* event, TDragState state) {
    TDragObject* source = DragObjectOf(event->mimeData());
    if (!source) {
        event->ignore();
        return;
    }
    const QPoint p = FView->viewport()->mapTo(this, event->position().toPoint());
    bool accept = false;
    DoDragOver(source, p.x(), p.y(), state, accept);
    if (accept || state == dsDragEnter)
        event->acceptProposedAction();
    else
        event->ignore(QRect()); // ask again at the next move
}

void TFolderTree::ViewDragLeave() {
    FDropTarget = RefOf(GetDropTarget());
    SetDropTarget(nullptr);
}

void TFolderTree::ViewDrop(QDropEvent* event) {
    FDropTarget = QPersistentModelIndex();
    SetDropTarget(nullptr);
    TDragObject* source = DragObjectOf(event->mimeData());
    if (!OnDragDrop || !source) {
        event->ignore();
        return;
    }
    const QPoint screen = FView->viewport()->mapToGlobal(event->position().toPoint());
    OnDragDrop(this, source, screen.x(), screen.y());
    event->acceptProposedAction();
}

} // namespace pelmora
