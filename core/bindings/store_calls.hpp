// The store calls into the Python module "kelvo_bound.zarr": status peeks (synchronous,
// under the interpreter lock) and fetches (a Python awaitable run on the request's event
// loop, its result sent back through a one-shot channel; no lock is held while waiting).
#pragma once

#include "core/store_calls.hpp"

namespace kelvo::bindings::python {

// Has the memory that the directory store's file reads (kelvo_bound._files) keep for
// reuse handed back when the requests end. Called by the module's initialisation, with
// the interpreter lock; nothing happens without that module.
void import_file_bytes();

// The process's implementation, installed by the module's initialisation.
store_calls::StoreCalls& python_store_calls();

store_calls::ZarrPeekResult zarr_get_status(const std::string& store_name, const std::string& key);
Task<zarr::Bytes> zarr_get(std::string store_name, std::string key);

}  // namespace kelvo::bindings::python
