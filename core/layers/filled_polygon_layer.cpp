#include "core/layers/filled_polygon_layer.hpp"


#include "core/geometry/fill_triangulation.hpp"
#include "core/placement/cull.hpp"
#include "core/layers/path_layer.hpp"
#include "core/layers/triangulated_layer.hpp"
#include "core/placement/view_box.hpp"

namespace kelvo::layers::filled_polygon_layer {

namespace view_clip = placement::view_clip;

FilledPolygonLayer::FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params)
    : MarkLayer(std::move(view), std::move(params)) {
    mark_layer::check_coordinate_columns({{"polygons", &params_.polygons}});
}

FilledPolygonLayer::FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params, Triangulation triangles)
    : FilledPolygonLayer(std::move(view), std::move(params)) {
    std::call_once(triangulated_, [&] { triangles_ = std::move(triangles); });
}

namespace {

using curve_and_polygon_utils::Ring;

// The kept rings of `polygons` (the record's, as measured_interleaved hands them on,
// measured from the model point `base`) as the GPU takes them, in order: read in double,
// each reaching beyond the view box cut to it (a vertex past the 32-bit range has a place
// only so), then placed relative to the view by `at`, the placement the triangles are
// drawn by, and narrowed. A vertex is handed over as base + its difference from there,
// two doubles (integer_coordinates.hpp), so that odd integers past 2^53 keep their place.
// Rings of fewer than 3 vertices fill nothing and stay empty.
std::vector<Ring> rings_for_gpu(const numeric_data::NumericData& polygons, std::array<double, 2> base,
                                const std::vector<curve_and_polygon_utils::RingSpan>& spans,
                                const placement::Kept& kept, const std::optional<view_clip::ViewBox>& box,
                                const placement::GpuPlacement& at) {
    const auto model = [&](std::size_t axis, double v) { return placement::sum(base[axis], v); };
    std::vector<Ring> rings(kept.size());
    std::vector<view_clip::Point> ring;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t r = kept.original(k);
        if (spans[r].count < 3) continue;
        Ring& out = rings[k];
        if (path_layer::ring_in_double(polygons, spans[r], box ? &*box : nullptr, ring)) {
            view_clip::placed_cut_ring(*box, ring, at, base, out);
            continue;
        }
        out.reserve(ring.size());
        for (std::size_t k = 0; k < ring.size(); ++k) {
            const std::size_t vertex = static_cast<std::size_t>(spans[r].start) + k;
            // Uncut: every vertex must be placed as it is.
            out.push_back({at.checked(0, model(0, ring[k].x), {"polygons", 2 * vertex}),
                           at.checked(1, model(1, ring[k].y), {"polygons", 2 * vertex + 1})});
        }
    }
    return rings;
}

}  // namespace

const Triangulation& FilledPolygonLayer::triangles() const {
    std::call_once(triangulated_, [&] {
        const placement::PixelPlacement frame = placement::pixel_placement(params_, view_);
        const auto [polygons, placement] = placement::measured_interleaved(frame, params_.polygons);
        // The triangulated layer draws by the layer's own placement, whatever the rings
        // are measured from here.
        const placement::GpuPlacement at = frame.gpu({true, true});
        const auto fit = path_layer::gpu_box(at, placement.rect);
        // Rings that cannot touch the view are left out: their corners carry the kept
        // rings' places among them.
        const auto spans = curve_and_polygon_utils::ring_spans(polygons, params_.polygon_offsets);
        kept_ = placement::cull_rings(placement, 0.0, polygons, spans);
        triangles_ = geometry::fill_triangulation::triangulate_polygon_rings(
            rings_for_gpu(polygons, placement.base, spans, kept_, placement::view_box(placement, 0.0), at),
            fit ? &*fit : nullptr);
        triangles_.placed = true;
    });
    return triangles_;
}

Task<void> FilledPolygonLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    const Triangulation& fill = triangles();
    triangulated_layer::draw_fill(gpu, pass, view_, placement::kept_elements(params_, kept_), fill);
    co_return;
}

Task<void> FilledPolygonLayer::draw_svg(two::SvgContext& svg) const {
    const auto [polygons, placement] =
        placement::measured_interleaved(placement::pixel_placement(params_, view_), params_.polygons);
    // Far from the view, the rings the raster fills: one reaching far beyond it is written
    // cut to the view box, so that its far edges keep their directions and a vertex past
    // the 32-bit range still has a place.
    const auto far = placement::far_box(placement, 0.0);
    const auto box = far && placement::holds_interleaved(*far, polygons) ? std::nullopt
                                                                         : placement::view_box(placement, 0.0);
    if (!far && !box) placement.gpu({true, true}).check_interleaved(polygons, "polygons");
    const auto spans = curve_and_polygon_utils::ring_spans(polygons, params_.polygon_offsets);
    std::vector<view_clip::Point> ring;
    // A ring of fewer than three vertices holds no area.
    auto paths = path_layer::ring_paths(
        params_, polygons, 3, placement, 0.0,
        [&](std::size_t r) {
            if (!path_layer::ring_in_double(polygons, spans[r], box ? &*box : nullptr, ring))
                return path_layer::ring_data(ring, placement);
            const std::vector<view_clip::Point> cut = box->clip_ring(ring);
            return cut.size() < 3 ? std::string() : path_layer::ring_data(cut, placement);
        },
        [&](std::size_t r, bool selected, std::string d) {
            return path_layer::fill_path(params_, r, selected, std::move(d));
        });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::filled_polygon_layer
