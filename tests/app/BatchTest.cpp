// Batch conversion from the main window.
#include "tests/app/MainWindowFixture.h"

#include "Components/Gauge/xGauge.h"
#include "app/Conversion.h"
#include "platform/Bitmap.h"
#include "tests/support/DecoderTestMode.h"

#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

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
    QTimer Timer; // for watchers that look between paints
};

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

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
        In().ShowSummary = [this](const std::string& text, const std::string& folder) {
            Summaries.push_back(text);
            EXPECT_EQ(folder, Target);
            EXPECT_FALSE(W->Converting());
        };
        In().AskStopBatch = [this] {
            ++StopAsked;
            return StopAnswer;
        };
        In().AskFailure = [this](const std::string& text, const std::string& details) {
            Failures.push_back(text);
            FailureDetails.push_back(details);
            Heights.push_back(W->height());
            if (FailureAnswers.empty()) return TFailureAnswer::Stop;
            const TFailureAnswer next = FailureAnswers.front();
            FailureAnswers.erase(FailureAnswers.begin());
            return next;
        };
    }
    // The error icon and the tooltip of row r, when it is marked.
    std::string RowMark(int r) {
        const QModelIndex index = In().LVFiles->model()->index(r, 0);
        if (index.data(Qt::DecorationRole).isNull()) return "";
        return index.data(Qt::ToolTipRole).toString().toStdString();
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
    // Files in drive/big that take a while to decode.
    void BigFiles(std::initializer_list<const char*> names) {
        J2kParams layout;
        layout.width = 1500, layout.height = 1200, layout.resolutions = 6;
        layout.sample = [](int c, int x, int y) { return (x * 7 + y * 3 + c * 50) & 255; };
        T.Dir("drive/big");
        const auto bytes = EncodeJ2k(layout);
        for (const char* n : names)
            WriteFileBytes(T.Path(std::string("drive/big/") + n + ".jp2"), bytes);
    }
    std::vector<std::string> Initial, Asked, Messages, Summaries, Failures, FailureDetails;
    std::vector<TFailureAnswer> FailureAnswers; // given in turn, then Stop
    std::vector<int> Heights;
    int StopAsked = 0;
    bool StopAnswer = true;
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
    // A thousand steps a file, moved by the rows written.
    EXPECT_EQ(*std::max_element(watch.Shown.begin(), watch.Shown.end()), 3000);
    EXPECT_EQ(In().xGauge->MaxValue(), 3000);
    EXPECT_FALSE(In().xGauge->isVisible());
    EXPECT_EQ(W->height(), 316);
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(Summaries, (std::vector<std::string>{"2 converted, 1 skipped, 0 failed, into " +
                                                   T.Path("drive/out")}));
    EXPECT_EQ(In().FFiles, before);
    EXPECT_TRUE(In().btnCnvrt->isEnabled());
    EXPECT_TRUE(In().SBTNRemoveAll->isEnabled());
    EXPECT_FALSE(W->Converting());
}

