// The frame every mark layer (points, rectangles, lines, images, label masks) shares, so
// that a layer file holds only its record, its checks, its uniform block, its WGSL and
// its own geometry.
//
// Lifecycle of a mark layer: its registry factory reads the parameter record (`make`),
// copies the view and constructs the layer, whose constructor runs the layer's checks ->
// prepare completes at once (nothing to load) -> each draw builds every GPU object or SVG
// element anew from the record and the view -> picks read the record only.
#pragma once

#include <cmath>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/gpu/context.hpp"
#include "core/gpu_placement.hpp"
#include "core/gpu/handle.hpp"
#include "core/gpu/resources.hpp"
#include "core/json_read.hpp"
#include "core/numeric_data.hpp"
#include "core/picking_geometry.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"
#include "core/render_types.hpp"
#include "core/scalar_mode.hpp"
#include "core/two/shapes.hpp"

namespace kelvo::two {
struct SvgContext;
}

namespace kelvo::layers::mark_layer {

using positioning::Mat4;
using positioning::Mat4d;
using positioning::Vec2;
using positioning::Vec2d;
using render_traits::LayerPtr;
using render_traits::MarginParams;
using render_traits::UnitsMode;
using render_traits::ViewParams;

// ---- Plot rectangle -------------------------------------------------------------------

// The part of the output a layer draws in: the output minus the layer's own `bounds`
// when it has them, else minus the request's margins (an absent margin is 0).
struct PlotRect {
    float left = 0.0f, right = 0.0f, top = 0.0f, bottom = 0.0f;  // the margins in force
    float width = 0.0f;   // inner width: view width - (left + right)
    float height = 0.0f;  // inner height: view height - (top + bottom)
    bool own_bounds = false;  // the margins are the layer's `bounds`, not the request's
};

PlotRect plot_rect(const std::optional<MarginParams>& bounds, const ViewParams& view);

// The request's camera, or the identity when it has none.
Mat4d camera_or_identity(const ViewParams& view);

// ---- Readers of the fields many mark records share ------------------------------------

// Exactly 16 numbers, column by column; null is absent.
std::optional<Mat4> read_model_matrix(const json::Json& v);
// Exactly three integers 0 to 255.
render_traits::Rgb8 read_rgb_array(const json::Json& v);
// The same, where null is absent.
std::optional<render_traits::Rgb8> read_rgb(const json::Json& v);
// A number; null is absent.
std::optional<float> read_optional_f32(const json::Json& v);
// The same in double: a background width or radius in data units may be as wide as a view
// 1e300 wide.
std::optional<double> read_optional_f64(const json::Json& v);
// A text; null is absent.
std::optional<std::string> read_optional_string(const json::Json& v);
// The style modes and columns of a record, read straight from the document.
std::optional<render_traits::ColorMode> read_color(const json::Json& v);
std::optional<render_traits::SizeMode> read_size(const json::Json& v);
std::optional<render_traits::OpacityMode> read_opacity(const json::Json& v);
numeric_data::NumericData read_column(const json::Json& v);
render_traits::EmphasisCriteriaList read_criteria(const json::Json& v);

// The fields that open every placed mark record, in this order: layer_id, bounds,
// data_unit_mode_x, data_unit_mode_y.
template <class Params>
void take_placement(const json::Record& r, Params& p) {
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("data_unit_mode_x", p.data_unit_mode_x, render_traits::read_units_mode);
    r.take("data_unit_mode_y", p.data_unit_mode_y, render_traits::read_units_mode);
}

// The background fields of a record whose elements have a fill and a band (rectangles,
// label-mask channels), in the order those records declare them: the fill and stroke
// colours, opacities and stroke width, then their five switches.
template <class Params>
void take_fill_and_stroke_backgrounds(const json::Record& r, Params& p) {
    r.take("background_fill_color", p.background_fill_color, read_rgb);
    r.take("background_stroke_color", p.background_stroke_color, read_rgb);
    r.take("background_fill_opacity", p.background_fill_opacity, read_optional_f32);
    r.take("background_stroke_opacity", p.background_stroke_opacity, read_optional_f32);
    r.take("background_stroke_width", p.background_stroke_width, read_optional_f64);
    r.take("enable_background_fill_color", p.enable_background_fill_color, json::read_bool);
    r.take("enable_background_stroke_color", p.enable_background_stroke_color, json::read_bool);
    r.take("enable_background_fill_opacity", p.enable_background_fill_opacity, json::read_bool);
    r.take("enable_background_stroke_opacity", p.enable_background_stroke_opacity, json::read_bool);
    r.take("enable_background_stroke_width", p.enable_background_stroke_width, json::read_bool);
}

// The factory every mark layer registers: read the record from the layer entry, copy the
// view, construct the layer (whose constructor runs its checks).
template <class Layer, class Read>
LayerPtr make(const json::Json& params, const ViewParams& view, Read&& read) {
    auto record = read(params);
    return std::make_unique<Layer>(view.clone(), std::move(record));
}

// The equal-length check of a layer's coordinate columns, in the order given: the first
// column of a different length fails with "<name> has length <its length> but <first>
// has length <n>".
void check_columns(std::size_t n, std::string_view first,
                   std::initializer_list<std::pair<std::string_view, const numeric_data::NumericData*>> others);

// A length in data units needs positions in data units on both axes; else fails with
// "<key> cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'".
void check_data_length_units(UnitsMode length_units, UnitsMode x_units, UnitsMode y_units, std::string_view key);

// A style mode of a record with its key there, for the checks below.
template <class Mode>
struct Keyed {
    std::string_view key;
    const std::optional<Mode>& mode;
};
template <class Mode>
Keyed<Mode> keyed(std::string_view key, const std::optional<Mode>& mode) {
    return {key, mode};
}

// The per-element checks of a record: each style mode given (absent ones skipped), in the
// order given, then the selection and the filtering criteria, must hold one value per
// element counted (at least one under LengthRule::AtLeast).
template <class... Modes>
void check_lengths(const ElementCount& count, const render_traits::EmphasisCriteriaList& selection,
                   const render_traits::EmphasisCriteriaList& filtering, LengthRule rule, const Keyed<Modes>&... modes) {
    (
        [&] {
            if (modes.mode) modes.mode->validate_len(modes.key, count, rule);
        }(),
        ...);
    render_traits::validate_len("selection_criteria", selection, count, rule);
    render_traits::validate_len("filtering_criteria", filtering, count, rule);
}

// ---- Background colours ---------------------------------------------------------------

// A background colour switch applies even without a colour; the element is then grey.
inline constexpr render_traits::Rgb8 kBackgroundGrey{200, 200, 200};

// The background colour for a uniform block: (r, g, b) / 255 with alpha 1.
std::array<float, 4> background_rgba(const std::optional<render_traits::Rgb8>& rgb);
// The background colour as an SVG colour.
two::TwoColor background_color(const std::optional<render_traits::Rgb8>& rgb);

// The domain the CPU colour of a Quantitative mode is taken over: its own, else (0, 1).
std::array<float, 2> quantitative_domain(const std::optional<render_traits::ColorMode>& mode);
// Element i's colour of `mode` (black when absent) as an SVG colour; `domain` as above.
two::TwoColor svg_color(const std::optional<render_traits::ColorMode>& mode, std::size_t i,
                        std::array<float, 2> domain);
// Element i's SVG colour with the background rule: the background colour (grey when
// absent) for a background element whose colour switch is on, else svg_color over the
// mode's quantitative_domain.
two::TwoColor element_color(const std::optional<render_traits::ColorMode>& mode, std::size_t i, bool background,
                            const std::optional<render_traits::Rgb8>& background_rgb);

// A scalar background value (opacity, width, radius) applies only when it is given.
// In the type of the element's own value: sizes in double, opacities in f32.
template <class Value, class Own>
Own background_or(bool background, const std::optional<Value>& value, Own own) {
    return background && value ? static_cast<Own>(*value) : own;
}

// ---- The layer object -----------------------------------------------------------------

// The record {parameters, own copy of the view} behind the layer interface. `Params`
// carries `bounds`; prepare has nothing to load in any mark layer.
template <class Params>
class MarkLayer : public render_traits::PreparedAndDraw {
public:
    const Params& params() const noexcept { return params_; }
    const ViewParams& view() const noexcept { return view_; }

