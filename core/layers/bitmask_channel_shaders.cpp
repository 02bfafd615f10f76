#include "core/layers/bitmask_channel_shaders.hpp"

#include <initializer_list>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/layers/bitmap_layer.hpp"
#include "core/layers/mark_pipeline.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::layers::bitmask_layer {
namespace {

// Every colormap a channel may call is defined once for the whole shader, so no colour
// module defines its own.
const std::vector<render_traits::QuantitativeColormap>& every_colormap() {
    static const std::vector<render_traits::QuantitativeColormap> all = [] {
        std::vector<render_traits::QuantitativeColormap> out;
        for (std::size_t i = 0; i < render_traits::kQuantitativeColormapNames.size(); ++i)
            out.push_back(static_cast<render_traits::QuantitativeColormap>(i));
        return out;
    }();
    return all;
}

constexpr std::string_view kScalarUniformGetter =
    R"(fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> f32 {
    return u.channels[{{c_idx}}u].{{stroke_or_fill_property}};
}
)";
// "{{values_column}}" becomes the column slot that prepare_scalar_mode fills.
constexpr std::string_view kScalarValuesGetter = R"({{values_column}}
fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> f32 {
    return {{values}}_at(label_index);
}
)";

// A dispatcher calls the generated getter of the channels that have one (those whose
// values come from textures) and reads every other channel's value from its record in
// the storage buffer. Only the former add shader text, and they are few: each binds a
// texture. The shader compiler's time grows faster than the text, and a text per channel
// made a mask of 1,000 channels take minutes and gigabytes to compile. The getters are
// found by halving the list at each level instead of one switch case per channel, which
// the compiler flattens into branches nested one level per case.
constexpr std::string_view kDispatchTemplate =
    R"(fn get_channel_{{stroke_or_fill_property}}(channel_index: u32, label_index: u32) -> {{type}} {
{{dispatch_tree}}
    return {{fallback}};
}
)";

// A label as both draws read it: the element as f32, truncated toward zero. NaN is 0 (no
// object); from 2^31 on the label keeps its 32 bits, so that label - 1 read as u32 is its
// object index as on the CPU.
constexpr std::string_view kSample = R"(fn bitmask_label(v: f32) -> i32 {
    if ((bitcast<u32>(v) & 0x7fffffffu) > 0x7f800000u) {
        return 0;
    }
    if (v >= 4294967296.0) {
        return -1;
    }
    if (v >= 2147483648.0) {
        return bitcast<i32>(u32(v));
    }
    if (v <= -2147483648.0) {
        return -2147483647 - 1;
    }
    return i32(v);
}

fn bitmask_sample(channel: u32, px: vec2<u32>) -> i32 {
    let index = px.y * u.y_stride + px.x * u.x_stride + channel * u.c_stride;
    let v = f32(textureLoad(mask_data, flat_texel_coord(index, textureDimensions(mask_data).x), 0).x);
    return bitmask_label(v);
}
)";

// The band test on the continuous position p (in texels): a neighbour `width` texels away
// in one of eight directions with another label puts p in the band. A width that is not a
// positive finite number draws no band.
constexpr std::string_view kIsEdge =
    R"(fn bitmask_is_edge(channel: u32, p: vec2<f32>, raw: i32, w: u32, h: u32, width: f32) -> bool {
    let bits = bitcast<u32>(width);
    if ((bits & 0x80000000u) != 0u || bits == 0u || (bits & 0x7f800000u) == 0x7f800000u) {
        return false;
    }
    let d = width;
    let last = vec2<f32>(f32(w - 1u), f32(h - 1u));
    var offsets = array<vec2<f32>, 8>(
        vec2<f32>(d, 0.0), vec2<f32>(-d, 0.0), vec2<f32>(0.0, d), vec2<f32>(0.0, -d),
        vec2<f32>(d, d), vec2<f32>(-d, d), vec2<f32>(d, -d), vec2<f32>(-d, -d),
    );
    for (var i = 0u; i < 8u; i = i + 1u) {
        let q = vec2<u32>(clamp(floor(p + offsets[i]), vec2<f32>(0.0, 0.0), last));
        if (bitmask_sample(channel, q) != raw) {
            return true;
        }
    }
    return false;
}
)";

// A band width in mask texels, from the y extent of one texel only.
constexpr std::string_view kStrokeWidthTexels = R"(fn bitmask_stroke_width_texels(width: f32) -> f32 {
    let t = u.model_matrix * vec4<f32>(1.0, 1.0, 0.0, 0.0);
    let wpt = abs(t.y);
    if (u.stroke_width_unit_mode == UNITS_DATA) {
        if (wpt == 0.0) {
            return 0.0;
        }
        return width / wpt;
    }
    var ppt = wpt;
    if (u.data_unit_mode_y == UNITS_DATA) {
        // Clip space spans 2 over the plot's height.
        ppt = abs(data_vector_clip(u.placement, vec2<f32>(1.0, 1.0)).y) / 2.0 * u.layer_size.y;
    } else if (u.data_unit_mode_y == UNITS_NORMALIZED) {
        ppt = wpt * u.layer_size.y;
    }
    var pixels = width;
    if (u.stroke_width_unit_mode == UNITS_NORMALIZED) {
        pixels = width * u.layer_size.y;
    }
    if (ppt == 0.0) {
        return 0.0;
    }
    return pixels / ppt;
}
)";

}  // namespace