// A file that fails in the middle asks Stop, Skip or Skip all failures, with
// the component's message and the decoder's own reason on a line of its own.
// Stop ends the run there; Skip goes on; Skip all goes on without asking again.
// Failed rows carry the error icon and the reason until the list changes.
TEST_F(Batch, AFailingFileAsksWhetherToGoOn) {
    J2k("drive/in/a.jp2");
    T.File("drive/in/b.jp2", "no code-stream here");
    auto damaged = EncodeJ2k(J2kParams{});
    damaged.resize(60); // the main header cut short
    WriteFileBytes(T.Path("drive/in/c.jp2"), damaged);
    J2k("drive/in/d.jp2");
    List({"drive/in/a.jp2", "drive/in/b.jp2", "drive/in/c.jp2", "drive/in/d.jp2"});
    const struct {
        std::vector<TFailureAnswer> answers;
        size_t asked;
        std::vector<const char*> written;
        const char* summary;
    } cases[] = {
        {{TFailureAnswer::Stop}, 1, {"a.bmp"}, "1 converted, 0 skipped, 1 failed, 2 not converted"},
        {{TFailureAnswer::Skip, TFailureAnswer::Skip},
         2,
         {"a.bmp", "d.bmp"},
         "2 converted, 0 skipped, 2 failed"},
        {{TFailureAnswer::Skip, TFailureAnswer::Stop},
         2,
         {"a.bmp"},
         "1 converted, 0 skipped, 2 failed, 1 not converted"},
        {{TFailureAnswer::SkipAll}, 1, {"a.bmp", "d.bmp"}, "2 converted, 0 skipped, 2 failed"},
    };
    int run = 0;
    for (const auto& c : cases) {
        const std::string out = "drive/out" + std::to_string(run++);
        T.Dir(out);
        Target = T.Path(out);
        FailureAnswers = c.answers;
        Failures.clear();
        FailureDetails.clear();
        Heights.clear();
        Summaries.clear();
        Convert();
        EXPECT_EQ(Failures.size(), c.asked) << out;
        EXPECT_EQ(Names(Target), (std::vector<std::string>(c.written.begin(), c.written.end())))
            << out;
        EXPECT_EQ(Summaries,
                  (std::vector<std::string>{std::string(c.summary) + ", into " + Target}))
            << out;
        EXPECT_TRUE(Messages.empty()) << out;
        // Asked while the converting layout is up; the idle layout comes back after.
        for (int h : Heights)
            EXPECT_EQ(h, 336) << out;
        EXPECT_EQ(W->height(), 316) << out;
        EXPECT_EQ(In().FFiles.size(), 4u);
        // The file, the component's message, then the reason beyond it.
        ASSERT_FALSE(Failures.empty());
        EXPECT_EQ(Failures[0].rfind(T.Path("drive/in/b.jp2") + "\n", 0), 0u) << Failures[0];
        EXPECT_NE(Failures[0].find("\nnot a JPEG 2000 file"), std::string::npos) << Failures[0];
        const bool triedC = c.asked > 1 || c.answers[0] == TFailureAnswer::SkipAll;
        if (c.asked > 1) {
            const std::string head = T.Path("drive/in/c.jp2") + "\n" + kDecodingFailedMessage;
            EXPECT_EQ(Failures[1].rfind(head + "\n", 0), 0u) << Failures[1];
            EXPECT_GT(Failures[1].size(), head.size() + 1) << Failures[1];
        }
        // Rows of the files that failed in this run are marked, the others not.
        EXPECT_EQ(RowMark(0), "") << out;
        EXPECT_NE(RowMark(1).find("not a JPEG 2000 file"), std::string::npos) << out;
        EXPECT_EQ(RowMark(2) != "", triedC) << out;
        EXPECT_EQ(RowMark(3), "") << out;
    }
    // A change of the list drops the batch's marks; a file that is not JPEG
    // 2000 stays marked, as it was when it was added.
    In().SelectRow(0, true);
    In().SBTNRemoveClick();
    Pump();
    ASSERT_EQ(In().FFiles.size(), 3u);
    EXPECT_NE(RowMark(0).find("not a JPEG 2000 file"), std::string::npos);
    EXPECT_EQ(RowMark(1), "");
}