    Task<render_types::PrepareResult> prepare(const gpu::Context*) override {
        co_return render_types::PrepareResult::Complete;
    }

    PlotRect plot_rect() const { return mark_layer::plot_rect(params_.bounds, view_); }

protected:
    MarkLayer(ViewParams view, Params params) : params_(std::move(params)), view_(std::move(view)) {}

    Params params_;
    ViewParams view_;
};

// ---- GPU scaffolding ------------------------------------------------------------------

inline constexpr WGPUShaderStage kVertexStage = WGPUShaderStage_Vertex;
inline constexpr WGPUShaderStage kFragmentStage = WGPUShaderStage_Fragment;
inline constexpr WGPUShaderStage kBothStages = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;

// The codes a uniform block carries for a unit mode and a switch.
inline std::uint32_t units_code(UnitsMode mode) { return static_cast<std::uint32_t>(mode); }
inline std::uint32_t flag(bool on) { return on ? 1u : 0u; }

// The entries of bind group 0 in binding order. Binding numbers are handed out without
// gaps; `next()` is the first free one, which each style module is given in turn. The
// entries hold their own references, so the objects they were made from may go.
class Bindings {
public:
    std::uint32_t next() const noexcept { return static_cast<std::uint32_t>(entries_.size()); }

    // A uniform buffer of `size` bytes at the next binding; its buffer is given later with
    // `set_buffer`, once the style modules that follow it have supplied their values.
    std::uint32_t uniform_buffer(std::uint64_t size, WGPUShaderStage visibility);
    // A read-only storage buffer of `size` bytes at the next binding, given later too.
    std::uint32_t read_only_storage_buffer(std::uint64_t size, WGPUShaderStage visibility);
    void set_buffer(std::uint32_t binding, const gpu::Buffer& buffer);

