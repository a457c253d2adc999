/*
 * Ties a drag's mime data to the program's drag object and runs a modal Qt drag with the object's
 * picture or the caller's. The object hears how the drag ended only after the drag and its data
 * are gone.
 */
#include "Components/PkgFolder/DragObject.h"

#include <QDrag>
#include <QWidget>

namespace pelmora {

TDragObject* DragObjectOf(const QMimeData* Data) {
    const auto* ours = qobject_cast<const TDragMimeData*>(Data);
    return ours ? ours->DragObject() : nullptr;
}

bool RunDrag(QWidget* Source, std::unique_ptr<TDragObject> Object, const QPixmap& Image,
             QPoint HotSpot) {
    bool dropped = false;
    {
        // The drag (and its data, which points at Object) goes before Object.
        QDrag drag(Source);
        drag.setMimeData(new TDragMimeData(Object.get()));
        QPoint hot = HotSpot;
        QPixmap picture = Object ? Object->GetDragImages(&hot) : QPixmap();
        // When the object gives no picture, Image is shown with the caller's HotSpot, not the hot
        // spot the object may have changed.
        if (picture.isNull()) {
            picture = Image;
            hot = HotSpot;
        }
        if (!picture.isNull()) {
            drag.setPixmap(picture);
            drag.setHotSpot(hot);
        }
        // Copy is the proposed default action; any action other than IgnoreAction counts as a
        // drop.
        dropped = drag.exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction) != Qt::IgnoreAction;
    }
    if (Object) Object->Finished(dropped);
    return dropped;
}

} // namespace pelmora
