// The WGSL a label mask's channels add to its shader (bitmask_layer.hpp): the getters of
// the style modules and criteria whose values come from textures, the dispatchers that
// call them or read a channel's values from its record in the storage buffer, and the
// whole shader they enter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/color_mode.hpp"
#include "core/gpu/context.hpp"
#include "core/numeric_data.hpp"
#include "core/render_traits.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::bitmask_layer {

using numeric_data::NumericData;
using render_traits::ColorMode;

// The colour getter get_channel_<property>_<channel>(label_index) -> vec3<f32> of one
// channel, its textures bound from `first_binding` and its record values. Colormap
// functions are left to the caller, which defines each once.
color_mode::PreparedColorMode prepare_channel(const gpu::Context& gpu, std::uint32_t channel, std::string_view property,
                                              const std::optional<ColorMode>& mode, std::uint32_t first_binding);
// The scalar getter get_channel_<property>_<channel>(label_index) -> f32: the record's
// value, or the per-object `values` from a texture at `first_binding`.
scalar_mode::PreparedScalarMode prepare_channel(const gpu::Context& gpu, std::uint32_t channel,
                                                std::string_view property, float value,
                                                const std::optional<NumericData>& values, std::uint32_t first_binding);

// The kind of value a dispatcher returns, which also fixes where it reads the value of a
// channel without a getter: the channel record's <name>_static colour, its <name> value,
// or its <name> flag.
enum class DispatchKind { Color, Scalar, Boolean };

// get_channel_<name>(channel_index, label_index): calls get_channel_<name>_<c>(label_index)
// for each channel c of `with_getter` (ascending), through branches nested about
// log2(size) deep; reads any other channel's value from its record.
std::string channel_dispatch(DispatchKind kind, std::string_view name, std::span<const std::uint32_t> with_getter);

// The WGSL a mask's channels add to its shader. Only modules that read textures enter
// it; the dispatchers read every other channel's values from its record.
class ChannelShaders {
public:
    // Defines the colormap's function once, whichever channels call it.
    void add_colormap(const std::optional<render_traits::QuantitativeColormap>& colormap);
    // The getter get_channel_<property>_<channel>, which the property's dispatcher calls.
    void add_getter(std::string_view property, std::uint32_t channel, std::string_view wgsl);

    // The whole shader, reading the mask from a data texture of `mask_format`.
    std::string wgsl(WGPUTextureFormat mask_format) const;

private:
    std::map<std::string_view, std::string_view> colormaps_;  // by function name: defined once, in name order
    std::string getters_;
    std::map<std::string_view, std::vector<std::uint32_t>> with_getter_;  // by property
};

}  // namespace kelvo::layers::bitmask_layer
