/*
 * Parses and checks OME-Zarr dimension orders such as "tczyx", maps space unit names to table
 * indices and power-of-ten factors, and reads the channel settings records of the image and
 * bitmask layers. An OmeDimensionOrder built by either the constructor or try_from holds at most
 * five distinct axes, including X and Y. The position of an axis is its index in that list, which
 * the tile code uses to index array_shape.
 */
#include "zarr/layers/ome_zarr_utils.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/utf8.hpp"

namespace kelvo::layers::ome_zarr_utils {
namespace {

// One slot for each of the axis letters T, Z, C, Y and X.
constexpr std::size_t kMaxDims = 5;

// Letters match in either case, so "TCZYX" and "tczyx" give the same order.
std::optional<OmeDim> dim_of(char c) {
    switch (c) {
        case 't': case 'T': return OmeDim::T;
        case 'z': case 'Z': return OmeDim::Z;
        case 'c': case 'C': return OmeDim::C;
        case 'y': case 'Y': return OmeDim::Y;
        case 'x': case 'X': return OmeDim::X;
        default: return std::nullopt;
    }
}

// The earliest axis that occurs again later in the list.
std::optional<OmeDim> first_repeated(const std::vector<OmeDim>& dims) {
    // Pairwise scan, enough for at most a handful of axes; e.g. [Z, Y, X, Z] gives Z.
    for (std::size_t i = 0; i < dims.size(); ++i)
        for (std::size_t j = i + 1; j < dims.size(); ++j)
            if (dims[i] == dims[j]) return dims[i];
    return std::nullopt;
}

bool contains(const std::vector<OmeDim>& dims, OmeDim dim) { return std::find(dims.begin(), dims.end(), dim) != dims.end(); }

}  // namespace

char as_letter(OmeDim dim) {
    // Indexed by the enum's numeric value.
    static constexpr char kLetters[] = {'T', 'Z', 'C', 'Y', 'X'};
    return kLetters[static_cast<std::size_t>(dim)];
}

// The default is the two-axis order "yx": Y at position 0, X at 1.
OmeDimensionOrder::OmeDimensionOrder() : dims_{OmeDim::Y, OmeDim::X} {}

// Here failures go through fail; try_from runs the same checks but returns the message instead.
OmeDimensionOrder::OmeDimensionOrder(std::vector<OmeDim> dims) : dims_(std::move(dims)) {
    if (dims_.size() > kMaxDims) fail("OmeDimensionOrder cannot have more than 5 dimensions");
    if (auto twice = first_repeated(dims_)) {
        fail("assertion `left != right` failed: Duplicate dimension '{}'", as_letter(*twice));
    }
    if (!contains(dims_, OmeDim::X)) fail("OmeDimensionOrder must contain X");
    if (!contains(dims_, OmeDim::Y)) fail("OmeDimensionOrder must contain Y");
}

std::variant<OmeDimensionOrder, std::string> OmeDimensionOrder::try_from(std::string_view text) {
    std::vector<OmeDim> dims;
    for (std::size_t i = 0; i < text.size();) {
        auto dim = dim_of(text[i]);
        // An unknown character stops the parse, and the message shows the character at i as read
        // by utf8::character_at.
        if (!dim) {
            return fmt::format("Invalid dimension character '{}'", utf8::character_at(text, i));
        }
        dims.push_back(*dim);
        ++i;
    }
    // Checks run as count, duplicates, X, then Y: "tczyxx" reports "Too many dimensions: 6" rather
    // than the repeated X.
    if (dims.size() > kMaxDims) return fmt::format("Too many dimensions: {}", dims.size());
    if (auto twice = first_repeated(dims)) return fmt::format("Duplicate dimension '{}'", as_letter(*twice));
    if (!contains(dims, OmeDim::X)) return std::string("OmeDimensionOrder must contain X");
    if (!contains(dims, OmeDim::Y)) return std::string("OmeDimensionOrder must contain Y");
    // The list has passed the constructor's checks, so it is assigned directly after default
    // construction.
    OmeDimensionOrder order;
    order.dims_ = std::move(dims);
    return order;
}

// The axis's index in the order; none for an axis the order lacks, e.g. Z in "cyx".
std::optional<std::size_t> OmeDimensionOrder::position(OmeDim dim) const {
    auto it = std::find(dims_.begin(), dims_.end(), dim);
    if (it == dims_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - dims_.begin());
}

OmeDimensionOrder read_dimension_order(const json::Json& v) {
    auto parsed = OmeDimensionOrder::try_from(json::read_string(v));
    // The parse message becomes a ReadError of the value being read.
    if (auto* message = std::get_if<std::string>(&parsed)) throw ReadError(*message);
    return std::get<OmeDimensionOrder>(std::move(parsed));
}

// ---- Space units ----------------------------------------------------------------------

const std::array<SpaceUnit, 26> kSpaceUnits{{
    {"angstrom", {1.0, -10}},
    {"attometer", {1.0, -18}},
    {"centimeter", {1.0, -2}},
    {"decimeter", {1.0, -1}},
    {"exameter", {1.0, 18}},
    {"femtometer", {1.0, -15}},
    {"foot", {3.048, -1}},
    {"gigameter", {1.0, 9}},
    {"hectometer", {1.0, 2}},
    {"inch", {2.54, -2}},
    {"kilometer", {1.0, 3}},
    {"megameter", {1.0, 6}},
    {"meter", {1.0, 0}},
    {"micrometer", {1.0, -6}},
    {"mile", {1.609344, 3}},
    {"millimeter", {1.0, -3}},
    {"nanometer", {1.0, -9}},
    {"parsec", {3.0857, 16}},
    {"petameter", {1.0, 15}},
    {"picometer", {1.0, -12}},
    {"terameter", {1.0, 12}},
    {"yard", {9.144, -1}},
    {"yoctometer", {1.0, -24}},
    {"yottameter", {1.0, 24}},
    {"zeptometer", {1.0, -21}},
    {"zettameter", {1.0, 21}},
}};

// Exact, case-sensitive match; the code is the unit's index in kSpaceUnits, so the table's order
// fixes the codes: "angstrom" is 0, "meter" is 12.
std::optional<std::size_t> space_unit_code(std::string_view name) {
    for (std::size_t i = 0; i < kSpaceUnits.size(); ++i)
        if (kSpaceUnits[i].name == name) return i;
    return std::nullopt;
}

// The factor is a coefficient and a power of ten, e.g. inch {2.54, -2}; at() throws
// std::out_of_range for a code of 26 or more.
UnitFactor axis_unit_space_to_coefficient_and_exponent(std::size_t code) { return kSpaceUnits.at(code).factor; }

// ---- Channel records ------------------------------------------------------------------

namespace {

// Built at compile time: "c_index" followed by the bitmask layer's channel keys, giving the key
// list of the bitmask channel record.
constexpr auto kBitmaskChannelSettingFields = [] {
    const auto& style = bitmask_layer::kBitmaskChannelFields;
    std::array<std::string_view, 1 + std::tuple_size_v<std::decay_t<decltype(style)>>> all{};
    all[0] = "c_index";
    std::copy(style.begin(), style.end(), all.begin() + 1);
    return all;
}();

}  // namespace

OmeZarrChannelSetting read_channel_setting(const json::Json& v) {
    // The record is given the keys c_index, window and color; c_index is required, and
    // take_channel_fields reads the others into settings.
    json::Record r(v, "struct OmeZarrChannelSetting", {"c_index", "window", "color"});
    OmeZarrChannelSetting s;
    s.c_index = r.required("c_index", json::read_u32);
    bitmap_layer::take_channel_fields(r, s.settings);
    return s;
}

OmeZarrBitmaskChannelSetting read_bitmask_channel_setting(const json::Json& v) {
    json::Record r(v, "struct OmeZarrBitmaskChannelSetting", kBitmaskChannelSettingFields);
    OmeZarrBitmaskChannelSetting s;
    s.c_index = r.required("c_index", json::read_u32);
    bitmask_layer::take_bitmask_channel_fields(r, s.settings);
    return s;
}

// read_vec applies read_channel_setting to each element of the list.
std::vector<OmeZarrChannelSetting> read_channel_settings(const json::Json& v) {
    return json::read_vec(v, read_channel_setting);
}

std::vector<OmeZarrBitmaskChannelSetting> read_bitmask_channel_settings(const json::Json& v) {
    return json::read_vec(v, read_bitmask_channel_setting);
}

}  // namespace kelvo::layers::ome_zarr_utils
