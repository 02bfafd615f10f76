/*
 * Reads a bitmap layer's parameters from JSON (its placement, a three-letter dimension order, a
 * shape, one channel setting per C entry and the data) and checks them when the layer is built. It
 * draws the layer in three ways. The GPU path writes one uniform block (header, strides, quad,
 * per-channel windows) beside a data texture. The SVG path composites the channels into RGBA on
 * the CPU and writes either the whole image or the part a view cut keeps. Picking maps a data
 * point to a pixel. The cutting, placing and header pieces take ImageFields, so every drawing path
 * places and refuses an image in the same way.
 */
#include "core/layers/bitmap_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/color_mode.hpp"
#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/number_text.hpp"
#include "core/numeric_cast.hpp"
#include "core/placement/picking_geometry.hpp"
#include "core/placement/view_box.hpp"
#include "core/png_data_uri.hpp"
#include "core/registry.hpp"
#include "core/shader_modules.hpp"
#include "core/two/svg.hpp"

namespace kelvo::layers::bitmap_layer {

using mark_layer::PlotRect;
using render_traits::LayerPickingResult;

// ---- Image dimensions -----------------------------------------------------------------

std::string_view as_str(DimensionOrder order) { return kDimensionOrderNames[static_cast<std::size_t>(order)]; }

// The position of the letter C in the order's name: a name such as "YXC" gives 2; it is the index
// into shape of the channel size that check_image compares.
std::size_t channel_dim_index(DimensionOrder order) { return as_str(order).find('C'); }

DimensionOrder read_dimension_order(const json::Json& v) {
    // read_unit_enum answers the index of the name in kDimensionOrderNames, so the cast holds only
    // while the enum's values follow that list's order, the same order as_str relies on.
    return static_cast<DimensionOrder>(json::read_unit_enum(v, kDimensionOrderNames));
}

// Each of the three letters gives its axis the position i and the size shape[i]; any letter other
// than C or X is taken as Y. Shape must have at least three entries, which check_image ensures by
// demanding exactly three.
AxisTable parse_dimensions(DimensionOrder order, std::span<const std::uint32_t> shape) {
    AxisTable table;
    const std::string_view name = as_str(order);
    for (std::size_t i = 0; i < 3; ++i) {
        const Axis axis{i, shape[i]};
        switch (name[i]) {
            case 'C': table.c = axis; break;
            case 'X': table.x = axis; break;
            default: table.y = axis; break;
        }
    }
    return table;
}

// Row-major strides with the last dimension contiguous: for shape [3, 4, 5] the loop sets
// strides[1] = 5 and then strides[0] = 20, giving [20, 5, 1]; an empty or one-element shape leaves
// the loop unrun.
std::vector<std::uint64_t> compute_strides(std::span<const std::uint32_t> shape) {
    std::vector<std::uint64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    return strides;
}

// For letters C, Y, X in that order and shape [2, 100, 50], this gives width 50, height 100,
// channels 2, x_stride 1, y_stride 50 and c_stride 5000.
ImageGeometry image_geometry(DimensionOrder order, std::span<const std::uint32_t> shape) {
    const AxisTable axes = parse_dimensions(order, shape);
    const std::vector<std::uint64_t> strides = compute_strides(shape);
    ImageGeometry g;
    g.width = axes.x.size;
    g.height = axes.y.size;
    g.channels = axes.c.size;
    g.x_stride = strides[axes.x.position];
    g.y_stride = strides[axes.y.position];
    g.c_stride = strides[axes.c.position];
    return g;
}

namespace {

// Three 32-bit sizes multiply to at most 96 bits: the product is formed without wrapping,
// so that no shape passes for a data length its product only wraps to.
std::string decimal(unsigned __int128 v) {
    // Digits are pushed least significant first and reversed on return; the do-while makes a zero
    // product read "0".
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return {digits.rbegin(), digits.rend()};
}

}  // namespace

void check_image(DimensionOrder order, std::span<const std::uint32_t> shape, std::size_t data_len,
                 std::size_t channel_records) {
    // The checks run in this order, so a shape of the wrong length is reported before any
    // data-length or channel mismatch, and the later checks may index shape[0..2].
    if (shape.size() != 3) {
        fail("shape length ({}) must match the number of dimensions in dimension_order {} ({})", shape.size(),
             as_str(order), 3);
    }
    // Casting the first factor widens the whole product, so [65536, 65536, 65536] gives 2^48 and
    // three maximal sizes still cannot wrap.
    const unsigned __int128 product = static_cast<unsigned __int128>(shape[0]) * shape[1] * shape[2];
    if (product != data_len) {
        fail("data length ({}) must equal the product of shape dimensions [{}] (= {})", data_len,
             fmt::join(shape, ", "), decimal(product));
    }
    // An empty channel list fails here, before the comparison with the C size, so even a shape
    // whose C size is 0 is refused.
    if (channel_records == 0) fail("channel_settings must contain at least one channel");
    const std::uint32_t c_size = shape[channel_dim_index(order)];
    if (static_cast<std::uint32_t>(channel_records) != c_size) {
        fail("channel_settings length {} did not match C dimension size ({})", channel_records, c_size);
    }
}

numeric_data::DataTexture image_data_texture(const gpu::Context& gpu, std::span<const std::uint32_t> shape,
                                             const NumericData& data, std::string_view label) {
    // Held in 64 bits so that side * side in the message cannot overflow.
    const std::uint64_t side = gpu.max_texture_dimension_2d();
    // The data must fit one data texture of the device's largest 2D size; a truncated layout is
    // refused rather than drawn in part.
    if (numeric_data::data_texture_layout(data.len(), gpu.max_texture_dimension_2d()).truncated) {
        fail("data of shape [{}] has {} elements, more than one data texture of the device holds: at most {} "
             "({}x{}); draw the image in tiles",
             fmt::join(shape, ", "), data.len(), side * side, side, side);
    }
    return data.create_data_texture(gpu, label);
}

// ---- Readers --------------------------------------------------------------------------

namespace {

// Reads exactly N floats through read_f32, so integers are accepted and NaN or infinity refused; a
// short or non-array value expects "an array of length N".
template <std::size_t N>
std::array<float, N> read_floats(const json::Json& v) {
    std::array<float, N> out{};
    json::read_fixed(v, N, fmt::format("an array of length {}", N), json::Origin::Direct,
                     [&](std::size_t i, const json::Json& e) { out[i] = json::read_f32(e); });
    return out;
}

}  // namespace

ChannelSettings read_channel_settings(const json::Json& v) {
    // Both fields are required, in object or positional form.
    json::Record r(v, "struct ChannelSettings", {"window", "color"});
    ChannelSettings c;
    take_channel_fields(r, c);
    return c;
}

void take_channel_fields(const json::Record& r, ChannelSettings& c) {
    // Record::required reads each value in the field's frame, so an error inside the window or
    // color names that field; this function lets any record carrying these fields read them alike.
    c.window = r.required("window", read_floats<2>);
    c.color = r.required("color", read_floats<3>);
}

std::optional<std::array<std::uint32_t, 2>> read_pixel_offset(const json::Json& v) {
    // A null offset is absent; otherwise exactly two integers are required, and a float fails even
    // when whole.
    if (v.is_null()) return std::nullopt;
    std::array<std::uint32_t, 2> out{};
    json::read_fixed(v, 2, "an array of length 2", json::Origin::Direct,
                     [&](std::size_t i, const json::Json& e) { out[i] = json::read_u32(e); });
    return out;
}

// Any number of u32 entries is read here; the count of three is enforced later by check_image.
std::vector<std::uint32_t> read_shape(const json::Json& v) { return json::read_vec(v, json::read_u32); }

BitmapLayerParams read_bitmap_layer_params(const json::Json& v) {
    // The field list is in declaration order, which also fixes the indices of the positional form
    // and the invalid-length messages for fields beyond an array's end.
    json::Record r(v, "struct BitmapLayerParams",
                   {"layer_id", "bounds", "data_unit_mode_x", "data_unit_mode_y", "pixel_offset", "model_matrix",
                    "dimension_order", "shape", "channel_settings", "opacity", "data"});
    BitmapLayerParams p;
    mark_layer::take_placement(r, p);
    take_image_fields(r, p, read_channel_settings);
    return p;
}

// ---- Construction ---------------------------------------------------------------------

BitmapLayer::BitmapLayer(ViewParams view, BitmapLayerParams params) : MarkLayer(std::move(view), std::move(params)) {
    const BitmapLayerParams& p = params_;
    // The shape and data checks run before the colors, so a wrongly sized image is reported first.
    check_image(p.dimension_order, p.shape, p.data.len(), p.channel_settings.size());
    for (std::size_t i = 0; i < p.channel_settings.size(); ++i) {
        const auto& c = p.channel_settings[i].color;
        // Written so that a NaN component fails.
        const bool in_range = std::all_of(c.begin(), c.end(), [](float x) { return x >= 0.0f && x <= 1.0f; });
        if (!in_range) {
            // i counts channels from 0, as channel_settings is indexed.
            fail("Channel {} color ({}, {}, {}) has components outside the range [0.0, 1.0].", i, shortest_text(c[0]),
                 shortest_text(c[1]), shortest_text(c[2]));
        }
    }
}

// ---- Shared GPU pieces ----------------------------------------------------------------

void write_image_header(gpu::UniformWriter& block, const PlotRect& rect, const ViewParams& view, const ImageFields& f) {
    // The vertex stage places the corners measured from the pixel offset, 32-bit numbers
    // it shifts itself; the offset, in double, is where the placement starts.
    placement::PixelPlacement(rect, view, f.data_unit_mode_x, f.data_unit_mode_y, f.model_matrix)
        .gpu({false, false}, f.pixel_offset)
        .write(block, 16);
    // These byte offsets must agree with the block layout of the shader that reads it; the
    // placement written at 16 lies between the plot size at 0 and the units codes at 80, and a
    // missing model matrix is written as the identity.
    block.vec2(0, {rect.width, rect.height})
        .u32(80, mark_layer::units_code(f.data_unit_mode_x))
        .u32(84, mark_layer::units_code(f.data_unit_mode_y))
        .u32(88, static_cast<std::uint32_t>(view.aspect_ratio_mode))
        .u32(92, static_cast<std::uint32_t>(view.aspect_ratio_alignment_mode))
        .vec2(96, {static_cast<float>(f.geometry.width), static_cast<float>(f.geometry.height)})
        .vec2(104, {0.0f, 0.0f})
        .mat4(112, f.model_matrix.value_or(positioning::identity()))
        .f32(176, f.opacity);
}

// Returns nullopt when no view box can be made or when all four corners lie within the far box; in
// those cases the image is drawn uncut. Otherwise the corner ring is clipped to the box and its
// points bound the texel range kept.
std::optional<ImageCut> cut_image(const PlotRect& rect, const ViewParams& view, const ImageFields& f) {
    const double w = static_cast<double>(f.geometry.width), h = static_cast<double>(f.geometry.height);
    const double ox = f.pixel_offset[0], oy = f.pixel_offset[1];
    // Placed, and refused, as the uncut image is.
    const placement::PixelPlacement frame(rect, view, f.data_unit_mode_x, f.data_unit_mode_y, f.model_matrix);
    const view_clip::ModelToClip place{frame.clip()};
    const auto box = view_clip::ViewBox::around(place, rect.width, rect.height, 0.0);
    const auto far = view_clip::ViewBox::around(place, rect.width, rect.height,
                                                placement::kFarPlotAreas * std::max(rect.width, rect.height));
    const std::array<view_clip::Point, 4> corners{{{ox, oy}, {ox + w, oy}, {ox + w, oy + h}, {ox, oy + h}}};
    if (!box || (far && std::all_of(corners.begin(), corners.end(), [&](view_clip::Point c) { return far->holds(c); })))
        return std::nullopt;
    // What the box shows of the image lies within the cut ring, and so within the box of
    // its points.
    ImageCut cut{frame.exact, w, h, 0.0, 0.0};
    for (const view_clip::Point q : box->clip_ring(corners)) {
        // u counts texels from the left edge and v from the top edge: with h = 10 and oy = 0, a
        // point at y = 10 gives v = 0. Clamping keeps the bounds inside the image.
        const double u = std::clamp(q.x - ox, 0.0, w), v = std::clamp(h - (q.y - oy), 0.0, h);
        cut.u0 = std::min(cut.u0, u), cut.u1 = std::max(cut.u1, u);
        cut.v0 = std::min(cut.v0, v), cut.v1 = std::max(cut.v1, v);
    }
    // Rounded centres of the cut: write_image_quad narrows texel coordinates measured from them,
    // so the 32-bit values stay small even for a very large image.
    cut.base_u = std::round((cut.u0 + cut.u1) / 2.0);
    cut.base_v = std::round((cut.v0 + cut.v1) / 2.0);
    return cut;
}

view_clip::Point ImageCut::clip_at(const ImageFields& f, double u, double v) const {
    using placement::DoubleDouble;
    const DoubleDouble x = DoubleDouble{f.pixel_offset[0], 0.0} + u;
    // v is measured from the top, so v = 0 maps to offset + height, the top edge; double-double
    // keeps a large offset from swallowing u or v.
    const DoubleDouble y = DoubleDouble{f.pixel_offset[1], 0.0} + static_cast<double>(f.geometry.height) + -v;
    return {exact.at(0, x, y), exact.at(1, x, y)};
}

// False means the cut keeps nothing and draw_raster_gpu draws nothing; true means the block is
// ready, either with the whole image or with the cut quad.
bool write_image_quad(gpu::UniformWriter& block, const PlotRect& rect, const ViewParams& view, const ImageFields& f) {
    const auto cut = cut_image(rect, view, f);
    if (!cut) {
        // Flag 0 at 208 tells the block to draw the uncut image from the header's placement.
        block.u32(208, 0);
        return true;
    }
    if (cut->empty()) return false;
    // In the order of the vertex stage's strip: bottom-left, bottom-right, top-left, top-right.
    const std::array<std::array<double, 2>, 4> texels{
        {{cut->u0, cut->v1}, {cut->u1, cut->v1}, {cut->u0, cut->v0}, {cut->u1, cut->v0}}};
    // Four vec4s from 224: each corner's clip x and y, then its texel offsets from the base.
    for (std::size_t i = 0; i < 4; ++i) {
        const auto [u, v] = texels[i];
        const view_clip::Point at = cut->clip_at(f, u, v);
        block.vec4(224 + 16 * i,
                   {narrowed(at.x), narrowed(at.y), narrowed(u - cut->base_u), narrowed(v - cut->base_v)});
    }
    // Flag 1 marks the cut quad as valid; the base texel at 216 is what the offsets are added back
    // to.
    block.u32(208, 1).vec2(216, {narrowed(cut->base_u), narrowed(cut->base_v)});
    return true;
}

// Up to this many raster pixels, a cut image is written as rectangles.
constexpr std::uint64_t kCutRects = 4096;

std::optional<two::TwoElement> cut_image_element(const ImageCut& cut, const PlotRect& rect, const ImageFields& f,
                                                 std::span<const std::uint8_t> rgba, std::uint32_t per_texel,
                                                 double opacity) {
    // The placement as the box took it, each factor rounded to a double.
    const positioning::ClipPlacement place = cut.exact.rounded();
    // Only an axis-aligned placement is written as cut pieces; with rotation or shear the caller
    // falls back to the whole image.
    if (place.x[1] != 0.0 || place.y[0] != 0.0) return std::nullopt;
    // The whole texels the cut touches.
    const auto whole = [](double lo, double hi, std::uint32_t size) {
        // Whole texels from floor(lo) to ceil(hi), kept inside [0, size] and never reversed: lo
        // 2.3, hi 5.7, size 10 gives [2, 6).
        const double first = std::max(std::floor(lo), 0.0);
        const double last = std::min(std::ceil(hi), static_cast<double>(size));
        return std::array<std::uint64_t, 2>{saturating_cast<std::uint64_t>(first),
                                            saturating_cast<std::uint64_t>(std::max(last, first))};
    };
    const auto [c0, c1] = whole(cut.u0, cut.u1, f.geometry.width);
    const auto [r0, r1] = whole(cut.v0, cut.v1, f.geometry.height);
    // Raster pixels per row of rgba: each texel is per_texel raster pixels wide.
    const std::uint64_t stride = std::uint64_t{f.geometry.width} * per_texel;
    const std::uint64_t cw = (c1 - c0) * per_texel, ch = (r1 - r0) * per_texel;
    const double w = rect.width, h = rect.height;
    // Clip x in [-1, 1] maps to [0, w]; y is flipped because SVG y grows downward. The other
    // coordinate can be 0 only because the placement was checked to be axis-aligned.
    const auto svg_x = [&](double u) { return (cut.clip_at(f, u, 0.0).x + 1.0) / 2.0 * w; };
    const auto svg_y = [&](double v) { return h - (cut.clip_at(f, 0.0, v).y + 1.0) / 2.0 * h; };
    // The count of raster pixels the cut touches decides between one rectangle per pixel and
    // cropped images.
    if (cw * ch <= kCutRects) {
        // Few raster pixels, each perhaps a billion screen pixels wide, which renderers
        // do not scale an image to: one rectangle each, cut to the cut's bounds, so that
        // every number written lies near the view.
        two::TwoElement::Group group;
        // One raster pixel spans 1 / per_texel texels.
        const double step = 1.0 / per_texel;
        for (std::uint64_t j = 0; j < ch; ++j) {
            const double va = std::max(static_cast<double>(r0) + j * step, cut.v0);
            const double vb = std::min(static_cast<double>(r0) + (j + 1) * step, cut.v1);
            for (std::uint64_t i = 0; i < cw; ++i) {
                const double ua = std::max(static_cast<double>(c0) + i * step, cut.u0);
                const double ub = std::min(static_cast<double>(c0) + (i + 1) * step, cut.u1);
                // Four bytes per pixel at row r0 * per_texel + j and column c0 * per_texel + i of
                // the full raster.
                const std::size_t at = static_cast<std::size_t>(((r0 * per_texel + j) * stride + c0 * per_texel + i) * 4);
                // Pixels cut away by the cut's bounds and fully transparent ones write nothing.
                if (!(ua < ub && va < vb) || rgba[at + 3] == 0) continue;
                const double xa = svg_x(ua), xb = svg_x(ub), ya = svg_y(va), yb = svg_y(vb);
                two::TwoElement::Rect r;
                // min and fabs keep the rectangle's size positive when the placement flips an
                // axis.
                r.x = std::min(xa, xb);
                r.y = std::min(ya, yb);
                r.width = std::fabs(xb - xa);
                r.height = std::fabs(yb - ya);
                r.fill = two::TwoColor::Rgb{rgba[at], rgba[at + 1], rgba[at + 2]};
                r.fill_opacity = rgba[at + 3] / 255.0;
                r.opacity = opacity;
                group.children.emplace_back(std::move(r));
            }
        }
        return group;
    }
    // Else images of the raster pixels the cut touches, each placed by its corners: along
    // an axis with three or more of them, one run of them whole (the inner ones lie within
    // the cut, so none is larger than the view); along an axis with one or two, each alone,
    // cut to the cut's bounds, since such a pixel may be a billion times the view.
    struct Run {
        std::uint64_t first = 0, last = 0;  // raster pixels [first, last)
        double lo = 0.0, hi = 0.0;          // the texels the image spans
    };
    // Clamps the raster-pixel range to the cut; for example lo 0.5, hi 1.5 with one raster pixel
    // per texel gives two single pixels spanning [0.5, 1] and [1, 1.5].
    const auto runs = [&](double lo, double hi, std::uint64_t first, std::uint64_t last) {
        const double s = per_texel;
        first = std::max(first, saturating_cast<std::uint64_t>(std::floor(lo * s)));
        last = std::max(first, std::min(last, saturating_cast<std::uint64_t>(std::ceil(hi * s))));
        std::vector<Run> out;
        // More than two pixels form one run on exact pixel edges; its inner pixels lie within the
        // cut.
        if (last - first > 2) {
            out.push_back({first, last, static_cast<double>(first) / s, static_cast<double>(last) / s});
            return out;
        }
        for (std::uint64_t i = first; i < last; ++i)
            out.push_back({i, i + 1, std::max(static_cast<double>(i) / s, lo),
                           std::min(static_cast<double>(i + 1) / s, hi)});
        return out;
    };
    two::TwoElement::Group group;
    // Rows run over v and columns over u, so each (y, x) pair is one cropped image.
    for (const Run& y : runs(cut.v0, cut.v1, r0 * per_texel, r1 * per_texel)) {
        for (const Run& x : runs(cut.u0, cut.u1, c0 * per_texel, c1 * per_texel)) {
            if (!(x.lo < x.hi && y.lo < y.hi)) continue;
            const double xa = svg_x(x.lo), xb = svg_x(x.hi), ya = svg_y(y.lo), yb = svg_y(y.hi);
            std::vector<std::uint8_t> crop;
            crop.reserve((y.last - y.first) * (x.last - x.first) * 4);
            for (std::uint64_t row = y.first; row < y.last; ++row) {
                // Copies the run's columns of each row, four bytes per pixel, into a tightly
                // packed crop.
                const auto first = rgba.begin() + static_cast<std::ptrdiff_t>((row * stride + x.first) * 4);
                crop.insert(crop.end(), first, first + static_cast<std::ptrdiff_t>((x.last - x.first) * 4));
            }
            // Its first pixel's corner at (xa, ya); a scale of the other sign where the
            // placement flips an axis.
            ImagePlacement at;
            at.pos.x = xa;
            at.top = ya;
            at.size = {xb - xa, yb - ya};
            // pos.y is measured from the bottom of the plot and top from its top; size may be
            // negative on a flipped axis.
            at.pos.y = static_cast<double>(rect.height) - ya - at.size.y;
            const auto cols = static_cast<std::uint32_t>(x.last - x.first);
            const auto rows = static_cast<std::uint32_t>(y.last - y.first);
            // The crop's own pixel count is the raster size, so image_element scales it to the
            // placed size.
            group.children.push_back(image_element(at, png::data_uri(crop, cols, rows), cols, rows, opacity));
        }
    }
    return group;
}

// Spliced into the bitmap shader as the "image_frame" module when draw_raster_gpu assembles it.
std::string_view image_frame_wgsl() { return shaders::source("layers/shaders/image_frame.wgsl"); }

namespace {

constexpr std::size_t kHeaderSize = kImageHeaderSize;
// One block per channel: window at +0, color at +16.
constexpr std::size_t kChannelSize = 32;

// The shader indexes the texture with 32-bit indices; a texture holds at most 2^26 texels,
// so the low 32 bits of every stride that reaches an element are the stride itself.
std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

Task<void> BitmapLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    const BitmapLayerParams& p = params_;
    const PlotRect rect = plot_rect();
    const ImageFields f = image_fields(p);
    const std::size_t n = p.channel_settings.size();
    // Room for at least one channel block even when the list is empty.
    const std::size_t size = kHeaderSize + kChannelSize * std::max<std::size_t>(n, 1);

