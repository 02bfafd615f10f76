// The frame every mark layer (points, rectangles, lines, images, label masks) shares, so
// that a layer file holds only its record, its checks, its uniform block, its WGSL and
// its own geometry.
//
// Lifecycle of a mark layer: its registry factory reads the parameter record (`make`),
// copies the view and constructs the layer, whose constructor runs the layer's checks ->
// prepare completes at once (nothing to load) -> each draw builds every GPU object or SVG
// element anew from the record and the view -> picks read the record only.
#pragma once

#include <array>
#include <cstdint>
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
#include "core/gpu/handle.hpp"
#include "core/json_read.hpp"
#include "core/numeric_data.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"
#include "core/render_types.hpp"
#include "core/two/shapes.hpp"

namespace kelvo::two {
struct SvgContext;
}

namespace kelvo::layers::mark_layer {

using positioning::Mat4;
using positioning::Vec2;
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
};

PlotRect plot_rect(const std::optional<MarginParams>& bounds, const ViewParams& view);

// The request's camera, or the identity when it has none.
Mat4 camera_or_identity(const ViewParams& view);

// ---- Readers of the fields many mark records share ------------------------------------

// Exactly 16 numbers, column by column; null is absent.
std::optional<Mat4> read_model_matrix(const json::Json& v);
// Exactly three integers 0 to 255; null is absent.
std::optional<render_traits::Rgb8> read_rgb(const json::Json& v);
// A number; null is absent.
std::optional<float> read_optional_f32(const json::Json& v);
// A text; null is absent.
std::optional<std::string> read_optional_string(const json::Json& v);
// The style modes and columns of a record, read straight from the document.
std::optional<render_traits::ColorMode> read_color(const json::Json& v);
numeric_data::NumericData read_column(const json::Json& v);
render_traits::EmphasisCriteriaList read_criteria(const json::Json& v);

// The factory every mark layer registers: read the record from the layer entry, copy the
// view, construct the layer (whose constructor runs its checks).
template <class Layer, class Read>
LayerPtr make(const json::Json& params, const ViewParams& view, Read&& read) {
    auto record = read(params);
    return std::make_unique<Layer>(view.clone(), std::move(record));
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

    gpu::BindGroupLayout create_layout(const gpu::Context& gpu, std::string_view label) const;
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

// Builds the layouts, shader module and pipeline for `wgsl` (entry points "vs_main" and
// "fs_main", triangle strips, no vertex buffers unless `instance_data` is given),
// restricts the pass to the plot rectangle and records one draw of 4 vertices per
// instance. Everything it creates is dropped when it returns; the pass keeps what it
// needs.
void draw_instanced_strips(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                           const PlotRect& rect, const Bindings& bindings, std::string_view wgsl,
                           const DrawLabels& labels, std::uint32_t instances,
                           const InstanceBuffer* instance_data = nullptr);

// How many elements the shader can find in data textures made for `n` elements on a
// device whose 2-D textures have at most `max_texture_dimension` texels a side: a longer
// column is cut when uploaded, and instances past the cut would read texels that hold no
// element and draw it at a made-up place.
std::uint32_t drawable_instances(std::size_t n, std::uint32_t max_texture_dimension);

// ---- SVG scaffolding ------------------------------------------------------------------

// Wraps the layer's marks in one group translated to the plot rectangle's top-left
// corner, clipped to it and named by the layer id, and appends it to the document.
void append_group(two::SvgContext& svg, const PlotRect& rect, const std::string& layer_id,
                  std::vector<two::TwoElement> marks);

// The SVG y of a position measured upwards from the plot rectangle's bottom edge.
inline double svg_y(const PlotRect& rect, float y_from_bottom) { return static_cast<double>(rect.height) - y_from_bottom; }

// ---- Pick gates -----------------------------------------------------------------------

// The data-space query point: present only when both data units are Data, the pick has a
// two-dimensional data coordinate and the model matrix can be undone.
std::optional<Vec2> data_query(const std::optional<render_traits::DataCoord>& coord, UnitsMode x_units,
                               UnitsMode y_units, const std::optional<Mat4>& model_matrix);

// The screen query in plot-rectangle pixels (x from its left edge, y up from its bottom
// edge); absent outside the rectangle, whose edges count as inside.
std::optional<Vec2> screen_query(const PlotRect& rect, float screen_x, float screen_y);

// Whether the element can be picked at all: the filtering criteria admit it.
bool pickable(const render_traits::EmphasisCriteriaList& filtering, std::size_t index);

// Of the n elements, the one the filtering criteria admit whose position `at(i)` (a
// Vec2) lies nearest to `query`, by squared distance in single precision. Ties keep the
// lower index, a distance that is infinite or NaN never wins, and there is no distance
// limit.
template <class At>
std::optional<std::size_t> nearest_pickable(std::size_t n, const render_traits::EmphasisCriteriaList& filtering,
                                            Vec2 query, At&& at) {
    float best = std::numeric_limits<float>::max();
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
        if (!pickable(filtering, i)) continue;
        const Vec2 p = at(i);
        const float dx = p.x - query.x;
        const float dy = p.y - query.y;
        const float d2 = dx * dx + dy * dy;
        if (d2 < best) {
            best = d2;
            found = i;
        }
    }
    return found;
}

}  // namespace kelvo::layers::mark_layer
