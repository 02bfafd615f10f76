// Coordinate columns as the layers hand them on: the one check of a coordinate, which every
// layer runs in every format, and the finite range of a column, which tells a layer
// whether its geometry lies near the view without a pass over every element's placement.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/numeric_data.hpp"

namespace kelvo::placement {

// Where a coordinate stands in the document, for a refusal to name: key[index], followed
// by .field for a record's field (commands[3].x1).
struct Where {
    std::string_view key;
    std::size_t index = 0;
    std::string_view field = {};
};

// The one check of a coordinate, the rule every layer follows in every format. Fails,
// naming where it stands:
// - an infinity, which has no place (a Float32 column turns a document's number beyond
//   ±3.4028235e38 into one);
// - a finite value whose `shifted` value, what the GPU takes where it is given, lies
//   beyond what a 32-bit float holds: asked only of geometry that could not be cut to the
//   view (view_clip.hpp), whose vertices must be placed as they are.
// NaN passes: a missing value, drawn nowhere.
void check_coordinate(double value, std::optional<double> shifted, const Where& where);
// The first part of that check for every element of a column (element i named key[i]):
// run when a layer is made, so that every format and every pick refuses alike. Integer
// columns always pass.
void check_coordinates(const numeric_data::NumericData& column, std::string_view key);

// The least and greatest finite element of a column, of the elements first, first + step,
// ... only when given (the x or the y of interleaved coordinates); absent when it has none.
std::optional<std::array<double, 2>> finite_range(const numeric_data::NumericData& column, std::size_t first = 0,
                                                  std::size_t step = 1);

// Calls f(i, v) for every element i of a Float32 or Float64 column, in double; integer
// columns hold no infinity and no value past what a 32-bit float holds.
template <class F>
void each_float(const numeric_data::NumericData& column, F&& f) {
    const auto t = column.element_type();
    if (t != numeric_data::ElementType::Float32 && t != numeric_data::ElementType::Float64) return;
    column.visit([&](const auto& values) {
        for (std::size_t i = 0; i < values->size(); ++i) f(i, static_cast<double>((*values)[i]));
    });
}

}  // namespace kelvo::placement
