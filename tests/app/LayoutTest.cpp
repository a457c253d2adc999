// The main window's layout: the designed places at the smallest size, growth
// without overlap, and the size and position kept between starts.
#include "tests/app/MainWindowFixture.h"

#include "platform/Registry.h"

#include <QLabel>
#include <QScreen>
#include <QSplitter>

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

// A control's rectangle in its window's coordinates.
QRect G(const QWidget* w) {
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

} // namespace

// At 517 x 316 the controls sit at their designed places; the tree, the panel
// and the list take the 20 pixels below the designed button rows, which end 4
// pixels above the bottom edge. Up and Down sit three pixels left of their
// designed place, clear of the list's left edge and the splitter's handle.
TEST_F(MainWindow, OpensAtTheDesignedSizeWithEveryControlInPlace) {
    Open();
    EXPECT_EQ(W->size(), QSize(517, 316));
    EXPECT_EQ(W->minimumSize(), QSize(517, 316));
    const TPlace places[] = {
        {"tree", {3, 5, 160, 281}},        {"add", {8, 290, 71, 22}},
        {"addall", {85, 290, 71, 22}},     {"caption", {180, 10, 156, 17}},
        {"panel", {169, 32, 180, 229}},    {"about", {165, 265, 23, 22}},
        {"preview", {194, 265, 130, 22}},  {"up", {329, 265, 23, 22}},
        {"convert", {194, 290, 130, 22}},  {"down", {329, 290, 23, 22}},
        {"list", {354, 6, 160, 280}},      {"remove", {360, 290, 71, 22}},
        {"removeall", {438, 290, 71, 22}},
    };
    const auto controls = Controls(In());
    ASSERT_EQ(controls.size(), std::size(places));
    for (size_t i = 0; i < controls.size(); ++i) {
        ASSERT_STREQ(controls[i].first, places[i].name);
        EXPECT_EQ(G(controls[i].second), places[i].rect) << places[i].name;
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
            const QRect a = G(controls[i].second);
            EXPECT_TRUE(W->rect().contains(a)) << controls[i].first << " at " << scale;
            for (size_t j = i + 1; j < controls.size(); ++j)
                EXPECT_FALSE(a.intersects(G(controls[j].second)))
                    << controls[i].first << " and " << controls[j].first << " at " << scale;
        }
        const QRect tree = G(In().FTExplorer), panel = G(In().IPPreview), list = G(In().LVFiles);
        EXPECT_GT(tree.width(), 160 * (scale - 0.2));
        EXPECT_GT(panel.width(), 180 * (scale - 0.2));
        EXPECT_GT(list.width(), 160 * (scale - 0.2));
        EXPECT_GT(panel.height(), 229 + 316 * (scale - 1) - 1);
        EXPECT_LT(tree.right(), panel.left());
        EXPECT_LT(panel.right(), list.left());
        // Buttons below their controls, at the designed distances.
        EXPECT_EQ(G(In().SBTNAdd).y(), tree.bottom() + 1 + 4);
        EXPECT_EQ(G(In().SBTNAdd).x(), tree.x() + 5);
        EXPECT_EQ(G(In().SBTNRemove).x(), list.x() + 6);
        EXPECT_EQ(G(In().SBTNRemove).y(), list.bottom() + 1 + 4);
        EXPECT_EQ(G(In().PreviewBtn).y(), panel.bottom() + 1 + 4);
        EXPECT_EQ(G(In().SBTNAdd).bottom(), W->height() - 1 - 4);
        // Caption, Preview and Convert centred on the panel; Up and Down at its right.
        for (QWidget* centred :
             {static_cast<QWidget*>(In().StaticText1), static_cast<QWidget*>(In().PreviewBtn),
              static_cast<QWidget*>(In().btnCnvrt)})
            EXPECT_NEAR(G(centred).center().x(), panel.center().x(), 2)
                << centred->metaObject()->className() << " at " << scale;
        EXPECT_EQ(G(In().SBTNUp).right(), G(In().SBTNDown).right());
        EXPECT_LE(G(In().SBTNUp).right(), list.left() - 1);
        EXPECT_GE(G(In().SBTNUp).right(), panel.right());
    }
}

