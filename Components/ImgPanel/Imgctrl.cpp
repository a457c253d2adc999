/*
 * Supplies the low-level pieces the image loaders share: anonymous memory blocks, pixel buffers,
 * format detection from a file's first bytes, the loader base class's error and progress plumbing,
 * and a file wrapper. A pixel buffer is laid out as a 40-byte header, then a colour table, then
 * rows padded to 4 bytes. dib_create takes that memory from a TDibMemory installed by SetDibMemory
 * when there is one, and otherwise from vm_alloc. GetImageFormat and TLoaderFile both open files
 * through OpenRegular, so a descriptor registered with UseOpenedFile stands in for the name in
 * both. Loader bodies run inside RunLoad, which turns anything they throw into an error code and a
 * single DoError call.
 */
#include "Components/ImgPanel/Imgctrl.h"

#include "Components/JPEG2000/Jp2File.h"
#include "platform/Check.h"
#include "platform/Exception.h"
#include "platform/SysError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelmora {

// ---------------------------------------------------------------------------
// Virtual memory. Each block starts with a small header that records the
// mapping's length, so vm_free needs only the address.

namespace {
// mmap returns page-aligned memory, so a 64-byte header keeps the returned address 64-byte
// aligned; only its first size_t is used.
constexpr size_t kVmHeader = 64;
}

// Returns nullptr for zero, for more than VM_MAX_BYTES, or when mapping fails; a request of 1000
// bytes maps 1064 and stores 1064 at the base.
void* vm_alloc(size_t size) {
    if (size == 0 || size > VM_MAX_BYTES) return nullptr;
    const size_t total = size + kVmHeader;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    *static_cast<size_t*>(base) = total;
    return static_cast<uint8_t*>(base) + kVmHeader;
}

// Takes only addresses from vm_alloc: it steps back over the header to find the mapping's start
// and length.
void vm_free(void* address) {
    if (!address) return;
    void* base = static_cast<uint8_t*>(address) - kVmHeader;
    munmap(base, *static_cast<size_t*>(base));
}

// ---------------------------------------------------------------------------
// Pixel buffer.

namespace {
// Colour-table entries for a bit depth: 2 for 1 bit, 16 for 4 and 256 for 8; none at 16 bits or
// more.
uint64_t TableEntries(unsigned bits) {
    return bits < 16 ? uint64_t(1) << bits : 0;
}

// These are atomics so that loader threads can read them while another thread sets them.
std::atomic<TDibMemory*> dibMemory{nullptr};
std::atomic<int> openedFile{-1};
} // namespace

void SetDibMemory(TDibMemory* memory) {
    dibMemory = memory;
}

uint64_t dib_table_entries(int bits) {
    return bits > 0 ? TableEntries(unsigned(bits)) : 0;
}

// While this is not -1, OpenRegular duplicates this descriptor instead of opening the name it is
// given.
void UseOpenedFile(int fd) {
    openedFile = fd;
}

int OpenedFile() {
    return openedFile;
}

