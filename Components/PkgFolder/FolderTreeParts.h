#pragma once
// What the units of TFolderTree share: the inner view, the watch over an item
// while code processes events, and small conversions. Only the tree's own
// source files include this.
#include "Components/PkgFolder/FolderTree.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QKeyEvent>
#include <QStyledItemDelegate>

inline QString ToQ(const std::string& s) {
    return QFile::decodeName(QByteArray::fromStdString(s));
}
inline std::string FromQ(const QString& s) {
    return QFile::encodeName(s).toStdString();
}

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
    void mousePressEvent(QMouseEvent* e) override {
        QTreeWidget::mousePressEvent(e);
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

// Notes whether an item goes while code waits in a round of event processing.
struct TFolderTree::TItemWatch {
    TItemWatch(TFolderTree* tree, QTreeWidgetItem* item)
        : Tree(tree), Item(item), Generation(tree->FGeneration), Alive(tree->FAlive) {
        Tree->FWatches.push_back(this);
    }
    ~TItemWatch() {
        if (*Alive) std::erase(Tree->FWatches, this);
    }
    // The item went, the whole tree was emptied, or the tree itself is gone.
    bool Lost() const { return !*Alive || Gone || Generation != Tree->FGeneration; }
    TFolderTree* Tree;
    QTreeWidgetItem* Item;
    unsigned Generation;
    std::shared_ptr<bool> Alive;
    bool Gone = false;
};
