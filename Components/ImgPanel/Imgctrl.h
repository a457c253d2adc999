#pragma once
// Base of the image panel's file loaders and the pixel buffer they fill.
//
// A loader (a class derived from TImgCtrl) opens one file, reports its size
// (ieStart), builds a packed device-independent bitmap (PDIB) at the size the
// panel shows it, fills it row by row while reporting bands of final rows
// (ieProgress), then reports ieComplete. A failure ends the load with exactly
// one call of OnError; the numeric code stays in ErrorCode(). No Qt here.
#include "Components/ImgPanel/Filters.h"
#include "Components/ImgPanel/LoadError.h"
#include "platform/Component.h"
#include "platform/Event.h"
#include "platform/Streams.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace pelmora {

// ---------------------------------------------------------------------------
// Pixel buffer: one block holding a BITMAPINFOHEADER, a colour table (2, 16 or
// 256 entries for 1, 4 and 8 bits per pixel, none above) and bottom-up rows
// padded to 4 bytes. Made and freed only through dib_create and dib_free.

struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight; // positive: rows are stored bottom row first
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
    uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

using PDIB = BITMAPINFOHEADER*;

// Largest pixel buffer dib_create makes, header and colour table included.
inline constexpr uint64_t DIB_MAX_BYTES = uint64_t(512) << 20;
// Largest scratch block vm_alloc hands out.
inline constexpr uint64_t VM_MAX_BYTES = uint64_t(512) << 20;
// Largest decoded source picture a loader holds in memory at once (loaders
// that decode the whole picture before resampling refuse larger ones with 8).
inline constexpr uint64_t IMG_MAX_SOURCE_BYTES = uint64_t(512) << 20;

// A new zero-filled buffer of width x height pixels at bits per pixel (1, 4, 8,
// 16, 24 or 32); null when a size is not above 0, the bit count is not one of
// those, the buffer would exceed DIB_MAX_BYTES or the memory cannot be had.
PDIB dib_create(int width, int height, int bits);
// Releases a buffer made by dib_create; null does nothing.
void dib_free(PDIB dib);

// A shared reference to a buffer: the loader holds one while it fills the
// buffer, each load report carries one and the painter keeps one while it
// draws, so a buffer is released by whoever lets go of it last.
using TDibRef = std::shared_ptr<BITMAPINFOHEADER>;

// The loader's own reference to its buffer. Assigning a new buffer (or null)
// lets go of the previous one; other references keep it alive. It is only
// touched by the thread that runs the load (and by its owner once the load
// has ended): others get a TDibRef through Share().
class TDibHolder {
public:
    TDibHolder() = default;
    TDibHolder(const TDibHolder&) = delete;
    TDibHolder& operator=(const TDibHolder&) = delete;
    // Takes ownership of a buffer made by dib_create.
    TDibHolder& operator=(PDIB dib) {
        FRef = dib ? TDibRef(dib, dib_free) : TDibRef();
        return *this;
    }
    // Takes a reference to a buffer made elsewhere (one mapped from the decode
    // process's shared memory, with its own release).
    void Adopt(TDibRef ref) { FRef = std::move(ref); }
    PDIB load() const { return FRef.get(); }
    operator PDIB() const { return FRef.get(); }
    TDibRef Share() const { return FRef; }

private:
    TDibRef FRef;
};

// True for the bit counts a buffer and the resamplers take: 1, 4, 8, 16, 24, 32.
bool dib_bits_valid(int bits);
// Where dib_create takes the memory of a buffer, when not from vm_alloc: the
// decode process puts its buffers into the shared memory its parent shows.
class TDibMemory {
public:
    virtual ~TDibMemory() = default;
    // Zero-filled memory of total bytes whose first headerBytes are the header
    // and colour table; null when it cannot be had.
    virtual void* Allocate(size_t total, size_t headerBytes) = 0;
    // Releases memory from Allocate; false when dib is not its own.
    virtual bool Release(void* dib) = 0;
};
// For every buffer made afterwards in this process (null: vm_alloc again).
void SetDibMemory(TDibMemory* memory);
// Entries of the colour table of a buffer at bits per pixel (2, 16, 256 or 0).
uint64_t dib_table_entries(int bits);

// Bytes of a row of width pixels at bits per pixel, padded to 4 bytes.
uint64_t dib_stride(uint64_t width, uint64_t bits);
// 40 + colour table + stride x height; 0 for null.
size_t dib_size(PDIB dib);
// biClrUsed when set, else 2^bits for 1, 4 and 8 bits, else 0.
int dib_colors(PDIB dib);
// The colour table (right after the header).
RGBQUAD* dib_palette(PDIB dib);
// The first stored row (the bottom row of the picture).
uint8_t* dib_bits(PDIB dib);
int dib_width(PDIB dib);
int dib_height(PDIB dib);
// Bytes per stored row: ((width x bits + 31) & ~31) / 8.
int dib_row_bytes(PDIB dib);
// Stored row `row` (0 = bottom); no range check.
inline uint8_t* dib_row(PDIB dib, int row) {
    return dib_bits(dib) + static_cast<size_t>(row) * static_cast<size_t>(dib_row_bytes(dib));
}

