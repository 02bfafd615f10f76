/*
 * Holds the one sink and the process-wide level in atomics, so any thread logs without a lock. A
 * record reaches the sink only after a sink is installed and set_max_level has raised the level
 * from its start of 0, which is below every Level; write itself never asks the sink's per-target
 * max_level.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>

namespace kelvo::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{0};  // nothing passes until a sink sets a level
}  // namespace

bool install_sink(Sink* sink) noexcept {
    Sink* expected = nullptr;
    // The exchange succeeds only while the stored sink is null, so a later call finds the first
    // sink in `expected` and returns false.
    return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

void set_max_level(Level level) noexcept { g_max_level.store(static_cast<int>(level), std::memory_order_release); }

bool enabled(Level level) noexcept { return static_cast<int>(level) <= g_max_level.load(std::memory_order_acquire); }

Level max_level_for(std::string_view target) noexcept {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    const int global = g_max_level.load(std::memory_order_acquire);
    // A level below Error, as the starting 0, still answers Error, the least detailed level.
    if (sink == nullptr || global < static_cast<int>(Level::Error)) return Level::Error;
    return static_cast<Level>(std::min(global, static_cast<int>(sink->max_level(target))));
}

void write(Level level, std::string_view target, std::string_view message, std::source_location where) noexcept {
    if (!enabled(level)) return;
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    sink->write(Record{level, target, message, where.file_name(), static_cast<unsigned>(where.line())});
}

void info(std::string_view message, std::source_location where) noexcept {
    write(Level::Info, kBindingsTarget, message, where);
}

}  // namespace kelvo::log
