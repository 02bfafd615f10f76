#pragma once

namespace kelvo::runtime {

// One request in flight, from its start until its result has been handed over. When the
// last request in flight ends, the memory the requests freed goes back to the system:
// glibc keeps freed memory in its arenas for reuse, one arena per thread that allocated,
// so a burst of requests on many worker threads would otherwise leave gigabytes resident
// long after it. The first request also fixes glibc's mmap and trim thresholds, without
// which each arena keeps a free top that the trim cannot reach.
class InFlight {
public:
    InFlight();
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// Calls `release` (from a worker thread, without the interpreter lock) whenever the last
// request in flight ends, just before the freed memory goes back to the system: for
// memory kept for reuse while requests run.
void on_last_request_end(void (*release)());

}  // namespace kelvo::runtime