// A decode process that crashes fails its file as a damaged one does: the
// error box says why, the summary counts it not converted, the window stays,
// and nothing of it is left in the output folder.
TEST_F(Batch, ACrashingDecoderIsAFileNotConverted) {
    std::optional<TDecoderTestMode> testMode(std::in_place);
    J2k("drive/in/a.jp2");
    T.File("drive/in/crash.jp2", "PELMORA-DECODER-TEST crash\n");
    List({"drive/in/a.jp2", "drive/in/crash.jp2"});
    Target = T.Path("drive/out");
    FailureAnswers = {TFailureAnswer::Stop};
    Failures.clear();
    Convert();
    testMode.reset();
    ASSERT_EQ(Failures.size(), 1u);
    EXPECT_EQ(Failures[0].rfind(T.Path("drive/in/crash.jp2") + "\n", 0), 0u) << Failures[0];
    EXPECT_NE(Failures[0].find("the decoder stopped on damaged data (killed by signal 11)"),
              std::string::npos)
        << Failures[0];
    EXPECT_EQ(Summaries,
              (std::vector<std::string>{"1 converted, 0 skipped, 1 failed, into " + Target}));
    EXPECT_EQ(Names(Target), (std::vector<std::string>{"a.bmp"}));
    EXPECT_TRUE(W->isVisible());
    EXPECT_TRUE(In().btnCnvrt->isEnabled());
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

// Once a batch has gone into a folder, the chooser opens there, also after a
// new start, for as long as that folder is there.
TEST_F(Batch, TheChooserOpensAtTheLastOutputFolder) {
    J2k("drive/in/a.jp2");
    T.Dir("drive/last");
    List({"drive/in/a.jp2"});
    Pick(T.Path("drive/in"));
    Target = T.Path("drive/last");
    Convert();
    ASSERT_TRUE(T.Exists("drive/last/a.bmp"));
    Target.clear();
    Convert();
    W.reset();
    Open();
    In().BrowseForFolder = [this](const std::string& initial) {
        Initial.push_back(initial);
        return std::string();
    };
    List({"drive/in/a.jp2"});
    Pick(T.Path("drive/in"));
    In().btnCnvrtClick();
    std::filesystem::remove_all(T.Path("drive/last"));
    In().btnCnvrtClick();
    EXPECT_EQ(Initial, (std::vector<std::string>{T.Path("drive/in"), T.Path("drive/last"),
                                                 T.Path("drive/last"), T.Path("drive/in")}));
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
    ASSERT_EQ(Failures.size(), 1u);
    for (const std::string& part : {T.Path("drive/in/scan.001.jp2"),
                                    T.Path("drive/in/scan.002.jp2"), T.Path("drive/out/scan.bmp")})
        EXPECT_NE(Failures[0].find(part), std::string::npos) << part << " in " << Failures[0];
    EXPECT_EQ(Failures[0].rfind(T.Path("drive/in/scan.002.jp2") + "\n", 0), 0u);
    TBitmap first, written;
    ASSERT_NO_THROW(written.LoadFromFile(T.Path("drive/out/scan.bmp")));
    EXPECT_EQ(written.Width(), 16);
}

// Closing the window during a batch asks whether to stop. No: the run goes on
// to its end and the window stays. Yes: the file being decoded is not written,
// the rest is not converted and the window closes without further boxes.
TEST_F(Batch, ClosingDuringTheRunAsksWhetherToStop) {
    BigFiles({"a", "b", "c"});
    T.File("drive/out/b.bmp", "old");
    List({"drive/big/a.jp2", "drive/big/b.jp2", "drive/big/c.jp2"});
    Target = T.Path("drive/out");
    Answer = TAnswer::No;

    StopAnswer = false;
    In().btnCnvrtClick();
    ASSERT_TRUE(W->Converting()); // the first file is on the worker
    EXPECT_FALSE(W->close());
    EXPECT_EQ(StopAsked, 1);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !W->Converting(); }, 60000));
    EXPECT_TRUE(W->isVisible());
    EXPECT_TRUE(T.Exists("drive/out/c.bmp"));
    EXPECT_EQ(Summaries.size(), 1u);

    std::filesystem::remove(T.Path("drive/out/a.bmp"));
    std::filesystem::remove(T.Path("drive/out/c.bmp"));
    Summaries.clear();
    StopAnswer = true;
    In().btnCnvrtClick();
    ASSERT_TRUE(W->Converting());
    EXPECT_FALSE(W->close()); // not yet: the decode is stopped first
    EXPECT_EQ(StopAsked, 2);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !W->Converting(); }, 60000));
    Pump();
    EXPECT_FALSE(W->isVisible());
    EXPECT_FALSE(T.Exists("drive/out/a.bmp"));
    EXPECT_EQ(T.Read("drive/out/b.bmp"), "old");
    EXPECT_FALSE(T.Exists("drive/out/c.bmp"));
    EXPECT_EQ(Asked.size(), 1u); // b, in the first run
    EXPECT_TRUE(Messages.empty());
    EXPECT_TRUE(Summaries.empty());
}

