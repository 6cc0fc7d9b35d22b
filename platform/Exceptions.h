#pragma once
// Every failure the program reports is one of these; the application's event
// dispatch shows its message in the error box.

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A multimedia device refused to open or to act.
class EMCIDeviceError : public Exception {
public:
    using Exception::Exception;
};

// The per-user settings store could not be read or written.
class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// A checked conversion of a component to the wrong kind.
class EInvalidCast : public Exception {
public:
    using Exception::Exception;
};
