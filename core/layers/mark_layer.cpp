/*
 * Supplies what mark layers share: the plot rectangle left inside the margins, readers for
 * optional JSON values, a bind-group builder, WGSL assembly, a pipeline drawn through a viewport
 * on the plot area, SVG grouping, and CPU counterparts of the GPU's placement for SVG output and
 * picks. Bindings numbers its entries in the order they are added. The same list yields the
 * layout, the layout's cache key and the bind group, so every entry must be added, and each buffer
 * set, before create_group. MarkDraw gathers column textures and WGSL modules, then at draw
 * uploads its uniforms, assembles the shader and draws one four-vertex strip per element.
 * PixelPlacement holds rectangle, camera and aspect settings, and it refuses at construction any
 * camera whose placement cannot hold doubles.
 */
#include "core/layers/mark_layer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/length_check.hpp"
#include "core/number_text.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/coordinate_columns.hpp"
#include "core/numeric_cast.hpp"
#include "core/picking_geometry.hpp"
#include "core/shader_modules.hpp"
#include "core/two/svg.hpp"

namespace kelvo::layers::mark_layer {

namespace {

// The margins are summed in double precision and the sum rounded once, so that two large
// margins lose no more than one rounding.
float inner_extent(std::uint32_t size, float a, float b) {
    const float sum = static_cast<float>(static_cast<double>(a) + static_cast<double>(b));
    // Example: a view 800 wide with margins 50 and 30 gives 720. Margins that sum past the size
    // give a negative extent, and LayerPipeline::bind treats that as nothing to draw.
    return static_cast<float>(size) - sum;
}

}  // namespace

PlotRect plot_rect(const std::optional<MarginParams>& bounds, const ViewParams& view) {
    // Explicit bounds take precedence over the view's margins, and with neither the default
    // MarginParams is used. own_bounds records which source won, so that check_viewport_range can
    // prefix keys with bounds. in its messages.
    const MarginParams margins = bounds ? *bounds : view.margins.value_or(MarginParams{});
    PlotRect rect;
    rect.left = margins.left();
    rect.right = margins.right();
    rect.top = margins.top();
    rect.bottom = margins.bottom();
    rect.width = inner_extent(view.width, rect.left, rect.right);
    rect.height = inner_extent(view.height, rect.top, rect.bottom);
    rect.own_bounds = bounds.has_value();
    return rect;
}

// With no camera_view the identity matrix is used, so the camera step leaves coordinates as they
// are.
Mat4d camera_or_identity(const ViewParams& view) { return view.camera_view.value_or(positioning::identity<double>()); }

namespace {

// A view narrower than the step between the 64-bit floats near its middle holds one
// coordinate at most on that axis: every other lies a plot or more away, where no cut to
// the view places it, and a zoom past the largest double has no placement at all. What
// such a camera would draw is no picture of the data, so it is refused by its zoom on
// that axis, the number to change.
void check_placement_holds_doubles(const positioning::ClipPlacement& place, UnitsMode x_units, UnitsMode y_units) {
    // The float step is measured at the placement's middle on each axis. The step grows with
    // magnitude, so the outcome depends on where the view sits as well as on how wide it is.
    const std::array<double, 2> middle = gpu_placement::middle(place);
    const UnitsMode units[2] = {x_units, y_units};
    constexpr std::string_view kAxis[2] = {"x", "y"};
    // Indices 0 and 5 are the diagonal entries of a 4×4 matrix stored as 16 values; they serve
    // only to name the key in the messages.
    constexpr int kZoom[2] = {0, 5};  // the camera's diagonal
    for (std::size_t k = 0; k < 2; ++k) {
        // Pixel and normalized axes are not checked, so a layer placed wholly in those units never
        // fails here.
        if (units[k] != UnitsMode::Data) continue;
        // Clip space spans 2 across the plot: a coordinate moved by `step` moves by up to
        // factor · step in it.
        const double factor = std::max(std::fabs(place.x[k]), std::fabs(place.y[k]));
        // An infinite or NaN factor means the placement itself overflowed and no step comparison
        // would mean anything, so it is refused first.
        if (!std::isfinite(factor))
            fail("camera_view[{}]: the view is so narrow in {} that its placement overflows 64-bit floats; frame a "
                 "wider view",
                 kZoom[k], kAxis[k]);
        const double at = std::fabs(middle[k]);
        // This is the gap from |middle| up to the next double: about 2.2e-16 at 1.0, and exactly 2
        // at 1e16.
        const double step = std::nextafter(at, std::numeric_limits<double>::infinity()) - at;
        // When one step moves a point more than the clip span of 2, neighbouring doubles land a
        // plot or more apart. Example: factor 1e16 at middle 1.0 gives 1e16 · 2.2e-16 ≈ 2.2, which
        // fails, and the message reports the view's width as 2/factor, here 2e-16.
        if (factor * step > 2.0)
            fail("camera_view[{}]: the view is {} wide in {} about {}, narrower than the step between 64-bit floats "
                 "there ({}), so nothing in it can be placed; frame a view at least that step wide",
                 kZoom[k], 2.0 / factor, kAxis[k], middle[k], step);
    }
}

}  // namespace

void check_view_holds_doubles(const ViewParams& view, UnitsMode x_units, UnitsMode y_units) {
    // Takes the view's own margins, no layer bounds and no model matrix, so this checks the camera
    // and the view alone.
    const PlotRect rect = plot_rect(std::nullopt, view);
    check_placement_holds_doubles(positioning::clip_placement(camera_or_identity(view), view.aspect_ratio_mode,
                                                              view.aspect_ratio_alignment_mode, rect.width,
                                                              rect.height, x_units, y_units, std::nullopt),
                                  x_units, y_units);
}

// A null value means no model matrix. Otherwise the callback stores element i at m[i] as a 32-bit
// float, so the 16 values keep the array's order.
std::optional<Mat4> read_model_matrix(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    Mat4 m{};
    json::read_fixed(v, 16, "an array of length 16", json::Origin::Direct,
                     [&](std::size_t i, const json::Json& e) { m[i] = json::read_f32(e); });
    return m;
}

// Each of the three elements is read as an 8-bit channel. Unlike read_rgb, this function does not
// accept null.
render_traits::Rgb8 read_rgb_array(const json::Json& v) {
    render_traits::Rgb8 rgb{};
    json::read_fixed(v, 3, "an array of length 3", json::Origin::Direct,
                     [&](std::size_t i, const json::Json& e) { rgb[i] = json::read_u8(e); });
    return rgb;
}

// A null value gives an absent colour, which the background helpers replace with kBackgroundGrey.
std::optional<render_traits::Rgb8> read_rgb(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return read_rgb_array(v);
}

// Each optional reader maps JSON null to an absent value and passes any other value to the plain
// reader, whose rules then apply.
std::optional<float> read_optional_f32(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return json::read_f32(v);
}

std::optional<double> read_optional_f64(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return json::read_f64(v);
}

std::optional<std::string> read_optional_string(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return json::read_string(v);
}

// These thin names over the render_traits and numeric_data readers let layer code read its traits
// through this namespace.
std::optional<render_traits::ColorMode> read_color(const json::Json& v) { return render_traits::read_color_mode(v); }
std::optional<render_traits::SizeMode> read_size(const json::Json& v) { return render_traits::read_size_mode(v); }
std::optional<render_traits::OpacityMode> read_opacity(const json::Json& v) { return render_traits::read_opacity_mode(v); }
numeric_data::NumericData read_column(const json::Json& v) { return numeric_data::read_numeric_data(v); }
render_traits::EmphasisCriteriaList read_criteria(const json::Json& v) {
    return render_traits::read_emphasis_criteria_list(v);
}

// Channels become floats from 0 to 1 with opaque alpha; for example 255, 128, 0 gives 1.0, about
// 0.502, 0.0 and 1.0. An absent colour falls back to kBackgroundGrey, as background_color does for
// SVG, so GPU and SVG output agree.
std::array<float, 4> background_rgba(const std::optional<render_traits::Rgb8>& rgb) {
    const render_traits::Rgb8 c = rgb.value_or(kBackgroundGrey);
    return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f};
}

