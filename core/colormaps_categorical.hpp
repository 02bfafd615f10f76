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

namespace colormap_tables {

consteval int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw "not a hexadecimal digit";
}

// "rrggbb rrggbb ...": N colours take 7N characters with the terminating zero, so the
// colour count follows from the literal's size and cannot drift from the text. Every
// colour is opaque, its channels exact byte / 255.
template <std::size_t L>
consteval std::array<Rgba, L / 7> from_hex(const char (&text)[L]) {
    static_assert(L % 7 == 0, "colours are six hexadecimal digits separated by one blank");
    std::array<Rgba, L / 7> out{};
    for (std::size_t k = 0; k < L / 7; ++k) {
        const char* c = text + 7 * k;
        for (std::size_t ch = 0; ch < 3; ++ch)
            out[k][ch] = static_cast<float>(hex_digit(c[2 * ch]) * 16 + hex_digit(c[2 * ch + 1])) / 255.0f;
        out[k][3] = 1.0f;
    }
    return out;
}

}  // namespace colormap_tables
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
