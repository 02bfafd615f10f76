/*
 * Builds the GPU draw of a mark layer whose elements are rows of coordinate columns: colour,
 * scalar and criteria modules placed at consecutive bindings, uniform blocks written at fixed byte
 * offsets, and the choice between a triangle list and instanced strips. MarkDraw collects its
 * state in call order. The constructor reserves the uniform binding first, each column adds a
 * vertex-stage data texture, and each style module binds its textures and appends its WGSL slot.
 * draw comes last: it fills the reserved uniform binding, adds the "quad_form" slot and assembles
 * the shader from everything collected.
 */
#include "core/layers/mark_draw.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/numeric_cast.hpp"
#include "core/layers/mark_records.hpp"
#include "core/placement/cull.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::layers::mark_layer {

std::array<float, 4> background_rgba(const std::optional<render_traits::Rgb8>& rgb) {
    const render_traits::Rgb8 c = rgb.value_or(kBackgroundGrey);
    // Each byte maps onto 0..1, so 128 becomes about 0.502; an absent colour falls back to
    // kBackgroundGrey.
    return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f};
}

PreparedColors prepare_fill_and_stroke(const gpu::Context& gpu, Bindings& bindings,
                                       const std::optional<render_traits::ColorMode>& fill,
                                       const std::optional<render_traits::ColorMode>& stroke) {
    // The fill takes the next free binding and is bound before the stroke asks for its own, so the
    // stroke's bindings follow the fill's without overlap.
    PreparedColors out{color_mode::prepare_color_mode(gpu, fill, bindings.next()), {}};
    bind_module(bindings, out.fill, kFragmentStage);
    std::vector<render_traits::QuantitativeColormap> defined;
    // The fill's colormap is handed to the stroke so that a map both use is defined only once.
    if (out.fill.colormap) defined.push_back(*out.fill.colormap);
    out.stroke = color_mode::prepare_stroke_color(gpu, stroke, bindings.next(), defined);
    bind_module(bindings, out.stroke, kFragmentStage);
    return out;
}

void CriteriaTextures::add(const render_traits::EmphasisCriteriaList& filtering,
                           const render_traits::EmphasisCriteriaList& selection) {
    // The counts accumulate, so a layer with several pairs of lists calls add once per pair.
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
    // The sum is taken in 64 bits so large counts cannot wrap. For example, 3 own fragment
    // textures, 10 filtering and 4 selection textures need 17.
    std::uint64_t needed =
        std::uint64_t{fragment_textures} + criteria.filtering_textures + criteria.selection_textures;
    // The vertex stage reads only selection, so filtering is left out of its sum; the larger
    // stage's need is the one checked.
    if (vertex_textures) needed = std::max(needed, std::uint64_t{*vertex_textures} + criteria.selection_textures);
    const std::uint32_t limit = gpu.max_sampled_textures_per_shader_stage();
    // When the layer's own textures already exceed the limit, nothing is raised here and the GPU's
    // refusal of the layout reports it.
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
    // This delegates to the unbound overload from the next free binding, then binds the result in
    // the stages each list is read in.
    PreparedCriteria out = prepare_criteria(gpu, filtering, selection, bindings.next());
    bind_module(bindings, out.filtering, kFragmentStage);
    bind_module(bindings, out.selection, kBothStages);
    return out;
}

PreparedCriteria prepare_criteria(const gpu::Context& gpu, const render_traits::EmphasisCriteriaList& filtering,
                                  const render_traits::EmphasisCriteriaList& selection, std::uint32_t first) {
    PreparedCriteria out;
    out.filtering = emphasis_mode::prepare_emphasis_criteria(gpu, filtering, "is_filtered_in", "filter_data", first);
    // Selection starts right after filtering's bindings. If first is 5 and filtering uses 2,
    // selection begins at 7.
    out.selection = emphasis_mode::prepare_emphasis_criteria(gpu, selection, "is_selected_in", "select_data",
                                                             first + binding_count(out.filtering));
    return out;
}

