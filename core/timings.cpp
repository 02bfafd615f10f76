/*
 * Implements PhaseClock: each lap records the time since the previous lap, and text and log format
 * every phase recorded so far.
 */
#include "core/timings.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace kelvo::timings {

void PhaseClock::lap(std::string_view phase) {
    const auto now = std::chrono::steady_clock::now();
    // Kept as fractional milliseconds, so 1500 µs becomes 1.5 and prints as "1.500 ms".
    phases_.emplace_back(std::string(phase), std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
}

std::string PhaseClock::text() const {
    std::string out;
    for (const auto& [name, ms] : phases_) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{} {:.3f} ms", name, ms);
    }
    return out;
}

void PhaseClock::log(std::string_view what) const {
    // Checked first, so the text is not built when debug records are off.
    if (!log::enabled(log::Level::Debug)) return;
    log::write(log::Level::Debug, kTarget, fmt::format("{} phases: {}", what, text()));
}

}  // namespace kelvo::timings
