// Phase timings of a request, for finding where its time goes. Each phase ends with
// `lap`; `log` writes all of them as one debug record under the target
// "kelvo_core::timings" (the Python logger "kelvo_core.timings"), for example
//   render phases: layer build 1.2 ms, device 40.1 ms, prepare 0.0 ms, encode 3.0 ms, ...
// Nothing is written unless that logger lets debug records through.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::timings {

inline constexpr std::string_view kTarget = "kelvo_core::timings";

class PhaseClock {
public:
    PhaseClock() : last_(std::chrono::steady_clock::now()) {}

    // The time since the previous lap (or since the clock started) is `phase`'s.
    void lap(std::string_view phase);

    // "layer build 1.2 ms, device 40.1 ms"
    std::string text() const;
    // One debug record: "<what> phases: <text>".
    void log(std::string_view what) const;

private:
    std::chrono::steady_clock::time_point last_;
    std::vector<std::pair<std::string, double>> phases_;  // name, milliseconds
};

// Laps `clock` when there is one: the request paths that keep no timings pass none.
inline void lap(PhaseClock* clock, std::string_view phase) {
    if (clock) clock->lap(phase);
}

}  // namespace kelvo::timings