// Exchanges the first and third byte of every 3-byte group in bytes[0, length).
void swap_rgb(uint8_t* bytes, size_t length);

// Zero-filled scratch memory straight from the system (anonymous mapping);
// null for 0, for more than VM_MAX_BYTES or when it cannot be had.
void* vm_alloc(size_t size);
// Releases a block from vm_alloc; null does nothing.
void vm_free(void* address);

// ---------------------------------------------------------------------------
// Loading events and format detection.

enum TImgEvent : uint8_t {
    ieStart = 0,    // header read: Width/Height/BitCount known; DisplayCoeff may be set now
    ieProgress = 1, // rows nScanLineFrom..nScanLineTo (from the top) are final
    ieComplete = 2, // the buffer is complete
};

enum TImageFormat : uint8_t {
    ifUnknown = 0,
    ifBmp = 1,  // TBmpImg
    ifJpeg = 2, // TJpegImg
    ifGif = 3,  // TGifImg
    ifPng = 4,  // TPNGImg
    ifIco = 5,  // TIcoImg (also any other file that starts with two zero bytes)
    ifTiff = 6, // TTiffImg
    ifJ2k = 7,  // TJ2000Img (code-streams FF 4F FF 51, JP2 files by their signature box)
    ifWic = 8,  // TWicImg
};

// The format from the file's first bytes; the name's extension plays no
// part. ifUnknown when the file cannot be opened or is not a regular file
// (opening never blocks, so FIFOs and devices are safe to name).
TImageFormat GetImageFormat(const std::string& FileName);

class TImgCtrl;
class TLoaderFile;

// Sender is the loader. Called on the loading thread, synchronously.
using TImgProgressEvent = std::function<void(TObject* Sender, PDIB pDib, int nScanLineFrom,
                                             int nScanLineTo, TImgEvent ImgEvent)>;
using TImgErrorEvent = std::function<void(TObject* Sender, const std::string& sError)>;

// ---------------------------------------------------------------------------
// Loader base. One loader object serves one load: AbortLoading is never undone.
//
// Loaders follow one protocol in LoadFromFile: call the base LoadFromFile
// (reset), open the file (110 on failure), read the header (30 on a short read,
// the loader's own code for an unusable one), set FWidth/FHeight/FBitCount,
// DoProgress(0, 0, ieStart), read FDisplayCoeff (CheckedDisplayCoeff), make
// FDib, and for each output row i: CheckAbort() (995), make the row, and when
// i is a multiple of BandRows(), DoProgress(i - BandRows(), i, ieProgress);
// then DoProgress(.., ieComplete) and FFileName = the file. RunLoad wraps the
// body: a LoadError (Fail), std::bad_alloc (8) or any other exception (3000)
// frees FDib and raises OnError once, after the body's own resources have been
// released.
class TImgCtrl : public TObject {
public:
    TImgCtrl();
    ~TImgCtrl() override;
    TImgCtrl(const TImgCtrl&) = delete;
    TImgCtrl& operator=(const TImgCtrl&) = delete;

    // The base version resets the loader: frees the buffer, empties the file
    // name and the error code. Loaders call it first.
    virtual void LoadFromFile(const std::string& FileName);

    // Asks the load to stop; safe from any thread. The running load stops at
    // its next check with code 995, and a decoder that takes the stop token
    // (the JPEG 2000 driver) at its next tile, strip or read.
    void AbortLoading() {
        FStop.request_stop();
        FAbortEvent.Set();
    }

    // Text for a code: the system's text below 3000 (empty when it has none),
    // the loaders' own texts for 3000..3002, empty above.
    static std::string FormatErrorMessage(unsigned long Code);
    // The scale that fits Width x Height into the box: 0.1 for an empty box, 1
    // when the image is strictly smaller both ways, else the tighter ratio.
    static long double CalcDisplayCoeff(unsigned BoxWidth, unsigned BoxHeight, unsigned Width,
                                        unsigned Height);

    TImgProgressEvent OnProgress;
    TImgErrorEvent OnError;

    // Source picture as the header gives it.
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    unsigned BitCount() const { return FBitCount; }
    // Size of the pixel buffer.
    int DispWidth() const { return FDispWidth; }
    int DispHeight() const { return FDispHeight; }
    // The buffer being built; null after a failure. Read it on the loading
    // thread, or once the load has ended; other threads get a reference
    // through the progress event's report (see TImgPanelCtrl).
    PDIB Dib() const { return FDib.load(); }
    // A reference that keeps the buffer alive after the loader lets go of it.
    TDibRef DibRef() const { return FDib.Share(); }
    // The file of the last load that ran to its end.
    const std::string& FileName() const { return FFileName; }
    unsigned long ErrorCode() const { return FErrorCode; }
    // The last load made only part of the picture (a damaged or cut file; the
    // rest is black) and still ran to its end.
    bool Partial() const { return FPartial; }

