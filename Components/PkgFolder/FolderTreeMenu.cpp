// TFolderTree: the context menu and the items' commands.
#include "Components/PkgFolder/FolderTreeParts.h"
#include "platform/Check.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStyle>

namespace pelmora {

// What the commands of the context menu ask of the tree.
struct TFolderTree::TCommandSite final : IShellCommandSite {
    explicit TCommandSite(TFolderTree* tree) : Tree(tree) {}

    // Sets the text on the clipboard and also on the primary selection where the platform has one,
    // so both kinds of paste get it. It fails only when no clipboard object exists, and then puts
    // the reason in error.
    bool SiteCopyText(const std::string& text, std::string& error) override {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) {
            error = "The clipboard is not available.";
            return false;
        }
        clipboard->setText(ToQ(text));
        if (clipboard->supportsSelection()) clipboard->setText(ToQ(text), QClipboard::Selection);
        return true;
    }

    // Starts in-place editing of the menu item's label. Success is judged after editItem: if no
    // editor widget now sits on the item's index, the delegate refused and an error naming the
    // item is returned.
    bool SiteBeginRename(std::string& error) override {
        QTreeWidgetItem* item = Tree->MenuItem();
        if (!item) {
            error = "The item is no longer in the tree.";
            return false;
        }
        // The cast relies on FView being the tree's TFolderTreeView, whose public indexFromItem is
        // used below.
        auto* view = static_cast<TFolderTreeView*>(Tree->FView);
        view->scrollToItem(item);
        view->editItem(item, 0); // the delegate asks BeginLabelEdit
        if (view->indexWidget(view->indexFromItem(item))) return true;
        error = "\"" + Tree->GetItemText(item) + "\" cannot be renamed here.";
        return false;
    }

    // Called after a command removed the object at path. Nothing happens unless the menu item
    // still exists and its full path equals path.
    void SiteItemRemoved(const std::string& path) override {
        QTreeWidgetItem* item = Tree->MenuItem();
        TVITEMDATA* d = GetItemData(item);
        if (!d || !d->IsValid() || PidlToPath(d->FullPidl) != path) return;
        // The caret leaves first, so the selection change never sees a dying item.
        QTreeWidgetItem* parent = item->parent();
        QTreeWidgetItem* holder = parent ? parent : Tree->FView->invisibleRootItem();
        // The caret is inside when the selected item is the removed item or any of its
        // descendants; the loop walks from the selection up through its parents.
        bool caretInside = false;
        for (QTreeWidgetItem* c = Tree->GetSelected(); c && !caretInside; c = c->parent())
            caretInside = c == item;
        if (caretInside) {
            const int at = holder->indexOfChild(item);
            // The caret goes to the next sibling, else the previous one, else the parent. For
            // example, removing the only child of a folder puts the caret on that folder. A
            // top-level item with no siblings has a null parent, so the caret is not moved.
            QTreeWidgetItem* next = at + 1 < holder->childCount() ? holder->child(at + 1)
                                    : at > 0                      ? holder->child(at - 1)
                                                                  : parent;
            if (next) Tree->SetSelected(next);
        }
        holder->removeChild(item);
        delete item;
        // A folder left without children loses its expand button.
        if (parent && parent->childCount() == 0)
            parent->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    }

