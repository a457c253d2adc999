#pragma once
// The object that travels with a drag inside the program. Drop targets learn
// what is dragged from the drag's mime data (DragObjectOf); drags that come
// from other programs carry none.
#include <QMimeData>
#include <QPixmap>
#include <QPoint>
#include <memory>

class QWidget;

namespace pelmora {

class TDragObject {
public:
    virtual ~TDragObject() = default;
    // The drag is over; Dropped tells whether a target took it.
    virtual void Finished(bool Dropped) { (void)Dropped; }
    // The picture shown under the cursor and its hot spot; null for none.
    virtual QPixmap GetDragImages(QPoint* HotSpot) {
        (void)HotSpot;
        return {};
    }
};

class TDragMimeData : public QMimeData {
    Q_OBJECT
public:
    explicit TDragMimeData(TDragObject* Object) : FObject(Object) {}
    TDragObject* DragObject() const { return FObject; }

private:
    TDragObject* FObject;
};

// The drag object of a drag event's data; null for drags from other programs.
TDragObject* DragObjectOf(const QMimeData* Data);

// Runs a drag started in Source until it is dropped or cancelled. Object lives
// for the drag's time and is told Finished at its end; its own picture wins
// over Image. Returns whether a target took the drop.
bool RunDrag(QWidget* Source, std::unique_ptr<TDragObject> Object, const QPixmap& Image,
             QPoint HotSpot);

} // namespace pelmora
