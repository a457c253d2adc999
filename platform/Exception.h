#pragma once
// Failures carry a fixed English message; EAbort is the silent cancel.
#include <exception>
#include <string>

namespace pelmora {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }
    std::string Message;
};

class EAbort : public Exception {
public:
    using Exception::Exception;
};

// A file in a layout the program does not convert (a colour space it has no
// conversion for); the image panel shows it as an unsupported format.
class EUnsupportedFormat : public Exception {
public:
    using Exception::Exception;
};

// Stream failures (short reads and writes, files that cannot be opened or created).
class EStreamError : public Exception {
public:
    using Exception::Exception;
};

// A broken assumption of the program's own code, not a fault of the file:
// "internal error: <what>".
class EInternalError : public Exception {
public:
    explicit EInternalError(const std::string& what) : Exception("internal error: " + what) {}
};

} // namespace pelmora