bool dib_bits_valid(int bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Row length in bytes, rounded up to a multiple of 4: a width of 3 at 24 bits is 72 bits, rounded
// to 96, so 12 bytes.
uint64_t dib_stride(uint64_t width, uint64_t bits) {
    return ((width * bits + 31) & ~uint64_t(31)) / 8;
}

PDIB dib_create(int width, int height, int bits) {
    if (width <= 0 || height <= 0) return nullptr;
    PELMORA_CHECK(dib_bits_valid(bits), return nullptr);
    const uint64_t stride = dib_stride(uint64_t(width), uint64_t(bits));
    const uint64_t image = stride * uint64_t(height); // < 2^31 x 2^31 x 4: no overflow
    // A 100x50 buffer at 8 bits has stride 100 and 5000 image bytes, so the total is 40 + 1024 +
    // 5000 = 6064.
    const uint64_t total = 40 + 4 * TableEntries(unsigned(bits)) + image;
    if (total > DIB_MAX_BYTES) return nullptr;
    TDibMemory* memory = dibMemory;
    // The installed allocator is told the whole size and the size of the header plus colour table.
    auto dib = static_cast<PDIB>(memory ? memory->Allocate(size_t(total), size_t(total - image))
                                        : vm_alloc(size_t(total)));
    PELMORA_CHECK(dib, return nullptr);
    dib->biSize = 40;
    dib->biWidth = width;
    dib->biHeight = height;
    dib->biPlanes = 1;
    dib->biBitCount = uint16_t(bits);
    dib->biCompression = 0;
    dib->biSizeImage = uint32_t(image);
    // Only 4- and 8-bit buffers record a full table; dib_colors gives 2 entries for 1 bit from the
    // bit depth itself.
    dib->biClrUsed = bits == 4 ? 16 : bits == 8 ? 256 : 0;
    return dib;
}

void dib_free(PDIB dib) {
    // The installed allocator gets the first chance to take the block back; otherwise the block is
    // unmapped as a vm_alloc block.
    if (TDibMemory* memory = dibMemory; memory && memory->Release(dib)) return;
    vm_free(dib);
}

size_t dib_size(PDIB dib) {
    PELMORA_CHECK(dib, return 0);
    // A negative height counts by its magnitude.
    const uint64_t rows = uint64_t(dib->biHeight < 0 ? -int64_t(dib->biHeight) : dib->biHeight);
    return size_t(40 + dib_stride(uint64_t(std::max(dib->biWidth, 0)), dib->biBitCount) * rows +
                  4 * TableEntries(dib->biBitCount));
}

int dib_colors(PDIB dib) {
    PELMORA_CHECK(dib, return 0);
    if (dib->biClrUsed) return int(dib->biClrUsed);
    switch (dib->biBitCount) {
    case 1:
    case 4:
    case 8:
        return 1 << dib->biBitCount;
    default:
        return 0;
    }
}

RGBQUAD* dib_palette(PDIB dib) {
    return dib ? reinterpret_cast<RGBQUAD*>(reinterpret_cast<uint8_t*>(dib) + dib->biSize)
               : nullptr;
}

uint8_t* dib_bits(PDIB dib) {
    PELMORA_CHECK(dib, return nullptr);
    // The rows follow the header and 4 bytes for each colour dib_colors reports.
    return reinterpret_cast<uint8_t*>(dib) + dib->biSize + 4 * size_t(dib_colors(dib));
}

int dib_width(PDIB dib) {
    return dib ? dib->biWidth : 0;
}
int dib_height(PDIB dib) {
    return dib ? dib->biHeight : 0;
}
int dib_row_bytes(PDIB dib) {
    return dib ? int(dib_stride(uint64_t(std::max(dib->biWidth, 0)), dib->biBitCount)) : 0;
}

// Swaps the first and third byte of each 3-byte group, turning RGB into BGR and back; a trailing
// partial group is left alone.
void swap_rgb(uint8_t* bytes, size_t length) {
    for (size_t i = 0; i + 3 <= length; i += 3)
        std::swap(bytes[i], bytes[i + 2]);
}

// ---------------------------------------------------------------------------
// Format detection.

namespace {

// Opens a regular file for reading without blocking on FIFOs or devices; -1
// otherwise.
int OpenRegular(const std::string& name) {
    // The duplicate is close-on-exec and can be closed on its own; since duplicates share a file
    // offset, the rewind also moves the registered descriptor.
    if (const int opened = openedFile; opened >= 0) {
        // A copy of the given descriptor, read from its start.
        const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
        return fd;
    }
    // O_NONBLOCK keeps open from hanging on a FIFO; once the file is known to be regular it is
    // cleared, so reads block as usual.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Reads until count bytes arrive, retrying on EINTR and stopping at end of file or on an error;
// the result can be short.
int64_t ReadFull(int fd, void* buffer, int64_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

} // namespace

TImageFormat GetImageFormat(const std::string& FileName) {
    const int fd = OpenRegular(FileName);
    if (fd < 0) return ifUnknown;
    // Zeroed, so bytes beyond a short read compare as zero.
    uint8_t b[12] = {};
    const auto got = ReadFull(fd, b, sizeof b);
    ::close(fd);
    // Bytes are combined little-endian: the bytes FF D8 give the word 0xD8FF.
    const uint32_t word = b[0] | (uint32_t(b[1]) << 8);
    const uint32_t dword = word | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    if (word == 0xD8FF) return ifJpeg;
    if (word == 0x4D42) return ifBmp;
    if (dword == 0x38464947) return ifGif;
    if (b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return ifPng;
    // A JP2 file starts with two zero bytes too; icons never carry its signature.
    if (got > 0 && IsJp2Signature(b, size_t(got))) return ifJ2k;
    if (word == 0) return ifIco;
    if (dword == 0x51FF4FFF) return ifJ2k;
    if (dword == 0x000002CE) return ifWic;
    if (word == 0x4D4D || word == 0x4949) return ifTiff;
    return ifUnknown;
}

// ---------------------------------------------------------------------------
// Loader base.

TImgCtrl::TImgCtrl() = default;

TImgCtrl::~TImgCtrl() = default;

void TImgCtrl::LoadFromFile(const std::string&) {
    FDib = nullptr;
    FFileName.clear();
    FErrorCode = 0;
    FPartial = false;
}

// Reports the buffer as it is now; a loader may replace FDib during a load.
void TImgCtrl::DoProgress(int nScanLineFrom, int nScanLineTo, TImgEvent ImgEvent) {
    if (OnProgress) OnProgress(this, FDib.load(), nScanLineFrom, nScanLineTo, ImgEvent);
}

void TImgCtrl::DoError(unsigned long Code) {
    if (OnError) OnError(this, FormatErrorMessage(Code));
}

std::string TImgCtrl::FormatErrorMessage(unsigned long Code) {
    if (Code < 3000) return SysErrorMessage(int(Code));
    switch (Code) {
    case 3000:
        return "Unknown error.";
    case 3001:
        return "Error setting tiff directory.";
    case 3002:
        return "Invalid bitmap file.";
    default:
        return {};
    }
}

// For a 400x300 box and an 800x400 picture, h is 1.33 and w is 2, so k is 400/800 = 0.5; an empty
// box gives 0.1, and a picture smaller on both sides gives 1.
long double TImgCtrl::CalcDisplayCoeff(unsigned BoxWidth, unsigned BoxHeight, unsigned Width,
                                       unsigned Height) {
    if (BoxWidth == 0 || BoxHeight == 0) return 0.1L;
    if (Width < BoxWidth && Height < BoxHeight) return 1.0L;
    const long double h = (long double)Height / BoxHeight;
    const long double w = (long double)Width / BoxWidth;
    if (h > w) return (long double)BoxHeight / Height;
    return (long double)BoxWidth / Width;
}

// NaN, infinite, zero and negative coefficients all go to Fail with IMG_ERR_UNKNOWN.
double TImgCtrl::CheckedDisplayCoeff() const {
    const double k = FDisplayCoeff;
    if (!std::isfinite(k) || !(k > 0)) Fail(IMG_ERR_UNKNOWN);
    return k;
}

// A LoadError carrying code 0 still counts as a failure, with IMG_ERR_UNKNOWN. On any failure the
// buffer and name are dropped and DoError runs once.
void TImgCtrl::RunLoad(const std::function<void()>& Body) {
    try {
        Body();
    } catch (const LoadError& error) {
        FErrorCode = error.code ? error.code : IMG_ERR_UNKNOWN;
    } catch (const std::bad_alloc&) {
        FErrorCode = IMG_ERR_NOMEMORY;
    } catch (const EUnsupportedFormat&) {
        FErrorCode = IMG_ERR_BADFORMAT;
    } catch (...) {
        FErrorCode = IMG_ERR_UNKNOWN;
    }
    if (FErrorCode != 0) {
        FDib = nullptr;
        FFileName.clear();
        DoError(FErrorCode);
    }
}

void TImgCtrl::RunFilteredLoad(
    const std::string& FileName,
    const std::function<void(TLoaderFile& file, filter_block& block)>& Body) {
    // Locals are destroyed in reverse order, so the file closes before the guard gives up the
    // filter block.
    RunLoad([&] {
        filter_block block;
        FilterGuard guard{&block};
        TLoaderFile file(FileName);
        Body(file, block);
    });
}

void TImgCtrl::MakeFilteredDib(filter_block& block) {
    // The output size comes from filter_init; the buffer is built at that size, 24 bits deep.
    PELMORA_CHECK(filter_init(&block), Fail(IMG_ERR_NOMEMORY));
    FDispHeight = block.out_height;
    FDispWidth = block.out_width;
    FDib = dib_create(FDispWidth, FDispHeight, 24);
    PELMORA_CHECK(FDib.load(), Fail(IMG_ERR_NOMEMORY));
}

// ---------------------------------------------------------------------------
// Loader file.

TLoaderFile::TLoaderFile(const std::string& FileName) {
    FHandle = OpenRegular(FileName);
    if (FHandle < 0) Fail(IMG_ERR_OPEN);
    struct stat st;
    if (fstat(FHandle, &st) != 0) {
        ::close(FHandle);
        Fail(IMG_ERR_OPEN);
    }
    FSize = st.st_size;
}

TLoaderFile::~TLoaderFile() {
    if (FHandle >= 0) ::close(FHandle);
}

int64_t TLoaderFile::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    return ReadFull(FHandle, buffer, count);
}

int64_t TLoaderFile::Write(const void*, int64_t) {
    return 0;
}

int64_t TLoaderFile::Seek(int64_t offset, int origin) {
    const int64_t now = ::lseek(FHandle, 0, SEEK_CUR);
    int64_t target = offset;
    if (origin == soCurrent) target = now + offset;
    if (origin == soEnd) target = FSize + offset;
    if (target < 0 || target > FSize) Fail(IMG_ERR_READ);
    if (target == now) return now;
    return ::lseek(FHandle, target, SEEK_SET);
}

// A short read is a read failure.
void TLoaderFile::ReadExact(void* buffer, int64_t count) {
    if (Read(buffer, count) != count) Fail(IMG_ERR_READ);
}

} // namespace pelmora
