#pragma once
// Owning wrappers of the shell's objects: ID lists in task-allocator memory,
// reference-counted interface pointers and the process-wide allocator and
// desktop folder. No shell object or ID-list block is held by a bare pointer.
#include "platform/Assert.h"
#include "platform/shell/Shell.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace pelmora {

// ---- ID-list arithmetic -----------------------------------------------------
// Sizes count the records without the 2-byte terminator unless said otherwise.
// Every new block comes from the task allocator and belongs to the caller.

// Sum of the record counts up to the terminator; 0 for null.
std::size_t PidlGetSize(LPCITEMIDLIST pidl);
// The record after this one; null for null, the terminator or the last record.
LPITEMIDLIST PidlGetNext(LPCITEMIDLIST pidl);
// The last record; the list itself when empty; null for null.
LPITEMIDLIST PidlGetLast(LPCITEMIDLIST pidl);
// a's records, b's records, terminator; null when both are null.
LPITEMIDLIST PidlConcat(LPCITEMIDLIST a, LPCITEMIDLIST b);
// All records before the last (the empty list for a one-record list).
LPITEMIDLIST PidlCopyParent(LPCITEMIDLIST pidl);
// Gives a block back to the task allocator.
void PidlFree(LPITEMIDLIST pidl);

// The full size, terminator included; 0 for null.
std::size_t SFGetPidlSize(LPCITEMIDLIST pidl);
// A whole copy; null for null.
LPITEMIDLIST SFPidlCpy(LPCITEMIDLIST pidl);
// head's records followed by the whole of tail; null when tail is null. A null
// head counts as the empty list.
LPITEMIDLIST SFPidlCat(LPCITEMIDLIST tail, LPCITEMIDLIST head);
// prefix's records, then only the first record of list, then a terminator;
// null when list is null.
LPITEMIDLIST SFPidlCatOnlyOne(LPCITEMIDLIST list, LPCITEMIDLIST prefix);

// ---- owned allocator blocks ------------------------------------------------

template <class TYPE> class TSharedObject {
public:
    TSharedObject() = default;
    TSharedObject(const TSharedObject& other) { Copy(other); }
    TSharedObject(TSharedObject&& other) noexcept : FObject(other.Detach()) {}
    TSharedObject& operator=(const TSharedObject& other) {
        if (this != &other) {
            Free();
            Copy(other);
        }
        return *this;
    }
    TSharedObject& operator=(TSharedObject&& other) noexcept {
        if (this != &other) {
            Free();
            FObject = other.Detach();
        }
        return *this;
    }
    virtual ~TSharedObject() { Free(); }

    void Free();
    TYPE* Detach() { return std::exchange(FObject, nullptr); }
    // Takes ownership of p; the object should be empty (a held block is freed).
    void Attach(TYPE* p) {
        PELMORA_ASSERT(FObject == nullptr, "TSharedObject<TYPE>::Attach");
        Free();
        FObject = p;
    }
    // A deep copy of the whole allocation of other's block.
    void Copy(const TSharedObject& other);

    TYPE* Get() const { return FObject; }
    operator TYPE*() const { return FObject; }
    explicit operator bool() const { return FObject != nullptr; }

protected:
    TYPE* FObject = nullptr;
};

// An owned ID list.
class CShellPidl : public TSharedObject<_ITEMIDLIST> {
public:
    CShellPidl() = default;
    // A copy of the list.
    explicit CShellPidl(LPCITEMIDLIST pidl);
    // The parent's records followed by the child's.
    CShellPidl(LPCITEMIDLIST parent, LPCITEMIDLIST child);
    // The desktop's parse of a path; empty when the path does not parse.
    explicit CShellPidl(const std::string& path);
    // A special folder (CSIDL_DESKTOP, CSIDL_DRIVES, ...).
    explicit CShellPidl(int csidl);
    CShellPidl(const CShellPidl&) = default;
    CShellPidl(CShellPidl&&) noexcept = default;
    CShellPidl& operator=(const CShellPidl&) = default;
    CShellPidl& operator=(CShellPidl&&) noexcept = default;
    ~CShellPidl() override = default;
};

// The file-system path of an absolute list; empty for virtual items.
std::string PidlToPath(LPCITEMIDLIST pidl);

// ---- interface pointers ------------------------------------------------------

