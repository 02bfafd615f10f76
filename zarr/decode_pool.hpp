// The reader's own threads for decoding chunks. They never take the interpreter lock:
// besides decoding, only the directory storage's file reads run on them, while Python
// store reads stay on the event loop or the thread that starts them.
#pragma once

#include <functional>
#include <vector>

#include "core/async.hpp"

namespace kelvo::zarr {

// Runs every job on the decoding threads, in parallel, and resumes the caller on its own
// executor once all of them have finished (a started job is always waited for, even when
// the caller is cancelled, so that jobs never outlive what they write into). The failure
// of the first failing job, in job order, is rethrown.
Task<void> run_decode_jobs(std::vector<std::function<void()>> jobs);

}  // namespace kelvo::zarr
