// Test-only layers that draw the path primitives from a layer entry, as the curve and
// polygon layers will build them:
//   "TestFilledCurveLayer", "TestStrokedCurveLayer", "TestFilledPolygonLayer",
//   "TestStrokedPolygonLayer" - the primitive's record by field name, with the curve's
//   and polygon's defaults. The filled ones take their triangles as given, in
//   `vertices` and `vertex_color_index` (all 0 when absent). The stroked ones check their
//   style columns against the element count (1 for a curve, the ring count for
//   polygons).
//   Each also takes `max_binding_bytes` and `max_texels`: the device limits to draw with,
//   so that tests can make a small input need several draws.
#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/emphasis_mode.hpp"
#include "core/json_read.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/filled_curve_layer.hpp"
#include "core/layers/filled_polygon_layer.hpp"
#include "core/layers/stroked_curve_layer.hpp"
#include "core/layers/stroked_polygon_layer.hpp"
#include "core/layers/triangulated_layer.hpp"
#include "core/registry.hpp"

namespace kelvo::testing {
namespace {

using namespace render_traits;
using namespace layers;
using geometry::fill_triangulation::Triangulation;
using numeric_data::NumericData;

using mark_layer::read_color;
using mark_layer::read_column;
using mark_layer::read_criteria;
// The mode readers are wrapped as callables of one Json argument so they can be handed to `take`
// the same way as the other readers.
auto size = [](const json::Json& j) { return read_size_mode(j); };
auto opacity = [](const json::Json& j) { return read_opacity_mode(j); };

// The fields every path primitive's record has, in the order the records declare them
// around their own geometry.
template <class Params>
void read_frame(const json::Record& r, Params& p) {
    mark_layer::take_placement(r, p);
    r.take("model_matrix", p.model_matrix, mark_layer::read_model_matrix);
}

// Both fill and stroke records carry the selection and filtering criteria; each style reader takes
// them, so only one of the two runs per record.
template <class Params>
void read_fill(const json::Record& r, Params& p) {
    r.take("fill_color", p.fill_color, read_color);
    r.take("fill_opacity", p.fill_opacity, opacity);
    r.take("selection_criteria", p.selection_criteria, read_criteria);
    r.take("filtering_criteria", p.filtering_criteria, read_criteria);
    r.take("background_fill_color", p.background_fill_color, mark_layer::read_rgb);
    r.take("background_fill_opacity", p.background_fill_opacity, mark_layer::read_optional_f32);
    r.take("enable_background_fill_color", p.enable_background_fill_color, json::read_bool);
    r.take("enable_background_fill_opacity", p.enable_background_fill_opacity, json::read_bool);
}

template <class Params>
void read_stroke(const json::Record& r, Params& p) {
    r.take("stroke_color", p.stroke_color, read_color);
    r.take("stroke_width", p.stroke_width, size);
    r.take("stroke_opacity", p.stroke_opacity, opacity);
    r.take("selection_criteria", p.selection_criteria, read_criteria);
    r.take("filtering_criteria", p.filtering_criteria, read_criteria);
    r.take("background_stroke_color", p.background_stroke_color, mark_layer::read_rgb);
    r.take("background_stroke_width", p.background_stroke_width, mark_layer::read_optional_f32);
    r.take("background_stroke_opacity", p.background_stroke_opacity, mark_layer::read_optional_f32);
    r.take("enable_background_stroke_color", p.enable_background_stroke_color, json::read_bool);
    r.take("enable_background_stroke_width", p.enable_background_stroke_width, json::read_bool);
    r.take("enable_background_stroke_opacity", p.enable_background_stroke_opacity, json::read_bool);
}

// The geometry of a curve: its path commands and the samples per cubic segment.
template <class Params>
void read_commands(const json::Record& r, Params& p) {
    // `subdivisions` goes into the params beside the commands; make_filled_curve later passes both
    // to `commands_to_subpaths`.
    r.take("commands", p.commands, curve_and_polygon_utils::read_path_commands);
    r.take("subdivisions", p.subdivisions, json::read_u32);
}

// The geometry of polygons: one flat vertex column cut into rings by the offsets.
template <class Params>
void read_rings(const json::Record& r, Params& p) {
    r.take("polygons", p.polygons, read_column);
    r.take("polygon_offsets", p.polygon_offsets, read_column);
}

// The field lists of the test records, in declaration order: the frame, the geometry,
// the styles (with the fill's triangles), then the device limits.
constexpr std::string_view kFilledFrame[] = {"layer_id", "bounds", "data_unit_mode_x", "data_unit_mode_y",
                                             "model_matrix"};
// Only stroked records carry `stroke_width_unit_mode`. The stroked factories read it on its own,
// right after `read_frame`, which keeps this order.
constexpr std::string_view kStrokedFrame[] = {"layer_id",         "bounds", "data_unit_mode_x", "data_unit_mode_y",
                                              "stroke_width_unit_mode", "model_matrix"};
constexpr std::string_view kCurveGeometry[] = {"commands", "subdivisions"};
constexpr std::string_view kPolygonGeometry[] = {"polygons", "polygon_offsets"};
// The last two names are not read by `read_fill`; `read_triangles` takes them from the same
// record.
constexpr std::string_view kFillFields[] = {"fill_color",
                                            "fill_opacity",
                                            "selection_criteria",
                                            "filtering_criteria",
                                            "background_fill_color",
                                            "background_fill_opacity",
                                            "enable_background_fill_color",
                                            "enable_background_fill_opacity",
                                            "vertices",
                                            "vertex_color_index"};
constexpr std::string_view kStrokeFields[] = {"stroke_color",
                                              "stroke_width",
                                              "stroke_opacity",
                                              "selection_criteria",
                                              "filtering_criteria",
                                              "background_stroke_color",
                                              "background_stroke_width",
                                              "background_stroke_opacity",
                                              "enable_background_stroke_color",
                                              "enable_background_stroke_width",
                                              "enable_background_stroke_opacity"};
// `fields` appends these to every record's list, so every test layer accepts the two limits.
constexpr std::string_view kLimitFields[] = {"max_binding_bytes", "max_texels"};

// Concatenates the four lists into the names the record accepts, in order frame, geometry, styles,
// limits. For a filled curve that is 5 + 2 + 10 + 2 = 19 names, and for a stroked polygon 6 + 2 +
// 11 + 2 = 21.
std::vector<std::string_view> fields(std::span<const std::string_view> frame, std::span<const std::string_view> geometry,
                                     std::span<const std::string_view> styles) {
    std::vector<std::string_view> out;
    // The limit array is converted to a span explicitly so that all four entries of the braced
    // list have one type and the loop can deduce its element type.
    for (auto part : {frame, geometry, styles, std::span<const std::string_view>(kLimitFields)})
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The device limits a test asks to draw with, else the device's own.
struct Limits {
    // Each limit stays empty when the record lacks it, and then the device's own value is used in
    // its place.
    std::optional<std::uint64_t> binding_bytes;
    std::optional<std::uint64_t> texels;

    // Called after every other field of the record has been read, so both limits come from the
    // same record as the primitive.
    static Limits read(const json::Record& r) {
        Limits l;
        r.take("max_binding_bytes", l.binding_bytes, json::read_u64);
        r.take("max_texels", l.texels, json::read_u64);
        return l;
    }
    // The test's binding size, else the device's maximum storage-buffer binding size.
    std::uint64_t binding(const gpu::Context& gpu) const {
        return binding_bytes.value_or(gpu.max_storage_buffer_binding_size());
    }
    // The test's texel count, else the capacity of one data texture on the device.
    std::uint64_t capacity(const gpu::Context& gpu) const {
        return texels.value_or(mark_layer::data_texture_capacity(gpu));
    }
};

// Reads the fill's triangles as a flat column of vertex coordinates plus one colour index per
// vertex.
Triangulation read_triangles(const json::Record& r) {
    Triangulation t;
    r.take("vertices", t.vertices, read_column);
    r.take("vertex_color_index", t.vertex_color_index, read_column);
    // Presence is checked with `find`, so an explicit column is kept even when it is empty. When
    // absent, one zero index is made per vertex, two coordinates each: 12 values give 6 vertices,
    // so six zeros.
    if (!r.find("vertex_color_index"))
        t.vertex_color_index = NumericData::from_vector(kelvo::Elements<std::uint32_t>(t.vertices.len() / 2, 0));
    return t;
}

// Forwards the draws to the primitive, with the test's limits.
template <class Layer>
class TestPathLayer final : public PreparedAndDraw {
public:
    // Takes ownership of the primitive and keeps its own copy of the limits.
    TestPathLayer(std::unique_ptr<Layer> layer, Limits limits) : layer_(std::move(layer)), limits_(limits) {}

    // Completes at once without preparing the wrapped primitive.
    Task<render_types::PrepareResult> prepare(const gpu::Context*) override {
        co_return render_types::PrepareResult::Complete;
    }
    // SVG output ignores the limits and is the primitive's own.
    Task<void> draw_svg(two::SvgContext& svg) const override { co_await layer_->draw_svg(svg); }
    // The branch for a layer type is picked at compile time. If a test sets only one limit, the
    // other falls back to the device's value through `binding` or `capacity`.
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        // Without limits of its own the test draws exactly as the curve and polygon layers will.
        if (!limits_.binding_bytes && !limits_.texels) {
            co_await layer_->draw_raster_gpu(gpu, pass);
        } else if constexpr (std::is_same_v<Layer, stroked_curve_layer::StrokedCurveLayer>) {
            // A stroked curve is split only by the binding size.
            layer_->draw_in_parts(gpu, pass, limits_.binding(gpu));
        } else if constexpr (std::is_same_v<Layer, stroked_polygon_layer::StrokedPolygonLayer>) {
            // A stroked polygon is split by both the binding size and the texture capacity.
            layer_->draw_in_parts(gpu, pass, limits_.binding(gpu), limits_.capacity(gpu));
        } else if (!layer_->triangles().vertices.empty()) {
            // A filled primitive is redrawn as a temporary triangulated layer built from its
            // params and triangles, split only by texture capacity. With no triangles nothing is
            // drawn.
            triangulated_layer::TriangulatedLayer(
                layer_->view().clone(), triangulated_layer::triangulated_params(layer_->params(), layer_->triangles()))
                .draw_in_parts(gpu, pass, limits_.capacity(gpu));
        }
    }

private:
    std::unique_ptr<Layer> layer_;
    Limits limits_;
};

template <class Layer>
LayerPtr wrap(std::unique_ptr<Layer> layer, Limits limits) {
    return std::make_unique<TestPathLayer<Layer>>(std::move(layer), limits);
}

// Reads the fields in declaration order: frame, commands, fill, then triangles and limits from the
// same record.
LayerPtr make_filled_curve(const json::Json& params, const ViewParams& view) {
    const auto names = fields(kFilledFrame, kCurveGeometry, kFillFields);
    json::Record r(params, "struct TestFilledCurveLayerParams", names);
    filled_curve_layer::FilledCurveLayerParams p;
    read_frame(r, p);
    read_commands(r, p);
    read_fill(r, p);
    // The subpaths are computed on their own line because `p` is moved into the layer in the next
    // call.
    auto subpaths = curve_and_polygon_utils::commands_to_subpaths(*p.commands, p.subdivisions);
    auto layer = std::make_unique<filled_curve_layer::FilledCurveLayer>(view.clone(), std::move(p), std::move(subpaths),
                                                                        read_triangles(r));
    return wrap(std::move(layer), Limits::read(r));
}

// Unlike the curve, no subpaths are built here; the rings travel to the layer inside `p`.
LayerPtr make_filled_polygon(const json::Json& params, const ViewParams& view) {
    const auto names = fields(kFilledFrame, kPolygonGeometry, kFillFields);
    json::Record r(params, "struct TestFilledPolygonLayerParams", names);
    filled_polygon_layer::FilledPolygonLayerParams p;
    read_frame(r, p);
    read_rings(r, p);
    read_fill(r, p);
    auto layer = std::make_unique<filled_polygon_layer::FilledPolygonLayer>(view.clone(), std::move(p),
                                                                            read_triangles(r));
    return wrap(std::move(layer), Limits::read(r));
}

LayerPtr make_stroked_curve(const json::Json& params, const ViewParams& view) {
    const auto names = fields(kStrokedFrame, kCurveGeometry, kStrokeFields);
    json::Record r(params, "struct TestStrokedCurveLayerParams", names);
    stroked_curve_layer::StrokedCurveLayerParams p;
    read_frame(r, p);
    // The unit mode is read between frame and geometry, the position it holds in `kStrokedFrame`.
    r.take("stroke_width_unit_mode", p.stroke_width_unit_mode, read_units_mode);
    read_commands(r, p);
    read_stroke(r, p);
    // The style columns are checked before `p` is moved into the layer, so a wrong length fails
    // when the layer is made rather than when it draws.
    stroked_curve_layer::validate_stroke_len(p, {1, "commands", "curve"});
    auto layer = std::make_unique<stroked_curve_layer::StrokedCurveLayer>(view.clone(), std::move(p));
    return wrap(std::move(layer), Limits::read(r));
}

LayerPtr make_stroked_polygon(const json::Json& params, const ViewParams& view) {
    const auto names = fields(kStrokedFrame, kPolygonGeometry, kStrokeFields);
    json::Record r(params, "struct TestStrokedPolygonLayerParams", names);
    stroked_polygon_layer::StrokedPolygonLayerParams p;
    read_frame(r, p);
    r.take("stroke_width_unit_mode", p.stroke_width_unit_mode, read_units_mode);
    read_rings(r, p);
    read_stroke(r, p);
    // n offsets bound n − 1 rings; for example [0, 4, 9] gives 2. With fewer than two offsets the
    // count is 0, which avoids `len() - 1` wrapping around on an unsigned zero.
    const std::size_t polygons = p.polygon_offsets.len() < 2 ? 0 : p.polygon_offsets.len() - 1;
    stroked_curve_layer::validate_stroke_len(p, {polygons, "polygon_offsets", "polygon"});
    auto layer = std::make_unique<stroked_polygon_layer::StrokedPolygonLayer>(view.clone(), std::move(p));
    return wrap(std::move(layer), Limits::read(r));
}

}  // namespace

// Each name maps to its factory in the registry, where other test layers, such as the quad-form
// layer, look factories up by name.
KELVO_REGISTER_LAYER("TestFilledCurveLayer", make_filled_curve);
KELVO_REGISTER_LAYER("TestStrokedCurveLayer", make_stroked_curve);
KELVO_REGISTER_LAYER("TestFilledPolygonLayer", make_filled_polygon);
KELVO_REGISTER_LAYER("TestStrokedPolygonLayer", make_stroked_polygon);

}  // namespace kelvo::testing