    mark_layer::Bindings bindings;
    const std::uint32_t block_binding = bindings.read_only_storage_buffer(size, mark_layer::kBothStages);
    // Fails before anything is written when the data is too large for one texture.
    const numeric_data::DataTexture image = image_data_texture(gpu, p.shape, p.data, "Image Data Texture");
    bindings.texture(image, mark_layer::kFragmentStage);

    gpu::UniformWriter block(size);
    write_image_header(block, rect, view_, f);
    // Strides at 180 to 188 and the channel count at 192 complete the header.
    block.u32(180, low32(f.geometry.x_stride))
        .u32(184, low32(f.geometry.y_stride))
        .u32(188, low32(f.geometry.c_stride))
        .u32(192, static_cast<std::uint32_t>(n));
    // An empty cut returns before the buffer is made or anything drawn.
    if (!write_image_quad(block, rect, view_, f)) co_return;
    for (std::size_t i = 0; i < n; ++i) {
        const ChannelSettings& c = p.channel_settings[i];
        // Channel i's window and color, at the offsets kChannelSize fixes.
        block.vec2(kHeaderSize + kChannelSize * i, c.window).vec3(kHeaderSize + kChannelSize * i + 16, c.color);
    }
    const gpu::Buffer buffer = gpu::create_buffer_with_data(gpu, "Storage Buffer for Uniforms",
                                                            WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst, block.bytes());
    bindings.set_buffer(block_binding, buffer);

