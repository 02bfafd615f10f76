// The store calls into the Python module "kelvo_bound.zarr": status peeks (synchronous,
// under the interpreter lock) and fetches (a Python awaitable run on the request's event
// loop, its result sent back through a one-shot channel; no lock is held while waiting).
#pragma once

#include <memory>

#include "core/bindings/py.hpp"
#include "core/render_traits.hpp"
#include "core/store_calls.hpp"

namespace kelvo::bindings::python {

// Has the memory that the directory store's file reads (kelvo_bound._files) keep for
// reuse handed back when the requests end. Called by the module's initialisation, with
// the interpreter lock; nothing happens without that module.
void import_file_bytes();

// The process's implementation, installed by the module's initialisation.
store_calls::StoreCalls& python_store_calls();

// What kelvo_bound.zarr serves at one moment: the registration numbers of its names and
// its dict of stores by name (neither when that module was never imported).
struct ServedStores {
    std::shared_ptr<const render_traits::StoreRegistrations> registrations;
    Ref stores;
};

// What is served now. Called with the interpreter lock, when a request starts; the same
// numbers are handed out again while the registrations have not changed.
ServedStores served_stores();

// Makes `stores` (from served_stores) what every store call of a request reads from, by
// setting it in `context`, the request's own copy of its caller's context, which no thread
// has entered yet. The store calls run in copies of that context. With the lock.
void pin_request_stores(PyObject* context, PyObject* stores);

store_calls::ZarrPeekResult zarr_get_status(const std::string& store_name, const std::string& key);
Task<zarr::Bytes> zarr_get(std::string store_name, std::string key);

}  // namespace kelvo::bindings::python
