// Batch conversion from the main window.
#include "MainWindowFixture.h"

#include "Bitmap.h"
#include "xGauge.h"

#include <QEvent>

namespace {

// Records what the gauge showed at each paint.
struct TGaugeWatch : QObject {
    // Installing the filter in the constructor means every paint of the gauge passes through
    // eventFilter from then on.
    explicit TGaugeWatch(TxGauge* gauge) : Gauge(gauge) { gauge->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        // Returning false lets the gauge still paint, so Shown holds the progress value each real
        // paint used.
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
        // The output folder must exist before Open so that tests can pick it as Target.
        T.Dir("drive/out");
        Open();
        // Stands in for the folder dialog: it records the folder offered first and returns Target,
        // where an empty Target acts as a cancel.
        W->BrowseForFolder = [this](const std::string& initial) {
            Initial.push_back(initial);
            return Target;
        };
        // Stands in for the replace prompt: it records the path and the window height at that
        // moment, and answers with Answer (false means keep the file).
        W->AskReplace = [this](const std::string& path) {
            Asked.push_back(path);
            Heights.push_back(W->height());
            return Answer;
        };
        // Each message is stored as caption|text, so an empty caption leaves a leading bar.
        W->ShowMessage = [this](const std::string& text, const std::string& caption) {
            Messages.push_back(caption + "|" + text);
            Heights.push_back(W->height());
        };
    }
    void List(std::initializer_list<const char*> rels) {
        for (const char* r : rels)
            W->InsertFile(int(W->FFiles.size()), T.Path(r));
        // AppIdle lets the window refresh its button states after the inserts.
        W->AppIdle();
    }
    std::string Target;
    bool Answer = false;
    std::vector<std::string> Initial, Asked, Messages;
    std::vector<int> Heights;
};

TEST_F(Batch, ANoAnswerSkipsOneFileAndTheGaugeRunsToTheEnd) {
    J2k("drive/in/One.jp2", 0);
    J2k("drive/in/Two.Final.JP2", 40);
    J2k("drive/in/three.jp2", 80);
    // Two.Final.JP2 is expected to map to two.bmp, so this file forces the one replace prompt.
    T.File("drive/out/two.bmp", "kept");
    List({"drive/in/One.jp2", "drive/in/Two.Final.JP2", "drive/in/three.jp2"});
    const auto before = W->FFiles;
    Target = T.Path("drive/out");
    // Created before the click so the paints made during the run are caught.
    TGaugeWatch watch(W->xGauge);

    ASSERT_TRUE(W->btnCnvrt->isEnabled());
    W->btnCnvrt->click();

    EXPECT_EQ(Asked, (std::vector<std::string>{T.Path("drive/out/two.bmp")}));
    // While running, the gauge row makes the window 336 high; idle it is 316, so the row adds 20.
    EXPECT_EQ(Heights, (std::vector<int>{336})); // the gauge row while it runs
    EXPECT_EQ(T.Read("drive/out/two.bmp"), "kept");
    TBitmap one, three;
    one.LoadFromFile(T.Path("drive/out/one.bmp"));
    three.LoadFromFile(T.Path("drive/out/three.bmp"));
    EXPECT_EQ(one.Width(), 16);
    EXPECT_EQ(three.Height(), 12);
    ASSERT_FALSE(watch.Shown.empty());
    // A peak of 3 with three files shows the gauge counts the skipped file too.
    EXPECT_EQ(*std::max_element(watch.Shown.begin(), watch.Shown.end()), 3);
    EXPECT_EQ(W->xGauge->MaxValue(), 3);
    EXPECT_FALSE(W->xGauge->isVisible());
    EXPECT_EQ(W->height(), 316);
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(W->FFiles, before);
    EXPECT_TRUE(W->btnCnvrt->isEnabled());
    EXPECT_TRUE(W->SBTNRemoveAll->isEnabled());
    EXPECT_FALSE(W->Converting());
}

TEST_F(Batch, ADecodingErrorInTheMiddleStopsTheRunAfterTheIdleLayoutIsBack) {
    J2k("drive/in/a.jp2");
    // Plain text holds no code-stream, so decoding fails on the second file.
    T.File("drive/in/b.jp2", "no code-stream here");
    J2k("drive/in/c.jp2");
    List({"drive/in/a.jp2", "drive/in/b.jp2", "drive/in/c.jp2"});
    Target = T.Path("drive/out");
    W->btnCnvrtClick();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].substr(0, 1), "|"); // the standard error box
    EXPECT_GT(Messages[0].size(), 1u);
    // A height of 316 at the box shows the gauge row was hidden before the error was shown.
    EXPECT_EQ(Heights, (std::vector<int>{316})); // idle layout before the box
    EXPECT_TRUE(T.Exists("drive/out/a.bmp"));
    EXPECT_FALSE(T.Exists("drive/out/b.bmp"));
    // No c.bmp shows the run stopped at the error and did not go on.
    EXPECT_FALSE(T.Exists("drive/out/c.bmp"));
    EXPECT_FALSE(W->xGauge->isVisible());
    EXPECT_EQ(W->xGauge->Progress(), 0);
    EXPECT_EQ(W->FFiles.size(), 3u);
    EXPECT_TRUE(W->btnCnvrt->isEnabled());
    EXPECT_TRUE(W->SBTNRemove->isEnabled() || W->SelectedRows().empty());
}

TEST_F(Batch, CancelMissingFolderAndDamagedFiles) {
    J2k("drive/in/a.jp2");
    List({"drive/in/a.jp2"});
    // Cancelled: nothing, no message. The tree's folder is offered first.
    Target.clear();
    W->btnCnvrtClick();
    EXPECT_TRUE(Messages.empty());
    ASSERT_EQ(Initial.size(), 1u);

    // A folder that does not exist gives one generic error and is not created.
    Target = T.Path("drive/gone");
    W->btnCnvrtClick();
    EXPECT_EQ(Messages, (std::vector<std::string>{"Error|Converted error"}));
    EXPECT_FALSE(T.Exists("drive/gone"));

    // A code-stream cut short is written as far as it decoded, and said so.
    J2kSpec spec;
    // A 64 by 32 image in 32 by 32 tiles has two tiles, so cutting 20 bytes leaves the end of the
    // stream incomplete.
    spec.width = 64, spec.height = 32, spec.tileWidth = 32, spec.tileHeight = 32;
    auto bytes = EncodeJ2k(spec);
    bytes.resize(bytes.size() - 20);
    WriteFileBytes(T.Path("drive/in/cut.jp2"), bytes);
    // Index 1 puts the cut file after a.jp2, so the good file is converted first.
    W->InsertFile(1, T.Path("drive/in/cut.jp2"));
    Messages.clear();
    Target = T.Path("drive/out");
    W->btnCnvrtClick();
    EXPECT_TRUE(T.Exists("drive/out/a.bmp"));
    EXPECT_TRUE(T.Exists("drive/out/cut.bmp"));
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_NE(Messages[0].find(T.Path("drive/in/cut.jp2")), std::string::npos);
    // Only the damaged input is named in the message.
    EXPECT_EQ(Messages[0].find(T.Path("drive/in/a.jp2")), std::string::npos);
}