    void texture(const gpu::TextureView& view, WGPUTextureSampleType sample_type, WGPUShaderStage visibility);
    void texture(const numeric_data::DataTexture& data, WGPUShaderStage visibility);
    // A float texture that the shader samples through a filtering sampler.
    void filterable_texture(const gpu::TextureView& view, WGPUShaderStage visibility);
    // A filtering sampler at the next binding.
    void sampler(const gpu::Sampler& sampler, WGPUShaderStage visibility);

    // How many textures the given stage reads so far.
    std::uint32_t textures_in(WGPUShaderStage stage) const;

    gpu::BindGroupLayout create_layout(const gpu::Context& gpu, std::string_view label) const;
    // What create_layout makes the layout from, as text: equal texts make equal layouts.
    std::string layout_key() const;
    // Throws when a buffer binding was never given its buffer.
    gpu::BindGroup create_group(const gpu::Context& gpu, WGPUBindGroupLayout layout, std::string_view label) const;

private:
    struct Entry {
        WGPUShaderStage visibility = WGPUShaderStage_None;
        WGPUBufferBindingType buffer_type = WGPUBufferBindingType_BindingNotUsed;
        std::uint64_t buffer_size = 0;
        gpu::Buffer buffer;
        WGPUTextureSampleType sample_type = WGPUTextureSampleType_BindingNotUsed;
        gpu::TextureView view;
        gpu::Sampler sampler;
    };
    std::uint32_t buffer_entry(WGPUBufferBindingType type, std::uint64_t size, WGPUShaderStage visibility);
    std::vector<Entry> entries_;
};

// A style module's textures, bound in order from its first binding, which must be the
// next free one: colour and criteria modules carry a list, size and opacity modules at
// most one.
template <class Prepared>
void bind_module(Bindings& bindings, const Prepared& module, WGPUShaderStage visibility) {
    if constexpr (requires { module.textures; }) {
        for (const auto& t : module.textures) bindings.texture(t.view, t.sample_type, visibility);
    } else {
        if (module.texture) bindings.texture(module.texture->view, module.texture->sample_type, visibility);
    }
}

// How many bindings a prepared module takes.
template <class Prepared>
std::uint32_t binding_count(const Prepared& module) {
    if constexpr (requires { module.textures; }) {
        return static_cast<std::uint32_t>(module.textures.size());
    } else {
        return module.texture ? 1u : 0u;
    }
}

// The WGSL of a layer from its template below core/: the shared matrix helpers
// ("scale", "translate", "get_aspect_ratio_mat"), the texel type of each data texture
// ("<name>_dtype"), "flat_texel_coord", then each module slot in the order given.
std::string assemble_wgsl(std::string_view template_path,
                          std::initializer_list<std::pair<std::string_view, WGPUTextureFormat>> data_textures,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> modules);

// Names of the objects of one layer's draw, so that validation messages name the layer.
struct DrawLabels {
    std::string bind_group_layout;  // "PointLayer BGL"
    std::string bind_group;         // "PointLayer BG"
    std::string shader;             // "point_layer.wgsl"
    std::string pipeline_layout;    // "Render Pipeline Layout" or "RectLayer PLD"
    std::string pipeline;           // "Render Pipeline" or "RectLayer RPD"
};

// The colour target every mark pipeline shares: Rgba8Unorm; colour SrcAlpha,
// OneMinusSrcAlpha, Add; alpha One, OneMinusSrcAlpha, Add; all channels written.
WGPUBlendState shared_blend_state();

// Per-instance data that a layer feeds through a vertex buffer rather than data
// textures: bound at vertex slot 0 and stepped once per instance.
struct InstanceBuffer {
    WGPUBuffer buffer = nullptr;
    std::uint64_t stride = 0;  // bytes per instance
    std::span<const WGPUVertexAttribute> attributes;
};

// The stencil programs a layer's pipeline comes with besides its plain one.
enum class StencilPrograms {
    None,
    // The pipelines that count windings in the pass's stencil (fragment entry
    // "fs_winding", which writes no colour) and that paint where they are not zero
    // (draw_range).
    CountWindings,
    // The plain pipeline paints each pixel once per stencil reference (draw_marked), and
    // one more, from the entries "vs_clear" and "fs_clear" (which writes no colour), sets
    // the stencil back to 0 over the plot rectangle (clear_marks).
    PaintOnce,
};

// A layer's compiled pipeline: the bind group layout of its bindings, its shader module
// (entry points "vs_main" and "fs_main") and a render pipeline with the shared colour
// target and no vertex buffers unless `instance_data` is given (its layout is used, not
// its buffer). Layers of a request with the same WGSL, bindings and state share one
// (Context::shared_pipeline), named by the first layer's labels. A layer whose data needs several draws (more than one binding or data
// texture holds) builds it once and records each draw with bindings of the same layout.
class LayerPipeline {
public:
    LayerPipeline(const gpu::Context& gpu, const Bindings& bindings, std::string_view wgsl, const DrawLabels& labels,
                  WGPUPrimitiveTopology topology, const InstanceBuffer* instance_data = nullptr,
                  StencilPrograms stencil = StencilPrograms::None);

