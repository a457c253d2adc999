#pragma once
// Stands in the main window for the image panel until the panel widget is
// part of the program: it records the file asked for and shows its name, or
// the placeholder picture. Same calls as the panel.
#include "Bitmap.h"

#include <QFrame>
#include <QImage>
#include <string>

class TPanelStandIn : public QFrame {
    Q_OBJECT
public:
    explicit TPanelStandIn(QWidget* parent = nullptr);
    void LoadFromFile(const std::string& FileName);
    void Clear();
    void AssignBitmap(const TBitmap* Bitmap);
    const std::string& ImageFile() const { return FImageFile; }
    void SetDelayLoading(int Value) { FDelayLoading = Value; }
    void SetDisplayScanlines(int Value) { FDisplayScanlines = Value; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string FImageFile;
    QImage FPicture;
    int FDelayLoading = 100, FDisplayScanlines = 20;
};
