#pragma once
// The library's failure kinds. Every exception carries its message as what().
// An "inner exception" is a std::nested_exception: read it with std::rethrow_if_nested.

#include <stdexcept>
#include <string>

#include "kessling/platform/export.hpp"

namespace Kessling {

class KESSLING_API ArgumentException : public std::invalid_argument {
public:
    explicit ArgumentException(const std::string& message, std::string paramName = {})
        : std::invalid_argument(message), paramName_(std::move(paramName)) {}
    // Empty when the failure names no parameter.
    const std::string& ParamName() const noexcept { return paramName_; }

private:
    std::string paramName_;
};

class KESSLING_API ArgumentNullException : public ArgumentException {
public:
    explicit ArgumentNullException(std::string paramName, const std::string& message = "Value cannot be null.")
        : ArgumentException(message, std::move(paramName)) {}
};

class KESSLING_API ArgumentOutOfRangeException : public ArgumentException {
public:
    explicit ArgumentOutOfRangeException(std::string paramName,
                                         const std::string& message = "Specified argument was out of the range of valid values.")
        : ArgumentException(message, std::move(paramName)) {}
};

class KESSLING_API InvalidOperationException : public std::logic_error {
public:
    explicit InvalidOperationException(const std::string& message) : std::logic_error(message) {}
};

class KESSLING_API ObjectDisposedException : public InvalidOperationException {
public:
    explicit ObjectDisposedException(std::string objectName)
        : InvalidOperationException("Cannot access a disposed object. Object name: '" + objectName + "'."),
          objectName_(std::move(objectName)) {}
    const std::string& ObjectName() const noexcept { return objectName_; }

private:
    std::string objectName_;
};

class KESSLING_API NotSupportedException : public std::logic_error {
public:
    explicit NotSupportedException(const std::string& message) : std::logic_error(message) {}
};

class KESSLING_API IOException : public std::runtime_error {
public:
    explicit IOException(const std::string& message) : std::runtime_error(message) {}
};

class KESSLING_API FileNotFoundException : public IOException {
public:
    explicit FileNotFoundException(const std::string& message, std::string fileName = {})
        : IOException(message), fileName_(std::move(fileName)) {}
    const std::string& FileName() const noexcept { return fileName_; }

private:
    std::string fileName_;
};

// Thrown when a wait ends because its caller asked it to stop (a std::stop_token).
class KESSLING_API OperationCanceledException final : public std::runtime_error {
public:
    explicit OperationCanceledException(const std::string& message) : std::runtime_error(message) {}
};

// Thrown when the engine reports a failure while torrents are added, settings are applied or
// alerts are translated; the message names the failed step and carries the engine's description.
class KESSLING_API TorrentException final : public std::runtime_error {
public:
    explicit TorrentException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Kessling