    // Makes the bind group of `bindings`, restricts the pass to the plot rectangle and
    // records one draw, with `instance_data`'s buffer at vertex slot 0 when given. A
    // rectangle with no room in the output records nothing.
    void draw(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view, const PlotRect& rect,
              const Bindings& bindings, std::uint32_t vertices, std::uint32_t instances,
              const InstanceBuffer* instance_data = nullptr) const;

    // For several draws over one bind group: makes the group of `bindings` and restricts
    // the pass to the plot rectangle; false, recording nothing, when the rectangle has no
    // room in the output.
    bool bind(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view, const PlotRect& rect,
              const Bindings& bindings) const;
    // After bind: one instance of `count` vertices from `first`, with the pipeline of `use`.
    void draw_range(gpu::RenderPassEncoder& pass, gpu::StencilUse use, std::uint32_t first,
                    std::uint32_t count) const;
    // The same over the pass's index buffer: the indices [first, first + count).
    void draw_indexed_range(gpu::RenderPassEncoder& pass, gpu::StencilUse use, std::uint32_t first,
                            std::uint32_t count) const;
    // After bind, with StencilPrograms::PaintOnce: the vertices [first, first + count),
    // painting only where the stencil differs from the pass's reference.
    void draw_marked(gpu::RenderPassEncoder& pass, std::uint32_t first, std::uint32_t count) const;
    // After bind, with StencilPrograms::PaintOnce: the stencil back to 0 over the plot
    // rectangle, no colour written.
    void clear_marks(gpu::RenderPassEncoder& pass) const;

private:
    // The pipeline that draws with `use`; fails when the layer's has none.
    const gpu::RenderPipeline& pipeline_for(gpu::StencilUse use) const;

