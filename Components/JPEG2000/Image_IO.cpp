/*
 * Implements the shared image component: the quality and bits-per-pixel setters keep each other in
 * step, loading and saving clear any earlier cancel before handing the attached bitmap to the
 * subclass, and progress reports reach OnProgress, where only DoOnProgress lets a pending cancel
 * abort.
 */
#include "Components/JPEG2000/Image_IO.h"

#include "platform/Exception.h"

namespace pelmora {

void J2000EncoderProgressMessager::Progress(int Percent) {
    FOwner->DoProgressNoCancel(Percent);
}

TImage_IO::TImage_IO(TComponent* Owner)
    : TComponent(Owner), FFormatName("None"), FHeaderSize(128),
      FBitmap(std::make_unique<TBitmap>()), FCancel(false) {
    SetQuality(75);
}

TImage_IO::~TImage_IO() = default;

void TImage_IO::SetAttachedBitmap(TBitmap* Value) {
    if (Value) FBitmap->Assign(*Value);
}

void TImage_IO::SetQuality(double Value) {
    if (Value > 100) Value = 100;
    if (!(Value >= 0)) Value = 0; // negative or not a number
    FQuality = Value;
    // From 88 up, each quality point adds 23/12 bit: 100 gives 24 and 88 gives 1; below that, 50
    // gives 0.3125.
    FMaxBitPerPixel = Value >= 88 ? (Value - 88) * 23 * (1.0 / 12) + 1 : Value * 0.00625;
}

void TImage_IO::SetMBPP(double Value) {
    if (Value > 24) Value = 24;
    if (!(Value >= 0)) Value = 0;
    FMaxBitPerPixel = Value;
    // Inverse of SetQuality's mapping: 24 gives 100 and 1 gives 88.
    FQuality = Value > 1 ? Value + 76 : Value * 88;
}

void TImage_IO::SetFormatName(const std::string&) {
    throw Exception("Property FormatName is read only");
}

int TImage_IO::LoadFromFile(const std::string& FileName) {
    // Clears a cancel left from an earlier operation so it cannot abort this one.
    FCancel = false;
    return LoadFromFileInTo(FBitmap.get(), FileName);
}

int TImage_IO::SaveToFile(const std::string& FileName) {
    FCancel = false;
    return SaveToFileFrom(FBitmap.get(), FileName);
}

void TImage_IO::DoOnProgress(int PercentDone) {
    if (OnProgress) OnProgress(this, PercentDone);
    // The abort comes after the callback, so listeners still see the last percentage.
    if (FCancel) throw EAbort("Operation Terminated Outside Decoder");
}

void TImage_IO::DoProgressNoCancel(int PercentDone) {
    if (OnProgress) OnProgress(this, PercentDone);
}

} // namespace pelmora