    // Scale of the buffer against the source (1 keeps the size, below 1
    // shrinks). Write it before the load or during ieStart.
    double DisplayCoeff() const { return FDisplayCoeff; }
    void SetDisplayCoeff(double Value) { FDisplayCoeff = Value; }
    // Display box for the loaders that compute their own coefficient with
    // CalcDisplayCoeff; 0 x 0 until set (which gives 0.1).
    unsigned BoxWidth() const { return FBoxWidth; }
    unsigned BoxHeight() const { return FBoxHeight; }
    void SetBox(unsigned BoxWidth, unsigned BoxHeight) {
        FBoxWidth = BoxWidth;
        FBoxHeight = BoxHeight;
    }
    SCALETYPE ScaleType() const { return FScaleType; }
    void SetScaleType(SCALETYPE Value) { FScaleType = Value; }
    // Rows between two ieProgress events; 0 counts as 1.
    unsigned DisplayScanlines() const { return FDisplayScanlines; }
    void SetDisplayScanlines(unsigned Value) { FDisplayScanlines = Value; }
    // Filters kernel number, 0..12 (default 12); larger numbers load with 12.
    unsigned FilterType() const { return FFilterType; }
    void SetFilterType(unsigned Value) { FFilterType = Value; }

protected:
    // Calls OnProgress with this loader and the current buffer.
    void DoProgress(int nScanLineFrom, int nScanLineTo, TImgEvent ImgEvent);
    // Calls OnError with FormatErrorMessage(Code).
    void DoError(unsigned long Code);
    // True once AbortLoading has been called (never waits).
    bool Aborted() { return FStop.stop_requested(); }
    // The stop AbortLoading asks, for decoders that take a stop token.
    std::stop_token StopToken() const { return FStop.get_token(); }
    // Throws 995 when aborted.
    void CheckAbort() {
        if (Aborted()) Fail(IMG_ERR_ABORTED);
    }
    // FDisplayCoeff, refused with 3000 unless a finite number above 0.
    double CheckedDisplayCoeff() const;
    // Rows per ieProgress band, signed, with a DisplayScanlines of 0 taken as 1.
    int BandRows() const { return FDisplayScanlines ? int(FDisplayScanlines) : 1; }
    // Runs a load body with the failure path; see the class comment.
    void RunLoad(const std::function<void()>& Body);
    // RunLoad for the loaders that resample through Filters: Body gets the
    // opened file (110 when it cannot be) and a resampler block with its
    // starting values; both are released on every path before a failure is
    // reported.
    void RunFilteredLoad(const std::string& FileName,
                         const std::function<void(TLoaderFile& file, filter_block& block)>& Body);
    // Sets the resampler up (8 when it cannot be), takes its output size as
    // DispWidth x DispHeight and makes the 24-bit buffer of that size (8).
    void MakeFilteredDib(filter_block& block);

    int FHeight = 0;
    int FWidth = 0;
    unsigned FBitCount = 0;
    int FDispHeight = 0;
    int FDispWidth = 0;
    // The one stop of a load. The event mirrors it for the decoders that wait
    // on an event (JPEG, WIC).
    std::stop_source FStop;
    TEvent FAbortEvent{true, false};
    TDibHolder FDib;
    std::string FFileName;
    unsigned long FErrorCode = 0;
    bool FPartial = false;
    double FDisplayCoeff = 0.0;
    unsigned FBoxWidth = 0;
    unsigned FBoxHeight = 0;
    SCALETYPE FScaleType = sctSquare;
    unsigned FDisplayScanlines = 0;
    unsigned FFilterType = 12;
};

// A new loader for a format; null for ifUnknown.
std::unique_ptr<TImgCtrl> CreateImgCtrl(TImageFormat Format);

// Every file a load opens in this process is read from this descriptor,
// whatever its name: the decode process has its input and may open nothing.
void UseOpenedFile(int fd);
// That descriptor, or -1.
int OpenedFile();

// ---------------------------------------------------------------------------
// A file opened for a load: regular files only, opened without blocking.
// Every failure ends the load through Fail (110 on open, 30 on short reads
// and positions outside the file).
class TLoaderFile : public TStream {
public:
    explicit TLoaderFile(const std::string& FileName); // throws 110
    ~TLoaderFile() override;
    TLoaderFile(const TLoaderFile&) = delete;
    TLoaderFile& operator=(const TLoaderFile&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    // Returns the new position; a position outside 0..Size() throws 30.
    int64_t Seek(int64_t offset, int origin) override;
    int64_t Size() override { return FSize; }
    // Reads exactly count bytes or throws 30.
    void ReadExact(void* buffer, int64_t count);
    int Handle() const { return FHandle; }

private:
    int FHandle = -1;
    int64_t FSize = 0;
};

} // namespace pelmora