    gpu::BindGroupLayout layout_;
    gpu::RenderPipeline pipeline_;
    gpu::RenderPipeline count_windings_, cover_nonzero_, clear_marks_;
    std::string bind_group_label_;
    // Vertices per primitive where a long draw may be cut between primitives (a list).
    std::uint32_t split_step_ = 0;
};

// Builds the layer's pipeline with triangle strips (and `instance_data`'s vertex buffer
// when given) and records one draw of 4 vertices per instance. Everything it creates is
// dropped when it returns; the pass keeps what it
// needs.
void draw_instanced_strips(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                           const PlotRect& rect, const Bindings& bindings, std::string_view wgsl,
                           const DrawLabels& labels, std::uint32_t instances,
                           const InstanceBuffer* instance_data = nullptr);

// The most elements one data texture of the device holds (its largest side squared).
std::uint64_t data_texture_capacity(const gpu::Context& gpu);

// How many elements the shader can find in data textures made for `n` elements on a
// device whose 2-D textures have at most `max_texture_dimension` texels a side. A longer
// column is refused when uploaded; instances past one texture would read texels that hold
// no element and draw it at a made-up place.
std::uint32_t drawable_instances(std::size_t n, std::uint32_t max_texture_dimension);

// The fill and stroke colour modules, bound one after the other from the next free
// binding (fragment stage). A colormap both use is defined once in the shader.
struct PreparedColors {
    color_mode::PreparedColorMode fill;
    color_mode::PreparedColorMode stroke;
};
PreparedColors prepare_fill_and_stroke(const gpu::Context& gpu, Bindings& bindings,
                                       const std::optional<render_traits::ColorMode>& fill,
                                       const std::optional<render_traits::ColorMode>& stroke);

// How many criteria a layer's filtering and selection lists hold and how many textures
// they make; a layer with a pair of lists per channel adds every pair.
struct CriteriaTextures {
    std::uint64_t filtering_criteria = 0;
    std::uint64_t filtering_textures = 0;
    std::uint64_t selection_criteria = 0;
    std::uint64_t selection_textures = 0;
    void add(const render_traits::EmphasisCriteriaList& filtering, const render_traits::EmphasisCriteriaList& selection);
};
// Fails, naming both keys with their counts, when the criteria's textures would take one
// shader stage past what the device binds beside the layer's own. Called before any
// criterion's texture is made. Filtering is read by the fragment stage, selection by the
// fragment stage and, when `vertex_textures` (the layer's own there) is given, the
// vertex stage too.
void check_criteria_textures(const gpu::Context& gpu, const CriteriaTextures& criteria,
                             std::uint32_t fragment_textures, std::optional<std::uint32_t> vertex_textures);
// The same for a layer with one pair of lists.
void check_criteria_textures(const gpu::Context& gpu, const render_traits::EmphasisCriteriaList& filtering,
                             const render_traits::EmphasisCriteriaList& selection, std::uint32_t fragment_textures,
                             std::optional<std::uint32_t> vertex_textures);

// The filtering module (fragment stage) and then the selection module (vertex and
// fragment), bound from the next free binding: the last modules of every mark shader.
struct PreparedCriteria {
    emphasis_mode::PreparedEmphasisCriteria filtering;
    emphasis_mode::PreparedEmphasisCriteria selection;
};
PreparedCriteria prepare_criteria(const gpu::Context& gpu, Bindings& bindings,
                                  const render_traits::EmphasisCriteriaList& filtering,
                                  const render_traits::EmphasisCriteriaList& selection);
// The same two modules from binding `first` on, not bound: for a layer that binds them
// anew for each of its draws.
PreparedCriteria prepare_criteria(const gpu::Context& gpu, const render_traits::EmphasisCriteriaList& filtering,
                                  const render_traits::EmphasisCriteriaList& selection, std::uint32_t first);

// Writes a prepared colour's mode, RGBA, reverse flag and domain at their offsets.
void write_color(gpu::UniformWriter& u, const color_mode::PreparedColorMode& color, std::size_t mode_offset,
                 std::size_t color_offset, std::size_t reverse_offset, std::size_t domain_offset);

// A uniform block of `size` bytes opened with what every mark block starts with: the plot
// rectangle's size at 0 and, at 16, where the layer's positions land (gpu_placement.wgsl),
// followed by the codes of the data units at 80 (x) and 84 (y).
gpu::UniformWriter uniform_head(std::size_t size, const PlotRect& rect, const gpu_placement::GpuPlacement& placement,
                                UnitsMode x_units, UnitsMode y_units);

// The codes of the request's aspect-ratio mode at `offset` and its alignment 4 bytes on.
void write_aspect_ratio(gpu::UniformWriter& u, const ViewParams& view, std::size_t offset);

// A stroke width mode where an absent one (no stroke) is the uniform width 0, so that
// the band has no width and every fragment is interior.
inline std::optional<render_traits::SizeMode> width_or_zero(const std::optional<render_traits::SizeMode>& mode) {
    return mode ? mode : std::optional<render_traits::SizeMode>(render_traits::SizeMode{0.0f});
}

// A size mode in `units` as the vertex stage takes it, drawn by `at`: data-unit sizes
// scaled as GpuPlacement::length scales them (an absent mode as the uniform `absent`),
// sizes in other units as given.
std::optional<render_traits::SizeMode> gpu_size(const std::optional<render_traits::SizeMode>& mode, UnitsMode units,
                                                const gpu_placement::GpuPlacement& at, double absent);
// The same for one value, as a uniform block takes it.
float gpu_length(UnitsMode units, double value, const gpu_placement::GpuPlacement& at);

// The GPU draw of a mark layer whose elements are rows of coordinate columns, one
// instanced strip each. It hands out the bindings in shader order (the uniform block,
// then each coordinate column's data texture, then each style module from the next free
// binding) and collects, in the same order, the texture names and module slots that fill
// the layer's WGSL template; `draw` then writes the uniform block and records the draw.
class MarkDraw {
public:
    MarkDraw(const gpu::Context& gpu, std::size_t uniform_size);