    // Errors go to OnCommandError when it is set. Otherwise a non-modal warning box opens over the
    // tree and deletes itself on close, so the command that reported the error is not blocked.
    void SiteReportError(const std::string& title, const std::string& message) override {
        if (Tree->OnCommandError) {
            Tree->OnCommandError(Tree, title, message);
            return;
        }
        auto* box =
            new QMessageBox(QMessageBox::Warning, ToQ(title), ToQ(message), QMessageBox::Ok, Tree);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    TFolderTree* Tree;
};

// The site is made on first use and reused afterwards; every SetOwner call gets this same pointer.
IShellCommandSite* TFolderTree::CommandSite() {
    if (!FCommandSite) FCommandSite = std::make_shared<TCommandSite>(this);
    return FCommandSite.get();
}

// Rename is offered where the tree lets a label be edited (the item's own
// attributes decide whether it is greyed).
bool TFolderTree::MenuCanRename(QTreeWidgetItem* item) const {
    // A read-only tree never renames. In root mode any item may be renamed; otherwise the top item
    // and its direct children may not.
    if (FReadOnly || !item) return false;
    return FRootMode || (item != TopItem() && item->parent() != TopItem());
}

// Returns null when the target has no valid item data, for example a click on empty space where
// target is null. The menu is parented to the tree and deleted after it hides (see OnContextMenu).
QMenu* TFolderTree::BuildContextMenu(QTreeWidgetItem* target) {
    TVITEMDATA* d = GetItemData(target);
    if (!d || !d->IsValid()) return nullptr;
    auto* menu = new QMenu(this);
    // The tree's own entry. A file (by its attributes: nothing is read from
    // the disk here) that shows no children has none.
    const bool expanded = target->isExpanded();
    // The item counts as having children when it always shows a button, or shows one only with
    // children and has some.
    const bool children =
        target->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator ||
        (target->childIndicatorPolicy() == QTreeWidgetItem::DontShowIndicatorWhenChildless &&
         target->childCount() > 0);
    bool attributesOk = false;
    const SFGAOF a = Attributes(d->Folder, d->ItemPidl, SFGAO_FOLDER, &attributesOk);
    // If the attribute query fails, the item is not taken for a file and keeps its Expand/Collapse
    // entry.
    const bool isFile = attributesOk && !(a & SFGAO_FOLDER) && !PidlToPath(d->FullPidl).empty() &&
                        PidlGetSize(d->FullPidl) != 0;
    QAction* treeEntry = nullptr;
    // The entry is left out only for a collapsed file without children. A folder without children
    // gets a disabled "Expand".
    if (!(isFile && !expanded && !children)) {
        treeEntry =
            menu->addAction(expanded ? QStringLiteral("Collapse") : QStringLiteral("Expand"));
        treeEntry->setData(IdTreeEntry);
        treeEntry->setEnabled(expanded || children);
    }
    // The item's commands, through a scratch menu.
    FContextMenu.SetObject(d->Folder, d->ItemPidl);
    TPopupMenu scratch;
    // CMF_CANRENAME is passed only where MenuCanRename allows it, so the shell's rename verb
    // matches what the tree can edit.
    unsigned flags = CMF_EXPLORE | CMF_EXTENDEDVERBS;
    if (MenuCanRename(target)) flags |= CMF_CANRENAME;
    QAction* shellDefault = nullptr;
    // Each shell entry becomes a QAction carrying its id from the IdFirstShell..IdLastShell range.
    // OnShellCommand later hands that id back to FContextMenu, which still holds this object.
    if (FContextMenu.QueryMenu(&scratch, 0, IdFirstShell, IdLastShell, flags) &&
        scratch.Count() > 0) {
        if (treeEntry) menu->addSeparator();
        for (int k = 0; k < scratch.Count(); ++k) {
            const TMenuEntry& e = scratch.Entries[static_cast<std::size_t>(k)];
            if (e.Separator) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(ToQ(e.Text));
            action->setData(e.Id);
            action->setEnabled(!e.Grayed);
            // GetDefaultItem gives a position in scratch, which is why it is compared with k.
            if (k == scratch.GetDefaultItem()) shellDefault = action;
        }
    }
    // The tree's entry is the default (bold) when present; else the item's.
    menu->setDefaultAction(treeEntry ? treeEntry : shellDefault);
    return menu;
}

// Returns false only when ExplorerMenu is off, so the view falls back to its default handling.
// Otherwise the event counts as handled even when no menu can be built.
bool TFolderTree::OnContextMenu(QPoint pos, bool fromKeyboard) {
    if (!ExplorerMenu) return false;
    QTreeWidgetItem* target = nullptr;
    if (fromKeyboard) {
        // The caret item, made visible; the menu opens below its label.
        target = GetSelected();
        if (target) {
            FView->scrollToItem(target);
            // The style computes the label's text rectangle as it is painted, including the icon's
            // width. Without that, the menu would open over the icon instead of under the label.
            QStyleOptionViewItem option;
            option.initFrom(FView);
            option.rect = FView->visualItemRect(target);
            option.text = target->text(0);
            option.icon = target->icon(0);
            option.features = QStyleOptionViewItem::HasDisplay;
            if (!option.icon.isNull()) option.features |= QStyleOptionViewItem::HasDecoration;
            option.decorationSize = FView->iconSize().isValid() ? FView->iconSize() : QSize(16, 16);
            const QRect text =
                FView->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, FView);
            pos = QPoint(text.left(), option.rect.bottom() + 1);
        }
    } else {
        target = FView->itemAt(pos);
    }
    // FMenuItem keeps a persistent reference. Commands that run later find the item through
    // MenuItem, which yields null if the item has been removed.
    FMenuItem = RefOf(target);
    QMenu* menu = BuildContextMenu(target);
    // A null menu still returns true, so the view does not run its own handling.
    PELMORA_CHECK(menu, return true);
    // Closing the previous menu makes it hide, and its aboutToHide connection then schedules its
    // deletion.
    if (FPopupMenu) FPopupMenu->close(); // one menu at a time
    FPopupMenu = menu;
    // The chosen entry comes back as a command once the menu has closed.
    connect(menu, &QMenu::triggered, this, [this](QAction* action) {
        const unsigned id = action->data().toUInt();
        QMetaObject::invokeMethod(
            this, [this, id] { OnShellCommand(id); }, Qt::QueuedConnection);
    });
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    menu->popup(FView->viewport()->mapToGlobal(pos));
    return true;
}

