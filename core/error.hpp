// The one error type of the library. A thrown kelvo::Error (or any exception) inside a
// request body fails that request; the bindings turn it into a Python exception at one
// point. Inner code says what failed; outer code adds only what it knows, as a cause chain.
#pragma once

#include <exception>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo {

class Error : public std::runtime_error {
public:
    explicit Error(std::string message) : std::runtime_error(std::move(message)) {}
    Error(std::string message, const std::exception& cause)
        : std::runtime_error(std::move(message) + ": " + cause.what()) {}
};

// Where in a document a value stands, written as the document's keys and indexes are
// written in code: "plot_params.layers[0].layer_params.position_x.values[3]". Built from
// the inside out while an error passes the readers of the enclosing records.
class KeyPath {
public:
    // A key becomes ".key" (or ["key"] when it is not a plain name), an index "[i]".
    void within_key(std::string_view key);
    void within_index(std::size_t index);

    const std::string& text() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

private:
    void prepend(std::string segment);

    std::string text_;
};

// Thrown by readers of records (JSON or Python values). The reason is the reader's own
// description of the problem ("missing field `x`", ...); the readers of the enclosing
// records put the key or index under which the failing value stood in front of its path
// as the error passes them, so that the message says where in the document it failed:
// "plot_params.layers[0].layer_params.position_x.values[3]: invalid type: null, expected a finite number".
class ReadError : public Error {
public:
    explicit ReadError(std::string reason) : Error(reason), reason_(std::move(reason)) {}

    void within_key(std::string_view key) {
        path_.within_key(key);
        text_ = fmt::format("{}: {}", path_.text(), reason_);
    }
    void within_index(std::size_t index) {
        path_.within_index(index);
        text_ = fmt::format("{}: {}", path_.text(), reason_);
    }

    const std::string& reason() const noexcept { return reason_; }
    // Empty when the error was raised at the top of what was read.
    const KeyPath& path() const noexcept { return path_; }
    const char* what() const noexcept override { return path_.empty() ? reason_.c_str() : text_.c_str(); }

private:
    std::string reason_;
    KeyPath path_;
    std::string text_;  // "path: reason"
};

// A failure of a sublayer, which a composite or Zarr-backed layer builds from a record
// of its own: the path of a ReadError names a key of that record, not of the document,
// so it is kept as text, and the layers around it add nothing to it.
[[noreturn]] inline void throw_sublayer_failure(const ReadError& e) { throw Error(e.what()); }

// An exception of the host that a request hands back to its caller as itself (a
// KeyboardInterrupt raised by the code behind a store call, say): the outer code that
// adds what it knows to an error passes this one on unchanged.
class HostException : public Error {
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
