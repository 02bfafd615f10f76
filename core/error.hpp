// The one error type of the library. A thrown kelvo::Error (or any exception) inside a
// request body fails that request; the bindings turn it into a Python exception at one
// point. Inner code says what failed; outer code adds only what it knows, as a cause chain.
#pragma once

#include <exception>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelvo {

class Error : public std::runtime_error {
public:
    explicit Error(std::string message) : std::runtime_error(std::move(message)) {}
    Error(std::string message, const std::exception& cause)
        : std::runtime_error(std::move(message) + ": " + cause.what()) {}
};

// Thrown by readers of records (JSON or Python values). The message is the reader's own
// description of the problem ("missing field `x`", ...).
class ReadError : public Error {
public:
    using Error::Error;
};

template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
    throw Error(fmt::format(format, std::forward<Args>(args)...));
}

// The message of whatever was thrown; "unknown error" for anything that carries no text.
inline std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace kelvo
