// The fetches of a store read, made as one batch: the store function of kelvo_bound.zarr
// is called for every key under one holding of the interpreter lock on a blocking-call
// thread, the answers given at once are taken as they are, a directory store's files are
// read here without the lock, and the awaitables that must run on the request's event loop
// are scheduled there together; the reader is woken once, when the last has answered.
// Each answer is measured against what the read can use before any of it is copied.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bindings/store_call.hpp"
#include "core/async.hpp"
#include "core/zarr.hpp"

namespace kelvo::bindings::python {

// Has the memory that the directory store's file reads (kelvo_bound._files) keep for
// reuse handed back when the requests end, and lets the batches read those files here.
// Called by the module's initialisation, with the interpreter lock; nothing happens
// without that module.
void import_file_bytes();

// The store function's answers for every call, each as bytes that `most` bytes hold at
// most, in one batch.
Task<std::vector<zarr::ValueResult>> fetch_many(std::vector<StoreCall> calls, std::uint64_t most);

// One store function's answer as bytes, which `most` bytes hold at most.
Task<zarr::Bytes> fetch(StoreCall call, std::uint64_t most);

}  // namespace kelvo::bindings::python
