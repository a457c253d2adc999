#pragma once
// What the units of TFolderTree share: the inner view, the hold on an item
// while other code runs, and small conversions. Only the tree's own
// source files include this.
#include "Components/PkgFolder/FolderTree.h"
#include "platform/QtText.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QKeyEvent>
#include <QStyledItemDelegate>

namespace pelmora {

// A child without item data is the placeholder of a listing still to run.
inline bool HasPlaceholder(QTreeWidgetItem* item) {
    for (int k = 0; k < item->childCount(); ++k)
        if (!TFolderTree::GetItemData(item->child(k))) return true;
    return false;
}

// The inner view: keys, menu requests and drag events go to the tree.
class TFolderTreeView : public QTreeWidget {
public:
    explicit TFolderTreeView(TFolderTree* tree) : QTreeWidget(tree), FTree(tree) {}
    using QTreeWidget::indexFromItem;
    using QTreeWidget::itemFromIndex;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_F5 && e->modifiers() == Qt::NoModifier) {
            FTree->Refresh();
            return;
        }
        QTreeWidget::keyPressEvent(e);
    }
    void contextMenuEvent(QContextMenuEvent* e) override {
        if (FTree->OnContextMenu(e->pos(), e->reason() == QContextMenuEvent::Keyboard))
            e->accept();
        else
            QTreeWidget::contextMenuEvent(e);
    }
    // Drag and drop goes to the tree (FolderTreeDrag.cpp).
    // Without a context menu a right click has nothing to act on, so it
    // leaves the selection (and what follows it) alone.
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::RightButton || FTree->ExplorerMenu) QTreeWidget::mousePressEvent(e);
        FTree->ViewMousePressed(e);
    }
    void startDrag(Qt::DropActions) override { FTree->DoStartDrag(); }
    void dragEnterEvent(QDragEnterEvent* e) override { FTree->ViewDragEnter(e); }
    void dragMoveEvent(QDragMoveEvent* e) override { FTree->ViewDragMove(e); }
    void dragLeaveEvent(QDragLeaveEvent*) override { FTree->ViewDragLeave(); }
    void dropEvent(QDropEvent* e) override { FTree->ViewDrop(e); }

private:
    TFolderTree* FTree;
};

// The view's delegate: paints the wait row, edits labels and shows tool tips
// (FolderTreeWait.cpp).
QStyledItemDelegate* NewFolderTreeDelegate(TFolderTree* tree, TFolderTreeView* view);

// Tells whether the tree and an item of it outlive code that runs other code:
// a round of event processing, where a timer or a queued call may delete the
// tree, empty it or remove the item, or a handler of the tree's events. A null
// item stands for the top level, lost when the tree is emptied.
struct TFolderTree::TItemHold {
    TItemHold(TFolderTree* tree, QTreeWidgetItem* item)
        : Tree(tree), Item(tree->RefOf(item)), Top(!item), Generation(tree->FGeneration) {}
    bool TreeGone() const { return Tree.isNull(); }
    bool Lost() const {
        return Tree.isNull() || (Top ? Generation != Tree->FGeneration : !Item.isValid());
    }
    QPointer<TFolderTree> Tree;
    QPersistentModelIndex Item;
    bool Top;
    unsigned Generation;
};

} // namespace pelmora