color_mode::PreparedColorMode prepare_channel(const gpu::Context& gpu, std::uint32_t channel, std::string_view property,
                                              const std::optional<ColorMode>& mode, std::uint32_t first_binding) {
    const std::string fields = fmt::format("u.channels[{}u].{}", channel, property);
    const color_mode::ColorModuleNames names{fmt::format("channel_{}_{}", property, channel),
                                             fmt::format("channel {} {}", channel, property), fields + "_static",
                                             fields + "_domain", fields + "_reverse"};
    return color_mode::prepare_named_color_mode(gpu, mode, first_binding, every_colormap(), names);
}

scalar_mode::PreparedScalarMode prepare_channel(const gpu::Context& gpu, std::uint32_t channel,
                                                std::string_view property, float value,
                                                const std::optional<NumericData>& values, std::uint32_t first_binding) {
    const std::string var = fmt::format("channel_{}_values_{}", property, channel);
    auto getter = [&](std::string_view tmpl) {
        return shader_modules::ShaderBuilder(tmpl)
            .define("values_column", fmt::format("{{{{{}_column}}}}", var))
            .define("values", var)
            .define("stroke_or_fill_property", property)
            .define_u32("c_idx", channel)
            .finish();
    };
    return scalar_mode::prepare_scalar_mode(gpu, var, getter(kScalarUniformGetter), getter(kScalarValuesGetter),
                                            fmt::format("channel {} {} values Texture", channel, property), value,
                                            values, first_binding);
}

// The branches that call the getter of every channel in `with_getter` (ascending), at
// `depth`; a channel index not in the list falls through them.
void dispatch_tree(std::string& out, std::string_view name, std::span<const std::uint32_t> with_getter, int depth) {
    const std::string indent(static_cast<std::size_t>(4 * depth), ' ');
    if (with_getter.size() == 1) {
        fmt::format_to(std::back_inserter(out),
                       "{0}if (channel_index == {1}u) {{\n{0}    return get_channel_{2}_{1}(label_index);\n{0}}}\n", indent,
                       with_getter[0], name);
        return;
    }
    const std::size_t middle = with_getter.size() / 2;
    fmt::format_to(std::back_inserter(out), "{}if (channel_index < {}u) {{\n", indent, with_getter[middle]);
    dispatch_tree(out, name, with_getter.first(middle), depth + 1);
    fmt::format_to(std::back_inserter(out), "{}}} else {{\n", indent);
    dispatch_tree(out, name, with_getter.subspan(middle), depth + 1);
    fmt::format_to(std::back_inserter(out), "{}}}\n", indent);
}

std::string channel_dispatch(DispatchKind kind, std::string_view name, std::span<const std::uint32_t> with_getter) {
    std::string tree;
    if (!with_getter.empty()) dispatch_tree(tree, name, with_getter, 1);
    if (!tree.empty() && tree.back() == '\n') tree.pop_back();
    const auto [type, fallback] = [&]() -> std::pair<std::string_view, std::string> {
        switch (kind) {
            case DispatchKind::Color: return {"vec3<f32>", fmt::format("u.channels[channel_index].{}_static.rgb", name)};
            case DispatchKind::Scalar: return {"f32", fmt::format("u.channels[channel_index].{}", name)};
            case DispatchKind::Boolean: break;
        }
        return {"bool", fmt::format("u.channels[channel_index].{} != 0u", name)};
    }();
    return shader_modules::ShaderBuilder(kDispatchTemplate)
        .define("stroke_or_fill_property", name)
        .define("type", type)
        .define("fallback", fallback)
        .define("dispatch_tree", tree)
        .finish();
}

void ChannelShaders::add_colormap(const std::optional<render_traits::QuantitativeColormap>& colormap) {
    if (!colormap) return;
    const auto [source, name] = shader_modules::colormaps::wgsl_source_and_name(*colormap);
    colormaps_.emplace(name, source);
}

void ChannelShaders::add_getter(std::string_view property, std::uint32_t channel, std::string_view wgsl) {
    with_getter_[property].push_back(channel);
    fmt::format_to(std::back_inserter(getters_), "{}\n", wgsl);
}

std::string ChannelShaders::wgsl(WGPUTextureFormat mask_format) const {
    std::vector<std::string_view> colormap_sources;
    for (const auto& [name, source] : colormaps_) colormap_sources.push_back(source);
    std::string dispatchers;
    for (const auto& [kind, property] : std::initializer_list<std::pair<DispatchKind, std::string_view>>{
             {DispatchKind::Color, "fill_color"},
             {DispatchKind::Color, "stroke_color"},
             {DispatchKind::Scalar, "fill_opacity"},
             {DispatchKind::Scalar, "stroke_opacity"},
             {DispatchKind::Scalar, "stroke_width"},
             {DispatchKind::Boolean, "is_filtered_in"},
             {DispatchKind::Boolean, "is_selected_in"}}) {
        const auto it = with_getter_.find(property);
        const std::span<const std::uint32_t> channels =
            it == with_getter_.end() ? std::span<const std::uint32_t>{} : std::span(it->second);
        fmt::format_to(std::back_inserter(dispatchers), "{}\n", channel_dispatch(kind, property, channels));
    }
    const std::string colormap_text = fmt::format("{}", fmt::join(colormap_sources, "\n"));
    return mark_layer::assemble_wgsl("layers/shaders/bitmask_layer.wgsl", {{"mask_data", mask_format}},
                                     {{"image_frame", bitmap_layer::image_frame_wgsl()},
                                      {"bitmask_sample", kSample},
                                      {"bitmask_is_edge", kIsEdge},
                                      {"bitmask_stroke_width_texels", kStrokeWidthTexels},
                                      {"colormap_functions", colormap_text},
                                      {"channel_functions", getters_},
                                      {"channel_dispatchers", dispatchers}});
}

}  // namespace kelvo::layers::bitmask_layer
