#include "core/gpu/log_bridge.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <webgpu/wgpu.h>

#include "core/gpu/handle.hpp"
#include "core/gpu/process_guards.hpp"
#include "core/log.hpp"

namespace kelvo::gpu {
namespace {

log::Level to_log_level(WGPULogLevel level) {
    switch (level) {
        case WGPULogLevel_Error: return log::Level::Error;
        case WGPULogLevel_Warn: return log::Level::Warn;
        case WGPULogLevel_Info: return log::Level::Info;
        case WGPULogLevel_Debug: return log::Level::Debug;
        default: return log::Level::Trace;
    }
}

WGPULogLevel to_wgpu_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return WGPULogLevel_Error;
        case log::Level::Warn: return WGPULogLevel_Warn;
        case log::Level::Info: return WGPULogLevel_Info;
        case log::Level::Debug: return WGPULogLevel_Debug;
        case log::Level::Trace: return WGPULogLevel_Trace;
    }
    return WGPULogLevel_Warn;
}

// wgpu-native's records carry no module path, so they all go out under one target.
constexpr std::string_view kWgpuTarget = "wgpu_native";

// The GPU library's records written during this thread's driver calls.
struct HeldRecord {
    log::Level level;
    std::string message;
};
thread_local std::vector<HeldRecord> t_held_records;

void on_wgpu_log(WGPULogLevel level, WGPUStringView message, void*) noexcept {
    if (in_driver_call()) {
        try {
            t_held_records.push_back({to_log_level(level), std::string(text(message))});
        } catch (...) {
            // A record that cannot be kept is lost; nothing may leave a C callback.
        }
        return;
    }
    log::write(to_log_level(level), kWgpuTarget, text(message));
}

void pass_on_held_records() {
    if (t_held_records.empty()) return;
    std::vector<HeldRecord> records;
    records.swap(t_held_records);
    for (const HeldRecord& record : records) log::write(record.level, kWgpuTarget, record.message);
}

}  // namespace

void install_log_bridge() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Before the first record can be held back.
        on_last_driver_call_end(pass_on_held_records);
        wgpuSetLogCallback(on_wgpu_log, nullptr);
        // wgpu-native formats every record its level admits: ask for exactly what the
        // sink takes for the target, so nothing is formatted only to be dropped and
        // nothing the sink asks for is held back.
        wgpuSetLogLevel(to_wgpu_level(log::max_level_for(kWgpuTarget)));
    });
}

}  // namespace kelvo::gpu
