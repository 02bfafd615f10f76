// The logging facade. Records carry a target ("kelvo_core::bindings::python"), a level
// and a source location; one process-wide sink receives them. The Python bindings
// install a sink that forwards to Python's logging; without a sink records are dropped.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace kelvo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::string_view file;
    unsigned line;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) noexcept = 0;
    // The most detailed level the sink takes for `target`; records past it would be
    // dropped. Libraries that format their records before handing them over ask first.
    virtual Level max_level(std::string_view /*target*/) noexcept { return Level::Trace; }
};

// Installs the process-wide sink. Only the first call succeeds; the sink then lives
// until the process ends (it is never destroyed, so records sent during exit are safe).
bool install_sink(Sink* sink) noexcept;
void set_max_level(Level level) noexcept;
bool enabled(Level level) noexcept;
// The most detailed level that reaches the sink for `target`: the process-wide maximum,
// narrowed by what the sink says it takes. Error when there is no sink.
Level max_level_for(std::string_view target) noexcept;

void write(Level level, std::string_view target, std::string_view message,
           std::source_location where = std::source_location::current()) noexcept;

// The library's own informational messages, for example that a data array is larger
// than the device's largest texture.
void info(std::string_view message, std::source_location where = std::source_location::current()) noexcept;

inline constexpr std::string_view kBindingsTarget = "kelvo_core::bindings::python";

}  // namespace kelvo::log
