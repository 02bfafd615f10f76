// The store calls into the Python module "kelvo_bound.zarr": status peeks (synchronous
// Python, called under the interpreter lock on a blocking-call thread and awaited) and
// fetches (made in batches, fetch_batch.hpp; no lock and no worker is held while
// waiting), the stores a request reads from, and the process's StoreCalls. Failures name
// the store and the key.
#pragma once

#include <memory>

#include "core/bindings/py.hpp"
#include "core/render_traits.hpp"
#include "core/store_calls.hpp"

namespace kelvo::bindings::python {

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

Task<store_calls::ZarrPeekResult> zarr_get_status(std::string store_name, std::string key);
Task<zarr::Bytes> zarr_get(std::string store_name, std::string key);

}  // namespace kelvo::bindings::python
