/*
 * Reads the record of a colour-scale legend and builds its sublayers in screen pixels: an optional
 * title, a colour ramp bitmap and a linear axis with its own view. layout() computes the title
 * band, the title's position, the axis view and parameters, and the ink boxes of the texts, moving
 * each text so it stays inside the canvas and clear of earlier ones. Both text_ink and
 * build_sublayers call layout(), so the reported ink and the drawn texts come from the same
 * computation. build_gradient_bitmap_params samples the colormap into a planar RGB image and
 * stretches it over the ramp's rectangle.
 */
#include "core/composite_layers/legend_colormap_quantitative_layer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/composite_layers/axis_linear_layer.hpp"
#include "core/composite_layers/legend_text.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/numeric_cast.hpp"
#include "core/registry.hpp"

namespace kelvo::composite_layers::legend_colormap_quantitative_layer {

using axis_linear_layer::AxisLinearLayer;
using axis_linear_layer::AxisLinearLayerParams;
using axis_linear_layer::AxisPosition;
using layers::bitmap_layer::BitmapLayerParams;
using layers::bitmap_layer::ChannelSettings;
using layers::bitmap_layer::DimensionOrder;
using layers::text_layer::TextAlignMode;
using layers::text_layer::TextBaselineMode;
using legend_text::Along;
using render_traits::UnitsMode;

namespace {

// The title band's height in pixels, reserved under the box's top edge.
constexpr float kTitleBand = 16.0f;
// The ramp's thickness across its length, in pixels.
constexpr float kRampThickness = 14.0f;
// The axis line runs this far beyond the ramp.
constexpr float kAxisOffset = kRampThickness + 2.0f;
// The gradient loop divides by 255 and flips rows with 255 - i, which match a count of 256.
constexpr std::uint32_t kSamples = 256;

}  // namespace

// No key is marked required, so every field may be absent and keep the struct's default.
LegendColormapQuantitativeLayerParams read_legend_colormap_quantitative_layer_params(const json::Json& v) {
    json::Record r(v, "struct LegendColormapQuantitativeLayerParams",
                   {"layer_id", "bounds", "title", "colormap", "reverse", "scale", "orientation"});
    LegendColormapQuantitativeLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("title", p.title, json::read_string);
    r.take("colormap", p.colormap, render_traits::read_reversible_quantitative_colormap);
    r.take("reverse", p.reverse, json::read_bool);
    // The scale is read through get_optional rather than take, and its reader is given the
    // record's origin.
    p.scale = r.get_optional("scale", [&r](const json::Json& x) { return d3::scale::read_scale_linear(x, r.origin()); });
    r.take("orientation", p.orientation, bar_plot_layer::read_bar_orientation);
    return p;
}

BitmapLayerParams LegendColormapQuantitativeLayer::build_gradient_bitmap_params(bool vertical, float x0, float x1,
                                                                                float y0, float y1) const {
    const LegendColormapQuantitativeLayerParams& p = params_;
    // Planar: the red plane, then green, then blue, each one byte per sample.
    Elements<std::uint8_t> bytes(3 * kSamples, 0);
    for (std::uint32_t i = 0; i < kSamples; ++i) {
        // Sample 0 has along 0 and sample 255 has along 1, so the ramp reaches both ends of the
        // colormap.
        const float along = static_cast<float>(i) / 255.0f;
        const float t = p.reverse ? 1.0f - along : along;
        const Rgba color = colormaps_quantitative::sample(p.colormap, t);
        const std::uint32_t at = vertical ? 255 - i : i;  // image row 0 is the top
        for (std::uint32_t c = 0; c < 3; ++c)
            bytes[c * kSamples + at] = saturating_cast<std::uint8_t>(std::round(color[c] * 255.0f));
    }

    // The image is 1 pixel across the ramp and 256 along it, so the matrix below divides each span
    // by the matching pixel count.
    const float width = vertical ? 1.0f : static_cast<float>(kSamples);
    const float height = vertical ? static_cast<float>(kSamples) : 1.0f;
    BitmapLayerParams ramp;
    ramp.layer_id = fmt::format("{}_legend_colormap_quantitative_layer_gradient_sublayer", p.layer_id);
    // Whole-output bounds with pixel units on both axes let the model matrix place the image
    // directly in screen pixels.
    ramp.bounds = legend_text::kWholeOutput;
    ramp.data_unit_mode_x = UnitsMode::Pixels;
    ramp.data_unit_mode_y = UnitsMode::Pixels;
    ramp.pixel_offset = std::nullopt;
    // Column-major: the image's pixels stretched over x0 .. x1 and y0 .. y1.
    ramp.model_matrix = positioning::Mat4{(x1 - x0) / width, 0, 0, 0,  //
                                          0, (y1 - y0) / height, 0, 0,  //
                                          0, 0, 1, 0,                   //
                                          x0, y0, 0, 1};
    ramp.dimension_order = DimensionOrder::CYX;
    ramp.shape = vertical ? std::vector<std::uint32_t>{3, kSamples, 1} : std::vector<std::uint32_t>{3, 1, kSamples};
    // Each plane's 0..255 range is paired with one of red, green and blue, so the three planes
    // combine into the sampled colours.
    ramp.channel_settings = {ChannelSettings{{0.0f, 255.0f}, {1.0f, 0.0f, 0.0f}},
                             ChannelSettings{{0.0f, 255.0f}, {0.0f, 1.0f, 0.0f}},
                             ChannelSettings{{0.0f, 255.0f}, {0.0f, 0.0f, 1.0f}}};
    ramp.opacity = 1.0f;
    ramp.data = numeric_data::NumericData::from_vector(std::move(bytes));
    return ramp;
}

LegendColormapQuantitativeLayer::Layout LegendColormapQuantitativeLayer::layout() const {
    const LegendColormapQuantitativeLayerParams& p = params_;
    // Absent bounds give a default MarginParams, and its four edges are read from that.
    const MarginParams box = p.bounds.value_or(MarginParams{});
    const float left = box.left(), right = box.right(), top = box.top(), bottom = box.bottom();
    const auto width = static_cast<float>(view_.width);
    const auto height = static_cast<float>(view_.height);
    Layout out;
    // The lower edge of the title band, which is kept free also without a title.
    out.band = height - top - kTitleBand;
    out.title_x = left;
    out.title_y = height - top;

    const bool vertical = p.orientation == BarOrientation::Vertical;
    // The axis draws in a view of its own whose plot area is the ramp's span: without a
    // camera and with Ignore its visible range, and so its domain, is 0 to 1, and the
    // ticks 0 and 1 land on the two ends of the ramp.
    out.axis_view = view_.clone();
    out.axis_view.camera_view = std::nullopt;
    out.axis_view.aspect_ratio_mode = render_traits::AspectRatioMode::Ignore;
    // Vertical: the right margin puts the plot area's right edge, and so the axis, at left + 16, 2
    // pixels past the ramp's left + 14 edge; the top margin starts it at the band. Horizontal: the
    // bottom margin puts the axis at band - 16, 2 pixels under the ramp's lower edge at band - 14.
    out.axis_view.margins = vertical ? MarginParams{std::nullopt, width - (left + kAxisOffset), top + kTitleBand, bottom}
                                     : MarginParams{left, right, top + kTitleBand, out.band - kAxisOffset};

    out.axis.layer_id = fmt::format("{}_legend_colormap_quantitative_layer_axis_sublayer", p.layer_id);
    // The ticks sit at the domain ends 0 and 1, which are the ramp's ends.
    out.axis.tick_values = std::vector<double>{0.0, 1.0};
    if (p.scale) {
        // The scale's domain ends become the two labels; without a scale the labels come from
        // resolve_tick_label.
        out.axis.tick_labels = axis_linear_layer::format_tick_values(std::array{p.scale->domain.first, p.scale->domain.second});
    }
    out.axis.position = vertical ? AxisPosition::Right : AxisPosition::Bottom;

    // The texts in drawing order, each kept in the canvas and clear of those before it:
    // the title may only slide along its line, the end labels along the axis.
    const Along along = vertical ? Along::Y : Along::X;
    if (!p.title.empty()) {
        // ink_boxes gives an optional box per text; a title without a box is drawn unshifted and
        // is left out of the ink.
        if (const auto ink = legend_text::ink_boxes(std::array{p.title}, std::array{double{out.title_x}},
                                                    std::array{double{out.title_y}},
                                                    TextAlignMode::Start, TextBaselineMode::Top)[0]) {
            const auto shift = legend_text::fit(*ink, Along::X, width, height, out.ink);
            // The shift goes into the title's anchor, so the drawn title lands where its recorded
            // ink box says.
            out.title_x += shift[0];
            out.title_y += shift[1];
            out.ink.push_back(legend_text::moved(*ink, shift));
        }
    }
    // The axis view's edges, range and geometry give each end label's anchor, alignment and
    // rotation, which the ink boxes need.
    const axis_linear_layer::AxisEdges edges = axis_linear_layer::axis_edges(out.axis_view);
    const auto [r0, r1] = axis_linear_layer::axis_range(out.axis.position, edges);
    const axis_linear_layer::AxisGeometry g =
        axis_linear_layer::axis_geometry(out.axis.position, edges, std::array{r0, r1});
    const std::vector<std::string> labels{axis_linear_layer::resolve_tick_label(out.axis, 0, 0.0),
                                          axis_linear_layer::resolve_tick_label(out.axis, 1, 1.0)};
    const auto inks = legend_text::ink_boxes(labels, g.anchor_x, g.anchor_y,
                                             g.align_end ? TextAlignMode::End : TextAlignMode::Start,
                                             TextBaselineMode::Middle, g.rotation);
    // Offsets start at zero, and a label without an ink box keeps zero.
    std::vector<std::array<float, 2>> offsets(labels.size(), {0.0f, 0.0f});
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (!inks[i]) continue;
        offsets[i] = legend_text::fit(*inks[i], along, width, height, out.ink);
        out.ink.push_back(legend_text::moved(*inks[i], offsets[i]));
    }
    // label_offsets is set only when some label moved; otherwise the axis keeps its default.
    if (std::any_of(offsets.begin(), offsets.end(), [](const auto& o) { return o[0] != 0.0f || o[1] != 0.0f; }))
        out.axis.label_offsets = std::move(offsets);
    return out;
}

