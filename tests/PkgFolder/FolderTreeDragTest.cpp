// The folder tree as a drop target: hit testing, the drop highlight and its
// path, in root mode over a temporary directory.
#include "Components/PkgFolder/FolderTree.h"
#include "tests/support/ShellFixture.h"

#include <QApplication>
#include <QTest>

using namespace pelmora;

namespace {

QTreeWidgetItem* Top(TFolderTree& tree, const char* label) {
    for (int k = 0; k < tree.View()->topLevelItemCount(); ++k)
        if (tree.View()->topLevelItem(k)->text(0) == QLatin1String(label))
            return tree.View()->topLevelItem(k);
    return nullptr;
}

QPoint Centre(TFolderTree& tree, QTreeWidgetItem* item) {
    const QRect r = tree.View()->visualItemRect(item);
    return tree.View()->viewport()->mapTo(&tree, r.center());
}

// A shown tree in root mode over drive/r, which holds the folders one and two.
struct TDropTree {
    TTempTree T;
    TScopedShellEnv Env{T,
                        "/dev/root / ext4 rw 0 0\n/dev/sdz1 " + T.Path("drive") + " ext4 rw 0 0\n"};
    TFolderTree Tree;
    TDropTree() {
        for (const char* d : {"drive/r/one", "drive/r/two"})
            T.Dir(d);
        Tree.resize(300, 300);
        Tree.DoSetRoot(T.Path("drive/r"));
        Tree.show();
        for (int k = 0; k < 5; ++k)
            QCoreApplication::processEvents();
    }
};

} // namespace

TEST(FolderTreeDrag, HighlightFollowsTheDragAndComesBackAfterALeave) {
    TDropTree d;
    const TTempTree& T = d.T;
    TFolderTree& tree = d.Tree;
    QTreeWidgetItem* one = Top(tree, "one");
    QTreeWidgetItem* two = Top(tree, "two");
    ASSERT_TRUE(one && two);

    EXPECT_EQ(tree.GetNodeAt(Centre(tree, one).x(), Centre(tree, one).y()), one);
    EXPECT_EQ(tree.GetNodeAt(5, 295), nullptr);

    std::vector<QPoint> seen;
    tree.OnDragOver = [&](TFolderTree*, TDragObject*, int x, int y, TDragState, bool& accept) {
        seen.push_back(QPoint(x, y));
        accept = true;
    };
    TDragObject source;
    bool accept = false;
    const QPoint p1 = Centre(tree, one), p2 = Centre(tree, two);
    tree.DoDragOver(&source, p1.x(), p1.y(), dsDragEnter, accept);
    EXPECT_TRUE(accept);
    EXPECT_EQ(tree.GetDropTarget(), one);
    EXPECT_TRUE(one->data(0, Qt::BackgroundRole).isValid());
    tree.DoDragOver(&source, p2.x(), p2.y(), dsDragMove, accept);
    EXPECT_EQ(tree.GetDropTarget(), two);
    EXPECT_FALSE(one->data(0, Qt::BackgroundRole).isValid());
    EXPECT_EQ(tree.GetDropPath(), T.Path("drive/r/two"));
    EXPECT_EQ(seen.back(), p2); // client coordinates

    // Leaving keeps the target without its highlight; coming back shows it again.
    tree.ViewDragLeave();
    EXPECT_FALSE(two->data(0, Qt::BackgroundRole).isValid());
    EXPECT_EQ(tree.GetDropTarget(), two);
    tree.DoDragOver(&source, p2.x(), p2.y(), dsDragEnter, accept);
    EXPECT_TRUE(two->data(0, Qt::BackgroundRole).isValid());

    // The end of the drag forgets it; so does an emptied tree.
    tree.DoEndDrag(false);
    EXPECT_EQ(tree.GetDropTarget(), nullptr);
    EXPECT_TRUE(tree.GetDropPath().empty());
    tree.DoDragOver(&source, p1.x(), p1.y(), dsDragMove, accept);
    tree.ViewDragLeave();
    tree.DeleteAllItems();
    EXPECT_EQ(tree.GetDropTarget(), nullptr);
}

// A refresh that removes the target's folder ends the target, whether it is
// highlighted or kept after a leave; the drag goes on over the other items.
TEST(FolderTreeDrag, TargetRemovedByARefreshIsForgotten) {
    for (const bool leftFirst : {false, true}) {
        SCOPED_TRACE(leftFirst ? "kept after a leave" : "highlighted");
        TDropTree d;
        const TTempTree& T = d.T;
        TFolderTree& tree = d.Tree;
        ASSERT_TRUE(Top(tree, "one") && Top(tree, "two"));
        TDragObject source;
        bool accept = false;
        const QPoint p1 = Centre(tree, Top(tree, "one"));
        tree.DoDragOver(&source, p1.x(), p1.y(), dsDragEnter, accept);
        ASSERT_EQ(tree.GetDropTarget(), Top(tree, "one"));
        if (leftFirst) tree.ViewDragLeave();

        std::filesystem::remove(T.Path("drive/r/one"));
        tree.DoRefreshDir(T.Path("drive/r"));
        ASSERT_EQ(Top(tree, "one"), nullptr);
        EXPECT_EQ(tree.GetDropTarget(), nullptr);
        EXPECT_TRUE(tree.GetDropPath().empty());

        QTreeWidgetItem* two = Top(tree, "two");
        const QPoint p2 = Centre(tree, two);
        tree.DoDragOver(&source, p2.x(), p2.y(), dsDragMove, accept);
        EXPECT_EQ(tree.GetDropTarget(), two);
        EXPECT_TRUE(two->data(0, Qt::BackgroundRole).isValid());
        EXPECT_EQ(tree.GetDropPath(), T.Path("drive/r/two"));
    }
}

// The drag image holds the whole label, even where the narrow tree cuts the
// row short.
TEST(FolderTreeDrag, DragImageHoldsTheWholeName) {
    TDropTree d;
    const std::string name(60, 'n');
    d.T.Dir("drive/r/" + name);
    d.Tree.DoRefreshDir(d.T.Path("drive/r"));
    d.Tree.resize(120, 300);
    for (int k = 0; k < 5; ++k)
        QCoreApplication::processEvents();
    QTreeWidgetItem* item = Top(d.Tree, name.c_str());
    ASSERT_TRUE(item);
    const QPixmap image = d.Tree.ItemImage(item);
    const int text = d.Tree.View()->fontMetrics().horizontalAdvance(QString::fromStdString(name));
    EXPECT_GT(text, d.Tree.View()->viewport()->width());
    EXPECT_GE(image.deviceIndependentSize().width(), d.Tree.View()->iconSize().width() + text);
}
