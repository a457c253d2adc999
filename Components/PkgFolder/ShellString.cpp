/*
 * Gives CShellString its storage life: GetPointer must be called before the folder fills the
 * record, and ToString reads it afterwards. GetPointer copies the item's list into FPidl, and
 * ToString reads whichever of the three forms the folder chose. Reset is the only place a wide
 * string is given back to the task allocator.
 */
#include "Components/PkgFolder/ShellString.h"
#include "platform/Check.h"

#include <cstring>

namespace pelmora {

CShellString::CShellString() {
    std::memset(&FStrRet, 0, sizeof FStrRet);
}

CShellString::~CShellString() {
    Reset();
}

// Reset runs first so that a wide string from an earlier call is freed before the record is zeroed
// and reused.
STRRET* CShellString::GetPointer(LPCITEMIDLIST pidl, unsigned kind) {
    Reset();
    FPidl = CShellPidl(pidl);
    PELMORA_ASSERT(FPidl, "CShellString::GetPointer");
    // The folder may overwrite uType with another form; ToString follows whatever form ends up
    // there.
    FStrRet.uType = kind;
    return &FStrRet;
}

std::string CShellString::ToString() const {
    switch (FStrRet.uType) {
    case STRRET_WSTR:
        return FStrRet.pOleStr ? std::string(FStrRet.pOleStr) : std::string();
    case STRRET_OFFSET: {
        // The name lies inside our copy of the list; never read past its block.
        PELMORA_CHECK(FPidl, return {});
        SMallocPtr malloc;
        const std::size_t size = malloc->GetSize(FPidl.Get());
        if (FStrRet.uOffset >= size) return {};
        const char* start = reinterpret_cast<const char*>(FPidl.Get()) + FStrRet.uOffset;
        // The search is bounded by the block's allocated size, so a name with no terminator before
        // the block ends gives an empty string.
        const void* end = std::memchr(start, 0, size - FStrRet.uOffset);
        return end ? std::string(start, static_cast<const char*>(end)) : std::string();
    }
    case STRRET_CSTR:
        // strnlen caps the length at the array size, so an array filled to the end without a
        // terminator still gives at most that many characters.
        return std::string(FStrRet.cStr, strnlen(FStrRet.cStr, sizeof FStrRet.cStr));
    default:
        return {};
    }
}

void CShellString::Reset() {
    // Only the wide-string form owns memory; the other two forms live inside the record or inside
    // FPidl.
    if (FStrRet.uType == STRRET_WSTR && FStrRet.pOleStr) {
        SMallocPtr malloc;
        malloc->Free(FStrRet.pOleStr);
    }
    std::memset(&FStrRet, 0, sizeof FStrRet);
}

} // namespace pelmora
