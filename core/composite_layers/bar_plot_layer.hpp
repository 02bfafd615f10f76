// BarPlotLayer: one bar per category. The categories (identifiers) are laid out side by
// side in equal bands across the plot area and each bar rises from the data origin to
// its quantity (in data units), inset 2 pixels from both sides of its band (less in bands
// under 5 pixels: `bar_inset`).
//
// A rebuilding composite (composite_layer.hpp): every prepare builds a RectLayer of the
// bars (with the bar plot's own id and `bounds`) and, unless switched off, a linear axis
// along the quantities and a band axis along the categories. It answers picks itself,
// for vertical bars laid out in pixels. The Zarr bar plot builds this layer field by
// field from arrays read out of a store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/color_mode.hpp"
#include "core/composite_layer.hpp"
#include "core/composite_layers/axis_band_layer.hpp"

namespace kelvo::composite_layers::bar_plot_layer {

using axis_band_layer::SharedNames;
using render_traits::ColorMode;
using render_traits::MarginParams;
using render_traits::UnitsMode;
using render_traits::ViewParams;

// Vertical: categories along x, bars rise along y. Horizontal: categories along y, bars
// extend along x. Also used by the histograms and the legends.
enum class BarOrientation : std::uint8_t { Vertical = 0, Horizontal = 1 };
inline constexpr std::array<std::string_view, 2> kBarOrientationNames{"Vertical", "Horizontal"};

// "Vertical" or "Horizontal", or a one-entry map {name: null}.
BarOrientation read_bar_orientation(const json::Json& v);

// The JSON form has no defaults: `layer_id`, both unit modes, `orientation`,
// `identifier` and `quantity` are required. The defaults here serve code that fills
// the record itself.
struct BarPlotLayerParams {
    std::string layer_id;  // the bars' id and the pick's; prefix of the axis ids
    // The bars' own margins; the band layout and the axes use the request's margins.
    std::optional<MarginParams> bounds;
    // Categories are always laid out in pixels; the pick needs Pixels here.
    UnitsMode data_unit_mode_for_identifier_dim = UnitsMode::Pixels;
    UnitsMode data_unit_mode_for_quantity_dim = UnitsMode::Data;  // kept; quantities are data units
    BarOrientation orientation = BarOrientation::Vertical;
    // The category names in layout order; their count is the number of bars.
    SharedNames identifier = std::make_shared<const std::vector<std::string>>();
    // The bar heights by index, at least one per identifier, in the type they came in
    // (numeric_data::read_number_column): integers exactly and floats in double, so that
    // a bar of nanoseconds since 1970 ends where its value says.
    numeric_data::NumericData quantity = numeric_data::NumericData::from_vector(Elements<float>{});
    std::optional<ColorMode> fill_color;  // absent: black
    std::optional<bool> render_categorical_axis;   // absent: true
    std::optional<bool> render_quantitative_axis;  // absent: true
};

// An object (the six required keys present, unknown keys ignored) or an array of all ten
// fields in declaration order, null allowed for the optional ones.
BarPlotLayerParams read_bar_plot_layer_params(const json::Json& v);

class BarPlotLayer final : public composite_layer::CompositeLayer<BarPlotLayerParams> {
public:
    // No checks here: the bars' own checks run when a prepare builds them.
    BarPlotLayer(ViewParams view, BarPlotLayerParams params) : CompositeLayer(std::move(view), std::move(params)) {}

    // pick_bar over the record and the view.
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override;

private:
    // [bars, quantitative axis, categorical axis], without the axes switched off.
    composite_layer::Sublayers build_sublayers() const override;
};

// The factory registered as "BarPlotLayer".
render_traits::LayerPtr make_bar_plot_layer(const json::Json& params, const ViewParams& view);

// How far a bar stands in from each side of its band, in pixels: 2, or less in bands
// under 5 pixels so that the bar keeps a pixel of width (a band under a pixel is all bar).
double bar_inset(double bandwidth);

// Fails naming both lists when there are fewer quantities than identifiers.
void check_quantity_len(const BarPlotLayerParams& params);

// The pick of a bar plot: for a two-dimensional data coordinate over vertical bars laid
// out in pixels, the bar whose band holds the screen x (the screen y plays no part),
// with its "index", "identifier" and "quantity". The right edge of the plot area picks the
// last bar. Horizontal bars and other identifier units fail as not yet implemented.
std::optional<render_traits::LayerPickingResult> pick_bar(const BarPlotLayerParams& params, const ViewParams& view,
                                                          const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x);

}  // namespace kelvo::composite_layers::bar_plot_layer
