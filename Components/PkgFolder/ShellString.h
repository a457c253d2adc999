#pragma once
// One display-name result of a folder, readable as text whatever form the
// folder chose. The list the name belongs to is copied, so a result that
// points into the list stays readable after the caller freed its own list.
#include "Components/PkgFolder/ShellWrappers.h"

#include <string>

namespace pelmora {

class CShellString {
public:
    CShellString();
    virtual ~CShellString();
    CShellString(const CShellString&) = delete;
    CShellString& operator=(const CShellString&) = delete;

    // Clears the previous result, keeps a copy of pidl and returns the record
    // that GetDisplayNameOf fills.
    STRRET* GetPointer(LPCITEMIDLIST pidl, unsigned kind = STRRET_WSTR);
    std::string ToString() const;
    void Reset();

private:
    CShellPidl FPidl;
    STRRET FStrRet;
};

} // namespace pelmora