two::TwoColor background_color(const std::optional<render_traits::Rgb8>& rgb) {
    const render_traits::Rgb8 c = rgb.value_or(kBackgroundGrey);
    return two::TwoColor::Rgb{c[0], c[1], c[2]};
}

// Only a quantitative colour mode with an explicit domain supplies its own bounds. Any other mode,
// and an absent one, uses 0 to 1.
std::array<float, 2> quantitative_domain(const std::optional<render_traits::ColorMode>& mode) {
    if (mode) {
        if (const auto* q = std::get_if<render_traits::QuantitativeParams>(&mode->value); q && q->domain) {
            return {q->domain->first, q->domain->second};
        }
    }
    return {0.0f, 1.0f};
}

two::TwoColor svg_color(const std::optional<render_traits::ColorMode>& mode, std::size_t i,
                        std::array<float, 2> domain) {
    // The packed value keeps red in the low byte and blue in bits 16–23, as the shifts unpack it.
    // For example, 0x00FF8000 gives red 0x00, green 0x80 and blue 0xFF.
    const std::uint32_t bgr = color_mode::cpu_fill_color(mode, i, domain);
    return two::TwoColor::Rgb{static_cast<std::uint8_t>(bgr & 0xFFu), static_cast<std::uint8_t>((bgr >> 8) & 0xFFu),
                              static_cast<std::uint8_t>((bgr >> 16) & 0xFFu)};
}

two::TwoColor element_color(const std::optional<render_traits::ColorMode>& mode, std::size_t i, bool background,
                            const std::optional<render_traits::Rgb8>& background_rgb) {
    // Elements drawn as background take the view's background colour, and the colour mode is not
    // consulted for them.
    if (background) return background_color(background_rgb);
    return svg_color(mode, i, quantitative_domain(mode));
}

// Each other column must have length n, and the error names that column and uses first as the
// reference name. The pointers are dereferenced without a test, so none may be null.
void check_columns(std::size_t n, std::string_view first,
                   std::initializer_list<std::pair<std::string_view, const numeric_data::NumericData*>> others) {
    for (const auto& [name, column] : others) {
        check_len(column->len(), name, ElementCount{n, first});
    }
}

void check_data_length_units(UnitsMode length_units, UnitsMode x_units, UnitsMode y_units, std::string_view key) {
    // A length in data units is refused unless both axes are in data units; key names the
    // offending field in the message.
    if (length_units == UnitsMode::Data && (x_units != UnitsMode::Data || y_units != UnitsMode::Data))
        fail("{} cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'", key);
}

// ---- Bindings -------------------------------------------------------------------------

std::uint32_t Bindings::buffer_entry(WGPUBufferBindingType type, std::uint64_t size, WGPUShaderStage visibility) {
    // The returned number is the one set_buffer takes later to attach the buffer. create_layout
    // and create_group both number bindings by position in entries_.
    Entry e;
    e.visibility = visibility;
    e.buffer_type = type;
    e.buffer_size = size;
    entries_.push_back(std::move(e));
    return next() - 1;
}

std::uint32_t Bindings::uniform_buffer(std::uint64_t size, WGPUShaderStage visibility) {
    return buffer_entry(WGPUBufferBindingType_Uniform, size, visibility);
}

std::uint32_t Bindings::read_only_storage_buffer(std::uint64_t size, WGPUShaderStage visibility) {
    return buffer_entry(WGPUBufferBindingType_ReadOnlyStorage, size, visibility);
}

void Bindings::set_buffer(std::uint32_t binding, const gpu::Buffer& buffer) {
    // at() throws for a number past the list. A texture or sampler entry is refused here because
    // only buffer entries carry a buffer.
    Entry& e = entries_.at(binding);
    if (e.buffer_type == WGPUBufferBindingType_BindingNotUsed) fail("Binding {} is not a buffer binding", binding);
    e.buffer = buffer.clone();
}

void Bindings::texture(const gpu::TextureView& view, WGPUTextureSampleType sample_type, WGPUShaderStage visibility) {
    // create_layout and create_group treat an entry as a texture only when its buffer type is
    // BindingNotUsed and it holds no sampler.
    Entry e;
    e.visibility = visibility;
    e.sample_type = sample_type;
    e.view = view.clone();
    entries_.push_back(std::move(e));
}

// The sample type comes from the data texture itself, so the layout matches the texture's format.
void Bindings::texture(const numeric_data::DataTexture& data, WGPUShaderStage visibility) {
    texture(data.view, data.sample_type(), visibility);
}

void Bindings::filterable_texture(const gpu::TextureView& view, WGPUShaderStage visibility) {
    // Float is WebGPU's filterable sample type, which matches the Filtering sampler type that
    // create_layout declares for samplers.
    texture(view, WGPUTextureSampleType_Float, visibility);
}

void Bindings::sampler(const gpu::Sampler& sampler, WGPUShaderStage visibility) {
    Entry e;
    e.visibility = visibility;
    e.sampler = sampler.clone();
    entries_.push_back(std::move(e));
}

// Only texture entries are counted, and an entry visible to both stages counts toward each.
// prepare_criteria compares these counts with the device limit.
std::uint32_t Bindings::textures_in(WGPUShaderStage stage) const {
    std::uint32_t count = 0;
    for (const Entry& e : entries_)
        if (e.view && (e.visibility & stage) != 0) ++count;
    return count;
}

