// PolygonLayer: many polygons, given as one flat column of vertex coordinates cut into
// rings by a column of offsets, drawn as outlines, filled areas or both. Every polygon is
// one ring and one element: per-element colours, widths, opacities and criteria hold one
// value per polygon.
//
// On the two-part frame (path_composite.hpp): a StrokedPolygonLayer with its table of
// edges and a FilledPolygonLayer whose rings are triangulated once, both built by the
// constructor. Picks report {"index"} of the polygon: the last filled ring that holds the
// point, else the ring with the nearest edge, however far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/composite_layers/path_composite.hpp"
#include "core/layers/filled_polygon_layer.hpp"
#include "core/layers/stroked_polygon_layer.hpp"

namespace kelvo::composite_layers::polygon_layer {

using layers::filled_polygon_layer::FilledPolygonLayer;
using layers::stroked_polygon_layer::StrokedPolygonLayer;
using numeric_data::NumericData;
using render_traits::ColorMode;
using render_traits::LayerPickingResult;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::SizeMode;
using render_traits::UnitsMode;
using render_traits::ViewParams;

struct PolygonLayerParams {
    std::string layer_id;  // the parts add "_stroked" and "_filled"
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<positioning::Mat4> model_matrix;  // absent: identity
    NumericData polygons;  // vertex i at 2i (x) and 2i + 1 (y); any element type
    // Polygon r is vertices polygon_offsets[r] .. polygon_offsets[r + 1] - 1; any
    // element type, truncated toward zero.
    NumericData polygon_offsets = NumericData::from_vector(Elements<std::uint32_t>{});
    bool stroked = true;
    bool filled = false;
    std::optional<ColorMode> stroke_color;                          // absent: black
    std::optional<SizeMode> stroke_width = SizeMode{1.0f};          // null: absent
    std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};  // null: absent
    std::optional<ColorMode> fill_color;                            // absent: black
    std::optional<OpacityMode> fill_opacity = OpacityMode{1.0f};    // null: absent
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_stroke_color;
    std::optional<Rgb8> background_fill_color;
    std::optional<float> background_stroke_opacity;
    std::optional<float> background_fill_opacity;
    std::optional<double> background_stroke_width;
    bool enable_background_stroke_color = true;
    bool enable_background_fill_color = true;
    bool enable_background_stroke_opacity = false;
    bool enable_background_fill_opacity = false;
    bool enable_background_stroke_width = false;
};

// An object (absent keys keep their defaults, unknown keys are ignored) or an array of
// the 27 fields in declaration order.
PolygonLayerParams read_polygon_layer_params(const json::Json& v);

// The number of polygons: one fewer than the offsets, none with fewer than two.
std::size_t polygon_count(const PolygonLayerParams& params);

class PolygonLayer final : public path_composite::PathComposite<FilledPolygonLayer, StrokedPolygonLayer> {
public:
    // Throws, naming `polygon_offsets`, when an offset points past the last whole vertex
    // (whichever parts are built); when a stroke column or criterion does not hold one
    // value per polygon; and when a fill column holds fewer.
    PolygonLayer(ViewParams view, PolygonLayerParams params);

private:
    std::optional<LayerPickingResult> pick_filled(const FilledPolygonLayer& part,
                                                  const std::optional<render_traits::DataCoord>& coord) const override;
    std::optional<LayerPickingResult> pick_stroked(const StrokedPolygonLayer& part,
                                                   const std::optional<render_traits::DataCoord>& coord) const override;
};

// The factory registered as "PolygonLayer".
render_traits::LayerPtr make_polygon_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::composite_layers::polygon_layer