// The batch returns to the event loop while a file decodes on the worker: a
// timer on the GUI thread keeps firing, and the idle rules stay off.
TEST_F(Batch, TheGuiThreadRunsWhileAFileDecodes) {
    BigFiles({"one", "two"});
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

// During a run the list shows the conversion order and cannot change: every
// button that changes it is off, drops are refused, and only Cancel is on.
TEST_F(Batch, TheListIsReadOnlyDuringARun) {
    BigFiles({"one", "two", "three"});
    J2k("drive/in/extra.jp2");
    List({"drive/big/one.jp2", "drive/big/two.jp2", "drive/big/three.jp2"});
    In().SelectRow(1, true);
    Pick(T.Path("drive/in/extra.jp2"));
    In().AppIdle();
    for (QToolButton* b : {In().SBTNAdd, In().SBTNAddAll, In().SBTNUp, In().SBTNDown})
        ASSERT_TRUE(b->isEnabled())
            << b->text().toStdString() << " " << ::testing::PrintToString(In().SelectedRows())
            << " " << In().FFolderFiles.size();
    EXPECT_FALSE(In().btnCancel->isVisible());
    const auto before = In().FFiles;
    Target = T.Path("drive/out");

    In().btnCnvrtClick();
    ASSERT_TRUE(W->Converting());
    In().AppIdle();
    const struct {
        const char* name;
        QToolButton* button;
    } buttons[] = {{"add", In().SBTNAdd},       {"add all", In().SBTNAddAll},
                   {"up", In().SBTNUp},         {"down", In().SBTNDown},
                   {"remove", In().SBTNRemove}, {"remove all", In().SBTNRemoveAll},
                   {"convert", In().btnCnvrt}};
    for (const auto& b : buttons) {
        EXPECT_FALSE(b.button->isEnabled()) << b.name;
        QTest::mouseClick(b.button, Qt::LeftButton);
    }
    TDragObjectTree fromTree(In().FTExplorer, W.get());
    fromTree.FPath = T.Path("drive/in/extra.jp2");
    EXPECT_FALSE(In().LVFilesDragOver(&fromTree));
    In().LVFilesDragDrop(&fromTree, QPoint(2, 2));
    In().OnDropFiles(In().LVFiles->geometry().center(), {T.Path("drive/in/extra.jp2")});
    In().LVFilesColumnClick();
    In().LVFilesKeyUp(Qt::Key_Delete, Qt::NoModifier);
    EXPECT_EQ(In().FFiles, before);
    EXPECT_TRUE(In().btnCancel->isVisible());
    EXPECT_TRUE(In().btnCancel->isEnabled());
    // The converting row names the file in hand and the output folder.
    EXPECT_TRUE(In().FBatchText->toolTip().startsWith(QStringLiteral("one.jp2 (1 of 3) into ")))
        << In().FBatchText->toolTip().toStdString();
    EXPECT_TRUE(In().FBatchText->toolTip().endsWith(QString::fromStdString(Target)));

    In().btnCancel->click();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !W->Converting(); }, 60000));
    In().AppIdle();
    EXPECT_TRUE(In().SBTNAdd->isEnabled());
    EXPECT_FALSE(In().btnCancel->isVisible());
    EXPECT_EQ(In().FFiles, before);
}

// Cancel stops the decode in hand: the folder holds only whole files, those
// written before the cancel, and no temporary file.
TEST_F(Batch, CancelMidRunLeavesOnlyWholeFiles) {
    BigFiles({"one", "two", "three"});
    List({"drive/big/one.jp2", "drive/big/two.jp2", "drive/big/three.jp2"});
    Target = T.Path("drive/out");
    // The gauge moves before the first file is written.
    bool movedBeforeWritten = false;
    TGaugeWatch watch(In().xGauge);
    QObject::connect(&watch.Timer, &QTimer::timeout, [&] {
        movedBeforeWritten =
            movedBeforeWritten || (In().xGauge->Progress() > 0 && !T.Exists("drive/out/one.bmp"));
    });
    watch.Timer.start(1);
    In().btnCnvrtClick();
    ASSERT_TRUE(QTest::qWaitFor([this] { return T.Exists("drive/out/one.bmp"); }, 60000));
    ASSERT_TRUE(W->Converting());
    QTest::keyClick(In().LVFiles, Qt::Key_Escape); // Esc cancels like the button
    ASSERT_TRUE(QTest::qWaitFor([this] { return !W->Converting(); }, 60000));
    EXPECT_TRUE(movedBeforeWritten);
    EXPECT_EQ(Names(T.Path("drive/out")), (std::vector<std::string>{"one.bmp"}));
    TBitmap one;
    ASSERT_NO_THROW(one.LoadFromFile(T.Path("drive/out/one.bmp")));
    EXPECT_EQ(one.Width(), 1500);
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(Summaries,
              (std::vector<std::string>{"1 converted, 0 skipped, 0 failed, 2 cancelled, into " +
                                        T.Path("drive/out")}));
}