gpu::BindGroupLayout Bindings::create_layout(const gpu::Context& gpu, std::string_view label) const {
    std::vector<WGPUBindGroupLayoutEntry> layout_entries;
    layout_entries.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        WGPUBindGroupLayoutEntry entry = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
        // The binding number is the entry's position, the same numbering create_group uses, so a
        // layout and a group from the same Bindings line up.
        entry.binding = static_cast<std::uint32_t>(i);
        entry.visibility = e.visibility;
        if (e.buffer_type != WGPUBufferBindingType_BindingNotUsed) {
            entry.buffer.type = e.buffer_type;
            entry.buffer.hasDynamicOffset = false;
            // A minimum binding size of 0 asks for no size check when the layout is created.
            entry.buffer.minBindingSize = 0;
        } else if (e.sampler) {
            // Every sampler is declared as filtering, which matches textures added through
            // filterable_texture.
            entry.sampler.type = WGPUSamplerBindingType_Filtering;
        } else {
            entry.texture.sampleType = e.sample_type;
            // Every texture binding is a 2D view without multisampling.
            entry.texture.viewDimension = WGPUTextureViewDimension_2D;
            entry.texture.multisampled = false;
        }
        layout_entries.push_back(entry);
    }
    WGPUBindGroupLayoutDescriptor descriptor = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(label);
    descriptor.entryCount = layout_entries.size();
    descriptor.entries = layout_entries.data();
    gpu::BindGroupLayout layout(gpu::driver_call([&] { return wgpuDeviceCreateBindGroupLayout(gpu.device(), &descriptor); }));
    gpu.check();
    return layout;
}

// Per entry and in order, the key records visibility, buffer type, sampler presence, sample type
// and view presence. Buffer sizes and the resources themselves are left out because create_layout
// does not read them, so Bindings with equal keys produce equal layouts.
std::string Bindings::layout_key() const {
    std::string key;
    for (const Entry& e : entries_) {
        key += fmt::format("{}:{}:{}:{}:{};", static_cast<std::uint64_t>(e.visibility),
                           static_cast<int>(e.buffer_type), e.sampler ? 1 : 0, static_cast<int>(e.sample_type),
                           e.view ? 1 : 0);
    }
    return key;
}

// layout must come from a Bindings with the same layout_key, since entries are matched to layout
// slots by position.
gpu::BindGroup Bindings::create_group(const gpu::Context& gpu, WGPUBindGroupLayout layout,
                                      std::string_view label) const {
    std::vector<WGPUBindGroupEntry> group_entries;
    group_entries.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
        entry.binding = static_cast<std::uint32_t>(i);
        if (e.buffer_type != WGPUBufferBindingType_BindingNotUsed) {
            // A buffer entry that set_buffer never filled is refused here, and the message names
            // the label and the binding.
            if (!e.buffer) fail("{}: binding {} was given no buffer", label, i);
            entry.buffer = e.buffer.get();
            entry.offset = 0;
            // The whole declared size is bound from offset 0, so the buffer must be at least that
            // large.
            entry.size = e.buffer_size;
        } else if (e.sampler) {
            entry.sampler = e.sampler.get();
        } else {
            entry.textureView = e.view.get();
        }
        group_entries.push_back(entry);
    }
    WGPUBindGroupDescriptor descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(label);
    descriptor.layout = layout;
    descriptor.entryCount = group_entries.size();
    descriptor.entries = group_entries.data();
    gpu::BindGroup group(gpu::driver_call([&] { return wgpuDeviceCreateBindGroup(gpu.device(), &descriptor); }));
    gpu.check();
    return group;
}

namespace {

template <class Textures, class Modules>
std::string assemble(std::string_view template_path, const Textures& data_textures, const Modules& modules) {
    namespace sm = shader_modules;
    // The shared placement snippets are defined first. Then one texel type is injected per data
    // texture under its name, then flat_texel_coord, then the layer's own modules in the given
    // order, and finish returns the WGSL text.
    sm::ShaderBuilder builder = sm::ShaderBuilder(shaders::source(template_path))
                                    .define("scale", sm::SCALE_WGSL)
                                    .define("translate", sm::TRANSLATE_WGSL)
                                    .define("get_aspect_ratio_mat", sm::GET_ASPECT_RATIO_MAT_WGSL)
                                    .define("gpu_placement", shaders::source("layers/shaders/gpu_placement.wgsl"));
    for (const auto& [name, format] : data_textures)
        builder = std::move(builder).inject_dtype(name, sm::texel_type_of(format));
    builder = std::move(builder).define("flat_texel_coord", sm::FLAT_TEXEL_COORD_WGSL);
    for (const auto& [slot, text] : modules) builder = std::move(builder).define(slot, text);
    return std::move(builder).finish();
}

}  // namespace

std::string assemble_wgsl(std::string_view template_path,
                          std::initializer_list<std::pair<std::string_view, WGPUTextureFormat>> data_textures,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> modules) {
    // This public entry point takes braced lists of pairs; MarkDraw::draw calls the template
    // directly with its own vectors.
    return assemble(template_path, data_textures, modules);
}

// ---- Pipeline and draw ----------------------------------------------------------------

WGPUBlendState shared_blend_state() {
    // Colour is blended as source over: src·a + dst·(1−a). Alpha adds coverage: a source alpha of
    // 0.5 over a destination alpha of 0.5 gives 0.5 + 0.5·0.5 = 0.75.
    WGPUBlendState blend = WGPU_BLEND_STATE_INIT;
    blend.color.srcFactor = WGPUBlendFactor_SrcAlpha;
    blend.color.dstFactor = WGPUBlendFactor_OneMinusSrcAlpha;
    blend.color.operation = WGPUBlendOperation_Add;
    blend.alpha.srcFactor = WGPUBlendFactor_One;
    blend.alpha.dstFactor = WGPUBlendFactor_OneMinusSrcAlpha;
    blend.alpha.operation = WGPUBlendOperation_Add;
    return blend;
}

