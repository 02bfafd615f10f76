// What every OME-Zarr layer shares: the axes of an image array and their order, the
// conversion of OME-NGFF space units into metres, and the per-channel records of the
// image and label-mask layers with their list readers. All pure: no state, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_read.hpp"
#include "core/layers/bitmap_layer.hpp"
#include "core/layers/bitmask_layer.hpp"

namespace kelvo::layers::ome_zarr_utils {

// ---- Axes -----------------------------------------------------------------------------

// One axis of an OME-Zarr array; the value is its code.
enum class OmeDim : std::uint8_t { T = 0, Z = 1, C = 2, Y = 3, X = 4 };

// The capital letter of an axis ('T', 'Z', 'C', 'Y' or 'X').
char as_letter(OmeDim dim);

// The axes of an array in the array's own order (entry i names dimension i of its shape).
// Always 2 to 5 distinct axes among which X and Y.
class OmeDimensionOrder {
public:
    // [Y, X]: a plain two-dimensional image.
    OmeDimensionOrder();
    // Fails the request when the list breaks the rules above (for orders built in code;
    // orders from documents and metadata go through try_from).
    explicit OmeDimensionOrder(std::vector<OmeDim> dims);

    // One axis per character ("t", "z", "c", "y", "x" in either case), checked in this
    // order: a foreign character ("Invalid dimension character 'q'", quoted whole when it
    // takes several bytes), more than 5 axes ("Too many dimensions: 6"), an axis twice
    // ("Duplicate dimension 'Y'", the earliest axis that recurs), no X ("OmeDimensionOrder
    // must contain X"), no Y ("OmeDimensionOrder must contain Y"). Answers the order or
    // the message.
    static std::variant<OmeDimensionOrder, std::string> try_from(std::string_view text);

    const std::vector<OmeDim>& dims() const noexcept { return dims_; }
    std::size_t size() const noexcept { return dims_.size(); }
    // The position of `dim` in the order, or none when the array has no such axis.
    std::optional<std::size_t> position(OmeDim dim) const;
    // Positions of the two axes every order has.
    std::size_t x_position() const { return *position(OmeDim::X); }
    std::size_t y_position() const { return *position(OmeDim::Y); }

    bool operator==(const OmeDimensionOrder&) const = default;

private:
    std::vector<OmeDim> dims_;
};

// A JSON string read with try_from; its message becomes the reading error.
OmeDimensionOrder read_dimension_order(const json::Json& v);

// ---- Space units ----------------------------------------------------------------------

// An OME-NGFF space unit stands for coefficient x 10^exponent metres.
struct UnitFactor {
    double coefficient = 1.0;
    std::int32_t exponent = 0;

    bool operator==(const UnitFactor&) const = default;
};

// The 26 space units by name; a unit's code is its index here.
struct SpaceUnit {
    std::string_view name;
    UnitFactor factor;
};
extern const std::array<SpaceUnit, 26> kSpaceUnits;

// The code of a space unit's name ("micrometer", ...), or none for any other text (time
// units among them).
std::optional<std::size_t> space_unit_code(std::string_view name);

// The factor of the space unit with the given code.
UnitFactor axis_unit_space_to_coefficient_and_exponent(std::size_t code);

// What an axis without a unit counts as: micrometres.
inline constexpr UnitFactor kMicrometre{1.0, -6};

// ---- Channel records ------------------------------------------------------------------

// One channel of an OME-Zarr image: the index read along the array's C axis and the
// image layer's own channel record (window and colour, handed on unchanged).
struct OmeZarrChannelSetting {
    std::uint32_t c_index = 0;
    bitmap_layer::ChannelSettings settings;
};

// One channel of an OME-Zarr label mask: the C index and the mask layer's own channel
// record, whose defaults are therefore the mask layer's.
struct OmeZarrBitmaskChannelSetting {
    std::uint32_t c_index = 0;
    bitmask_layer::BitmaskChannelSettings settings;
};

// Readers of one channel: an object (c_index, window and color all required) or an array
// of exactly those three values.
OmeZarrChannelSetting read_channel_setting(const json::Json& v);
// An object (c_index required, the mask channel's 19 keys optional with their defaults;
// null sets an optional one to absent) or an array of 1 to 20 values in that order.
OmeZarrBitmaskChannelSetting read_bitmask_channel_setting(const json::Json& v);

// The `channel_settings` lists: a JSON array of channel records, in channel order.
std::vector<OmeZarrChannelSetting> read_channel_settings(const json::Json& v);
std::vector<OmeZarrBitmaskChannelSetting> read_bitmask_channel_settings(const json::Json& v);

}  // namespace kelvo::layers::ome_zarr_utils
