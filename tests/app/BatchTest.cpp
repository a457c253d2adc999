// Batch conversion from the main window.
#include "tests/app/MainWindowFixture.h"

#include "Components/Gauge/xGauge.h"
#include "platform/Bitmap.h"

#include <QEvent>
#include <QTimer>

using namespace pelmora;

namespace {

// Records what the gauge showed at each paint.
struct TGaugeWatch : QObject {
    explicit TGaugeWatch(TxGauge* gauge) : Gauge(gauge) { gauge->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) Shown.push_back(Gauge->Progress());
        return false;
    }
    TxGauge* Gauge;
    std::vector<int> Shown;
};

} // namespace

class Batch : public MainWindow {
protected:
    void SetUp() override {
        MainWindow::SetUp();
        T.Dir("drive/out");
        Open();
        In().BrowseForFolder = [this](const std::string& initial) {
            Initial.push_back(initial);
            return Target;
        };
        In().AskReplace = [this](const std::string& path) {
            Asked.push_back(path);
            Heights.push_back(W->height());
            if (Answers.empty()) return Answer;
            const TAnswer next = Answers.front();
            Answers.erase(Answers.begin());
            return next;
        };
        In().ShowMessage = [this](const std::string& text, const std::string& caption) {
            Messages.push_back(caption + "|" + text);
            Heights.push_back(W->height());
        };
    }
    void List(std::initializer_list<const char*> rels) {
        for (const char* r : rels)
            In().InsertFile(int(In().FFiles.size()), T.Path(r));
        In().AppIdle();
    }
    // Runs the batch to its end: it goes on from the event loop.
    void Convert() {
        In().btnCnvrtClick();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !W->Converting(); }, 20000));
    }
    std::string Target;
    TAnswer Answer = TAnswer::No;
    std::vector<TAnswer> Answers; // given in turn before Answer
    std::vector<std::string> Initial, Asked, Messages;
    std::vector<int> Heights;
};

TEST_F(Batch, ANoAnswerSkipsOneFileAndTheGaugeRunsToTheEnd) {
    J2k("drive/in/One.jp2", 0);
    J2k("drive/in/Two.Final.JP2", 40);
    J2k("drive/in/three.jp2", 80);
    T.File("drive/out/two.bmp", "kept");
    List({"drive/in/One.jp2", "drive/in/Two.Final.JP2", "drive/in/three.jp2"});
    const auto before = In().FFiles;
    Target = T.Path("drive/out");
    TGaugeWatch watch(In().xGauge);

    ASSERT_TRUE(In().btnCnvrt->isEnabled());
    In().btnCnvrt->click();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !W->Converting(); }, 20000));

    EXPECT_EQ(Asked, (std::vector<std::string>{T.Path("drive/out/two.bmp")}));
    EXPECT_EQ(Heights, (std::vector<int>{336})); // the gauge row while it runs
    EXPECT_EQ(T.Read("drive/out/two.bmp"), "kept");
    TBitmap one, three;
    one.LoadFromFile(T.Path("drive/out/one.bmp"));
    three.LoadFromFile(T.Path("drive/out/three.bmp"));
    EXPECT_EQ(one.Width(), 16);
    EXPECT_EQ(three.Height(), 12);
    ASSERT_FALSE(watch.Shown.empty());
    EXPECT_EQ(*std::max_element(watch.Shown.begin(), watch.Shown.end()), 3);
    EXPECT_EQ(In().xGauge->MaxValue(), 3);
    EXPECT_FALSE(In().xGauge->isVisible());
    EXPECT_EQ(W->height(), 316);
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(In().FFiles, before);
    EXPECT_TRUE(In().btnCnvrt->isEnabled());
    EXPECT_TRUE(In().SBTNRemoveAll->isEnabled());
    EXPECT_FALSE(W->Converting());
}

