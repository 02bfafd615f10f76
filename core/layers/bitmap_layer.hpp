// BitmapLayer: one multichannel image, a 3-D array of intensities (channel, column, row in
// any of six axis orders) in which every channel has a contrast window and a colour; the
// windowed channels are added into one RGB picture.
//
// This file also holds what the two image layers (this one and the label masks of
// bitmask_layer.hpp) share on top of the mark frame: the axis order and strides of the
// flat array, the checks of the image shape, the storage-block header and quad shader of
// the GPU draw, the placement and data-URI image element of the SVG draw, and the image
// pixel under a pick. The data is never reordered: every reader addresses it in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/layers/mark_layer.hpp"
#include "core/placement/exact_placement.hpp"
#include "core/placement/view_clip.hpp"

namespace kelvo::gpu {
class UniformWriter;
}

namespace kelvo::layers::bitmap_layer {

using numeric_data::NumericData;
using positioning::Mat4;
using render_traits::MarginParams;
using render_traits::UnitsMode;
using render_traits::ViewParams;
namespace view_clip = placement::view_clip;

// ---- Image dimensions -----------------------------------------------------------------

// The i-th letter names the axis of the i-th entry of `shape` (outermost first). The
// enumerator's value is the order's code.
enum class DimensionOrder : std::uint32_t { CXY = 0, CYX = 1, XCY = 2, XYC = 3, YCX = 4, YXC = 5 };
inline constexpr std::array<std::string_view, 6> kDimensionOrderNames{"CXY", "CYX", "XCY", "XYC", "YCX", "YXC"};

std::string_view as_str(DimensionOrder order);
// The position of 'C' in the order's name.
std::size_t channel_dim_index(DimensionOrder order);
// The name as a string, or {name: null}.
DimensionOrder read_dimension_order(const json::Json& v);

// One axis: its position in the order and its size (the shape entry there).
struct Axis {
    std::size_t position = 0;
    std::uint32_t size = 0;
};
// The three axes of an order parsed against a shape: X is the width, Y the height and C
// the channel count.
struct AxisTable {
    Axis c, x, y;
};
// `shape` has three entries (the layers' checks come first).
AxisTable parse_dimensions(DimensionOrder order, std::span<const std::uint32_t> shape);

// Row-major strides of `shape`: the last is 1 and stride[i] = stride[i + 1] * shape[i + 1].
std::vector<std::uint64_t> compute_strides(std::span<const std::uint32_t> shape);

// Sizes and strides of the three axes: element (c, x, y) is at
// c * c_stride + x * x_stride + y * y_stride of the flat data.
struct ImageGeometry {
    std::uint32_t width = 0, height = 0, channels = 0;
    std::uint64_t x_stride = 0, y_stride = 0, c_stride = 0;

    std::uint64_t index(std::uint64_t c, std::uint64_t x, std::uint64_t y) const {
        return c * c_stride + x * x_stride + y * y_stride;
    }
};
ImageGeometry image_geometry(DimensionOrder order, std::span<const std::uint32_t> shape);

// The checks both image layers make first, in this order: three shape entries, their
// product equal to the data length, at least one channel record, one record per channel.
void check_image(DimensionOrder order, std::span<const std::uint32_t> shape, std::size_t data_len,
                 std::size_t channel_records);

// ---- The bitmap record ----------------------------------------------------------------

struct ChannelSettings {
    std::array<float, 2> window{0.0f, 0.0f};      // (min, max): zero to full intensity
    std::array<float, 3> color{0.0f, 0.0f, 0.0f};  // red, green, blue at full intensity, each in [0, 1]
};

// Both keys are required; the positional form is [window, color].
ChannelSettings read_channel_settings(const json::Json& v);
// Reads both (required) keys from `r`: the reader of records that carry a channel's keys
// among their own (the OME-Zarr image channels).
void take_channel_fields(const json::Record& r, ChannelSettings& c);

// Image space has one unit per image pixel; the image covers
// [ox, ox + width] x [oy, oy + height] with (ox, oy) = pixel_offset, row 0 at the top.
struct BitmapLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    std::optional<std::array<std::uint32_t, 2>> pixel_offset;  // absent: (0, 0)
    std::optional<Mat4> model_matrix;                          // image space to the layer's units
    DimensionOrder dimension_order = DimensionOrder::CYX;
    std::vector<std::uint32_t> shape;  // in dimension_order
    std::vector<ChannelSettings> channel_settings;
    float opacity = 1.0f;
    NumericData data = NumericData::from_vector(Elements<std::uint8_t>{});  // flat, in dimension_order
};

