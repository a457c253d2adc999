#pragma once
// TxGauge: a horizontal progress bar with the percentage written in its middle.
// The part of the text over the filled bar is drawn in TextBackColor, the part
// over the empty rest in TextForeColor, so it stays readable wherever the bar ends.
#include <QColor>
#include <QRect>
#include <QWidget>

namespace pelmora {

enum TGaugeBorders { gbNone, gbSingle, gbSunken, gbDeepSunken, gbRaised };

class TxGauge : public QWidget {
    Q_OBJECT
public:
    explicit TxGauge(QWidget* parent = nullptr);

    bool ShowText() const { return FShowText; }
    void SetShowText(bool Value);
    QColor BarForeColor() const { return FBarForeColor; }
    void SetBarForeColor(const QColor& Value);
    QColor BarBackColor() const { return FBarBackColor; }
    void SetBarBackColor(const QColor& Value);
    QColor TextForeColor() const { return FTextForeColor; }
    void SetTextForeColor(const QColor& Value);
    QColor TextBackColor() const { return FTextBackColor; }
    void SetTextBackColor(const QColor& Value);
    TGaugeBorders Border() const { return FBorder; }
    void SetBorderStyle(TGaugeBorders Value);

    // The setters keep MinValue <= Progress <= MaxValue and MinValue <= MaxValue.
    int MinValue() const { return FMinValue; }
    void SetMinValue(int Value);
    int MaxValue() const { return FMaxValue; }
    void SetMaxValue(int Value);
    int Progress() const { return FProgress; }
    // Repaints every time, even when the value stays the same.
    void SetProgress(int Value);

    // What the last paint showed.
    float PercentDone() const { return FPercentDone; }
    int PixelWidth() const { return FPixelWidth; }

    QSize sizeHint() const override { return {150, 20}; }

protected:
    void paintEvent(QPaintEvent*) override { Paint(); }
    // Computes the bar, draws bar, text and border off-screen, then copies the result.
    virtual void Paint();

private:
    void CalculatePercentDone();
    void CalculatePixelWidth();
    void PaintBar(QPainter& canvas);
    void PaintText(QPainter& canvas);
    void PaintBorder(QPainter& canvas);
    // Paints before returning, so a caller that does not return to the event loop
    // still sees the gauge move.
    void RepaintNow();

    bool FShowText = true;
    QColor FBarForeColor;
    QColor FBarBackColor;
    QColor FTextForeColor;
    QColor FTextBackColor;
    TGaugeBorders FBorder = gbSunken;
    int FMinValue = 0;
    int FMaxValue = 100;
    int FProgress = 0;

    float FPercentDone = 0;
    int FPixelWidth = 0;
    QRect FBarRect;
    QRect FBackRect;
};

} // namespace pelmora