namespace {

// The scissor rectangle must lie inside the render target, or the pass is invalid; the
// part of the plot rectangle outside the output shows nothing anyway.
struct Scissor {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Each float is clamped into the uint32 range by saturating_cast, then the rectangle is cut to the
// view. Example: left 700 and width 200 in an 800-wide view give x 700 and width 100, while left
// 900 gives x 800 and width 0.
Scissor clip_scissor(const PlotRect& rect, const ViewParams& view) {
    const auto x = saturating_cast<std::uint32_t>(rect.left);
    const auto y = saturating_cast<std::uint32_t>(rect.top);
    const auto w = saturating_cast<std::uint32_t>(rect.width);
    const auto h = saturating_cast<std::uint32_t>(rect.height);
    Scissor s;
    s.x = std::min(x, view.width);
    s.y = std::min(y, view.height);
    // view.width - s.x cannot wrap around because s.x was clamped to view.width first.
    s.width = std::min<std::uint64_t>(w, view.width - s.x);
    s.height = std::min<std::uint64_t>(h, view.height - s.y);
    return s;
}

// The GPU draws a layer through a viewport on its area inside the margins. Checked here,
// so that margins such as -1e9 are refused by name rather than by the GPU's validation.
void check_viewport_range(const PlotRect& rect, std::uint32_t max_dimension) {
    // The device's viewport: at most one texture side across, its edges within twice that
    // on either side of the output's origin.
    const double side = max_dimension;
    // Example with max_dimension 8192: a width up to 8192 passes when the left edge is at least
    // -16384 and left plus width is at most 16383. A left margin of -1e9 fails, and the message
    // names margin_left and margin_right.
    const auto check = [&](std::string_view start_key, float start, std::string_view end_key, float end, float extent,
                           std::string_view across) {
        // The end is summed in double precision, so it is not rounded before the comparison.
        const double stop = static_cast<double>(start) + static_cast<double>(extent);
        if (extent <= side && start >= -2.0 * side && stop <= 2.0 * side - 1.0) return;
        // Keys carry the bounds. prefix when the layer set its own bounds, which matches where
        // those values were given.
        const std::string_view prefix = rect.own_bounds ? "bounds." : "";
        fail("{}{} {} and {}{} {} make the plot area {} pixels {} starting at {}: the GPU draws areas at most {} pixels "
             "{} that start and end within {} and {}",
             prefix, start_key, shortest_text(start), prefix, end_key, shortest_text(end), shortest_text(extent), across,
             shortest_text(start), max_dimension, across, -2.0 * side, 2.0 * side - 1.0);
    };
    check("margin_left", rect.left, "margin_right", rect.right, rect.width, "wide");
    check("margin_top", rect.top, "margin_bottom", rect.bottom, rect.height, "high");
}

}  // namespace

LayerPipeline::LayerPipeline(const gpu::Context& gpu, const Bindings& bindings, std::string_view wgsl,
                             const DrawLabels& labels, WGPUPrimitiveTopology topology,
                             const InstanceBuffer* instance_data, StencilPrograms stencil)
    : bind_group_label_(labels.bind_group), split_step_(topology == WGPUPrimitiveTopology_TriangleList ? 3 : 0) {
    // The cache key joins topology, stencil programs, the bind layout key, the instance layout and
    // the full WGSL text, each part closed by |. Layers that agree on all of these get the same
    // shared entry.
    std::string key = fmt::format("{}|{}|{}|", static_cast<int>(topology), static_cast<int>(stencil),
                                  bindings.layout_key());
    if (instance_data) {
        key += fmt::format("{}", instance_data->stride);
        for (const WGPUVertexAttribute& a : instance_data->attributes)
            key += fmt::format(":{},{},{}", static_cast<int>(a.format), a.offset, a.shaderLocation);
    }
    key += '|';
    // WGSL goes last, so any | characters inside it cannot be mistaken for the separators between
    // the earlier parts.
    key += wgsl;
    // The lambda builds the bind layout, shader module, pipeline layout and every pipeline one key
    // needs, and hands them back as one SharedPipeline.
    const gpu::Context::SharedPipeline& shared = gpu.shared_pipeline(key, [&] {
        gpu::BindGroupLayout layout = bindings.create_layout(gpu, labels.bind_group_layout);
        gpu::ShaderModule module = gpu.create_shader_module(labels.shader, wgsl);
        gpu::PipelineLayout pipeline_layout = gpu::create_pipeline_layout(gpu, labels.pipeline_layout, layout.get());
        const WGPUBlendState blend = shared_blend_state();
        // Without instance data the buffer layout keeps its default and no vertex buffer is
        // declared.
        WGPUVertexBufferLayout per_instance = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
        if (instance_data) {
            per_instance.stepMode = WGPUVertexStepMode_Instance;
            per_instance.arrayStride = instance_data->stride;
            per_instance.attributeCount = instance_data->attributes.size();
            per_instance.attributes = instance_data->attributes.data();
        }
        gpu::RenderPipelineDesc desc{.label = labels.pipeline,
                                     .layout = pipeline_layout.get(),
                                     .module = module.get(),
                                     .topology = topology,
                                     .blend = &blend,
                                     .vertex_buffers = instance_data ? std::span(&per_instance, 1)
                                                                     : std::span<const WGPUVertexBufferLayout>()};
        // A PaintOnce layer pairs its main program with a clear program that uses vs_clear and
        // fs_clear and takes no vertex buffers; clear_marks draws with that program.
        if (stencil == StencilPrograms::PaintOnce) {
            desc.stencil = gpu::StencilUse::PaintOnce;
            gpu::Context::SharedPipeline made{std::move(layout), gpu::create_render_pipeline(gpu, desc)};
            const std::string clear_label = labels.pipeline + " Clear Marks";
            desc.label = clear_label;
            desc.stencil = gpu::StencilUse::ClearMarks;
            desc.vertex_entry = "vs_clear";
            desc.fragment_entry = "fs_clear";
            desc.vertex_buffers = {};
            made.clear_marks = gpu::create_render_pipeline(gpu, desc);
            return made;
        }
        gpu::Context::SharedPipeline made{std::move(layout), gpu::create_render_pipeline(gpu, desc)};
        // Plain layers stop here with only the main pipeline. CountWindings adds a winding pass
        // with fs_winding and a nonzero cover pass with fs_main, and both keep the same vertex
        // state.
        if (stencil != StencilPrograms::CountWindings) return made;
        const std::string count_label = labels.pipeline + " Count Windings";
        desc.label = count_label;
        desc.stencil = gpu::StencilUse::CountWindings;
        desc.fragment_entry = "fs_winding";
        made.count_windings = gpu::create_render_pipeline(gpu, desc);
        const std::string cover_label = labels.pipeline + " Cover Nonzero";
        desc.label = cover_label;
        desc.stencil = gpu::StencilUse::CoverNonzero;
        desc.fragment_entry = "fs_main";
        made.cover_nonzero = gpu::create_render_pipeline(gpu, desc);
        return made;
    });
    // Each LayerPipeline holds handles cloned from the shared entry. Stencil programs the layer
    // did not ask for stay empty, which pipeline_for and clear_marks test.
    layout_ = shared.layout.clone();
    pipeline_ = shared.pipeline.clone();
    if (shared.count_windings) count_windings_ = shared.count_windings.clone();
    if (shared.cover_nonzero) cover_nonzero_ = shared.cover_nonzero.clone();
    if (shared.clear_marks) clear_marks_ = shared.clear_marks.clone();
}

bool LayerPipeline::bind(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                         const PlotRect& rect, const Bindings& bindings) const {
    // A plot rectangle with no area inside the output shows nothing; an empty or
    // negative viewport would make the whole pass invalid instead.
    const Scissor scissor = clip_scissor(rect, view);
    // The negated tests also reject a NaN width or height. Returning false lets the caller skip
    // the draw without touching the pass.
    if (!(rect.width > 0.0f) || !(rect.height > 0.0f) || scissor.width == 0 || scissor.height == 0) return false;
    // The range is checked only for areas that will draw, so an empty plot never fails on its
    // margins.
    check_viewport_range(rect, gpu.max_texture_dimension_2d());
    pass.before_bind_group();
    // A new bind group is made on each bind, so it uses the resources held by bindings at this
    // moment.
    gpu::BindGroup group = bindings.create_group(gpu, layout_.get(), bind_group_label_);

    // The viewport covers the whole plot rectangle in floats, even where it runs past the output,
    // and the scissor limits drawing to the part inside.
    pass.set_viewport(rect.left, rect.top, rect.width, rect.height, 0.0f, 1.0f);
    pass.set_scissor_rect(scissor.x, scissor.y, scissor.width, scissor.height);
    pass.set_bind_group(0, group.get());
    return true;
}

const gpu::RenderPipeline& LayerPipeline::pipeline_for(gpu::StencilUse use) const {
    // CountWindings and CoverNonzero select the stencil programs, and every other use takes the
    // main pipeline. A layer built without the requested program fails here instead of binding an
    // empty pipeline.
    const gpu::RenderPipeline& pipeline = use == gpu::StencilUse::CountWindings  ? count_windings_
                                          : use == gpu::StencilUse::CoverNonzero ? cover_nonzero_
                                                                                 : pipeline_;
    if (!pipeline) fail("The layer's pipeline was made without its stencil programs");
    return pipeline;
}

void LayerPipeline::draw_range(gpu::RenderPassEncoder& pass, gpu::StencilUse use, std::uint32_t first,
                               std::uint32_t count) const {
    pass.set_pipeline(pipeline_for(use).get());
    pass.draw(count, 1, first, 0, split_step_);
}

void LayerPipeline::draw_indexed_range(gpu::RenderPassEncoder& pass, gpu::StencilUse use, std::uint32_t first,
                                       std::uint32_t count) const {
    pass.set_pipeline(pipeline_for(use).get());
    pass.draw_indexed(count, 1, first, 0, 0, split_step_);
}

void LayerPipeline::draw_marked(gpu::RenderPassEncoder& pass, std::uint32_t first, std::uint32_t count) const {
    // The main pipeline is used whatever stencil programs the layer has.
    pass.set_pipeline(pipeline_.get());
    pass.draw(count, 1, first, 0, split_step_);
}

void LayerPipeline::clear_marks(gpu::RenderPassEncoder& pass) const {
    if (!clear_marks_) fail("The layer's pipeline was made without its stencil programs");
    pass.set_pipeline(clear_marks_.get());
    // Draws one triangle of three vertices as a single instance, with no vertex buffer set.
    pass.draw(3, 1, 0, 0);
}

void LayerPipeline::draw(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                         const PlotRect& rect, const Bindings& bindings, std::uint32_t vertices,
                         std::uint32_t instances, const InstanceBuffer* instance_data) const {
    // When bind finds no visible area, the pipeline is not set and nothing is drawn.
    if (!bind(gpu, pass, view, rect, bindings)) return;
    pass.set_pipeline(pipeline_.get());
    if (instance_data) pass.set_vertex_buffer(0, instance_data->buffer);
    // All instances are drawn in one call, starting at vertex 0 and instance 0.
    pass.draw(vertices, instances, 0, 0, split_step_);
    gpu.check();
}

void draw_instanced_strips(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                           const PlotRect& rect, const Bindings& bindings, std::string_view wgsl,
                           const DrawLabels& labels, std::uint32_t instances, const InstanceBuffer* instance_data) {
    // Each instance is a four-vertex triangle strip, one quad per element, and a LayerPipeline is
    // constructed on every call from the current bindings and WGSL.
    const LayerPipeline pipeline(gpu, bindings, wgsl, labels, WGPUPrimitiveTopology_TriangleStrip, instance_data);
    pipeline.draw(gpu, pass, view, rect, bindings, 4, instances, instance_data);
}

std::uint64_t data_texture_capacity(const gpu::Context& gpu) {
    const std::uint64_t side = gpu.max_texture_dimension_2d();
    // The capacity is one value per texel of a square with the largest side; 8192 gives
    // 67,108,864. It is held in 64 bits because a side of 65536 squared would overflow 32 bits.
    return side * side;
}

std::uint32_t drawable_instances(std::size_t n, std::uint32_t max_texture_dimension) {
    const std::uint64_t side = max_texture_dimension;
    const std::uint64_t capacity = side * side;
    // The element count is capped at the texture capacity and then at the uint32 range that draw
    // calls take. For example, 100 million elements with side 8192 give 67,108,864.
    const std::uint64_t drawable = std::min<std::uint64_t>(n, capacity);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(drawable, std::numeric_limits<std::uint32_t>::max()));
}