BitmapLayerParams read_bitmap_layer_params(const json::Json& v);

// The fields the image records share: a list of unsigned 32-bit sizes, and [x, y] of
// unsigned 32-bit integers where null is absent.
std::vector<std::uint32_t> read_shape(const json::Json& v);
std::optional<std::array<std::uint32_t, 2>> read_pixel_offset(const json::Json& v);

// Takes the keys every image record holds after its placement and its own keys, in this
// order: pixel_offset, model_matrix, dimension_order, shape, channel_settings (a list of
// records each read by `read_channel`), opacity and data.
template <class Params, class ReadChannel>
void take_image_fields(const json::Record& r, Params& p, ReadChannel&& read_channel) {
    r.take("pixel_offset", p.pixel_offset, read_pixel_offset);
    r.take("model_matrix", p.model_matrix, mark_layer::read_model_matrix);
    r.take("dimension_order", p.dimension_order, read_dimension_order);
    r.take("shape", p.shape, read_shape);
    r.take("channel_settings", p.channel_settings, [&](const json::Json& j) { return json::read_vec(j, read_channel); });
    r.take("opacity", p.opacity, json::read_f32);
    r.take("data", p.data, mark_layer::read_column);
}

class BitmapLayer final : public mark_layer::MarkLayer<BitmapLayerParams> {
public:
    // Throws kelvo::Error when the shape, the data length or the channel records do not
    // fit together, or a channel colour lies outside [0, 1].
    BitmapLayer(ViewParams view, BitmapLayerParams params);

    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override;
};

// The factory registered as "BitmapLayer".
render_traits::LayerPtr make_bitmap_layer(const json::Json& params, const ViewParams& view);

// ---- What the image layers share ------------------------------------------------------

// The fields of an image layer's record that placement, drawing and picking read.
struct ImageFields {
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    std::array<double, 2> pixel_offset{0.0, 0.0};  // integers, exact in double
    std::optional<Mat4> model_matrix;
    ImageGeometry geometry;
    float opacity = 1.0f;
};

template <class Params>
ImageFields image_fields(const Params& p) {
    ImageFields f;
    f.data_unit_mode_x = p.data_unit_mode_x;
    f.data_unit_mode_y = p.data_unit_mode_y;
    if (p.pixel_offset) f.pixel_offset = {static_cast<double>((*p.pixel_offset)[0]), static_cast<double>((*p.pixel_offset)[1])};
    f.model_matrix = p.model_matrix;
    f.geometry = image_geometry(p.dimension_order, p.shape);
    f.opacity = p.opacity;
    return f;
}

// The bytes of an image layer's storage block before its own fields: the plot rectangle,
// where image space lands (gpu_placement.wgsl), unit and aspect modes, image size, pixel
// offset and model matrix (0 to 175), and the layer opacity at 176. The vertex stage
// places the image's corners measured from its pixel offset, which the placement takes
// in double (GpuPlacement's base), so the offset it adds is 0.
void write_image_header(gpu::UniformWriter& block, const mark_layer::PlotRect& rect, const ViewParams& view,
                        const ImageFields& f);

// The storage block of an image layer holds its own fields from byte 180 up to 208, the
// quad as drawn (write_image_quad) from 208, and its channel records from here on.
inline constexpr std::size_t kImageHeaderSize = 288;

// The part of an image reaching far beyond the view that the view box (placement/view_clip.hpp)
// shows, found in double: the least rectangle of texels [u0, u1] x [v0, v1] (u from the
// image's left edge, v down from its top edge, fractions of a texel allowed) that holds
// it, and a whole texel (base_u, base_v) near its middle from which a texture coordinate
// is counted, so that it stays small and exact however many pixels a texel covers. Empty
// (u0 >= u1 or v0 >= v1) when the box shows nothing of the image.
struct ImageCut {
    // Image space (before the model matrix) to clip space, exactly: it places what is
    // drawn and written (exact_placement.hpp); its factors rounded to doubles are those
    // the box was made from.
    placement::ExactPlacement exact;
    double u0 = 0.0, v0 = 0.0, u1 = 0.0, v1 = 0.0;
    double base_u = 0.0, base_v = 0.0;
    bool empty() const { return !(u0 < u1 && v0 < v1); }
    // Where texel position (u, v) of the image `f` lands in clip space, rounded once: the
    // image-space point (pixel offset + u, pixel offset + height - v) summed exactly.
    view_clip::Point clip_at(const ImageFields& f, double u, double v) const;
};
// Absent when every corner of the image lies in the far box (placement::far_box), or its
// placement cannot be undone: the image is then drawn whole, as placed.
std::optional<ImageCut> cut_image(const mark_layer::PlotRect& rect, const ViewParams& view, const ImageFields& f);