// The summary counts files converted, skipped at the question, and not
// converted (failed, or never reached after a failure).
TEST_F(Batch, TheSummaryCountsEveryRun) {
    J2k("drive/in/a.jp2");
    J2k("drive/in/b.jp2");
    J2k("drive/in/c.jp2");
    T.File("drive/in/bad.jp2", "no code-stream here");
    J2k("drive/in/x.001.jp2");
    J2k("drive/in/x.002.jp2");
    const struct {
        std::vector<const char*> files;
        std::vector<const char*> existing; // outputs there before the run
        std::vector<TAnswer> answers;
        const char* summary;
        size_t errors;
    } cases[] = {
        {{"a", "b", "c"}, {}, {}, "3 converted, 0 skipped, 0 failed", 0},
        {{"a", "b", "c"}, {"b"}, {TAnswer::No}, "2 converted, 1 skipped, 0 failed", 0},
        {{"a", "b", "c"}, {"a", "c"}, {TAnswer::NoToAll}, "1 converted, 2 skipped, 0 failed", 0},
        {{"a", "bad", "c"}, {}, {}, "1 converted, 0 skipped, 1 failed, 1 not converted", 1},
        {{"bad", "a"}, {}, {}, "0 converted, 0 skipped, 1 failed, 1 not converted", 1},
        {{"a", "x.001", "x.002", "b"},
         {},
         {},
         "2 converted, 0 skipped, 1 failed, 1 not converted",
         1},
        {{"a", "b"},
         {"a", "b"},
         {TAnswer::Yes, TAnswer::No},
         "1 converted, 1 skipped, 0 failed",
         0},
    };
    int run = 0;
    for (const auto& c : cases) {
        const std::string out = "drive/out" + std::to_string(run++);
        T.Dir(out);
        for (const char* e : c.existing)
            T.File(out + "/" + e + ".bmp", "old");
        In().SBTNRemoveAllClick();
        for (const char* f : c.files)
            In().InsertFile(int(In().FFiles.size()), T.Path(std::string("drive/in/") + f + ".jp2"));
        Target = T.Path(out);
        Answers = c.answers;
        Failures.clear();
        Summaries.clear();
        Convert();
        EXPECT_EQ(Summaries,
                  (std::vector<std::string>{std::string(c.summary) + ", into " + Target}))
            << out;
        EXPECT_EQ(Failures.size(), c.errors) << out;
    }
}

// The gauge follows the rows written of the file in hand: held at half a
// single file's rows, it stands at half of the run.
TEST_F(Batch, TheGaugeFollowsTheRowsOfTheFileInHand) {
    J2kParams layout;
    layout.width = 64, layout.height = 256, layout.tileWidth = 64, layout.tileHeight = 64;
    T.Dir("drive/in");
    WriteFileBytes(T.Path("drive/in/tall.jp2"), EncodeJ2k(layout));
    List({"drive/in/tall.jp2"});
    Target = T.Path("drive/out");
    struct THold {
        std::mutex lock;
        std::condition_variable changed;
        int64_t done = -1, total = 0;
        bool released = false;
        void Release() {
            std::lock_guard hold(lock);
            released = true;
            changed.notify_all();
        }
        ~THold() { Release(); }
    };
    auto hold = std::make_shared<THold>();
    In().OnBatchRows = [hold](int64_t done, int64_t total) {
        std::unique_lock l(hold->lock);
        if (hold->done >= 0 || done * 2 < total || done >= total) return;
        hold->done = done, hold->total = total;
        hold->changed.notify_all();
        hold->changed.wait(l, [&] { return hold->released; });
    };
    const auto heldAt = [&] {
        std::lock_guard l(hold->lock);
        return hold->done;
    };
    In().btnCnvrtClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return heldAt() >= 0; }, 20000));
    const int expected = int(heldAt() * 1000 / hold->total);
    EXPECT_GE(expected, 500);
    EXPECT_LT(expected, 1000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return In().xGauge->Progress() == expected; }, 5000))
        << In().xGauge->Progress() << " for " << expected;
    EXPECT_EQ(In().xGauge->MaxValue(), 1000);
    hold->Release();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !W->Converting(); }, 20000));
    EXPECT_TRUE(T.Exists("drive/out/tall.bmp"));
}