PreparedColors prepare_fill_and_stroke(const gpu::Context& gpu, Bindings& bindings,
                                       const std::optional<render_traits::ColorMode>& fill,
                                       const std::optional<render_traits::ColorMode>& stroke) {
    // The fill takes its bindings from next() and is bound first, so the stroke's bindings start
    // after the fill's.
    PreparedColors out{color_mode::prepare_color_mode(gpu, fill, bindings.next()), {}};
    bind_module(bindings, out.fill, kFragmentStage);
    std::vector<render_traits::QuantitativeColormap> defined;
    // The fill's colormap, if it has one, is passed to the stroke's preparation as already
    // defined.
    if (out.fill.colormap) defined.push_back(*out.fill.colormap);
    out.stroke = color_mode::prepare_stroke_color(gpu, stroke, bindings.next(), defined);
    bind_module(bindings, out.stroke, kFragmentStage);
    return out;
}

void CriteriaTextures::add(const render_traits::EmphasisCriteriaList& filtering,
                           const render_traits::EmphasisCriteriaList& selection) {
    // Counts add up over calls, so several criteria lists can be checked together against one
    // limit.
    filtering_criteria += filtering.size();
    filtering_textures += emphasis_mode::texture_count(filtering);
    selection_criteria += selection.size();
    selection_textures += emphasis_mode::texture_count(selection);
}

