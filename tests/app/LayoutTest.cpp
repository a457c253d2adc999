// The main window's layout: the designed places at the smallest size, growth
// without overlap, and the size and position kept between starts.
#include "tests/app/MainWindowFixture.h"

#include "platform/Registry.h"

#include <QLabel>
#include <QScreen>

using namespace pelmora;

namespace {

struct TPlace {
    const char* name;
    QRect rect;
};

// Every control but the gauge, left to right, top to bottom within a column.
std::vector<std::pair<const char*, QWidget*>> Controls(const TMainWindowProbe& w) {
    return {{"tree", w.FTExplorer},        {"add", w.SBTNAdd},     {"addall", w.SBTNAddAll},
            {"caption", w.StaticText1},    {"panel", w.IPPreview}, {"about", w.AboutBtn},
            {"preview", w.PreviewBtn},     {"up", w.SBTNUp},       {"convert", w.btnCnvrt},
            {"down", w.SBTNDown},          {"list", w.LVFiles},    {"remove", w.SBTNRemove},
            {"removeall", w.SBTNRemoveAll}};
}

} // namespace

// At 517 x 316 the controls sit at their designed places; the tree, the panel
// and the list take the 20 pixels below the designed button rows, which end 4
// pixels above the bottom edge. Up and Down sit one pixel left of their designed
// place so that they do not cover the list's left edge.
TEST_F(MainWindow, OpensAtTheDesignedSizeWithEveryControlInPlace) {
    Open();
    EXPECT_EQ(W->size(), QSize(517, 316));
    EXPECT_EQ(W->minimumSize(), QSize(517, 316));
    const TPlace places[] = {
        {"tree", {3, 5, 160, 281}},        {"add", {8, 290, 71, 22}},
        {"addall", {85, 290, 71, 22}},     {"caption", {180, 10, 156, 17}},
        {"panel", {169, 32, 180, 229}},    {"about", {165, 265, 23, 22}},
        {"preview", {194, 265, 130, 22}},  {"up", {331, 265, 23, 22}},
        {"convert", {194, 290, 130, 22}},  {"down", {331, 290, 23, 22}},
        {"list", {354, 6, 160, 280}},      {"remove", {360, 290, 71, 22}},
        {"removeall", {438, 290, 71, 22}},
    };
    const auto controls = Controls(In());
    ASSERT_EQ(controls.size(), std::size(places));
    for (size_t i = 0; i < controls.size(); ++i) {
        ASSERT_STREQ(controls[i].first, places[i].name);
        EXPECT_EQ(controls[i].second->geometry(), places[i].rect) << places[i].name;
    }
    EXPECT_FALSE(In().xGauge->isVisible());
}

