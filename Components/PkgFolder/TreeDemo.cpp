// pelmora-tree [ROOT]: the folder tree in a window, for trying it by hand.
// With ROOT the tree lists that directory (root mode); without it the shell
// name space; a second argument is selected (DefPath). The status line shows
// the chosen path after the change delay; a right click opens an item's menu. With
// PELMORA_TREE_GRAB=FILE the window is saved as a picture after a second and the program ends.
#include "Components/PkgFolder/FolderTree.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

using namespace pelmora;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Folder tree"));
    auto* layout = new QVBoxLayout(&window);
    auto* tree = new TFolderTree(&window);
    auto* status = new QLabel(&window);
    layout->addWidget(tree, 1);
    layout->addWidget(status);
    tree->SetHideFolders(false);
    tree->SetSysFolders(false);
    tree->SetFilterExt("*.jp2");
    tree->SetHideSelection(false);
    tree->Animation = true;
    tree->ExplorerMenu = true; // right click: the items' commands
    tree->OnChange = [status](TFolderTree* sender, QTreeWidgetItem**) {
        status->setText(QFile::decodeName(QByteArray::fromStdString(sender->GetFolder())));
    };
    const QStringList args = app.arguments();
    if (args.size() > 1) tree->DoSetRoot(QFile::encodeName(args[1]).toStdString());
    if (args.size() > 2) tree->SelectFolder(QFile::encodeName(args[2]).toStdString());
    window.resize(360, 480);
    window.show();
    const QString grab = qEnvironmentVariable("PELMORA_TREE_GRAB");
    if (!grab.isEmpty())
        QTimer::singleShot(1000, &window, [&window, grab] {
            if (!window.grab().save(grab)) qWarning("cannot save %s", qPrintable(grab));
            QApplication::quit();
        });
    return app.exec();
}
