// BitmaskLayer: label masks (segmentation masks). A 3-D array of integer labels holds
// one label image per channel; label v >= 1 is the object with index v - 1, label 0 is no
// object. Each channel fills object interiors and strokes a band inside their boundaries,
// with colour, opacity and band width per object from the channel's style modes, and
// filters and selects objects with its own criteria.
//
// On the image frame of bitmap_layer.hpp this file adds: the records and their reader,
// the constructor's checks, the GPU draw (one run-time channel loop reading each channel's
// values from its record, or from getters generated for the style modes that read
// textures: bitmask_channel_shaders.hpp), the CPU raster of the SVG draw (band widths snapped to whole screen pixels,
// supersampled where texels are too coarse for that), and the pick of every channel's
// label.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/layers/bitmap_layer.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::bitmask_layer {

using bitmap_layer::DimensionOrder;
using numeric_data::NumericData;
using positioning::Mat4;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::SizeMode;
using render_traits::UnitsMode;
using render_traits::ViewParams;

// One channel's styling. An absent colour draws black, an absent opacity or band width
// counts as 1.0: JSON null and the defaults draw alike.
struct BitmaskChannelSettings {
    bool stroked = false;
    bool filled = true;
    std::optional<ColorMode> stroke_color = ColorMode{Rgb8{0, 0, 0}};
    std::optional<SizeMode> stroke_width = SizeMode{1.0f};  // in the layer's stroke_width_unit_mode
    std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};
    std::optional<ColorMode> fill_color = ColorMode{Rgb8{0, 0, 0}};
    std::optional<OpacityMode> fill_opacity = OpacityMode{1.0f};
    EmphasisCriteriaList selection_criteria;  // objects failing these are background objects
    EmphasisCriteriaList filtering_criteria;  // objects failing these are no objects
    std::optional<Rgb8> background_fill_color;    // absent: (200, 200, 200)
    std::optional<Rgb8> background_stroke_color;  // absent: (200, 200, 200)
    std::optional<float> background_fill_opacity;
    std::optional<float> background_stroke_opacity;
    std::optional<double> background_stroke_width;
    bool enable_background_fill_color = true;
    bool enable_background_stroke_color = true;
    bool enable_background_fill_opacity = false;
    bool enable_background_stroke_opacity = false;
    bool enable_background_stroke_width = false;
};

struct BitmaskLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;  // of every channel's band width
    std::optional<std::array<std::uint32_t, 2>> pixel_offset;  // absent: (0, 0)
    std::optional<Mat4> model_matrix;                          // image space to the layer's units
    DimensionOrder dimension_order = DimensionOrder::CYX;
    std::vector<std::uint32_t> shape;  // in dimension_order
    std::vector<BitmaskChannelSettings> channel_settings;
    float opacity = 1.0f;
    NumericData data = NumericData::from_vector(Elements<std::uint8_t>{});  // the labels, flat
};

// The channel record's keys in declaration order.
inline constexpr std::array<std::string_view, 19> kBitmaskChannelFields{
    "stroked",
    "filled",
    "stroke_color",
    "stroke_width",
    "stroke_opacity",
    "fill_color",
    "fill_opacity",
    "selection_criteria",
    "filtering_criteria",
    "background_fill_color",
    "background_stroke_color",
    "background_fill_opacity",
    "background_stroke_opacity",
    "background_stroke_width",
    "enable_background_fill_color",
    "enable_background_stroke_color",
    "enable_background_fill_opacity",
    "enable_background_stroke_opacity",
    "enable_background_stroke_width"};

BitmaskChannelSettings read_bitmask_channel_settings(const json::Json& v);
// Sets the channel fields present in `r`, in declaration order: the reader of records
// that carry a channel's keys among their own (the OME-Zarr mask channels).
void take_bitmask_channel_fields(const json::Record& r, BitmaskChannelSettings& s);
BitmaskLayerParams read_bitmask_layer_params(const json::Json& v);

class BitmaskLayer final : public mark_layer::MarkLayer<BitmaskLayerParams> {
public:
    // Throws kelvo::Error when the shape, the data length or the channel records do not
    // fit together, or a band width in data units meets a y axis in other units.
    BitmaskLayer(ViewParams view, BitmaskLayerParams params);

    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override;
};

// The factory registered as "BitmaskLayer".
render_traits::LayerPtr make_bitmask_layer(const json::Json& params, const ViewParams& view);

// How many texels past its own the band test of a draw of `p` in `view` may look: the
// widest band of any channel, object or unselected object, as the GPU draws it
// (unrounded) and as the SVG raster does (whole screen pixels), rounded up; 0 when no
// band is drawn. A piece of a larger mask needs this many neighbouring texels on each
// side for its bands to meet its edges as the whole mask's do.
std::uint32_t band_reach(const BitmaskLayerParams& p, const ViewParams& view);

// ---- Pieces of the SVG draw -----------------------------------------------------------

// How many raster pixels per texel and axis the SVG raster of a width x height mask
// takes, given every band width in texels (already snapped to whole screen pixels) and
// the screen pixels per texel ppt: 1 while whole texels give every band within 0.5001
// screen pixels of its width; otherwise as fine as the screen (ceil(ppt)) while the
// raster stays under 2^24 pixels.
std::uint32_t supersampling_factor(std::span<const float> widths, float ppt, std::uint64_t width,
                                   std::uint64_t height);

}  // namespace kelvo::layers::bitmask_layer