    // Uploads the coordinate column under `key` of the layer's record as a data texture
    // labelled `label`, read by the vertex stage as the shader's `name`. The first
    // column's length is the element count. A column the device cannot hold in one data
    // texture is refused as a ReadError at `key`, so that the message names where the
    // column stands.
    void column(std::string_view key, std::string_view name, const numeric_data::NumericData& data,
                std::string_view label);

    // Prepares a style module with `prepare(first_binding)` at the next free binding,
    // binds its textures for `visibility` and fills the template slot `slot` with its WGSL.
    template <class Prepare>
    auto module(std::string_view slot, WGPUShaderStage visibility, Prepare&& prepare) {
        auto prepared = prepare(bindings_.next());
        bind_module(bindings_, prepared, visibility);
        modules_.emplace_back(slot, prepared.wgsl);
        return prepared;
    }
    // Fills the slots of the WGSL the quad marks share: "quad_mark", "stroke_background"
    // and "fill_background".
    void quad_mark_wgsl();
    // The size and opacity modules every stroked mark has, in their usual stages and slots.
    scalar_mode::PreparedScalarMode stroke_width(const std::optional<render_traits::SizeMode>& mode);
    scalar_mode::PreparedScalarMode fill_opacity(const std::optional<render_traits::OpacityMode>& mode);
    scalar_mode::PreparedScalarMode stroke_opacity(const std::optional<render_traits::OpacityMode>& mode);
    // prepare_fill_and_stroke into "fill_color_module" and "stroke_color_module".
    PreparedColors fill_and_stroke(const std::optional<render_traits::ColorMode>& fill,
                                   const std::optional<render_traits::ColorMode>& stroke);
    // prepare_criteria into "filtering_module" and "selection_module".
    PreparedCriteria criteria(const render_traits::EmphasisCriteriaList& filtering,
                              const render_traits::EmphasisCriteriaList& selection);

