// The reader's own threads for decoding chunks. They never take the interpreter lock:
// besides decoding, only file reads run on them (the directory storage's, and a Python
// directory store's made natively), while other Python store reads stay on the event loop.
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

// Runs `job` on the decoding threads; it answers on its own. It must not throw.
void post_reader_job(std::function<void()> job);

}  // namespace kelvo::zarr