template <class I> class TInterfacePtr {
public:
    TInterfacePtr() = default;
    TInterfacePtr(I* p) : FObject(p) {
        if (FObject) FObject->AddRef();
    }
    TInterfacePtr(const TInterfacePtr& other) : TInterfacePtr(other.FObject) {}
    TInterfacePtr(TInterfacePtr&& other) noexcept
        : FObject(std::exchange(other.FObject, nullptr)) {}
    TInterfacePtr& operator=(I* p) {
        if (p) p->AddRef();
        if (FObject) FObject->Release();
        FObject = p;
        return *this;
    }
    TInterfacePtr& operator=(const TInterfacePtr& other) { return *this = other.FObject; }
    TInterfacePtr& operator=(TInterfacePtr&& other) noexcept {
        if (this != &other) {
            if (FObject) FObject->Release();
            FObject = std::exchange(other.FObject, nullptr);
        }
        return *this;
    }
    ~TInterfacePtr() {
        if (FObject) FObject->Release();
        FObject = nullptr;
    }

    // Takes over a reference that was handed out (no AddRef).
    void Attach(I* p) {
        if (FObject) FObject->Release();
        FObject = p;
    }
    I* Get() const { return FObject; }
    I* operator->() const { return FObject; }
    operator I*() const { return FObject; }
    explicit operator bool() const { return FObject != nullptr; }

protected:
    I* FObject = nullptr;
};

using SEnumIDListBase = TInterfacePtr<IEnumIDList>;

class SShellFolderPtr : public TInterfacePtr<IShellFolder> {
public:
    SShellFolderPtr() = default;
    SShellFolderPtr(IShellFolder* p) : TInterfacePtr(p) {}
    // The folder of a relative list below parent: the parent itself for the
    // empty list, else the parent's binding; null when binding fails.
    SShellFolderPtr(IShellFolder* parent, LPCITEMIDLIST pidl);
    // The folder of an absolute list, bound through the desktop.
    explicit SShellFolderPtr(LPCITEMIDLIST pidl);
};

class SEnumIDListPtr : public TInterfacePtr<IEnumIDList> {
public:
    SEnumIDListPtr() = default;
    // The folder's enumeration with the SHCONTF_ flags; null on failure.
    SEnumIDListPtr(IShellFolder* folder, std::uint32_t flags);
};

// A process-wide interface: one slot per type, filled by the first wrapper,
// counted per wrapper and emptied when the last reference goes.
template <class I, HRESULT (*Obtain)(I**)> class TStaticInterfacePtr {
public:
    TStaticInterfacePtr() {
        std::lock_guard lock(FLock);
        if (FSlot) {
            FSlot->AddRef();
        } else {
            I* p = nullptr;
            if (SUCCEEDED(Obtain(&p))) FSlot = p;
        }
        FObject = FSlot;
    }
    TStaticInterfacePtr(const TStaticInterfacePtr& other) {
        std::lock_guard lock(FLock);
        FObject = other.FObject;
        if (FObject) FObject->AddRef();
    }
    TStaticInterfacePtr& operator=(const TStaticInterfacePtr&) = delete;
    ~TStaticInterfacePtr() {
        std::lock_guard lock(FLock);
        if (FObject && FObject->Release() == 0 && FSlot == FObject) FSlot = nullptr;
    }
    I* Get() const { return FObject; }
    I* operator->() const { return FObject; }
    operator I*() const { return FObject; }
    explicit operator bool() const { return FObject != nullptr; }

private:
    I* FObject = nullptr;
    static inline std::mutex FLock;
    static inline I* FSlot = nullptr;
};

using SMallocPtr = TStaticInterfacePtr<IMalloc, SHGetMalloc>;
using SDesktopFolderPtr = TStaticInterfacePtr<IShellFolder, SHGetDesktopFolder>;

template <class TYPE> void TSharedObject<TYPE>::Free() {
    if (FObject) {
        SMallocPtr malloc;
        malloc->Free(FObject);
        FObject = nullptr;
    }
}

template <class TYPE> void TSharedObject<TYPE>::Copy(const TSharedObject& other) {
    Free();
    if (!other.FObject) return;
    SMallocPtr malloc;
    const std::size_t size = malloc->GetSize(other.FObject);
    PELMORA_ASSERT(size != 0, "TSharedObject<TYPE>::Copy");
    if (size == 0) return;
    auto* p = static_cast<TYPE*>(malloc->Alloc(size));
    if (p) std::memcpy(static_cast<void*>(p), other.FObject, size);
    FObject = p;
}

} // namespace pelmora