void check_criteria_textures(const gpu::Context& gpu, const CriteriaTextures& criteria,
                             std::uint32_t fragment_textures, std::optional<std::uint32_t> vertex_textures) {
    // Past the device's limit the GPU would only refuse the layout, in its own words. When
    // the layer's own textures are past it already, the criteria are not what fails the
    // layer, and that refusal names the layer.
    const std::uint32_t own = std::max(fragment_textures, vertex_textures.value_or(0));
    // The fragment stage reads the layer's textures plus both kinds of criteria, and the vertex
    // stage reads its own plus selection only, so the larger total is compared. Example: limit 16,
    // fragment 4, filtering 8 and selection 6 give 18, which fails. Had own already passed the
    // limit, the device would refuse the layout instead.
    std::uint64_t needed =
        std::uint64_t{fragment_textures} + criteria.filtering_textures + criteria.selection_textures;
    if (vertex_textures) needed = std::max(needed, std::uint64_t{*vertex_textures} + criteria.selection_textures);
    const std::uint32_t limit = gpu.max_sampled_textures_per_shader_stage();
    if (needed > limit && own <= limit)
        fail("filtering_criteria ({} criteria, {} textures) and selection_criteria ({} criteria, {} textures) need more "
             "textures than the device binds: {} in one shader stage with the layer's own, of at most {}",
             criteria.filtering_criteria, criteria.filtering_textures, criteria.selection_criteria,
             criteria.selection_textures, needed, limit);
}

void check_criteria_textures(const gpu::Context& gpu, const render_traits::EmphasisCriteriaList& filtering,
                             const render_traits::EmphasisCriteriaList& selection, std::uint32_t fragment_textures,
                             std::optional<std::uint32_t> vertex_textures) {
    CriteriaTextures criteria;
    criteria.add(filtering, selection);
    check_criteria_textures(gpu, criteria, fragment_textures, vertex_textures);
}

PreparedCriteria prepare_criteria(const gpu::Context& gpu, Bindings& bindings,
                                  const render_traits::EmphasisCriteriaList& filtering,
                                  const render_traits::EmphasisCriteriaList& selection) {
    // Filtering is read by the fragment stage, selection by both.
    check_criteria_textures(gpu, filtering, selection, bindings.textures_in(kFragmentStage),
                            bindings.textures_in(kVertexStage));
    // Criteria bindings start at next(): filtering is bound to the fragment stage, then selection
    // to both stages.
    PreparedCriteria out = prepare_criteria(gpu, filtering, selection, bindings.next());
    bind_module(bindings, out.filtering, kFragmentStage);
    bind_module(bindings, out.selection, kBothStages);
    return out;
}

PreparedCriteria prepare_criteria(const gpu::Context& gpu, const render_traits::EmphasisCriteriaList& filtering,
                                  const render_traits::EmphasisCriteriaList& selection, std::uint32_t first) {
    PreparedCriteria out;
    out.filtering = emphasis_mode::prepare_emphasis_criteria(gpu, filtering, "is_filtered_in", "filter_data", first);
    // Selection's first binding follows filtering's binding count, which matches the order in
    // which the bindings overload binds the two.
    out.selection = emphasis_mode::prepare_emphasis_criteria(gpu, selection, "is_selected_in", "select_data",
                                                             first + binding_count(out.filtering));
    return out;
}

void write_color(gpu::UniformWriter& u, const color_mode::PreparedColorMode& color, std::size_t mode_offset,
                 std::size_t color_offset, std::size_t reverse_offset, std::size_t domain_offset) {
    // Writes the four fields of a prepared colour at byte offsets the caller chooses. Each call
    // returns the writer, so the calls chain.
    u.u32(mode_offset, color.mode).vec4(color_offset, color.color).u32(reverse_offset, color.reverse).vec2(
        domain_offset, color.domain);
}

gpu::UniformWriter uniform_head(std::size_t size, const PlotRect& rect, const gpu_placement::GpuPlacement& placement,
                                UnitsMode x_units, UnitsMode y_units) {
    gpu::UniformWriter u(size);
    // Plot size sits at byte 0, the placement from byte 16, and the axis unit codes at bytes 80
    // and 84, so size must be at least 88. These offsets must agree with the uniform layout the
    // shader template reads.
    u.vec2(0, {rect.width, rect.height}).u32(80, units_code(x_units)).u32(84, units_code(y_units));
    placement.write(u, 16);
    return u;
}

void write_aspect_ratio(gpu::UniformWriter& u, const ViewParams& view, std::size_t offset) {
    // Aspect mode and alignment take two consecutive u32 slots, at offset and at offset + 4.
    u.u32(offset, static_cast<std::uint32_t>(view.aspect_ratio_mode))
        .u32(offset + 4, static_cast<std::uint32_t>(view.aspect_ratio_alignment_mode));
}

// ---- The draw of a column-backed mark -------------------------------------------------

MarkDraw::MarkDraw(const gpu::Context& gpu, std::size_t uniform_size)
    : gpu_(gpu), uniform_binding_(bindings_.uniform_buffer(uniform_size, kBothStages)) {}

void MarkDraw::column(std::string_view key, std::string_view name, const numeric_data::NumericData& data,
                      std::string_view label) {
    const std::uint32_t side = gpu_.max_texture_dimension_2d();
    // A column too large for one data texture at this device's side is refused with its key named,
    // before any texture is made.
    if (numeric_data::data_texture_layout(data.len(), side).truncated) {
        ReadError refused(numeric_data::too_large_message(label, data.len(), side));
        refused.within_key(key);
        throw refused;
    }
    // The first column's length sets the element count that draw uses; later columns do not change
    // it.
    if (textures_.empty()) elements_ = data.len();
    // Textures are bound to the vertex stage in call order, and textures_ keeps each name and
    // format in the same order for assemble's texel types.
    const numeric_data::DataTexture texture = coordinate_columns::gpu_coordinates(data).create_data_texture(gpu_, label);
    bindings_.texture(texture, kVertexStage);
    textures_.emplace_back(name, texture.format);
}

void MarkDraw::quad_mark_wgsl() {
    // Each of the three shared quad snippets is read from the shader file named after its slot,
    // for example layers/shaders/quad_mark.wgsl.
    for (const std::string_view slot : {"quad_mark", "stroke_background", "fill_background"})
        modules_.emplace_back(slot, shaders::source(fmt::format("layers/shaders/{}.wgsl", slot)));
}

