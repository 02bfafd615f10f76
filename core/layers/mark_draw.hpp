// The style modules and uniform blocks of a mark draw on top of the pipeline
// (mark_pipeline.hpp): fill, stroke, size, opacity and criteria modules bound in shader
// order, the head every mark uniform block opens with, sizes as the vertex stage takes
// them, and MarkDraw, the draw of a layer whose elements are rows of coordinate columns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/gpu/context.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/mark_names.hpp"
#include "core/layers/mark_pipeline.hpp"
#include "core/numeric_data.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/render_traits.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::mark_layer {

// The codes a uniform block carries for a unit mode and a switch.
inline std::uint32_t units_code(UnitsMode mode) { return static_cast<std::uint32_t>(mode); }
inline std::uint32_t flag(bool on) { return on ? 1u : 0u; }

// The background colour for a uniform block: (r, g, b) / 255 with alpha 1.
std::array<float, 4> background_rgba(const std::optional<render_traits::Rgb8>& rgb);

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
gpu::UniformWriter uniform_head(std::size_t size, const PlotRect& rect, const placement::GpuPlacement& placement,
                                UnitsMode x_units, UnitsMode y_units);

// The codes of the request's aspect-ratio mode at `offset` and its alignment 4 bytes on.
void write_aspect_ratio(gpu::UniformWriter& u, const ViewParams& view, std::size_t offset);

// The plot rectangle's bottom-left corner in pixels of the render target (x from its left,
// y down from its top) as a vec2 at `offset`: where a fragment stage that tells its own
// pixel centre in the plot area finds it.
void write_plot_origin(gpu::UniformWriter& u, const PlotRect& rect, std::size_t offset);

// A stroke width mode where an absent one (no stroke) is the uniform width 0, so that
// the band has no width and every fragment is interior.
inline std::optional<render_traits::SizeMode> width_or_zero(const std::optional<render_traits::SizeMode>& mode) {
    return mode ? mode : std::optional<render_traits::SizeMode>(render_traits::SizeMode{0.0f});
}

// A size mode in `units` as the vertex stage takes it, drawn by `at`: data-unit sizes
// scaled as GpuPlacement::length scales them (an absent mode as the uniform `absent`),
// sizes in other units as given.
std::optional<render_traits::SizeMode> gpu_size(const std::optional<render_traits::SizeMode>& mode, UnitsMode units,
                                                const placement::GpuPlacement& at, double absent);
// The same for one value, as a uniform block takes it.
float gpu_length(UnitsMode units, double value, const placement::GpuPlacement& at);

// How the quads of a mark are handed to the GPU. Both give the same picture to the byte:
// the list's two triangles per element are the strip's own, in the strip's order. A
// software GPU runs each instance through its vertex stage on its own, a few lanes of its
// vectors busy, and shades a list in full batches instead, which is up to a tenth cheaper;
// but it clips a list batch by batch, a batch being some hundred quads, and one quad that
// comes to the edge of the plot area sends its whole batch down the slow road of
// clipping: points scattered over the whole area take a third more time as a list.
// Instanced strips clip only the instances that cross the edge.
enum class QuadForm {
    // Element e is instance e of a 4-vertex triangle strip (quad_strips.wgsl).
    InstancedStrips,
    // One triangle list, vertices 6 e to 6 e + 5 those of element e (quad_list.wgsl).
    List,
};

// llvmpipe clips a list in batches of 1,024 vertices: this many whole quads of 6.
inline constexpr std::size_t kQuadsPerListBatch = 170;
// A list is drawn where at most one batch in this many holds a quad that comes to the edge
// of the plot area (bench/quad_form_bench.py measures both forms). Counted by batch, not by
// quad: the quads at the edge of a series framed whole lie one after another, in a few
// batches, while as many scattered over the area would put one in every batch.
inline constexpr std::size_t kListBatchesPerEdgeBatch = 6;

// A layer whose elements are drawn as one quad each, as a list where few of them come to
// the edge of the plot area, else as instanced strips. Tests and benchmarks choose the
// form themselves to compare the two.
class QuadMark {
public:
    void set_quad_form(std::optional<QuadForm> form) noexcept { chosen_ = form; }

    // The form of a draw of one mark per row of the columns, x from `xs` and y from `ys`,
    // each reaching `reach` pixels around its points.
    QuadForm quad_form(const placement::PixelPlacement& frame, double reach,
                       std::initializer_list<const numeric_data::NumericData*> xs,
                       std::initializer_list<const numeric_data::NumericData*> ys) const;
    // The form of a draw whose marks are not placed on the CPU: instanced strips.
    QuadForm quad_form() const noexcept { return chosen_.value_or(QuadForm::InstancedStrips); }

protected:
    QuadMark() = default;
    ~QuadMark() = default;

private:
    std::optional<QuadForm> chosen_;
};

// The GPU draw of a mark layer whose elements are rows of coordinate columns, one quad
// each. It hands out the bindings in shader order (the uniform block, then each
// coordinate column's data texture, then each style module from the next free binding)
// and collects, in the same order, the texture names and module slots that fill the
// layer's WGSL template; `draw` then writes the uniform block and records the draw.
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
    // with the slot "quad_form" of `form` and records one draw of one quad per element, as
    // many elements as the data textures hold.
    void draw(gpu::RenderPassEncoder& pass, const ViewParams& view, const PlotRect& rect,
              const gpu::UniformWriter& uniforms, std::string_view template_path, const DrawLabels& labels,
              QuadForm form);

private:
    const gpu::Context& gpu_;
    Bindings bindings_;
    std::uint32_t uniform_binding_;
    std::size_t elements_ = 0;
    std::vector<std::pair<std::string, WGPUTextureFormat>> textures_;
    std::vector<std::pair<std::string, std::string>> modules_;
};

}  // namespace kelvo::layers::mark_layer