    // Uploads `uniforms` as the uniform block, assembles the shader from `template_path`
    // and records one strip per element, as many as the data textures hold.
    void draw(gpu::RenderPassEncoder& pass, const ViewParams& view, const PlotRect& rect,
              const gpu::UniformWriter& uniforms, std::string_view template_path, const DrawLabels& labels);

private:
    const gpu::Context& gpu_;
    Bindings bindings_;
    std::uint32_t uniform_binding_;
    std::size_t elements_ = 0;
    std::vector<std::pair<std::string, WGPUTextureFormat>> textures_;
    std::vector<std::pair<std::string, std::string>> modules_;
};

// ---- SVG scaffolding ------------------------------------------------------------------

// Wraps the layer's marks in one group translated to the plot rectangle's top-left
// corner, clipped to it (and to the document's clip while one is set) and named by the
// layer id, and appends it to the document; nothing when the clip leaves no part.
void append_group(two::SvgContext& svg, const PlotRect& rect, const std::string& layer_id,
                  std::vector<two::TwoElement> marks);

// An f32 result as an SVG number: widened through its shortest decimal text, so that an
// opacity of 0.2 is written "0.2", not as the f32's exact value 0.20000000298023224.
double svg_number(float value);

// The SVG y of a position measured upwards from the plot rectangle's bottom edge.
inline double svg_y(const PlotRect& rect, double y_from_bottom) { return static_cast<double>(rect.height) - y_from_bottom; }

// ---- CPU twins of the vertex stages --------------------------------------------------

// Where a layer's model points land in plot pixels, as its vertex stage places them: what
// the CPU twins of that stage share for one SVG draw or pick, the plot rectangle, the
// request's camera and aspect-ratio handling, the layer's units and model matrix.
// Everything is placed in double, as the GPU's placement is made (gpu_placement.hpp), so
// that SVG output and picks agree with the raster at any zoom.
struct PixelPlacement {
    PlotRect rect;
    Mat4d camera;
    render_traits::AspectRatioMode aspect_mode;
    render_traits::AspectRatioAlignmentMode alignment;
    UnitsMode x_units;
    UnitsMode y_units;
    std::optional<Mat4> model_matrix;

    PixelPlacement(const ViewParams& view, const std::optional<MarginParams>& bounds, UnitsMode x_units,
                   UnitsMode y_units, std::optional<Mat4> model_matrix);
    // The same in a plot rectangle already found.
    PixelPlacement(const PlotRect& rect, const ViewParams& view, UnitsMode x_units, UnitsMode y_units,
                   std::optional<Mat4> model_matrix);

    // Where (x, y) lands in plot pixels, x from the left edge and y up from the bottom.
    Vec2d position(double x, double y) const;
    // The same for element i of the two coordinate columns, read in double.
    Vec2d position(const numeric_data::NumericData& xs, const numeric_data::NumericData& ys, std::size_t i) const;
    // The pixel extent (signed) of the data-unit size (s, s), taken through the model
    // matrix, the camera and the aspect ratio with translations dropped.
    Vec2d data_size(double s) const;
    // A radius or width in `units` as pixels: Pixels as it is, Normalized a fraction of
    // the inner height, Data the mean of the two extents of data_size.
    double pixels(UnitsMode units, double value) const;
    // A stroke width in `units` as pixels, as every stroking vertex stage measures it: a
    // Data width by its height, the y extent of (w, w) taken as a displacement with the
    // layer's own units, so that a border or an outline keeps one width under unequal
    // scales of x and y; Pixels and Normalized as `pixels` takes them.
    double stroke_pixels(UnitsMode units, double value) const;