void TFolderTree::OnShellCommand(unsigned id) {
    if (id == IdTreeEntry) {
        // Expanding a collapsed item is all it takes to have it listed.
        QTreeWidgetItem* item = MenuItem();
        PELMORA_CHECK(item, return );
        if (!item->isExpanded()) {
            FView->expandItem(item); // lists it
            return;
        }
        const TItemHold hold(this, item); // the OnExpanded handler runs inside the collapse
        // The caret does not stay hidden inside the collapsed folder.
        bool caretInside = false;
        // The walk starts at the selection's parent, so a caret on the item itself does not count
        // as inside.
        for (QTreeWidgetItem* c = GetSelected() ? GetSelected()->parent() : nullptr;
             c && !caretInside; c = c->parent())
            caretInside = c == item;
        FView->collapseItem(item);
        // A handler may have removed the item or the tree during the collapse; nothing after this
        // line may touch either then.
        if (hold.Lost()) return;
        // The caret moves to the collapsed item, and the change is reported right here. Stopping
        // FChangeTimer and clearing FChangeNew drops the delayed report that SetSelected
        // scheduled.
        if (caretInside) {
            SetSelected(item);
            FChangeTimer.stop(); // reported here, not again after the delay
            FChangeNew = QPersistentModelIndex();
        }
        QTreeWidgetItem* handle = item;
        TVITEMDATA* d = GetItemData(item);
        if (!d) {
            if (OnChange) OnChange(this, &handle);
            return;
        }
        // When the item's own data is not valid, the path is taken from the selected item instead.
        std::string path;
        if (d->IsValid())
            path = PidlToPath(d->FullPidl);
        else if (TVITEMDATA* c = GetItemData(GetSelected()); c && c->IsValid())
            path = PidlToPath(c->FullPidl);
        const bool driveRoot = !path.empty() && ShellIsDriveRoot(path);
        // The path becomes current unless it is a drive root that cannot be read, below the top
        // level, outside teardown. In that case the caret moves up to the parent.
        if (!driveRoot || FTearingDown || !item->parent() || CanReadDrive(path)) {
            FCurrentPath = path;
            if (OnChange) OnChange(this, &handle);
        } else {
            SetSelected(item->parent()); // a drive that cannot be read is not chosen
        }
        return;
    }
    if (id >= IdFirstShell && id <= IdLastShell) {
        // A failed command reports itself and does nothing else.
        FContextMenu.SetOwner(CommandSite());
        FContextMenu.InvokeCommand(id);
        FContextMenu.SetOwner(nullptr);
    }
}

void TFolderTree::OnDefaultHandler(QTreeWidgetItem* item) {
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid()) return;
    // A separate CShellContextMenu is used, so FContextMenu keeps the object of any open popup.
    // Without CMF_EXTENDEDVERBS and with CMF_CANRENAME always set, the default verb is looked up
    // among the ordinary entries.
    CShellContextMenu menu;
    menu.SetObject(d->Folder, d->ItemPidl);
    TPopupMenu scratch;
    if (!menu.QueryMenu(&scratch, 0, IdFirstShell, IdLastShell, CMF_EXPLORE | CMF_CANRENAME))
        return;
    const int pos = scratch.GetDefaultItem();
    // No default entry means nothing runs.
    if (pos < 0) return;
    menu.SetOwner(CommandSite());
    menu.InvokeCommand(scratch.Entries[static_cast<std::size_t>(pos)].Id);
    menu.SetOwner(nullptr);
}

void TFolderTree::OnItemDoubleClicked(QTreeWidgetItem* item) {
    if (!ExplorerMenu || !item) return;
    // The item is recorded as the menu item so the command site acts on it, even when the rest of
    // this method returns early.
    FMenuItem = RefOf(item);
    TVITEMDATA* d = GetItemData(item);
    if (!d || !d->IsValid() || PidlToPath(d->FullPidl).empty()) return;
    // Files only; a folder's double click opens it in the tree.
    bool ok = false;
    const SFGAOF a = Attributes(d->Folder, d->ItemPidl, SFGAO_FOLDER, &ok);
    // When the attribute query fails, nothing runs.
    if (ok && !(a & SFGAO_FOLDER)) OnDefaultHandler(item);
}

} // namespace pelmora