    // The image data binding takes the texture's own format; the frame module is spliced in by
    // name.
    const std::string wgsl = mark_layer::assemble_wgsl("layers/shaders/bitmap_layer.wgsl", {{"img_data", image.format}},
                                                       {{"image_frame", image_frame_wgsl()}});
    const mark_layer::DrawLabels labels{"Bioimage BGL", "Bioimage BG", "bitmap_layer.wgsl", "Render Pipeline Layout",
                                        "Render Pipeline"};
    // One instance of the strip is drawn.
    mark_layer::draw_instanced_strips(gpu, pass, view_, rect, bindings, wgsl, labels, 1);
    co_return;
}

// ---- Shared SVG and pick pieces -------------------------------------------------------

ImagePlacement place_image(const ViewParams& view, const PlotRect& rect, const ImageFields& f) {
    // Placed and refused as the raster places and refuses it.
    const placement::PixelPlacement frame(rect, view, f.data_unit_mode_x, f.data_unit_mode_y, f.model_matrix);
    const positioning::Mat4d& camera = frame.camera;
    ImagePlacement at;
    // Position from the pixel offset, size from the image's width and height treated as a point
    // size, both through the same frame the raster uses.
    at.pos = frame.position(f.pixel_offset[0], f.pixel_offset[1]);
    at.size = positioning::get_point_size(camera, f.data_unit_mode_x, f.data_unit_mode_y, view.aspect_ratio_mode,
                                          view.aspect_ratio_alignment_mode, f.model_matrix,
                                          f.geometry.width, f.geometry.height, rect.width, rect.height);
    // The SVG y of the image's top edge, measured down from the plot's top.
    at.top = static_cast<double>(rect.height) - at.pos.y - at.size.y;
    return at;
}

// All five values are checked; draw_svg writes no whole image when any is infinite or NaN.
bool ImagePlacement::finite() const {
    return std::isfinite(pos.x) && std::isfinite(pos.y) && std::isfinite(size.x) && std::isfinite(size.y) &&
           std::isfinite(top);
}

two::TwoElement image_element(const ImagePlacement& at, std::string href, std::uint64_t raster_width,
                              std::uint64_t raster_height, double opacity) {
    two::TwoElement::Image image;
    image.href = std::move(href);
    image.opacity = opacity;
    image.pixelated = true;
    const double w = static_cast<double>(raster_width);
    const double h = static_cast<double>(raster_height);
    // When the placed size equals the raster size the image is written directly; otherwise it sits
    // at the origin inside a translated, scaled group, for example 100 by 50 placed as 200 by 50
    // scales by (2, 1). A flipped axis gives a negative scale.
    if (at.size.x == w && at.size.y == h) {
        image.x = at.pos.x;
        image.y = at.top;
        image.width = at.size.x;
        image.height = at.size.y;
        return image;
    }
    image.width = w;
    image.height = h;
    two::TwoElement::Group group;
    group.translate = std::pair<double, double>{at.pos.x, at.top};
    group.scale = std::pair<double, double>{at.size.x / w, at.size.y / h};
    group.children.emplace_back(std::move(image));
    return group;
}

std::optional<std::array<std::uint32_t, 2>> pick_pixel(const std::optional<render_traits::DataCoord>& coord,
                                                       const ImageFields& f) {
    const auto q = mark_layer::data_query_f64(coord, f.data_unit_mode_x, f.data_unit_mode_y, f.model_matrix);
    if (!q) return std::nullopt;
    const std::uint32_t w = f.geometry.width;
    const std::uint32_t h = f.geometry.height;
    // A zero width or height would make the w - 1 and h - 1 clamps below wrap.
    if (w == 0 || h == 0) return std::nullopt;
    const double u = (*q)[0] - f.pixel_offset[0];
    const double v = (*q)[1] - f.pixel_offset[1];
    // Written so that NaN fails: a NaN point would pass every bound and then index.
    if (!(u >= 0.0 && u <= w && v >= 0.0 && v <= h)) return std::nullopt;
    // u == w floors to w and is clamped to the last column.
    const auto column = std::min(static_cast<std::uint32_t>(std::floor(u)), w - 1);
    // Rows count from the top: with h = 10, v = 10 gives row 0, and v = 0 gives 10, clamped to 9.
    const auto row = std::min(static_cast<std::uint32_t>(std::floor(static_cast<double>(h) - v)), h - 1);
    return std::array<std::uint32_t, 2>{column, row};
}

// ---- Bitmap SVG and pick --------------------------------------------------------------

namespace {

// The f32 twin of the fragment stage: windowed channels summed into 8-bit RGB, opaque.
std::vector<std::uint8_t> composite(const BitmapLayerParams& p, const ImageGeometry& g) {
    // Per channel: the window's lower bound, its width (never below 0.0005, so no division by
    // zero) and its color.
    struct Window {
        float min, span;
        std::array<float, 3> color;
    };
    std::vector<Window> windows;
    for (const ChannelSettings& c : p.channel_settings) {
        // max(0.0005, max - min) as std::max takes it: a NaN span gives 0.0005.
        windows.push_back({c.window[0], std::max(0.0005f, c.window[1] - c.window[0]), c.color});
    }
    const std::uint64_t w = g.width;
    const std::uint64_t h = g.height;
    std::vector<std::uint8_t> rgba = png::blank_rgba(w, h);
    // visit passes the data's typed storage, so one loop serves every element type.
    p.data.visit([&](const auto& values) {
        const auto* data = values->data();
        for (std::uint64_t y = 0; y < h; ++y) {
            std::uint8_t* out = rgba.data() + 4 * y * w;
            for (std::uint64_t x = 0; x < w; ++x, out += 4) {
                // The element of channel 0 at this pixel; channel c lies c * c_stride further on.
                const std::uint64_t base = x * g.x_stride + y * g.y_stride;
                float r = 0.0f, gr = 0.0f, b = 0.0f;
                for (std::size_t c = 0; c < windows.size(); ++c) {
                    const Window& win = windows[c];
                    const float v = static_cast<float>(data[base + c * g.c_stride]);
                    // std::clamp passes NaN on, and a NaN sum turns the pixel black.
                    const float t = std::clamp((v - win.min) / win.span, 0.0f, 1.0f);
                    r += win.color[0] * t;
                    gr += win.color[1] * t;
                    b += win.color[2] * t;
                }
                // Several channels may sum past 1; channel_byte turns each sum into the byte.
                out[0] = color_mode::channel_byte(r);
                out[1] = color_mode::channel_byte(gr);
                out[2] = color_mode::channel_byte(b);
                // Every pixel is opaque, so the cut pieces skip none of them.
                out[3] = 255;
            }
        }
    });
    return rgba;
}

}  // namespace

Task<void> BitmapLayer::draw_svg(two::SvgContext& svg) const {
    const BitmapLayerParams& p = params_;
    const PlotRect rect = plot_rect();
    const ImageFields f = image_fields(p);
    const ImageGeometry& g = f.geometry;
    // Placed, and refused, as the raster places it, before anything is left out.
    const ImagePlacement at = place_image(view_, rect, f);
    // An image reaching far beyond the view is written as the part the raster draws of it.
    const auto cut = cut_image(rect, view_, f);
    // A cut that keeps nothing writes nothing, as the raster draws nothing then.
    if (cut && cut->empty()) co_return;
    std::vector<two::TwoElement> marks;
    {
        // The whole image is composited even when only a cut of it is written.
        const std::vector<std::uint8_t> rgba = composite(p, g);
        // SVG uses one raster pixel per texel; no cut, or a placement that is not axis-aligned,
        // leaves part empty and falls back to the whole image.
        auto part = cut ? cut_image_element(*cut, rect, f, rgba, 1, p.opacity) : std::nullopt;
        if (part) marks.push_back(std::move(*part));
        // The raster draws nothing of an image it cannot place either.
        else if (at.finite())
            marks.push_back(image_element(at, png::data_uri(rgba, g.width, g.height), g.width, g.height, p.opacity));
    }
    // The marks are grouped under the layer's id, as an empty list too.
    mark_layer::append_group(svg, rect, p.layer_id, std::move(marks));
    co_return;
}

std::optional<LayerPickingResult> BitmapLayer::pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                    float screen_x, float screen_y) const {
    const BitmapLayerParams& p = params_;
    // The formatter ignores its first argument and writes data element e as its shortest f32 text.
    return pick_image(p, data_coord, [&](std::size_t, std::uint64_t e) { return shortest_text(p.data.get_f32(e)); });
}

render_traits::LayerPtr make_bitmap_layer(const json::Json& params, const ViewParams& view) {
    // The parameters are read with read_bitmap_layer_params, so a reading error fails before any
    // BitmapLayer is built.
    return mark_layer::make<BitmapLayer>(params, view, read_bitmap_layer_params);
}

// Documents name this layer type "BitmapLayer".
KELVO_REGISTER_LAYER("BitmapLayer", make_bitmap_layer);

}  // namespace kelvo::layers::bitmap_layer
