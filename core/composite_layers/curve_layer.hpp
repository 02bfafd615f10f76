// CurveLayer: one path, given as path commands, drawn as an outline, a filled area or
// both. The whole path is one element: every colour, width, opacity and criterion column
// holds the value of element 0.
//
// On the two-part frame (path_composite.hpp): a StrokedCurveLayer, whose commands are
// flattened once, and a FilledCurveLayer, whose subpaths are triangulated once, both
// built by the constructor. Picks report the filled part as {"subpath_index"} and the
// stroked part as {"subpath_index", "segment_index"} of the nearest segment, however far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/composite_layers/path_composite.hpp"
#include "core/layers/filled_curve_layer.hpp"
#include "core/layers/stroked_curve_layer.hpp"

namespace kelvo::composite_layers::curve_layer {

using curve_and_polygon_utils::PathCommand;
using curve_and_polygon_utils::PathCommands;
using layers::filled_curve_layer::FilledCurveLayer;
using layers::stroked_curve_layer::StrokedCurveLayer;
using render_traits::ColorMode;
using render_traits::LayerPickingResult;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::SizeMode;
using render_traits::UnitsMode;
using render_traits::ViewParams;

struct CurveLayerParams {
    std::string layer_id;  // the parts add "_stroked" and "_filled"
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<positioning::Mat4> model_matrix;  // absent: identity
    PathCommands commands = std::make_shared<const curve_and_polygon_utils::PathCommandList>();
    std::uint32_t subdivisions = 32;  // samples per cubic segment; 0 acts as 1
    bool stroked = true;
    bool filled = false;
    std::optional<ColorMode> stroke_color;                          // absent: black
    std::optional<SizeMode> stroke_width = SizeMode{1.0f};          // null: absent
    std::optional<ColorMode> fill_color;                            // absent: black
    std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};  // null: absent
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
CurveLayerParams read_curve_layer_params(const json::Json& v);

class CurveLayer final : public path_composite::PathComposite<FilledCurveLayer, StrokedCurveLayer> {
public:
    // Throws when the stroke width is in data units while a position is not (whether or
    // not the outline is built), when a stroke column or criterion does not hold exactly
    // one value or a fill one holds none, and when flattening would pass what a curve
    // holds.
    CurveLayer(ViewParams view, CurveLayerParams params);

    const CurveLayerParams& params() const noexcept { return params_; }

private:
    std::optional<LayerPickingResult> pick_filled(const FilledCurveLayer& part,
                                                  const std::optional<render_traits::DataCoord>& coord) const override;
    std::optional<LayerPickingResult> pick_stroked(const StrokedCurveLayer& part,
                                                   const std::optional<render_traits::DataCoord>& coord) const override;

    CurveLayerParams params_;
};

// The factory registered as "CurveLayer".
render_traits::LayerPtr make_curve_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::composite_layers::curve_layer
