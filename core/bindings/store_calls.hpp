// The store calls into the Python module "kelvo_bound.zarr": status peeks (synchronous,
// under the interpreter lock) and fetches (a Python awaitable run on the request's event
// loop, its result sent back through a one-shot channel; no lock is held while waiting).
#pragma once

#include <memory>

#include "core/render_traits.hpp"
#include "core/store_calls.hpp"

namespace kelvo::bindings::python {

// Has the memory that the directory store's file reads (kelvo_bound._files) keep for
// reuse handed back when the requests end. Called by the module's initialisation, with
// the interpreter lock; nothing happens without that module.
void import_file_bytes();

// The process's implementation, installed by the module's initialisation.
store_calls::StoreCalls& python_store_calls();

// The registration numbers of the names kelvo_bound.zarr serves now (none when that module
// was never imported). Called with the interpreter lock, when a request starts; the same
// map is handed out again while the registrations have not changed.
std::shared_ptr<const render_traits::StoreRegistrations> store_registrations();

store_calls::ZarrPeekResult zarr_get_status(const std::string& store_name, const std::string& key);
Task<zarr::Bytes> zarr_get(std::string store_name, std::string key);

}  // namespace kelvo::bindings::python