// Larger windows: the three big controls grow, no two controls overlap, the
// columns keep their order and the buttons stay with their controls.
TEST_F(MainWindow, GrowsWithoutOverlapAtOneAndAHalfAndTwiceTheSize) {
    Open();
    for (const double scale : {1.5, 2.0}) {
        const QSize size(int(517 * scale), int(316 * scale));
        W->resize(size);
        Pump();
        ASSERT_EQ(W->size(), size);
        const auto controls = Controls(In());
        for (size_t i = 0; i < controls.size(); ++i) {
            const QRect a = controls[i].second->geometry();
            EXPECT_TRUE(W->rect().contains(a)) << controls[i].first << " at " << scale;
            for (size_t j = i + 1; j < controls.size(); ++j)
                EXPECT_FALSE(a.intersects(controls[j].second->geometry()))
                    << controls[i].first << " and " << controls[j].first << " at " << scale;
        }
        const QRect tree = In().FTExplorer->geometry(), panel = In().IPPreview->geometry(),
                    list = In().LVFiles->geometry();
        EXPECT_GT(tree.width(), 160 * (scale - 0.2));
        EXPECT_GT(panel.width(), 180 * (scale - 0.2));
        EXPECT_GT(list.width(), 160 * (scale - 0.2));
        EXPECT_GT(panel.height(), 229 + 316 * (scale - 1) - 1);
        EXPECT_LT(tree.right(), panel.left());
        EXPECT_LT(panel.right(), list.left());
        // Buttons below their controls, at the designed distances.
        EXPECT_EQ(In().SBTNAdd->y(), tree.bottom() + 1 + 4);
        EXPECT_EQ(In().SBTNAdd->x(), tree.x() + 5);
        EXPECT_EQ(In().SBTNRemove->x(), list.x() + 6);
        EXPECT_EQ(In().SBTNRemove->y(), list.bottom() + 1 + 4);
        EXPECT_EQ(In().PreviewBtn->y(), panel.bottom() + 1 + 4);
        EXPECT_EQ(In().SBTNAdd->geometry().bottom(), W->height() - 1 - 4);
        // Caption, Preview and Convert centred on the panel; Up and Down at its right.
        for (QWidget* centred :
             {static_cast<QWidget*>(In().StaticText1), static_cast<QWidget*>(In().PreviewBtn),
              static_cast<QWidget*>(In().btnCnvrt)})
            EXPECT_NEAR(centred->geometry().center().x(), panel.center().x(), 2)
                << centred->metaObject()->className() << " at " << scale;
        EXPECT_EQ(In().SBTNUp->geometry().right(), In().SBTNDown->geometry().right());
        EXPECT_LE(In().SBTNUp->geometry().right(), list.left() - 1);
        EXPECT_GE(In().SBTNUp->geometry().right(), panel.right());
    }
}

class Placement : public MainWindow {
protected:
    void Store(const std::string& text) {
        TRegistry registry;
        registry.OpenKey("Pelmora\\MainWindow", true);
        registry.WriteString("Placement", text);
    }
    std::string Stored() {
        TRegistry registry;
        registry.OpenKey("Pelmora\\MainWindow", false);
        return registry.ReadString("Placement").value_or("");
    }
    QRect Area() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
};

TEST_F(Placement, AStoredSizeAndPositionAreRestored) {
    const QRect area = Area();
    const int x = area.left() + 20, y = area.top() + 30;
    Store(std::to_string(x) + " " + std::to_string(y) + " 600 400 0");
    Open();
    EXPECT_EQ(W->size(), QSize(600, 400));
    EXPECT_EQ(W->pos(), QPoint(x, y));

    // Closing keeps what the user made of it.
    W->resize(640, 420);
    W->move(x + 5, y + 6);
    Pump();
    W->close();
    EXPECT_EQ(Stored(), std::to_string(x + 5) + " " + std::to_string(y + 6) + " 640 420 0");
}

TEST_F(Placement, AStoredSizeIsClampedToTheScreenAndTheSmallestSize) {
    const QRect area = Area();
    const struct {
        std::string stored;
        QSize size;
        QPoint pos;
    } cases[] = {
        // Larger than the work area, and far off it.
        {"5000 4000 9000 7000 0", area.size(), area.topLeft()},
        // Smaller than the smallest size, partly off the left and top edges.
        {"-300 -200 100 50 0", QSize(517, 316), area.topLeft()},
        // Hanging over the right and bottom edges: moved back in.
        {std::to_string(area.right() - 100) + " " + std::to_string(area.bottom() - 50) +
             " 520 320 0",
         QSize(520, 320), QPoint(area.right() + 1 - 520, area.bottom() + 1 - 320)},
    };
    for (const auto& c : cases) {
        Store(c.stored);
        Open();
        EXPECT_EQ(W->size(), c.size) << c.stored;
        EXPECT_EQ(W->pos(), c.pos) << c.stored;
        W.reset();
    }
    // Nothing stored, or nonsense: the designed size, centred.
    Store("not a placement");
    Open();
    EXPECT_EQ(W->size(), QSize(517, 316));
}