// Runs the whole layout again and keeps only the ink.
std::vector<legend_text::InkBox> LegendColormapQuantitativeLayer::text_ink() const { return layout().ink; }

composite_layer::Sublayers LegendColormapQuantitativeLayer::build_sublayers() const {
    const LegendColormapQuantitativeLayerParams& p = params_;
    const MarginParams box = p.bounds.value_or(MarginParams{});
    const float left = box.left(), right = box.right(), bottom = box.bottom();
    const auto width = static_cast<float>(view_.width);
    // The same layout as text_ink, so texts are drawn where their ink was reported.
    Layout layout = this->layout();

    composite_layer::Sublayers sublayers;
    if (!p.title.empty()) {
        sublayers.push_back(legend_text::screen_text_layer(
            view_, fmt::format("{}_legend_colormap_quantitative_layer_title_sublayer", p.layer_id), {layout.title_x},
            {layout.title_y}, {p.title}, TextAlignMode::Start, TextBaselineMode::Top));
    }
    const bool vertical = p.orientation == BarOrientation::Vertical;
    layers::bitmap_layer::BitmapLayerParams ramp =
        vertical ? build_gradient_bitmap_params(true, left, left + kRampThickness, bottom, layout.band)
                 : build_gradient_bitmap_params(false, left, width - right, layout.band - kRampThickness, layout.band);
    sublayers.push_back(std::make_unique<layers::bitmap_layer::BitmapLayer>(view_.clone(), std::move(ramp)));
    // The axis takes the layout's own view, moved out of the local copy.
    sublayers.push_back(std::make_unique<AxisLinearLayer>(std::move(layout.axis_view), std::move(layout.axis)));
    return sublayers;
}

render_traits::LayerPtr make_legend_colormap_quantitative_layer(const json::Json& params, const ViewParams& view) {
    // Parses the record with read_legend_colormap_quantitative_layer_params and builds the layer
    // in the given view.
    return layers::mark_layer::make<LegendColormapQuantitativeLayer>(params, view,
                                                                      read_legend_colormap_quantitative_layer_params);
}

// The legend is made under this name through make_legend_colormap_quantitative_layer.
KELVO_REGISTER_LAYER("LegendColormapQuantitativeLayer", make_legend_colormap_quantitative_layer);

}  // namespace kelvo::composite_layers::legend_colormap_quantitative_layer