// Writes how the GPU draws the image quad, at bytes 208 to 287: as the vertex stage
// places it, or, for a cut image, the cut rectangle's corners in clip space and their
// texture coordinates in texels from the base texel. False when the cut is empty: then
// nothing is drawn.
bool write_image_quad(gpu::UniformWriter& block, const mark_layer::PlotRect& rect, const ViewParams& view,
                      const ImageFields& f);

// The SVG of a cut image (absent when its placement turns or shears it: it is then
// written whole), from the image's raster of `per_texel` raster pixels per texel (RGBA
// rows from the top): where the cut touches at most 4096 raster pixels, one rectangle
// for each, cut to the cut's bounds, so that no number written lies far away, even where
// a texel is a billion pixels wide (which renderers do not scale an image to); else
// images of the raster pixels it touches, one, or one for each of the one or two raster
// pixels along an axis that touches no more, each cut to the cut's bounds, so that again
// every number written lies near the view.
std::optional<two::TwoElement> cut_image_element(const ImageCut& cut, const mark_layer::PlotRect& rect,
                                                 const ImageFields& f, std::span<const std::uint8_t> rgba,
                                                 std::uint32_t per_texel, double opacity);

// The image's data texture. The shaders read every element from that one texture, so an
// image with more elements than it holds is refused by its shape, naming the limit,
// rather than drawn with its last rows empty.
numeric_data::DataTexture image_data_texture(const gpu::Context& gpu, std::span<const std::uint32_t> shape,
                                             const NumericData& data, std::string_view label);

// What both image shaders take into their slot "image_frame": the image quad's vertex
// stage and the rounding of output colours to the SVG raster's bytes.
std::string_view image_frame_wgsl();

// Where the image lands in the plot rectangle, as the vertex stage places it: `pos` is its
// bottom-left corner in pixels from the rectangle's left and bottom edges, `size` its
// extent in pixels, `top` the SVG y of its top edge.
struct ImagePlacement {
    positioning::Vec2d pos;
    positioning::Vec2d size;
    double top = 0.0;
    // Every number finite: an image whose corner is not a number has no place.
    bool finite() const;
};
ImagePlacement place_image(const ViewParams& view, const mark_layer::PlotRect& rect, const ImageFields& f);

// The SVG image of a raster of raster_width x raster_height pixels covering the placed
// image: the element itself when the raster is shown at one pixel per screen pixel, else
// a group that translates and scales it there.
two::TwoElement image_element(const ImagePlacement& at, std::string href, std::uint64_t raster_width,
                              std::uint64_t raster_height, double opacity);

// The image pixel (column, row from the top) under a data-space pick: only with Data
// units on both axes, an invertible model matrix, a finite point and a non-empty image;
// the far edges belong to the image.
std::optional<std::array<std::uint32_t, 2>> pick_pixel(const std::optional<render_traits::DataCoord>& coord,
                                                       const ImageFields& f);

// The pick of an image layer's record `p`: the pixel under the pick as "x" and "y", then
// "channel_<c>" for each channel c whose element e there lies in the data, as
// `channel_text(c, e)` gives it. Nothing where pick_pixel finds no pixel.
template <class Params, class ChannelText>
std::optional<render_traits::LayerPickingResult> pick_image(const Params& p,
                                                            const std::optional<render_traits::DataCoord>& coord,
                                                            ChannelText&& channel_text) {
    const ImageFields f = image_fields(p);
    const auto pixel = pick_pixel(coord, f);
    if (!pixel) return std::nullopt;
    const auto [column, row] = *pixel;
    render_traits::LayerPickingResult result{p.layer_id, {{"x", std::to_string(column)}, {"y", std::to_string(row)}}};
    for (std::size_t i = 0; i < p.channel_settings.size(); ++i) {
        const std::uint64_t e = f.geometry.index(i, column, row);
        if (e >= p.data.len()) continue;
        result.info.emplace_back("channel_" + std::to_string(i), channel_text(i, e));
    }
    return result;
}

}  // namespace kelvo::layers::bitmap_layer
