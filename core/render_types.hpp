#pragma once

#include <cstdint>

namespace kelvo::render_types {

// What a layer's prepare reports: Incomplete when data it needs was not yet available
// (a load ran past the time limit, or a store or the font store said "not ready").
enum class PrepareResult : std::uint8_t { Complete = 0, Incomplete = 1 };

}  // namespace kelvo::render_types
