/*
 * Reads a layer of 3D points from JSON, checks at construction that its columns agree in length,
 * draws the points on the GPU through a camera, and picks the point nearest a 3D data coordinate.
 * The raster draw places each axis through an eye placement, uploads the three position columns as
 * textures together with a colour module, and packs a 160-byte uniform block. The SVG draw emits
 * nothing. Picking is done in model space by squared distance and needs a 3D data coordinate.
 */
#include "core/layers/point_3d_layer.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/gpu/resources.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/placement/picking_geometry.hpp"
#include "core/registry.hpp"

namespace kelvo::layers::point_3d_layer {

using mark_layer::kFragmentStage;
using render_traits::LayerPickingResult;

Point3dLayerParams read_point_3d_layer_params(const json::Json& v) {
    json::Record r(v, "struct Point3dLayerParams",
                   {"layer_id", "bounds", "point_radius", "point_shape_mode", "fill_color", "position_x", "position_y",
                    "position_z"});
    using mark_layer::read_color;
    using mark_layer::read_column;
    Point3dLayerParams p;
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("point_radius", p.point_radius, json::read_f32);
    r.take("point_shape_mode", p.point_shape_mode, point_layer::read_point_shape_mode);
    r.take("fill_color", p.fill_color, read_color);
    r.take("position_x", p.position_x, read_column);
    r.take("position_y", p.position_y, read_column);
    r.take("position_z", p.position_z, read_column);
    return p;
}

Point3dLayer::Point3dLayer(ViewParams view, Point3dLayerParams params)
    : MarkLayer(std::move(view), std::move(params)) {
    // params was moved into the base, so the checks read the stored params_.
    const Point3dLayerParams& p = params_;
    // position_x sets the element count. The y and z columns must match it, and fill_color is
    // checked only when it is present.
    const std::size_t n = p.position_x.len();
    if (p.fill_color) p.fill_color->validate_len("fill_color", {n, "position_x"});
    mark_layer::check_columns(n, "position_x", {{"position_y", &p.position_y}, {"position_z", &p.position_z}});
    mark_layer::check_coordinate_columns(
        {{"position_x", &p.position_x}, {"position_y", &p.position_y}, {"position_z", &p.position_z}});
}

// Points in 3D produce no SVG elements.
Task<void> Point3dLayer::draw_svg(two::SvgContext&) const { co_return; }

namespace {

constexpr std::size_t kUniformSize = 160;
constexpr std::string_view kShaderPath = "layers/shaders/point_3d_layer.wgsl";

}  // namespace

Task<void> Point3dLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    const Point3dLayerParams& p = params_;
    const mark_layer::PlotRect rect = plot_rect();

    // Each axis gets its own placement from one column. The camera is the view's camera, or the
    // identity when it has none.
    const placement::EyePlacement eye =
        placement::eye_placement(placement::camera_or_identity(view_),
                                 {placement::wide_columns({&p.position_x}), placement::wide_columns({&p.position_y}),
                                  placement::wide_columns({&p.position_z})});
    // at() throws rather than reading past the axes when the placement holds fewer than k + 1 of
    // them.
    const auto column = [&](std::size_t k, const numeric_data::NumericData& values) {
        return eye.axes.at(k).column(values);
    };

    mark_layer::MarkDraw d(gpu, kUniformSize);
    d.column("position_x", "x_coords", column(0, p.position_x), "X Coordinates Texture");
    d.column("position_y", "y_coords", column(1, p.position_y), "Y Coordinates Texture");
    d.column("position_z", "z_coords", column(2, p.position_z), "Z Coordinates Texture");
    // The colour is read only in the fragment stage; the draw hands the module its first free
    // binding.
    const auto fill = d.module("color_module", kFragmentStage, [&](std::uint32_t first) {
        return color_mode::prepare_color_mode(gpu, p.fill_color, first);
    });

    gpu::UniformWriter u(kUniformSize);
    // The block is laid out as the viewport size at 0, the camera matrix at 16 to 79, radius and
    // shape at 80 and 84, colour from 88, and per-axis origin and scale at 128 and 144. The scale
    // ends at 160, which is kUniformSize.
    u.vec2(0, {rect.width, rect.height}).mat4(16, eye.camera);
    // A negative radius draws nothing: the quad has no area.
    u.f32(80, std::max(p.point_radius, 0.0f)).u32(84, static_cast<std::uint32_t>(p.point_shape_mode));
    // Only three axes exist, so the fourth lane of origin and scale stays 0.
    std::array<float, 4> origin{}, scale{};
    for (std::size_t k = 0; k < 3; ++k) {
        origin[k] = eye.axes[k].gpu_origin();
        scale[k] = eye.axes[k].gpu_scale();
    }
    u.vec4(128, origin).vec4(144, scale);
    mark_layer::write_color(u, fill, 88, 96, 112, 120);

    d.draw(pass, view_, rect, u, kShaderPath,
           {"Point3dLayer BGL", "Point3dLayer BG", "point_3d_layer.wgsl", "Render Pipeline Layout",
            "Render Pipeline"},
           quad_form());
    co_return;
}

std::optional<LayerPickingResult> Point3dLayer::pick(const std::optional<render_traits::DataCoord>& data_coord, float,
                                                     float) const {
    const Point3dLayerParams& p = params_;
    const std::size_t n = p.position_x.len();
    // A 2D data coordinate, or none, picks nothing; the two float arguments are unused.
    const auto* q = data_coord ? std::get_if<render_traits::DataCoord3d>(&*data_coord) : nullptr;
    // A negative radius draws no point, so none is picked.
    if (!q || n == 0 || p.point_radius < 0.0f) return std::nullopt;

    // No criteria and no model matrix; the search starts from point 0, which answers
    // when no distance is finite.
    const std::size_t i = mark_layer::nearest(n, {}, [&](std::size_t j) {
                              // Squared distance orders points as the true distance does, without
                              // a square root. For example, point (1, 2, 2) against the origin
                              // scores 9.
                              const double dx = p.position_x.get_f64(j) - q->x;
                              const double dy = p.position_y.get_f64(j) - q->y;
                              const double dz = p.position_z.get_f64(j) - q->z;
                              return dx * dx + dy * dy + dz * dz;
                          }).value_or(0);
    // The index and the three coordinates are reported as text, each formatted by its own column.
    return LayerPickingResult{p.layer_id,
                              {{"index", std::to_string(i)},
                               {"x", p.position_x.format_element(i)},
                               {"y", p.position_y.format_element(i)},
                               {"z", p.position_z.format_element(i)}}};
}

render_traits::LayerPtr make_point_3d_layer(const json::Json& params, const ViewParams& view) {
    return mark_layer::make<Point3dLayer>(params, view, read_point_3d_layer_params);
}

// The layer is built by make_point_3d_layer whenever params name the type "Point3dLayer".
KELVO_REGISTER_LAYER("Point3dLayer", make_point_3d_layer);

}  // namespace kelvo::layers::point_3d_layer