TEST_F(Batch, ADecodingErrorInTheMiddleStopsTheRunAfterTheIdleLayoutIsBack) {
    J2k("drive/in/a.jp2");
    T.File("drive/in/b.jp2", "no code-stream here");
    J2k("drive/in/c.jp2");
    List({"drive/in/a.jp2", "drive/in/b.jp2", "drive/in/c.jp2"});
    Target = T.Path("drive/out");
    Convert();
    ASSERT_EQ(Messages.size(), 1u);
    // The standard error box, naming the file above the message.
    const std::string head = "|" + T.Path("drive/in/b.jp2") + "\n";
    EXPECT_EQ(Messages[0].rfind(head, 0), 0u) << Messages[0];
    EXPECT_GT(Messages[0].size(), head.size());
    EXPECT_EQ(Heights, (std::vector<int>{316})); // idle layout before the box
    EXPECT_TRUE(T.Exists("drive/out/a.bmp"));
    EXPECT_FALSE(T.Exists("drive/out/b.bmp"));
    EXPECT_FALSE(T.Exists("drive/out/c.bmp"));
    EXPECT_FALSE(In().xGauge->isVisible());
    EXPECT_EQ(In().xGauge->Progress(), 0);
    EXPECT_EQ(In().FFiles.size(), 3u);
    EXPECT_TRUE(In().btnCnvrt->isEnabled());
    EXPECT_TRUE(In().SBTNRemove->isEnabled() || In().SelectedRows().empty());
}

TEST_F(Batch, CancelMissingFolderAndDamagedFiles) {
    J2k("drive/in/a.jp2");
    List({"drive/in/a.jp2"});
    // Cancelled: nothing, no message. The tree's folder is offered first.
    Target.clear();
    Convert();
    EXPECT_TRUE(Messages.empty());
    ASSERT_EQ(Initial.size(), 1u);

    Target = T.Path("drive/gone");
    Convert();
    EXPECT_EQ(Messages, (std::vector<std::string>{"Error|Converted error"}));
    EXPECT_FALSE(T.Exists("drive/gone"));

    // A code-stream cut short is written as far as it decoded, and said so.
    J2kParams layout;
    layout.width = 64, layout.height = 32, layout.tileWidth = 32, layout.tileHeight = 32;
    auto bytes = EncodeJ2k(layout);
    bytes.resize(bytes.size() - 20);
    WriteFileBytes(T.Path("drive/in/cut.jp2"), bytes);
    In().InsertFile(1, T.Path("drive/in/cut.jp2"));
    Messages.clear();
    Target = T.Path("drive/out");
    Convert();
    EXPECT_TRUE(T.Exists("drive/out/a.bmp"));
    EXPECT_TRUE(T.Exists("drive/out/cut.bmp"));
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_NE(Messages[0].find(T.Path("drive/in/cut.jp2")), std::string::npos);
    EXPECT_EQ(Messages[0].find(T.Path("drive/in/a.jp2")), std::string::npos);
}

// The chooser starts at the tree's folder, or at the folder of the tree's file.
TEST_F(Batch, TheChooserStartsAtTheTreesFolder) {
    J2k("drive/in/a.jp2");
    List({"drive/in/a.jp2"});
    Target.clear(); // cancelled each time
    Pick(T.Path("drive/in"));
    Convert();
    Pick(T.Path("drive/in/a.jp2"));
    Convert();
    EXPECT_EQ(Initial, (std::vector<std::string>{T.Path("drive/in"), T.Path("drive/in") + "/"}));
}

// "Yes to all" and "No to all" answer for the rest of the batch; a plain
// answer only for its file.
TEST_F(Batch, ToAllAnswersHoldForTheRestOfTheBatch) {
    for (const char* n : {"a", "b", "c"})
        J2k(std::string("drive/in/") + n + ".jp2");
    List({"drive/in/a.jp2", "drive/in/b.jp2", "drive/in/c.jp2"});
    Target = T.Path("drive/out");
    const struct {
        std::vector<TAnswer> answers;
        size_t asked;
        std::vector<bool> replaced; // a, b, c
    } cases[] = {
        {{TAnswer::YesToAll}, 1, {true, true, true}},
        {{TAnswer::NoToAll}, 1, {false, false, false}},
        {{TAnswer::No, TAnswer::YesToAll}, 2, {false, true, true}},
        {{TAnswer::Yes, TAnswer::NoToAll}, 2, {true, false, false}},
        {{TAnswer::Yes, TAnswer::No, TAnswer::Yes}, 3, {true, false, true}},
    };
    for (const auto& c : cases) {
        for (const char* n : {"a", "b", "c"})
            T.File(std::string("drive/out/") + n + ".bmp", "old");
        Asked.clear();
        Answers = c.answers;
        Answer = TAnswer::No;
        Convert();
        EXPECT_EQ(Asked.size(), c.asked);
        const char* names[] = {"a", "b", "c"};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(T.Read(std::string("drive/out/") + names[i] + ".bmp") != "old",
                      c.replaced[size_t(i)])
                << names[i] << " after " << c.answers.size() << " answers";
        EXPECT_TRUE(Messages.empty());
        // The next batch asks again.
    }
}

