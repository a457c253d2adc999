#pragma once
// Base of the image input/output components: an attached 24-bit bitmap, the two
// coupled encoder settings, progress in percent and a cancel request that takes
// effect at the component's own reports.
#include "platform/Bitmap.h"
#include "platform/Component.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace pelmora {

class TImage_IO;

// What the codec drivers report progress through.
class OnProgressMessager {
public:
    virtual ~OnProgressMessager() = default;
    virtual void Progress(int Percent) = 0;
};

// Forwards driver reports to the owner without ever cancelling.
class J2000EncoderProgressMessager : public OnProgressMessager {
public:
    explicit J2000EncoderProgressMessager(TImage_IO* owner) : FOwner(owner) {}
    void Progress(int Percent) override;

private:
    TImage_IO* FOwner;
};

using TProgressEvent = std::function<void(TObject* Sender, int PercentDone)>;

class TImage_IO : public TComponent {
public:
    explicit TImage_IO(TComponent* Owner = nullptr);
    ~TImage_IO() override;

    TBitmap* GetAttachedBitmap() const { return FBitmap.get(); }
    // Copies Value into the attached bitmap; a null Value is ignored.
    void SetAttachedBitmap(TBitmap* Value);

    double Quality() const { return FQuality; }
    double MaxBitPerPixel() const { return FMaxBitPerPixel; }
    // Each setter clamps its value and recomputes the other setting.
    void SetQuality(double Value);
    void SetMBPP(double Value);

    const std::string& FormatName() const { return FFormatName; }
    // The property's stored value goes straight into the field (forms load it).
    void StoreFormatName(const std::string& Value) { FFormatName = Value; }
    // Always raises "Property FormatName is read only".
    void SetFormatName(const std::string& Value);

    int HeaderSize() const { return FHeaderSize; }

    TProgressEvent OnProgress;

    virtual int LoadFromFileInTo(TBitmap* Bitmap, const std::string& FileName) = 0;
    virtual int SaveToFileFrom(TBitmap* Bitmap, const std::string& FileName) = 0;
    virtual void CancelOperation() { FCancel = true; }

    int LoadFromFile(const std::string& FileName);
    int SaveToFile(const std::string& FileName);

    // Calls OnProgress, then raises EAbort when a cancel is pending.
    void DoOnProgress(int PercentDone);
    void DoProgressNoCancel(int PercentDone);

protected:
    std::string FFormatName;
    int FHeaderSize;
    std::unique_ptr<TBitmap> FBitmap;
    double FQuality = 0;
    double FMaxBitPerPixel = 0;
    std::atomic<bool> FCancel; // set from any thread
};

} // namespace pelmora