std::optional<render_traits::SizeMode> gpu_size(const std::optional<render_traits::SizeMode>& mode, UnitsMode units,
                                                const gpu_placement::GpuPlacement& at, double absent) {
    using render_traits::SizeMode;
    // Sizes in pixel or normalized units pass through unchanged. In data units an absent size uses
    // absent, a single size stays single, and per-element sizes are converted as a list, each
    // through the placement's length.
    if (units != UnitsMode::Data) return mode;
    if (!mode) return SizeMode{at.length(absent)};
    if (mode->value.index() == 0) return SizeMode{at.length(std::get<0>(mode->value))};
    return SizeMode{render_traits::InstancedSizeParams{at.lengths(std::get<1>(mode->value).values)}};
}

float gpu_length(UnitsMode units, double value, const gpu_placement::GpuPlacement& at) {
    // Data lengths go through the placement and other lengths are used as given; either way the
    // result is narrowed to float.
    return gpu_placement::narrowed(units == UnitsMode::Data ? at.length(value) : value);
}

scalar_mode::PreparedScalarMode MarkDraw::stroke_width(const std::optional<render_traits::SizeMode>& mode) {
    // Stroke width is read in the vertex stage and the two opacities in the fragment stage; the
    // maker is given the first free binding number.
    return module("stroke_width_module", kVertexStage, [&](std::uint32_t first) {
        return scalar_mode::prepare_stroke_width_mode(gpu_, mode, first);
    });
}

scalar_mode::PreparedScalarMode MarkDraw::fill_opacity(const std::optional<render_traits::OpacityMode>& mode) {
    return module("fill_opacity_module", kFragmentStage, [&](std::uint32_t first) {
        return scalar_mode::prepare_fill_opacity_mode(gpu_, mode, first);
    });
}

scalar_mode::PreparedScalarMode MarkDraw::stroke_opacity(const std::optional<render_traits::OpacityMode>& mode) {
    return module("stroke_opacity_module", kFragmentStage, [&](std::uint32_t first) {
        return scalar_mode::prepare_stroke_opacity_mode(gpu_, mode, first);
    });
}

PreparedColors MarkDraw::fill_and_stroke(const std::optional<render_traits::ColorMode>& fill,
                                         const std::optional<render_traits::ColorMode>& stroke) {
    PreparedColors out = prepare_fill_and_stroke(gpu_, bindings_, fill, stroke);
    // The slots receive the prepared WGSL, which assemble later defines into the template.
    modules_.emplace_back("fill_color_module", out.fill.wgsl);
    modules_.emplace_back("stroke_color_module", out.stroke.wgsl);
    return out;
}

PreparedCriteria MarkDraw::criteria(const render_traits::EmphasisCriteriaList& filtering,
                                    const render_traits::EmphasisCriteriaList& selection) {
    PreparedCriteria out = prepare_criteria(gpu_, bindings_, filtering, selection);
    // Filtering and selection WGSL fill their own slots, in the same order the bindings were
    // added.
    modules_.emplace_back("filtering_module", out.filtering.wgsl);
    modules_.emplace_back("selection_module", out.selection.wgsl);
    return out;
}

void MarkDraw::draw(gpu::RenderPassEncoder& pass, const ViewParams& view, const PlotRect& rect,
                    const gpu::UniformWriter& uniforms, std::string_view template_path, const DrawLabels& labels) {
    // Uniforms are uploaded again on every draw and attached to the binding reserved in the
    // constructor, before create_group needs it.
    const gpu::Buffer uniform_buffer = gpu::create_uniform_buffer(gpu_, "Uniform Buffer", uniforms.bytes());
    bindings_.set_buffer(uniform_binding_, uniform_buffer);
    // The shader is assembled from the textures and modules gathered so far, so every column,
    // colour, criteria and module call must come before draw.
    const std::string wgsl = assemble(template_path, textures_, modules_);
    draw_instanced_strips(gpu_, pass, view, rect, bindings_, wgsl, labels,
                          drawable_instances(elements_, gpu_.max_texture_dimension_2d()));
}

// ---- SVG ------------------------------------------------------------------------------

void append_group(two::SvgContext& svg, const PlotRect& rect, const std::string& layer_id,
                  std::vector<two::TwoElement> marks) {
    two::TwoElement::Group group;
    // Translating the group to the plot's top-left corner lets the marks use plot coordinates.
    group.translate = std::pair<double, double>{rect.left, rect.top};
    group.id = layer_id;
    group.children = std::move(marks);
    if (!svg.clip) {
        // With no outer clip, the group is clipped to the plot rectangle in its own coordinates.
        group.clip_rect = std::array<double, 4>{0.0, 0.0, rect.width, rect.height};
        two::svg::update_svg(svg, {two::TwoElement(std::move(group))});
        return;
    }
    // One clip path, the parts within the plot rectangle in the group's own coordinates:
    // a clipped group inside another one is more than some renderers get right.
    std::vector<std::array<double, 4>> parts;
    // Each clip rectangle is x0, y0, x1, y1 in output coordinates; it is shifted into the group's
    // frame, cut to the plot, and stored as x, y, width, height. Example: clip 0, 0, 500, 400 with
    // the plot at 50, 20 and sized 300 × 300 gives 0, 0, 300, 300.
    for (const auto& [x0, y0, x1, y1] : *svg.clip) {
        const double left = std::max(x0 - rect.left, 0.0), top = std::max(y0 - rect.top, 0.0);
        const double right = std::min(x1 - rect.left, static_cast<double>(rect.width));
        const double bottom = std::min(y1 - rect.top, static_cast<double>(rect.height));
        if (left < right && top < bottom) parts.push_back({left, top, right - left, bottom - top});
    }
    // When no part of the clip overlaps the plot, nothing of the layer would show, so the group is
    // left out.
    if (parts.empty()) return;
    // The child count from before the update tells whether the writer added the group.
    const std::size_t before = svg.current.children.size();
    two::svg::update_svg(svg, {two::TwoElement(std::move(group))});
    // The writer leaves out a group it cannot place.
    if (svg.current.children.size() == before) return;
    // The added group is the last child, and the clip-path is set on that element.
    std::get<two::svg::Element>(svg.current.children.back().value).set("clip-path", two::svg::clip_path_url(svg, parts));
}

double svg_number(float value) {
    // Infinities and NaN are widened to double unchanged.
    if (!std::isfinite(value)) return value;
    // from_chars, unlike strtod, ignores the process locale.
    const std::string text = shortest_text(value);
    double out = value;
    // The shortest decimal text of the float is parsed back as a double, so 0.1f becomes 0.1
    // rather than 0.10000000149011612. If parsing fails, out keeps the widened value.
    std::from_chars(text.data(), text.data() + text.size(), out);
    return out;
}

