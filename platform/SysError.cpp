/*
 * Maps a fixed handful of numeric error codes to English message texts. Any code not listed gives
 * an empty string, so callers can test for empty and fall back to text of their own.
 */
#include "platform/SysError.h"

namespace pelmora {

std::string SysErrorMessage(int code) {
    switch (code) {
    case 2:
        return "The system cannot find the file specified.";
    case 8:
        return "Not enough memory resources are available to process this command.";
    case 11:
        return "An attempt was made to load a program with an incorrect format.";
    case 30:
        return "The system cannot read from the specified device.";
    case 110:
        return "The system cannot open the device or file specified.";
    case 995:
        return "The I/O operation has been aborted because of either a thread exit or an "
               "application request.";
    default:
        return {};
    }
}

} // namespace pelmora
