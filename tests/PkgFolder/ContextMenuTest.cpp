// The folder tree's context menu and the items' commands, offscreen, on
// temporary directory trees with their own mount table, trash and opener.
#include "Components/PkgFolder/FolderTree.h"
#include "Components/PkgFolder/ShellContextMenu.h"
#include "tests/PkgFolder/TreeItems.h"
#include "tests/support/ShellFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <cctype>
#include <chrono>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace pelmora;

namespace {

// A menu as text: "-" for a separator, '*' before the default (bold) entry,
// '~' before a greyed one; access-key marks left out.
std::vector<std::string> Describe(const QMenu* menu) {
    std::vector<std::string> out;
    if (!menu) return out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            out.push_back("-");
            continue;
        }
        std::string s;
        if (a == menu->defaultAction()) s += '*';
        if (!a->isEnabled()) s += '~';
        out.push_back(s + a->text().remove('&').toStdString());
    }
    return out;
}

QAction* Entry(QMenu* menu, const char* text) {
    for (QAction* a : menu ? menu->actions() : QList<QAction*>())
        if (a->text().remove('&') == QLatin1String(text)) return a;
    return nullptr;
}

// Sets an environment variable for the life of the object.
class TScopedEnv {
public:
    TScopedEnv(const char* name, const std::string& value) : FName(name) {
        const char* old = std::getenv(name);
        FHad = old != nullptr;
        if (old) FOld = old;
        setenv(name, value.c_str(), 1);
    }
    ~TScopedEnv() {
        if (FHad)
            setenv(FName.c_str(), FOld.c_str(), 1);
        else
            unsetenv(FName.c_str());
    }

private:
    std::string FName, FOld;
    bool FHad = false;
};

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Saves the tree with its open menu when PELMORA_SCREENSHOT_DIR is set (for
// people to look at; nothing is checked).
void SaveScreenshot(TFolderTree& tree, QMenu* menu, const char* name) {
    const QString dir = qEnvironmentVariable("PELMORA_SCREENSHOT_DIR");
    if (dir.isEmpty() || !menu) return;
    const QRect treeRect(tree.mapToGlobal(QPoint(0, 0)), tree.size());
    const QRect menuRect = menu->geometry();
    const QRect all = treeRect.united(menuRect).adjusted(-8, -8, 8, 8);
    QPixmap shot(all.size());
    shot.fill(Qt::white);
    QPainter painter(&shot);
    painter.drawPixmap(treeRect.topLeft() - all.topLeft(), tree.grab());
    painter.drawPixmap(menuRect.topLeft() - all.topLeft(), menu->grab());
    painter.end();
    shot.save(dir + "/" + name);
}

class ContextMenu : public ::testing::Test {
protected:
    void SetUp() override {
        FShell = std::make_unique<TScopedShellEnv>(
            T, "/dev/root / ext4 rw 0 0\n/dev/sdz1 " + T.Path("drive") +
                   " ext4 rw 0 0\nserver:/stick " + T.Path("stick") + " nfs4 rw 0 0\n");
        T.Dir("drive");
        T.Dir("stick/a");
        FData = std::make_unique<TScopedEnv>("XDG_DATA_HOME", T.Path("drive/data"));
        // The desktop's opener stands in as a script that notes its arguments:
        // one line per call, each argument in brackets.
        const std::string log = T.Path("opened");
        T.File("bin/xdg-open",
               "#!/bin/sh\nprintf '[%s]' \"$@\" >> '" + log + "'\necho >> '" + log + "'\n");
        chmod(T.Path("bin/xdg-open").c_str(), 0755);
        const char* path = std::getenv("PATH");
        FPathEnv = std::make_unique<TScopedEnv>("PATH", T.Path("bin") + ":" +
                                                            (path ? path : "/usr/bin:/bin"));
        Tree = std::make_unique<TFolderTree>();
        Tree->resize(300, 400);
        Tree->ExplorerMenu = true;
        Tree->OnCommandError = [this](TFolderTree*, const std::string& title,
                                      const std::string& message) {
            Errors.push_back(title + ": " + message);
        };
        Tree->OnChange = [this](TFolderTree*, QTreeWidgetItem** node) {
            Events.push_back("change:" + (node && *node ? Text(*node) : std::string("-")));
        };
    }
    void TearDown() override {
        Tree.reset();
        Pump();
    }

    // Lists drive/r as the top level of the tree.
    void ShowRoot() {
        Tree->DoSetRoot(T.Path("drive/r"));
        Tree->show();
        Pump();
    }
    QTreeWidgetItem* Top(const std::string& label) {
        return Child(Tree->View()->invisibleRootItem(), label);
    }
    // Opens the menu of an item as a right click on it does.
    QMenu* OpenMenu(QTreeWidgetItem* item) {
        Tree->View()->scrollToItem(item);
        EXPECT_TRUE(Tree->OnContextMenu(Tree->View()->visualItemRect(item).center(), false));
        return Tree->PopupMenu();
    }
    void CloseMenu() {
        if (Tree->PopupMenu()) Tree->PopupMenu()->close();
        Pump();
    }
    // Chooses an entry of an item's menu; the command runs once the menu closed.
    void Choose(QTreeWidgetItem* item, const char* text) {
        QMenu* menu = OpenMenu(item);
        ASSERT_NE(menu, nullptr);
        QAction* action = Entry(menu, text);
        ASSERT_NE(action, nullptr) << text;
        ASSERT_TRUE(action->isEnabled()) << text;
        action->trigger();
        CloseMenu();
    }
    std::vector<std::string> OpenedLines() {
        std::vector<std::string> lines;
        std::istringstream in(T.Read("opened"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TTempTree T;
    std::unique_ptr<TScopedShellEnv> FShell;
    std::unique_ptr<TScopedEnv> FData, FPathEnv;
    std::unique_ptr<TFolderTree> Tree;
    std::vector<std::string> Errors, Events;
};

using V = std::vector<std::string>;

TEST_F(ContextMenu, EntriesAndStatesForFolderEmptyFolderFileAndProgram) {
    T.Dir("drive/r/full/sub");
    T.Dir("drive/r/empty");
    T.File("drive/r/pic.jp2");
    T.File("drive/r/run.sh", "#!/bin/sh\ntouch '" + T.Path("ran") + "'\n");
    chmod(T.Path("drive/r/run.sh").c_str(), 0755);
    ShowRoot();
    const V folderCommands = {"Open",   "Open Containing Folder", "-", "Copy Path", "-",
                              "Rename", "Move to Trash"};
    auto with = [&](std::initializer_list<std::string> head, V tail) {
        V v(head);
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    struct {
        const char* Item;
        V Expected;
    } cases[] = {
        {"full", with({"*Expand", "-"}, folderCommands)},
        {"empty", with({"*~Expand", "-"}, folderCommands)},
        // A file has no tree entry; the item's default (Open) is bold.
        {"pic.jp2", with({"*Open"}, V(folderCommands.begin() + 1, folderCommands.end()))},
        // A program is never opened: its Open is greyed.
        {"run.sh", with({"*~Open"}, V(folderCommands.begin() + 1, folderCommands.end()))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Item);
        QTreeWidgetItem* item = Top(c.Item);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(Describe(OpenMenu(item)), c.Expected);
        EXPECT_EQ(Tree->MenuItem(), item);
        if (std::string(c.Item) == "full") SaveScreenshot(*Tree, Tree->PopupMenu(), "folder.png");
        if (std::string(c.Item) == "pic.jp2") SaveScreenshot(*Tree, Tree->PopupMenu(), "file.png");
        CloseMenu();
    }
    // An expanded folder offers Collapse; a read-only tree offers no Rename.
    Tree->ExpandItemNow(Top("full"));
    EXPECT_EQ(Describe(OpenMenu(Top("full"))), with({"*Collapse", "-"}, folderCommands));
    CloseMenu();
    Tree->SetReadOnly(true);
    EXPECT_EQ(Describe(OpenMenu(Top("pic.jp2"))),
              (V{"*Open", "Open Containing Folder", "-", "Copy Path", "-", "Move to Trash"}));
    CloseMenu();

    // The context-menu key opens the caret item's menu below its label.
    Tree->SetSelected(Top("empty"));
    // (The window system turns the key into this event.)
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), QPoint());
    QApplication::sendEvent(Tree->View(), &key);
    EXPECT_TRUE(key.isAccepted());
    QMenu* menu = Tree->PopupMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(Tree->MenuItem(), Top("empty"));
    const QRect row = Tree->View()->visualItemRect(Top("empty"));
    const QPoint at = menu->geometry().topLeft();
    EXPECT_EQ(at.y(), Tree->View()->viewport()->mapToGlobal(row.bottomLeft()).y() + 1);
    const int rowLeft = Tree->View()->viewport()->mapToGlobal(row.topLeft()).x();
    EXPECT_GT(at.x(), rowLeft) << "at the label, right of the icon";
    EXPECT_LT(at.x(), rowLeft + 40);
    CloseMenu();
    EXPECT_TRUE(Errors.empty()) << ::testing::PrintToString(Errors);
}

TEST_F(ContextMenu, ShellModeVirtualItemsDrivesAndTheTreeEntry) {
    setenv("HOME", T.Path("drive/home").c_str(), 1);
    T.Dir("drive/home/x");
    T.Dir("drive/inner/deeper");
    Tree->show();
    Pump();
    QTreeWidgetItem* top = Tree->TopItem();
    QTreeWidgetItem* computer = Child(top, "Computer");
    ASSERT_NE(computer, nullptr);
    // A virtual folder has no commands, only the tree's entry.
    EXPECT_EQ(Describe(OpenMenu(computer)), (V{"*Expand"}));
    CloseMenu();
    // The tree's entry expands (and lists) it.
    Tree->OnShellCommand(TFolderTree::IdTreeEntry);
    Pump();
    EXPECT_TRUE(computer->isExpanded());
    QTreeWidgetItem* drive = Child(computer, "drive");
    QTreeWidgetItem* stick = Child(computer, "stick");
    ASSERT_TRUE(drive && stick);
    // A drive root cannot be renamed, trashed or opened in a containing folder;
    // the home folder at the desktop's level is not renamed from the tree.
    EXPECT_EQ(Describe(OpenMenu(drive)), (V{"*Expand", "-", "Open", "~Open Containing Folder", "-",
                                            "Copy Path", "-", "~Rename", "~Move to Trash"}));
    CloseMenu();
    EXPECT_EQ(Describe(OpenMenu(Child(top, "Home"))),
              (V{"*Expand", "-", "Open", "Open Containing Folder", "-", "Copy Path", "-",
                 "~Move to Trash"}));
    CloseMenu();

    // Collapse on a readable drive reports it at once; the caret, hidden
    // inside, comes back to it.
    Tree->ExpandItemNow(drive);
    QTreeWidgetItem* inner = Child(drive, "inner");
    ASSERT_NE(inner, nullptr);
    Tree->SetSelected(inner);
    Events.clear();
    EXPECT_EQ(Describe(OpenMenu(drive)).front(), "*Collapse");
    CloseMenu();
    Tree->OnShellCommand(TFolderTree::IdTreeEntry);
    EXPECT_FALSE(drive->isExpanded());
    EXPECT_EQ(Tree->GetSelected(), drive);
    EXPECT_EQ(Events, (V{"change:drive"}));
    EXPECT_EQ(Tree->GetFolder(), T.Path("drive"));
    EXPECT_FALSE(Tree->ChangeTimer()->isActive()) << "reported once, not again after the delay";

    // Collapse on a drive that can no longer be read moves the caret to the
    // parent and reports nothing for the drive.
    Tree->ExpandItemNow(stick);
    ASSERT_TRUE(stick->isExpanded());
    Tree->SetSelected(stick);
    Tree->OnChangeTimer();
    Events.clear();
    OpenMenu(stick);
    CloseMenu();
    std::filesystem::rename(T.Path("stick"), T.Path("stick.gone"));
    Tree->OnShellCommand(TFolderTree::IdTreeEntry);
    EXPECT_FALSE(stick->isExpanded());
    EXPECT_EQ(Tree->GetSelected(), computer);
    EXPECT_EQ(Events, V{});
    Tree->OnChangeTimer();
    EXPECT_EQ(Events, (V{"change:Computer"}));
    EXPECT_EQ(Tree->GetFolder(), "Computer");
    EXPECT_TRUE(Errors.empty()) << ::testing::PrintToString(Errors);
}

TEST_F(ContextMenu, OneRightClickOpensOneMenu) {
    T.File("drive/r/pic.jp2");
    ShowRoot();
    int shown = 0;
    struct TCounter : QObject {
        int* Shown;
        explicit TCounter(int* s) : Shown(s) {}
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Show && qobject_cast<QMenu*>(o)) ++*Shown;
            return false;
        }
    } counter(&shown);
    qApp->installEventFilter(&counter);
    QWidget* viewport = Tree->View()->viewport();
    const QPoint at =
        viewport->mapTo(Tree.get(), Tree->View()->visualItemRect(Top("pic.jp2")).center());
    // Through the window system, as a real click arrives.
    QTest::mouseClick(Tree->windowHandle(), Qt::RightButton, {}, at);
    Pump();
    EXPECT_EQ(shown, 1);
    ASSERT_NE(Tree->PopupMenu(), nullptr);
    EXPECT_EQ(Describe(Tree->PopupMenu()).front(), "*Open");
    CloseMenu();
    EXPECT_EQ(Tree->PopupMenu(), nullptr) << "the closed menu goes";
    // Without ExplorerMenu the tree opens nothing.
    Tree->ExplorerMenu = false;
    QTest::mouseClick(Tree->windowHandle(), Qt::RightButton, {}, at);
    Pump();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(Tree->PopupMenu(), nullptr);
    qApp->removeEventFilter(&counter);
}

TEST_F(ContextMenu, MoveToTrashWritesTheInfoFileAndMovesTheItem) {
    T.File("drive/r/pic one.jp2", "first");
    T.File("drive/r/keep.jp2", "keep");
    ShowRoot();
    Choose(Top("pic one.jp2"), "Move to Trash");
    EXPECT_TRUE(Errors.empty()) << ::testing::PrintToString(Errors);
    EXPECT_FALSE(T.Exists("drive/r/pic one.jp2"));
    EXPECT_EQ(T.Read("drive/data/Trash/files/pic one.jp2"), "first");
    const std::string info = T.Read("drive/data/Trash/info/pic one.jp2.trashinfo");
    const std::string head =
        "[Trash Info]\nPath=" + T.Path("drive/r/pic%20one.jp2") + "\nDeletionDate=";
    ASSERT_EQ(info.size(), head.size() + 20) << info;
    EXPECT_EQ(info.substr(0, head.size()), head);
    // The date in local time: YYYY-MM-DDThh:mm:ss.
    const std::string date = info.substr(head.size());
    const std::string shape = "dddd-dd-ddTdd:dd:dd\n";
    for (std::size_t k = 0; k < shape.size(); ++k)
        EXPECT_TRUE(shape[k] == 'd' ? std::isdigit(static_cast<unsigned char>(date[k])) != 0
                                    : date[k] == shape[k])
            << date;
    EXPECT_EQ(Top("pic one.jp2"), nullptr) << "the item leaves the tree";
    EXPECT_NE(Top("keep.jp2"), nullptr);

    // A second item of the same name gets a name of its own in the trash.
    T.File("drive/r/pic one.jp2", "second");
    std::string name;
    ASSERT_EQ(ShellMoveToTrash(T.Path("drive/r/pic one.jp2"), &name), S_OK);
    EXPECT_EQ(name, "pic one.2.jp2");
    EXPECT_EQ(T.Read("drive/data/Trash/files/pic one.2.jp2"), "second");
    EXPECT_EQ(T.Read("drive/data/Trash/files/pic one.jp2"), "first");
    EXPECT_TRUE(T.Exists("drive/data/Trash/info/pic one.2.jp2.trashinfo"));
}

TEST_F(ContextMenu, AFailedMoveToTrashLeavesTheItem) {
    T.File("drive/r/keep.jp2", "keep");
    T.File("drive/datafile", "not a folder");
    ShowRoot();
    // The trash cannot be made: the command says so and changes nothing.
    {
        TScopedEnv data("XDG_DATA_HOME", T.Path("drive/datafile"));
        Choose(Top("keep.jp2"), "Move to Trash");
    }
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("could not be moved to the trash"), std::string::npos) << Errors[0];
    EXPECT_EQ(T.Read("drive/r/keep.jp2"), "keep");
    EXPECT_NE(Top("keep.jp2"), nullptr);
    EXPECT_EQ(T.Read("drive/datafile"), "not a folder");

    // A folder that holds the trash stays, and leaves no info file behind.
    T.File("drive/data/x");
    EXPECT_EQ(ERRNO_FROM_HRESULT(ShellMoveToTrash(T.Path("drive/data"))), EINVAL);
    EXPECT_TRUE(T.Exists("drive/data/x"));
    EXPECT_TRUE(std::filesystem::is_empty(T.Path("drive/data/Trash/info")));
    EXPECT_EQ(ERRNO_FROM_HRESULT(ShellMoveToTrash(T.Path("drive/r/missing.jp2"))), ENOENT);
    EXPECT_EQ(ERRNO_FROM_HRESULT(ShellMoveToTrash("relative.jp2")), EINVAL);

    // Another file system: refused, never copied and deleted.
    struct stat shm, here;
    char pattern[] = "/dev/shm/pelmora-trash-XXXXXX";
    if (stat("/dev/shm", &shm) != 0 || stat(T.Root.c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev || !mkdtemp(pattern))
        GTEST_SKIP() << "no second file system to try";
    {
        TScopedEnv data("XDG_DATA_HOME", pattern);
        Errors.clear();
        Choose(Top("keep.jp2"), "Move to Trash");
    }
    std::error_code ec;
    const bool leftInfo =
        std::filesystem::exists(std::string(pattern) + "/Trash/info/keep.jp2.trashinfo", ec);
    std::filesystem::remove_all(pattern, ec);
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("another drive"), std::string::npos) << Errors[0];
    EXPECT_NE(Errors[0].find("Nothing was deleted"), std::string::npos) << Errors[0];
    EXPECT_EQ(T.Read("drive/r/keep.jp2"), "keep");
    EXPECT_FALSE(leftInfo);
}

