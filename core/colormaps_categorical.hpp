// The built-in categorical palettes: fixed lists of opaque colours that integer category
// codes index (with wrap-around, done by the callers). Each colour is (r, g, b, 1) with
// every channel an exact byte / 255.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/json_read.hpp"

namespace kelvo {
// A colour as four floats, red first; the layout of the palette texture's texels.
using Rgba = std::array<float, 4>;
}  // namespace kelvo

namespace kelvo::render_traits {

// The enumerator's value is its position in kCategoricalColormapNames.
enum class CategoricalColormap : std::uint32_t {
    Accent,
    Category10,
    Category20,
    Category20b,
    Category20c,
    Observable10,
    Dark2,
    Paired,
    Pastel1,
    Pastel2,
    Set1,
    Set2,
    Set3,
    Tableau10,
    Tableau20,
};

inline constexpr std::array<std::string_view, 15> kCategoricalColormapNames{
    "Accent", "Category10", "Category20", "Category20b", "Category20c", "Observable10", "Dark2",     "Paired",
    "Pastel1", "Pastel2",   "Set1",       "Set2",        "Set3",        "Tableau10",    "Tableau20"};

// The name, or a one-entry map {name: null}.
CategoricalColormap read_categorical_colormap(const json::Json& v);

}  // namespace kelvo::render_traits

namespace kelvo::colormaps_categorical {

// The palette's colours, entry 0 first; static storage, nothing is allocated.
std::span<const Rgba> palette(render_traits::CategoricalColormap colormap);

}  // namespace kelvo::colormaps_categorical
