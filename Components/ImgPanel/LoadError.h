#pragma once

namespace pelmora {

// How a load fails: every failure inside a load is a LoadError thrown by Fail,
// and TImgCtrl::RunLoad is the one place that catches it and ends the load
// with its code. No Qt and no loader base here, so the WIC core can fail the
// same way.

// Error codes a load can end with (below 3000: system error numbers, shown
// with the system's text).
enum : unsigned long {
    IMG_ERR_NOMEMORY = 8,     // a pixel buffer or scratch block could not be had
    IMG_ERR_BADFORMAT = 11,   // unsupported colour type
    IMG_ERR_READ = 30,        // short read, or an offset outside the file
    IMG_ERR_OPEN = 110,       // the file (or the codec's stream on it) could not be opened
    IMG_ERR_ABORTED = 995,    // AbortLoading was called
    IMG_ERR_UNKNOWN = 3000,   // any other failure
    IMG_ERR_TIFFDIR = 3001,   // a TIFF directory could not be selected
    IMG_ERR_BADBITMAP = 3002, // an unusable bitmap header
};

struct LoadError {
    unsigned long code;
};

// Ends the running load with a code.
[[noreturn]] inline void Fail(unsigned long code) {
    throw LoadError{code};
}

} // namespace pelmora