// The question comes before any decoding: a No costs nothing, so a file that
// would not decode is not even read.
TEST_F(Batch, AskedBeforeDecoding) {
    T.File("drive/in/broken.jp2", "no code-stream here");
    T.File("drive/out/broken.bmp", "kept");
    List({"drive/in/broken.jp2"});
    Target = T.Path("drive/out");
    Convert();
    EXPECT_EQ(Asked, (std::vector<std::string>{T.Path("drive/out/broken.bmp")}));
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(T.Read("drive/out/broken.bmp"), "kept");
}

// Two listed files that map to one output: the later one fails, naming both
// sources and the output; the earlier output stays.
TEST_F(Batch, TwoSourcesForOneOutputStopTheRun) {
    J2k("drive/in/scan.001.jp2", 0);
    J2k("drive/in/scan.002.jp2", 90);
    List({"drive/in/scan.001.jp2", "drive/in/scan.002.jp2"});
    Target = T.Path("drive/out");
    Convert();
    EXPECT_TRUE(Asked.empty());
    ASSERT_EQ(Messages.size(), 1u);
    for (const std::string& part : {T.Path("drive/in/scan.001.jp2"),
                                    T.Path("drive/in/scan.002.jp2"), T.Path("drive/out/scan.bmp")})
        EXPECT_NE(Messages[0].find(part), std::string::npos) << part << " in " << Messages[0];
    EXPECT_EQ(Messages[0].rfind("|" + T.Path("drive/in/scan.002.jp2") + "\n", 0), 0u);
    TBitmap first, written;
    ASSERT_NO_THROW(written.LoadFromFile(T.Path("drive/out/scan.bmp")));
    EXPECT_EQ(written.Width(), 16);
}

// Closing the window during a batch asks nothing: the file in hand is written,
// the rest is not, and the window closes.
TEST_F(Batch, ClosingDuringTheRunStopsAfterTheCurrentFile) {
    for (const char* n : {"a", "b", "c"})
        J2k(std::string("drive/in/") + n + ".jp2");
    T.File("drive/out/b.bmp", "old");
    List({"drive/in/a.jp2", "drive/in/b.jp2", "drive/in/c.jp2"});
    Target = T.Path("drive/out");
    In().btnCnvrtClick();
    ASSERT_TRUE(W->Converting()); // the first file is on the worker
    EXPECT_FALSE(W->close());     // not yet
    ASSERT_TRUE(QTest::qWaitFor([this] { return !W->Converting(); }, 20000));
    Pump();
    EXPECT_FALSE(W->isVisible());
    EXPECT_TRUE(T.Exists("drive/out/a.bmp"));
    EXPECT_EQ(T.Read("drive/out/b.bmp"), "old");
    EXPECT_FALSE(T.Exists("drive/out/c.bmp"));
    EXPECT_TRUE(Asked.empty());
    EXPECT_TRUE(Messages.empty());
}

// The batch returns to the event loop while a file decodes on the worker: a
// timer on the GUI thread keeps firing, and the idle rules stay off.
TEST_F(Batch, TheGuiThreadRunsWhileAFileDecodes) {
    J2kParams layout;
    layout.width = 1500, layout.height = 1200, layout.resolutions = 6;
    layout.sample = [](int c, int x, int y) { return (x * 7 + y * 3 + c * 50) & 255; };
    T.Dir("drive/big");
    const auto bytes = EncodeJ2k(layout);
    for (const char* n : {"one", "two"})
        WriteFileBytes(T.Path(std::string("drive/big/") + n + ".jp2"), bytes);
    List({"drive/big/one.jp2", "drive/big/two.jp2"});
    Target = T.Path("drive/out");
    int ticks = 0, ticksWhileConverting = 0;
    bool convertEnabled = false;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        if (W->Converting()) {
            ++ticksWhileConverting;
            In().AppIdle();
            convertEnabled = convertEnabled || In().btnCnvrt->isEnabled();
        }
    });
    timer.start();
    In().btnCnvrtClick();
    EXPECT_TRUE(W->Converting()); // the handler returned with the run under way
    EXPECT_EQ(W->height(), 336);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !W->Converting(); }, 60000));
    EXPECT_GT(ticksWhileConverting, 0);
    EXPECT_FALSE(convertEnabled);
    EXPECT_TRUE(Messages.empty());
    TBitmap out;
    ASSERT_NO_THROW(out.LoadFromFile(T.Path("drive/out/two.bmp")));
    EXPECT_EQ(out.Width(), 1500);
    EXPECT_EQ(W->height(), 316);
}
