// LegendColormapQuantitativeLayer: the legend of a continuous colour scale inside a box
// given by its margins: a 16-pixel title band at the top (reserved also without a title),
// a 14-pixel colour ramp of one of the built-in colormaps, and a linear axis 2 pixels
// beyond the ramp whose two ticks sit at the ramp's ends, labelled with the scale's domain
// ends ("0" and "1" without a scale).
//
// A rebuilding composite (composite_layer.hpp): every prepare builds [title text (when
// there is a title), ramp bitmap, axis], all in screen pixels. The axis gets a view of
// its own: the box as its margins, no camera, aspect-ratio mode Ignore, so its visible
// range, and with it its domain, is 0 to 1. A text whose ink would leave the canvas or
// touch a text before it (title, then the two end labels) moves by the least that keeps
// it in and clear: the title along its line, an end label along the axis, off its tick
// (legend_text.hpp); the others stay where the box puts them. The dot plot builds this
// layer from its defaults with a few fields set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/colormaps_quantitative.hpp"
#include "core/composite_layers/axis_linear_layer.hpp"
#include "core/composite_layers/legend_text.hpp"
#include "core/composite_layer.hpp"
#include "core/composite_layers/bar_plot_layer.hpp"
#include "core/d3/scale.hpp"
#include "core/layers/bitmap_layer.hpp"

namespace kelvo::composite_layers::legend_colormap_quantitative_layer {

using bar_plot_layer::BarOrientation;
using render_traits::MarginParams;
using render_traits::QuantitativeColormap;
using render_traits::ViewParams;

struct LegendColormapQuantitativeLayerParams {
    std::string layer_id;  // prefix of the sublayer ids
    // The legend box: distances in pixels from the canvas edges; absent counts as 0.
    std::optional<MarginParams> bounds;
    std::string title;  // empty: no title sublayer
    QuantitativeColormap colormap = QuantitativeColormap::Viridis;
    bool reverse = false;  // run the ramp from the colormap's high end
    std::optional<d3::scale::ScaleLinear> scale;  // only its domain is used, for the end labels
    // Horizontal: the ramp across the box under the title band. Vertical: a ramp up the
    // left side of the box.
    BarOrientation orientation = BarOrientation::Horizontal;
};

// An object (every key optional, unknown keys ignored) or an array of up to seven values
// in declaration order.
LegendColormapQuantitativeLayerParams read_legend_colormap_quantitative_layer_params(const json::Json& v);

class LegendColormapQuantitativeLayer final
    : public composite_layer::CompositeLayer<LegendColormapQuantitativeLayerParams> {
public:
    // No checks: every record builds.
    LegendColormapQuantitativeLayer(ViewParams view, LegendColormapQuantitativeLayerParams params)
        : CompositeLayer(std::move(view), std::move(params)) {}

    // The ramp as an image of 256 samples, t = i / 255 (1 - i / 255 when reversed), in
    // planar RGB bytes: sample i in column i of a 256 x 1 image, or in row 255 - i of a
    // 1 x 256 image when vertical (the last sample on top). Its model matrix stretches the
    // image over x0 .. x1 and y0 .. y1 in screen pixels.
    layers::bitmap_layer::BitmapLayerParams build_gradient_bitmap_params(bool vertical, float x0, float x1, float y0,
                                                                         float y1) const;

    // The ink of its texts (title, end labels) where the next prepare draws them, in
    // output pixels, y up.
    std::vector<legend_text::InkBox> text_ink() const;

private:
    // Where the texts go: laid out by the box, then each moved by the least that keeps it
    // in the canvas and clear of the texts before it.
    struct Layout {
        float band = 0.0f;  // the lower edge of the title band
        float title_x = 0.0f, title_y = 0.0f;
        ViewParams axis_view;
        axis_linear_layer::AxisLinearLayerParams axis;
        std::vector<legend_text::InkBox> ink;
    };
    Layout layout() const;

    composite_layer::Sublayers build_sublayers() const override;
};

// The factory registered as "LegendColormapQuantitativeLayer".
render_traits::LayerPtr make_legend_colormap_quantitative_layer(const json::Json& params, const ViewParams& view);

}  // namespace kelvo::composite_layers::legend_colormap_quantitative_layer