void write_color(gpu::UniformWriter& u, const color_mode::PreparedColorMode& color, std::size_t mode_offset,
                 std::size_t color_offset, std::size_t reverse_offset, std::size_t domain_offset) {
    // Each write returns the writer, so the four fields are chained onto one writer.
    u.u32(mode_offset, color.mode).vec4(color_offset, color.color).u32(reverse_offset, color.reverse).vec2(
        domain_offset, color.domain);
}

gpu::UniformWriter uniform_head(std::size_t size, const PlotRect& rect, const placement::GpuPlacement& placement,
                                UnitsMode x_units, UnitsMode y_units) {
    gpu::UniformWriter u(size);
    // The size goes at 0 and the unit codes at 80 and 84; the placement is written at 16, between
    // them.
    u.vec2(0, {rect.width, rect.height}).u32(80, units_code(x_units)).u32(84, units_code(y_units));
    placement.write(u, 16);
    return u;
}

void write_plot_origin(gpu::UniformWriter& u, const PlotRect& rect, std::size_t offset) {
    // With y running down from the top, top + height is the bottom edge. A top of 10 and a height
    // of 200 give y 210.
    u.vec2(offset, {rect.left, rect.top + rect.height});
}

void write_aspect_ratio(gpu::UniformWriter& u, const ViewParams& view, std::size_t offset) {
    u.u32(offset, static_cast<std::uint32_t>(view.aspect_ratio_mode))
        .u32(offset + 4, static_cast<std::uint32_t>(view.aspect_ratio_alignment_mode));
}

QuadForm QuadMark::quad_form(const placement::PixelPlacement& frame, double reach,
                             std::initializer_list<const numeric_data::NumericData*> xs,
                             std::initializer_list<const numeric_data::NumericData*> ys) const {
    // A form set with set_quad_form overrides the measured choice.
    if (chosen_) return *chosen_;
    // The element count is taken from the first x column; with no columns it is 0 quads.
    const std::size_t quads = xs.size() > 0 ? (*xs.begin())->len() : 0;
    // This is a ceiling division. 1000 quads make 6 batches, so most is 1 and a list is chosen
    // when at most one batch reaches the edge. Below 6 batches, most is 0 and any edge batch
    // selects strips.
    const std::size_t batches = (quads + kQuadsPerListBatch - 1) / kQuadsPerListBatch;
    const std::size_t most = batches / kListBatchesPerEdgeBatch;
    return placement::batches_near_edge(frame, reach, xs, ys, kQuadsPerListBatch, most) <= most
               ? QuadForm::List
               : QuadForm::InstancedStrips;
}

// ---- The draw of a column-backed mark -------------------------------------------------

MarkDraw::MarkDraw(const gpu::Context& gpu, std::size_t uniform_size)
    : gpu_(gpu), uniform_binding_(bindings_.uniform_buffer(uniform_size, kBothStages)) {}

void MarkDraw::column(std::string_view key, std::string_view name, const numeric_data::NumericData& data,
                      std::string_view label) {
    // The device's largest 2D texture side bounds how many values a data texture holds.
    const std::uint32_t side = gpu_.max_texture_dimension_2d();
    // The size check runs before any upload. The ReadError is tagged with `key` so the message
    // points at the column's place in the record.
    if (numeric_data::data_texture_layout(data.len(), side).truncated) {
        ReadError refused(numeric_data::too_large_message(label, data.len(), side));
        refused.within_key(key);
        throw refused;
    }
    // Only the first column sets the element count; later columns do not change it.
    if (textures_.empty()) elements_ = data.len();
    const numeric_data::DataTexture texture = data.create_data_texture(gpu_, label);
    // The texture is bound before its name is recorded, keeping bindings and template names in the
    // same order.
    bindings_.texture(texture, kVertexStage);
    textures_.emplace_back(name, texture.format);
}

void MarkDraw::quad_mark_wgsl() {
    // Each of the three slots is filled from the shader file of the same name under
    // layers/shaders.
    for (const std::string_view slot : {"quad_mark", "stroke_background", "fill_background"})
        modules_.emplace_back(slot, shaders::source(fmt::format("layers/shaders/{}.wgsl", slot)));
}