    // Where model coordinates land in clip space: the layer's units, or Data on both axes.
    positioning::ClipPlacement clip() const;
    positioning::ClipPlacement data_clip() const;
    // The placement the GPU draws by, with x and y shifted on the CPU as `on_cpu` says
    // (true where the layer hands the GPU coordinates it made itself) ...
    gpu_placement::GpuPlacement gpu(std::array<bool, 2> on_cpu) const;
    // ... or where a 64-bit column lies among the columns of that axis.
    gpu_placement::GpuPlacement gpu(std::initializer_list<const numeric_data::NumericData*> xs,
                                    std::initializer_list<const numeric_data::NumericData*> ys) const;
};

// The pixel placement of a record's points: its `bounds`, its two data unit modes and its
// `model_matrix`, in `view`.
template <class Params>
PixelPlacement pixel_placement(const Params& p, const ViewParams& view) {
    return PixelPlacement(view, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
}

// Fails where the view, on an axis in `x_units` or `y_units` that is Data, is narrower
// than the step between the doubles about its middle: it holds one coordinate at most
// there, and nothing drawn over it is a picture of the data. The failure names the
// camera's zoom on that axis, camera_view[0] or [5], the number to change. Every
// PixelPlacement checks its own view, its model matrix included.
void check_view_holds_doubles(const ViewParams& view, UnitsMode x_units, UnitsMode y_units);

// ---- Pick gates -----------------------------------------------------------------------

// The data-space query point: present only when both data units are Data, the pick has a
// two-dimensional data coordinate and the model matrix can be undone.
std::optional<Vec2> data_query(const std::optional<render_traits::DataCoord>& coord, UnitsMode x_units,
                               UnitsMode y_units, const std::optional<Mat4>& model_matrix);
// The same point kept in f64, for placing against 64-bit columns and image pixels.
std::optional<std::array<double, 2>> data_query_f64(const std::optional<render_traits::DataCoord>& coord,
                                                    UnitsMode x_units, UnitsMode y_units,
                                                    const std::optional<Mat4>& model_matrix);

// The screen query in plot-rectangle pixels (x from its left edge, y up from its bottom
// edge); absent outside the rectangle, whose edges count as inside.
std::optional<Vec2> screen_query(const PlotRect& rect, float screen_x, float screen_y);

// Whether the element can be picked at all: the filtering criteria admit it.
bool pickable(const render_traits::EmphasisCriteriaList& filtering, std::size_t index);

// The nearest of the squared distances offered, with the key it was offered with: only
// a distance below the running minimum (which starts at the largest finite value of the
// distances' type) replaces it, so ties keep the first offered and an infinite or NaN
// distance never wins. There is no distance limit.
template <class Key, class Distance = float>
struct Nearest {
    Distance best = std::numeric_limits<Distance>::max();
    std::optional<Key> key;  // absent while nothing has won
    void offer(Distance d2, Key k) {
        if (d2 < best) {
            best = d2;
            key = std::move(k);
        }
    }
};

// Of the n elements, the one the filtering criteria admit with the smallest squared
// distance `d2(i)` (in the precision it is given in), by Nearest: ties keep the lower
// index; absent when no element qualifies.
template <class Distance>
std::optional<std::size_t> nearest(std::size_t n, const render_traits::EmphasisCriteriaList& filtering,
                                   Distance&& d2) {
    Nearest<std::size_t, std::decay_t<decltype(d2(std::size_t{0}))>> found;
    const emphasis_mode::CpuInclusionTest filtered_in(filtering);
    for (std::size_t i = 0; i < n; ++i) {
        if (filtered_in(i)) found.offer(d2(i), i);
    }
    return found.key;
}

// The power of two that brings the frame's view near 1 wide. Picks measure in coordinates
// scaled by it, so that squares of lengths across a view 1e300 wide do not overflow; a power
// of two keeps every comparison as it was.
int pick_scale_exponent(const PixelPlacement& frame);

// The squared distance from (px, py) to the segment from a to b, every coordinate scaled by
// 2^`exponent` (pick_scale_exponent) before it is measured.
inline double scaled_dist_sq_to_segment(int exponent, double px, double py, double ax, double ay, double bx,
                                        double by) {
    const auto s = [exponent](double v) { return std::ldexp(v, exponent); };
    return picking_geometry::dist_sq_to_segment(s(px), s(py), s(ax), s(ay), s(bx), s(by));
}

// The same for the elements' positions `at(i)` (a Vec2d) around `query`, in double: in
// data units a point a second from another at 1.7e9 seconds is nearer. Differences are
// scaled by 2^`exponent` before they are squared.
template <class At>
std::optional<std::size_t> nearest_pickable(std::size_t n, const render_traits::EmphasisCriteriaList& filtering,
                                            Vec2d query, At&& at, int exponent = 0) {
    return nearest(n, filtering, [&](std::size_t i) {
        const Vec2d p = at(i);
        const double dx = std::ldexp(p.x - query.x, exponent);
        const double dy = std::ldexp(p.y - query.y, exponent);
        return dx * dx + dy * dy;
    });
}

}  // namespace kelvo::layers::mark_layer