TEST(ShellTrash, InfoPathsArePercentEncoded) {
    struct {
        std::string Path, Encoded;
    } cases[] = {
        {"/a b/\xC3\xBC%.jp2", "/a%20b/%C3%BC%25.jp2"},
        {"/x/it's(1)~!*-_.jp2", "/x/it's(1)~!*-_.jp2"},
        {"/n\nl#?&=+", "/n%0Al%23%3F%26%3D%2B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShellTrashEncodePath(c.Path), c.Encoded);
}

TEST_F(ContextMenu, CopyPathAndRename) {
    T.File("drive/r/pic one.jp2");
    ShowRoot();
    QGuiApplication::clipboard()->clear();
    Choose(Top("pic one.jp2"), "Copy Path");
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QFile::decodeName(QByteArray::fromStdString(T.Path("drive/r/pic one.jp2"))));
    // Rename opens the tree's own label editor.
    Choose(Top("pic one.jp2"), "Rename");
    auto* editor = Tree->View()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText("renamed.jp2");
    QTest::keyClick(editor, Qt::Key_Return);
    Pump();
    EXPECT_TRUE(T.Exists("drive/r/renamed.jp2"));
    EXPECT_NE(Top("renamed.jp2"), nullptr);
    EXPECT_TRUE(Errors.empty()) << ::testing::PrintToString(Errors);
}

TEST_F(ContextMenu, OpenHandsThePathOverAndNoCommandRunsAFile) {
    const std::string odd = "odd; $(touch pwned) 'q' \"x\".jp2";
    T.File("drive/r/" + odd);
    T.Dir("drive/r/folder");
    T.File("drive/r/run.sh", "#!/bin/sh\ntouch '" + T.Path("ran") + "'\n");
    chmod(T.Path("drive/r/run.sh").c_str(), 0755);
    // An image on a drive that marks every file executable is no program.
    T.File("drive/r/exec.jp2", std::string("\0\0\0\x0cjP  \r\n\x87\n", 12));
    chmod(T.Path("drive/r/exec.jp2").c_str(), 0755);
    ShowRoot();

    // Open passes the path as one argument, with no shell between.
    Choose(Top(odd), "Open");
    ASSERT_TRUE(WaitFor([&] { return OpenedLines().size() == 1; }));
    EXPECT_EQ(OpenedLines()[0], "[" + T.Path("drive/r/" + odd) + "]");
    EXPECT_FALSE(T.Exists("pwned"));
    EXPECT_FALSE(T.Exists("drive/r/pwned"));
    Choose(Top("exec.jp2"), "Open Containing Folder");
    ASSERT_TRUE(WaitFor([&] { return OpenedLines().size() == 2; }));
    EXPECT_EQ(OpenedLines()[1], "[" + T.Path("drive/r") + "]");

    // A double click on a file runs its default command (Open) only with
    // ExplorerMenu; on a folder it runs nothing.
    auto doubleClick = [&](const std::string& label) {
        QTreeWidgetItem* item = Top(label);
        const QPoint at = Tree->View()->visualItemRect(item).center();
        QTest::mouseDClick(Tree->windowHandle(), Qt::LeftButton, {},
                           Tree->View()->viewport()->mapTo(Tree.get(), at));
        Pump();
    };
    int doubleClicks = 0;
    Tree->OnDblClick = [&](TFolderTree*) { ++doubleClicks; };
    Tree->ExplorerMenu = false;
    doubleClick("exec.jp2");
    Tree->ExplorerMenu = true;
    doubleClick("folder");
    doubleClick("exec.jp2");
    ASSERT_TRUE(WaitFor([&] { return OpenedLines().size() >= 3; }))
        << T.Read("opened") << ::testing::PrintToString(Errors);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(OpenedLines().size(), 3u) << T.Read("opened");
    EXPECT_EQ(OpenedLines()[2], "[" + T.Path("drive/r/exec.jp2") + "]");
    EXPECT_EQ(doubleClicks, 3) << "the double-click event comes in every case";
    EXPECT_TRUE(Errors.empty()) << ::testing::PrintToString(Errors);

    // A program: its default command is refused and reported; every command of
    // its menu leaves it unrun.
    doubleClick("run.sh");
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("is a program"), std::string::npos) << Errors[0];
    QTreeWidgetItem* program = Top("run.sh");
    Tree->OnContextMenu(Tree->View()->visualItemRect(program).center(), false);
    CloseMenu();
    for (unsigned id = TFolderTree::IdFirstShell; id < TFolderTree::IdFirstShell + 5; ++id) {
        Tree->OnShellCommand(id);
        Pump();
        if (auto* editor = Tree->View()->findChild<QLineEdit*>()) {
            QTest::keyClick(editor, Qt::Key_Escape);
            Pump();
        }
    }
    ASSERT_TRUE(WaitFor([&] { return OpenedLines().size() == 4; })) << "the containing folder";
    EXPECT_EQ(OpenedLines()[3], "[" + T.Path("drive/r") + "]");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(OpenedLines().size(), 4u);
    EXPECT_FALSE(T.Exists("ran"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QFile::decodeName(QByteArray::fromStdString(T.Path("drive/r/run.sh"))));
    EXPECT_TRUE(T.Exists("drive/data/Trash/files/run.sh")) << "moved, not run";
    ASSERT_EQ(Errors.size(), 2u) << ::testing::PrintToString(Errors);
    EXPECT_NE(Errors[1].find("is a program"), std::string::npos) << Errors[1];
}

TEST(ShellContextMenuWrapper, IdentifiersBelongToTheMenuThatGaveThem) {
    TTempTree t;
    t.File("f.jp2");
    SShellFolderPtr folder(CShellPidl(t.Root).Get());
    ASSERT_TRUE(folder);
    CShellPidl item;
    {
        LPITEMIDLIST raw = nullptr;
        ASSERT_EQ(folder->ParseDisplayName("f.jp2", &raw), S_OK);
        item.Attach(raw);
    }
    CShellContextMenu menu;
    TPopupMenu popup;
    EXPECT_FALSE(menu.QueryMenu(&popup, 0, 20000, 29999, CMF_EXPLORE)) << "no object yet";
    EXPECT_FALSE(menu.IsOwnCommand(20000));
    menu.SetObject(folder, item);
    ASSERT_TRUE(menu.HasMenu());
    // Inserted after an entry of the caller's, which stays the default.
    popup.Insert(0, TMenuEntry{19999, "Mine", false, false});
    popup.SetDefaultItem(0);
    ASSERT_TRUE(menu.QueryMenu(&popup, 1, 20000, 29999, CMF_EXPLORE | CMF_NODEFAULT));
    EXPECT_EQ(popup.GetDefaultItem(), 0);
    EXPECT_EQ(popup.Entries[1].Id, 20000u);
    EXPECT_TRUE(menu.IsOwnCommand(20000));
    EXPECT_TRUE(menu.IsOwnCommand(20004));
    EXPECT_FALSE(menu.IsOwnCommand(20005));
    EXPECT_FALSE(menu.IsOwnCommand(19999));
    EXPECT_EQ(menu.Verb(20004), "trash");
    EXPECT_FALSE(menu.InvokeCommand(19999));
    // Without an owner a command that needs one fails quietly.
    EXPECT_FALSE(menu.InvokeCommand(20002));
    // A virtual item has no commands; the old identifiers are gone with it.
    menu.SetObject(SDesktopFolderPtr().Get(), CShellPidl(CSIDL_DRIVES));
    EXPECT_FALSE(menu.HasMenu());
    EXPECT_FALSE(menu.IsOwnCommand(20000));
    // A range too small for all commands keeps to it.
    menu.SetObject(folder, item);
    TPopupMenu small;
    ASSERT_TRUE(menu.QueryMenu(&small, 0, 100, 101, CMF_EXPLORE));
    for (const TMenuEntry& e : small.Entries)
        EXPECT_TRUE(e.Separator || (e.Id >= 100 && e.Id <= 101)) << e.Text;
    EXPECT_FALSE(menu.IsOwnCommand(102));
}

} // namespace