std::optional<render_traits::SizeMode> gpu_size(const std::optional<render_traits::SizeMode>& mode, UnitsMode units,
                                                const placement::GpuPlacement& at, double absent) {
    using render_traits::SizeMode;
    // Sizes in any unit other than data units pass through unchanged.
    if (units != UnitsMode::Data) return mode;
    // An absent mode becomes a uniform size: `absent` scaled by the placement.
    if (!mode) return SizeMode{at.length(absent)};
    // Variant index 0 holds one uniform value. Any other index holds per-instance values, which
    // are scaled one by one.
    if (mode->value.index() == 0) return SizeMode{at.length(std::get<0>(mode->value))};
    return SizeMode{render_traits::InstancedSizeParams{at.lengths(std::get<1>(mode->value).values)}};
}

float gpu_length(UnitsMode units, double value, const placement::GpuPlacement& at) {
    // The length is scaled only in data units, then narrowed to the float the uniform block
    // stores.
    return narrowed(units == UnitsMode::Data ? at.length(value) : value);
}

scalar_mode::PreparedScalarMode MarkDraw::stroke_width(const std::optional<render_traits::SizeMode>& mode) {
    // The stroke width is read by the vertex stage and the two opacities by the fragment stage,
    // each bound through `module`.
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
    // The slots are appended after prepare_fill_and_stroke has bound both modules, in the same
    // fill-then-stroke order.
    modules_.emplace_back("fill_color_module", out.fill.wgsl);
    modules_.emplace_back("stroke_color_module", out.stroke.wgsl);
    return out;
}

PreparedCriteria MarkDraw::criteria(const render_traits::EmphasisCriteriaList& filtering,
                                    const render_traits::EmphasisCriteriaList& selection) {
    PreparedCriteria out = prepare_criteria(gpu_, bindings_, filtering, selection);
    // Criteria are prepared and bound after the other modules, in filtering-then-selection order.
    modules_.emplace_back("filtering_module", out.filtering.wgsl);
    modules_.emplace_back("selection_module", out.selection.wgsl);
    return out;
}

void MarkDraw::draw(gpu::RenderPassEncoder& pass, const ViewParams& view, const PlotRect& rect,
                    const gpu::UniformWriter& uniforms, std::string_view template_path, const DrawLabels& labels,
                    QuadForm form) {
    // The uniform bytes are uploaded only now and placed in the binding the constructor reserved.
    const gpu::Buffer uniform_buffer = gpu::create_uniform_buffer(gpu_, "Uniform Buffer", uniforms.bytes());
    bindings_.set_buffer(uniform_binding_, uniform_buffer);
    const bool list = form == QuadForm::List;
    // The quad form is known only at draw time, so its slot is the last one added before assembly.
    modules_.emplace_back("quad_form",
                          shaders::source(list ? "layers/shaders/quad_list.wgsl" : "layers/shaders/quad_strips.wgsl"));
    const std::string wgsl = assemble_wgsl(template_path, textures_, modules_);
    // The element count from the first column is passed through drawable_instances with the
    // device's texture side before drawing.
    const std::uint32_t elements = drawable_instances(elements_, gpu_.max_texture_dimension_2d());
    if (!list) {
        draw_instanced_strips(gpu_, pass, view, rect, bindings_, wgsl, labels, elements);
        return;
    }
    const LayerPipeline pipeline(gpu_, bindings_, wgsl, labels, WGPUPrimitiveTopology_TriangleList);
    // Each quad takes 6 vertices and the product is computed in 64 bits. 800,000,000 elements
    // would need 4.8 billion vertices, past the 32-bit count one draw accepts, and fail.
    const std::uint64_t vertices = 6 * std::uint64_t{elements};
    if (vertices > std::numeric_limits<std::uint32_t>::max())
        fail("{}: {} elements need more vertices than one draw holds", labels.shader, elements);
    // The list is drawn as a single instance holding all the vertices.
    pipeline.draw(gpu_, pass, view, rect, bindings_, static_cast<std::uint32_t>(vertices), 1);
}

}  // namespace kelvo::layers::mark_layer
