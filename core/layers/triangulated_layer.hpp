// TriangulatedLayer: a flat list of triangles drawn on the GPU, each vertex carrying the
// element whose fill colour, opacity and criteria apply to it. The filled curve and
// polygon layers draw their fills through it; it is in no registry and has no SVG, pick
// or prepare of its own. The triangles of a tangled outline form a winding run: a fan
// that counts the outline's winding numbers in the pass's stencil, then a cover painted
// where the count is not zero, so that each of its pixels is painted once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/geometry/fill_triangulation.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::triangulated_layer {

using geometry::fill_triangulation::Triangulation;
using geometry::fill_triangulation::WindingRun;
using numeric_data::NumericData;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::UnitsMode;
using render_traits::ViewParams;

struct TriangulatedLayerParams {
    std::string layer_id;  // carried, not drawn
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    std::optional<positioning::Mat4> model_matrix;
    // x0, y0, x1, y1, ...: every three vertices are a triangle; any element type.
    NumericData vertices = NumericData::from_vector(Elements<float>{});
    // One element index per vertex; any element type.
    NumericData vertex_color_index = NumericData::from_vector(Elements<std::uint32_t>{});
    // When not empty, the triangles instead: three vertex numbers each (Uint32), so that a
    // vertex several triangles share is stored and shaded once. The winding runs then
    // count positions of this list.
    NumericData indices = NumericData::from_vector(Elements<std::uint32_t>{});
    // Vertex ranges drawn by their winding numbers; every other vertex is painted as is.
    std::vector<WindingRun> winding_runs;
    // The vertices are placed relative to the view (Triangulation::placed): both axes
    // were shifted on the CPU. Otherwise they are model coordinates.
    bool placed = false;
    std::optional<ColorMode> fill_color;      // absent: black
    std::optional<OpacityMode> fill_opacity;  // absent: 1
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_fill_color;  // absent: (200, 200, 200)
    std::optional<float> background_fill_opacity;
    bool enable_background_fill_color = true;
    bool enable_background_fill_opacity = false;
};

// Copies the fill fields that a filled layer's record shares with TriangulatedLayerParams,
// and shares its triangles.
template <class FilledParams>
TriangulatedLayerParams triangulated_params(const FilledParams& p,
                                            const Triangulation& triangles) {
    TriangulatedLayerParams t;
    t.layer_id = p.layer_id;
    t.bounds = p.bounds;
    t.data_unit_mode_x = p.data_unit_mode_x;
    t.data_unit_mode_y = p.data_unit_mode_y;
    t.model_matrix = p.model_matrix;
    t.vertices = triangles.vertices;
    t.vertex_color_index = triangles.vertex_color_index;
    t.indices = triangles.indices;
    t.winding_runs = triangles.winding_runs;
    t.placed = triangles.placed;
    t.fill_color = p.fill_color;
    t.fill_opacity = p.fill_opacity;
    t.selection_criteria = p.selection_criteria;
    t.filtering_criteria = p.filtering_criteria;
    t.background_fill_color = p.background_fill_color;
    t.background_fill_opacity = p.background_fill_opacity;
    t.enable_background_fill_color = p.enable_background_fill_color;
    t.enable_background_fill_opacity = p.enable_background_fill_opacity;
    return t;
}

// The vertices of each draw: a data texture holds at most `max_texels` elements, and
// the two textures of a draw hold two coordinates and one index per vertex, so a list
// longer than half of that is drawn in parts of whole triangles. Parts are consecutive
// vertex ranges.
struct VertexRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool operator==(const VertexRange&) const = default;
};
std::vector<VertexRange> plan_vertex_draws(std::uint64_t vertices, std::uint64_t max_texels);

// The draws of `vertices` in order, each a vertex range and how it uses the stencil: the
// triangles between winding runs are painted, each run's fan counts and its cover paints.
// Runs out of order or past the end are refused.
struct FillDraw {
    VertexRange range;
    gpu::StencilUse use = gpu::StencilUse::Keep;
    bool operator==(const FillDraw&) const = default;
};
std::vector<FillDraw> plan_fill_draws(std::uint64_t vertices, std::span<const WindingRun> runs);

class TriangulatedLayer final : public mark_layer::MarkLayer<TriangulatedLayerParams> {
public:
    TriangulatedLayer(ViewParams view, TriangulatedLayerParams params);

    // No SVG of its own: the filled layers write their paths from their outlines.
    Task<void> draw_svg(two::SvgContext&) const override { co_return; }
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    // The same, with data textures of at most `max_texels` elements each.
    void draw_in_parts(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, std::uint64_t max_texels) const;
};

// The GPU draw of a filled layer: a TriangulatedLayer with a copy of its view, the fill
// fields of its record and its triangles; nothing without triangles.
template <class FilledParams>
void draw_fill(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view, const FilledParams& p,
               const Triangulation& triangles) {
    if (triangles.vertices.empty()) return;
    TriangulatedLayer(view.clone(), triangulated_params(p, triangles)).draw_in_parts(gpu, pass, mark_layer::data_texture_capacity(gpu));
}

}  // namespace kelvo::layers::triangulated_layer