// ---- CPU twins ------------------------------------------------------------------------

PixelPlacement::PixelPlacement(const ViewParams& view, const std::optional<MarginParams>& bounds, UnitsMode x_units,
                     UnitsMode y_units, std::optional<Mat4> model_matrix)
    : PixelPlacement(plot_rect(bounds, view), view, x_units, y_units, std::move(model_matrix)) {}

PixelPlacement::PixelPlacement(const PlotRect& rect, const ViewParams& view, UnitsMode x_units, UnitsMode y_units,
                     std::optional<Mat4> model_matrix)
    : rect(rect),
      camera(camera_or_identity(view)),
      aspect_mode(view.aspect_ratio_mode),
      alignment(view.aspect_ratio_alignment_mode),
      x_units(x_units),
      y_units(y_units),
      model_matrix(std::move(model_matrix)) {
    // Both constructors end here, so any PixelPlacement has passed the check for the layer's axis
    // units and model matrix.
    check_placement_holds_doubles(clip(), x_units, y_units);
}

Vec2d PixelPlacement::position(double x, double y) const {
    // The full placement is applied, with the model matrix and each axis's own units.
    return positioning::get_point_position(camera, x_units, y_units, aspect_mode, alignment, model_matrix, x, y,
                                           rect.width, rect.height);
}

Vec2d PixelPlacement::position(const numeric_data::NumericData& xs, const numeric_data::NumericData& ys,
                          std::size_t i) const {
    return position(xs.get_f64(i), ys.get_f64(i));
}

Vec2d PixelPlacement::data_size(double s) const {
    // Both axes are treated as data units, whatever units the layer's axes use.
    return positioning::get_point_size(camera, UnitsMode::Data, UnitsMode::Data, aspect_mode, alignment,
                                       model_matrix, s, s, rect.width, rect.height);
}

double PixelPlacement::pixels(UnitsMode units, double value) const {
    // In 32 bits where no camera is involved, as the vertex stage takes them.
    switch (units) {
        // Pixel values are narrowed to float as the GPU receives them. Normalized values scale
        // with the plot height, so 0.1 on a 500-pixel plot gives about 50 pixels.
        case UnitsMode::Pixels: return gpu_placement::narrowed(value);
        case UnitsMode::Normalized: return gpu_placement::narrowed(value) * rect.height;
        case UnitsMode::Data: break;
    }
    const Vec2d d = data_size(value);
    // A data size is mapped on both axes and the two absolute extents are averaged; extents of 10
    // and 20 pixels give 15.
    return (std::fabs(d.x) + std::fabs(d.y)) / 2.0;
}

double PixelPlacement::stroke_pixels(UnitsMode units, double value) const {
    if (units != UnitsMode::Data) return pixels(units, value);
    // A stroke width in data units takes only the vertical extent, measured with the layer's own
    // axis units.
    return std::fabs(positioning::get_point_size(camera, x_units, y_units, aspect_mode, alignment, model_matrix, value,
                                                 value, rect.width, rect.height)
                         .y);
}

positioning::ClipPlacement PixelPlacement::clip() const {
    // clip uses the layer's units. data_clip forces data units on both axes, and gpu passes both
    // placements to GpuPlacement.
    return positioning::clip_placement(camera, aspect_mode, alignment, rect.width, rect.height, x_units, y_units,
                                       model_matrix);
}

positioning::ClipPlacement PixelPlacement::data_clip() const {
    return positioning::clip_placement(camera, aspect_mode, alignment, rect.width, rect.height, UnitsMode::Data,
                                       UnitsMode::Data, model_matrix);
}

gpu_placement::GpuPlacement PixelPlacement::gpu(std::array<bool, 2> on_cpu) const {
    return gpu_placement::GpuPlacement(clip(), data_clip(), on_cpu);
}

gpu_placement::GpuPlacement PixelPlacement::gpu(std::initializer_list<const numeric_data::NumericData*> xs,
                                           std::initializer_list<const numeric_data::NumericData*> ys) const {
    // Each axis's flag comes from wide_columns over that axis's columns.
    return gpu({gpu_placement::wide_columns(xs), gpu_placement::wide_columns(ys)});
}

// ---- Picks ----------------------------------------------------------------------------

std::optional<std::array<double, 2>> data_query_f64(const std::optional<render_traits::DataCoord>& coord,
                                                    UnitsMode x_units, UnitsMode y_units,
                                                    const std::optional<Mat4>& model_matrix) {
    // A data-space query exists only when both axes are in data units and the coordinate is 2D.
    // The model matrix is then undone, so the query is in the columns' own coordinates.
    if (x_units != UnitsMode::Data || y_units != UnitsMode::Data) return std::nullopt;
    if (!coord) return std::nullopt;
    const auto* flat = std::get_if<render_traits::DataCoord2d>(&*coord);
    if (!flat) return std::nullopt;
    return picking_geometry::unapply_model_matrix_f64(model_matrix, flat->x, flat->y);
}

std::optional<Vec2> data_query(const std::optional<render_traits::DataCoord>& coord, UnitsMode x_units,
                               UnitsMode y_units, const std::optional<Mat4>& model_matrix) {
    const auto q = data_query_f64(coord, x_units, y_units, model_matrix);
    if (!q) return std::nullopt;
    // Narrowed to float for the float pick path; data_query_f64 keeps the doubles.
    return Vec2{static_cast<float>((*q)[0]), static_cast<float>((*q)[1])};
}

std::optional<Vec2> screen_query(const PlotRect& rect, float screen_x, float screen_y) {
    const float sx = screen_x - rect.left;
    // y is measured from rect.bottom rather than rect.top, so screen_y counts from the bottom
    // edge. For example, a bottom margin of 40 and screen_y 100 give 60.
    const float sy = screen_y - rect.bottom;
    // Written so that NaN fails every test and lands outside.
    if (!(sy <= rect.height && sy >= 0.0f && sx >= 0.0f && sx <= rect.width)) return std::nullopt;
    return Vec2{sx, sy};
}

bool pickable(const render_traits::EmphasisCriteriaList& filtering, std::size_t index) {
    // An element can be picked only when the filtering criteria include it.
    return emphasis_mode::cpu_is_included(filtering, index);
}

int pick_scale_exponent(const PixelPlacement& frame) {
    const positioning::ClipPlacement place = frame.clip();
    // The exponent comes from the largest absolute placement coefficient over both axes, passed
    // with false as scale_exponent's second argument.
    return gpu_placement::scale_exponent(
        std::max({std::fabs(place.x[0]), std::fabs(place.x[1]), std::fabs(place.y[0]), std::fabs(place.y[1])}), false);
}

}  // namespace kelvo::layers::mark_layer
