// One call of a function of the Python module "kelvo_bound.zarr", as the status peeks
// (python_store_calls.cpp) and the fetch batches (fetch_batch.cpp) make it: its arguments,
// the call itself in the calling request's context, and the messages of its failures,
// which name the store and the key first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/bindings/py.hpp"
#include "core/error.hpp"
#include "core/number_text.hpp"

namespace kelvo::bindings::python {

inline constexpr const char* kStoreModule = "kelvo_bound.zarr";

// "KeyError: 'x'" for the current Python exception, which is cleared.
std::string describe_python_error();

// One call of a function of kelvo_bound.zarr, owning its arguments: it may run after the
// wait for it was given up (a request cancelled while a status call blocks).
struct StoreCall {
    enum class Args { NameKey, Offset, Suffix };
    const char* function;
    Args args;
    std::string store, key;
    std::uint64_t a = 0, b = 0;  // offset and length, or the suffix length

    // Where a failure happened: the store and the key, which every message names first.
    std::string where() const { return fmt::format("store {} key {}", kelvo::quoted(store), kelvo::quoted(key)); }

    // The positional arguments; with the lock.
    PyObject* make_args() const;

    // Fails naming the call, with `what` and the current Python exception; a
    // KeyboardInterrupt or a SystemExit goes to the request's caller as itself.
    [[noreturn]] void fail_with_python_error(std::string_view what) const;
    template <class... Parts>
    [[noreturn]] void fail_here(fmt::format_string<Parts...> format, Parts&&... parts) const {
        fail("{}: {}", where(), fmt::format(format, std::forward<Parts>(parts)...));
    }
};

// Calls kelvo_bound.zarr.<function>(*args) in a copy of the calling request's context;
// the generic message on any Python failure. With the lock.
Ref call_store_function(const StoreCall& call);

}  // namespace kelvo::bindings::python
