// Coordinate columns as the GPU takes them: the refusal of a coordinate that no 32-bit
// float holds, and the finite range of a column. The data textures and the vertex stages
// hold coordinates in 32 bits, so a 64-bit float that no 32-bit float holds is refused,
// naming where it stands, rather than drawn at infinity. The finite range of a column
// tells a layer whether its geometry lies near the view without a pass over every
// element's placement.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/numeric_data.hpp"

namespace kelvo::placement {

// A coordinate as the GPU takes it. A finite value that no 32-bit float holds fails,
// naming the column's key and the element's index: it cannot be placed.
float narrow(double value, std::string_view key, std::size_t index);

// Checks a coordinate that goes to the GPU shifted relative to the view
// (gpu_placement.hpp): `shifted` is what the GPU would take. A finite value whose shifted
// value no 32-bit float holds fails as narrow does, naming the value as given; one that
// is not finite passes, as narrow passes it.
void check_shifted(double value, double shifted, std::string_view key, std::size_t index);

// The least and greatest finite element of a column, of the elements first, first + step,
// ... only when given (the x or the y of interleaved coordinates); absent when it has none.
std::optional<std::array<double, 2>> finite_range(const numeric_data::NumericData& column, std::size_t first = 0,
                                                  std::size_t step = 1);

// Fails as narrow does at the first finite element of a 64-bit float column that no
// 32-bit float holds; other columns always fit.
void check_narrows(const numeric_data::NumericData& column, std::string_view key);

}  // namespace kelvo::placement