class Placement : public MainWindow {
protected:
    void SetUp() override {
        MainWindow::SetUp();
        FDesignedSize = false;
    }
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

    // Closing keeps what the user made of it, the splitter's shares too.
    W->resize(640, 420);
    W->move(x + 5, y + 6);
    Pump();
    auto* columns = W->findChild<QSplitter*>();
    ASSERT_NE(columns, nullptr);
    columns->setSizes({300, 200, 128});
    const QList<int> shares = columns->sizes();
    EXPECT_GT(shares.value(0), 250); // the tree took a larger share
    W->close();
    const std::string placement =
        std::to_string(x + 5) + " " + std::to_string(y + 6) + " 640 420 0";
    EXPECT_EQ(Stored(), placement + " " + std::to_string(shares.value(0)) + " " +
                            std::to_string(shares.value(1)) + " " +
                            std::to_string(shares.value(2)));
    W.reset();
    Open();
    Pump();
    EXPECT_EQ(W->size(), QSize(640, 420));
    EXPECT_EQ(W->findChild<QSplitter*>()->sizes(), shares);
}

// A stored placement is fitted to the screen's work area with the window's
// frame: the frame lies inside the area, the size is kept where it fits and is
// never below the smallest. Run at QT_SCALE_FACTOR=2 too, where a 900 x 600
// window is taller than the area.
TEST_F(Placement, AStoredPlacementIsFittedToTheWorkAreaFrameIncluded) {
    const QRect area = Area();
    ASSERT_GE(area.width(), 560);
    ASSERT_GE(area.height(), 380);
    const std::string left = std::to_string(area.left()), top = std::to_string(area.top());
    const std::string right = std::to_string(area.right() - 100),
                      bottom = std::to_string(area.bottom() - 50);
    const struct {
        std::string at;
        QSize size;
    } cases[] = {
        {"5000 4000", {9000, 7000}}, // larger than the work area, and far off it
        {left + " " + top, {900, 600}},
        {"-300 -200", {100, 50}},           // below the smallest size, off the left and top
        {right + " " + bottom, {520, 320}}, // over the right and bottom edges
    };
    // A dimension is kept when it fits with room for a frame, else the window
    // fills the area but for the frame.
    const auto expect = [](int stored, int smallest, int room, int got, const std::string& what) {
        if (stored <= smallest)
            EXPECT_EQ(got, smallest) << what;
        else if (stored + 80 <= room)
            EXPECT_EQ(got, stored) << what;
        else
            EXPECT_TRUE(got > room - 80 && got < room) << what << ": " << got << " in " << room;
    };
    for (const auto& c : cases) {
        const std::string stored = c.at + " " + std::to_string(c.size.width()) + " " +
                                   std::to_string(c.size.height()) + " 0";
        Store(stored);
        Open();
        Pump();
        const QRect frame = W->frameGeometry();
        EXPECT_TRUE(area.contains(frame)) << stored << ": frame " << frame.x() << " " << frame.y()
                                          << " " << frame.width() << " x " << frame.height();
        expect(c.size.width(), 517, area.width(), W->width(), stored + " width");
        expect(c.size.height(), 316, area.height(), W->height(), stored + " height");
        W.reset();
    }
}

// With no placement stored, or nonsense, the first window is twice the
// smallest size where that fits in 70 % of the work area, centred.
TEST_F(Placement, TheFirstWindowIsComfortableAndCentred) {
    const QRect area = Area();
    for (const char* stored : {"", "not a placement"}) {
        if (*stored) Store(stored);
        Open();
        Pump();
        const QSize want(std::max(517, std::min(1034, area.width() * 7 / 10)),
                         std::max(316, std::min(632, area.height() * 7 / 10)));
        EXPECT_EQ(W->size(), want) << stored;
        EXPECT_TRUE(area.contains(W->frameGeometry())) << stored;
        EXPECT_NEAR(W->frameGeometry().center().x(), area.center().x(), 10) << stored;
        EXPECT_NEAR(W->frameGeometry().center().y(), area.center().y(), 30) << stored;
        W.reset();
    }
}
