// FilledPolygonLayer: the filled half of a polygon layer; ring r is element r for every
// style and criterion. On the GPU it draws its triangles, which the polygon layer makes
// when it builds it, through a TriangulatedLayer; in SVG it writes one closed path per
// ring of at least three vertices.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "core/geometry/fill_triangulation.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/placement/cull.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::filled_polygon_layer {

using geometry::fill_triangulation::Triangulation;
using numeric_data::NumericData;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::UnitsMode;
using render_traits::ViewParams;

struct FilledPolygonLayerParams {
    std::string layer_id;  // the polygon layer passes "{layer_id}_filled"
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    std::optional<positioning::Mat4> model_matrix;
    NumericData polygons;  // x, y of every ring vertex, interleaved; any element type
    // Ring r is vertices polygon_offsets[r] .. polygon_offsets[r + 1] - 1.
    NumericData polygon_offsets = NumericData::from_vector(Elements<std::uint32_t>{});
    std::optional<ColorMode> fill_color;                          // absent: black
    std::optional<OpacityMode> fill_opacity = OpacityMode{1.0f};  // absent: 1
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_fill_color;  // absent: (200, 200, 200)
    std::optional<float> background_fill_opacity;
    bool enable_background_fill_color = true;
    bool enable_background_fill_opacity = false;
    // Every member that holds something per element, in declaration order: what a copy of
    // the elements kept in view gathers (placement::kept_elements). The rings, a varying
    // count of vertices each, are gathered on their own (placement::Kept::gather_rings).
    static constexpr auto per_element() {
        using P = FilledPolygonLayerParams;
        return std::tuple{&P::fill_color, &P::fill_opacity, &P::selection_criteria, &P::filtering_criteria};
    }
};

class FilledPolygonLayer final : public mark_layer::MarkLayer<FilledPolygonLayerParams> {
public:
    FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params);
    // With its triangles made beforehand.
    FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params, Triangulation triangles);

    // The fill of the rings, each corner carrying its ring's index, made on first use:
    // only a raster draw needs it.
    const Triangulation& triangles() const;

    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    // The triangles.
    void make_raster_geometry() const override { triangles(); }

private:
    mutable std::once_flag triangulated_;
    mutable Triangulation triangles_;
    // The rings the triangles fill, whose styles the draw gathers.
    mutable placement::Kept kept_{0};
};

}  // namespace kelvo::layers::filled_polygon_layer
