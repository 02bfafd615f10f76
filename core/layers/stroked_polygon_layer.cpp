#include "core/layers/stroked_polygon_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/coordinate_columns.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/far_geometry.hpp"
#include "core/layers/path_layer.hpp"

namespace kelvo::layers::stroked_polygon_layer {

namespace view_clip = geometry::view_clip;

std::vector<SegmentEntry> polygon_segments(const NumericData& polygons, const NumericData& offsets) {
    const auto spans = curve_and_polygon_utils::ring_spans(polygons, offsets);
    // Every vertex index a ring reaches lies below the vertex count, which a data texture
    // addresses in 32 bits.
    if (polygons.len() / 2 > std::numeric_limits<std::uint32_t>::max() || spans.size() > std::numeric_limits<std::uint32_t>::max())
        fail("polygons hold {} vertices in {} rings; at most {} can be drawn", polygons.len() / 2, spans.size(),
             std::numeric_limits<std::uint32_t>::max());
    std::vector<SegmentEntry> out;
    std::uint64_t total = 0;
    for (const auto& span : spans) total += span.count >= 2 ? span.count : 0;
    out.reserve(static_cast<std::size_t>(total));
    for (std::size_t r = 0; r < spans.size(); ++r) {
        if (spans[r].count < 2) continue;
        const auto start = static_cast<std::uint32_t>(spans[r].start);
        const auto end = static_cast<std::uint32_t>(spans[r].start + spans[r].count - 1);
        for (std::uint32_t k = 0; k <= end - start; ++k) out.push_back({start, end, k, static_cast<std::uint32_t>(r)});
    }
    return out;
}

std::vector<EdgeDraw> plan_edge_draws(const std::vector<SegmentEntry>& segments, std::uint64_t max_binding_bytes,
                                      std::uint64_t max_texels) {
    const std::uint64_t per_draw = std::max<std::uint64_t>(max_binding_bytes / sizeof(SegmentEntry), 1);
    const std::uint64_t max_vertices = max_texels / 2;
    std::vector<EdgeDraw> draws;
    std::size_t i = 0;
    while (i < segments.size()) {
        // A draw takes entries while they fit its binding and their rings its texture.
        std::uint32_t lo = segments[i].ring_start;
        std::uint32_t hi = segments[i].ring_end;
        if (std::uint64_t{hi} - lo + 1 > max_vertices) {
            fail("polygon ring {} has {} vertices; one draw holds at most {}", segments[i].poly_index,
                 std::uint64_t{hi} - lo + 1, max_vertices);
        }
        std::size_t j = i + 1;
        for (; j < segments.size() && j - i < per_draw; ++j) {
            const std::uint32_t next_lo = std::min(lo, segments[j].ring_start);
            const std::uint32_t next_hi = std::max(hi, segments[j].ring_end);
            if (std::uint64_t{next_hi} - next_lo + 1 > max_vertices) break;
            lo = next_lo;
            hi = next_hi;
        }
        EdgeDraw draw;
        draw.first_vertex = lo;
        draw.vertex_count = std::uint64_t{hi} - lo + 1;
        draw.entries.reserve(j - i);
        for (std::size_t k = i; k < j; ++k) {
            SegmentEntry e = segments[k];
            e.ring_start -= lo;
            e.ring_end -= lo;
            draw.entries.push_back(e);
        }
        draws.push_back(std::move(draw));
        i = j;
    }
    return draws;
}

namespace {

// What the GPU draws: the vertices and the edge table.
struct Outline {
    NumericData points;
    std::vector<SegmentEntry> segments;
};

// The outline as the GPU takes it, absent when that is the layer's own. A ring that
// reaches beyond the view box is drawn as its runs inside the box, each an open outline
// whose two ends are repeated, so that the shader ends it square (a miter corner with no
// edge on one side lies across the end): near the plot area every edge and miter stays
// as it was, and the new ends lie outside the box's reach. Vertices are copied into
// 32-bit floats only when something needs it.
std::optional<view_clip::ViewBox> stroke_box(const StrokedPolygonLayerParams& p,
                                             const mark_layer::PixelPlacement& frame) {
    // A miter reaches at most 4 half widths from its corner.
    const double reach = 2.0 * far_geometry::widest_stroke(frame, p, 1.0f);
    return far_geometry::view_box(frame, reach);
}

// The runs inside the box of a ring that reaches beyond it, from a vertex outside round
// to it again, so that no run wraps past the start.
std::vector<std::vector<view_clip::Point>> ring_runs(const view_clip::ViewBox& box, std::vector<view_clip::Point>& ring) {
    const auto far = static_cast<std::size_t>(
        std::find_if(ring.begin(), ring.end(), [&](view_clip::Point q) { return !box.holds(q); }) - ring.begin());
    std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(far), ring.end());
    ring.push_back(ring.front());
    return box.clip_polyline(ring);
}

std::optional<Outline> outline_for_gpu(const StrokedPolygonLayerParams& p, const mark_layer::PixelPlacement& frame) {
    const auto box = stroke_box(p, frame);
    if (!box) {
        coordinate_columns::check_narrows(p.polygons, "polygons");
        return std::nullopt;
    }
    if (far_geometry::holds_interleaved(*box, p.polygons)) return std::nullopt;

    const auto spans = curve_and_polygon_utils::ring_spans(p.polygons, p.polygon_offsets);
    Elements<float> points;
    Outline out;
    std::vector<view_clip::Point> ring;
    const auto vertex_count = [&] { return static_cast<std::uint64_t>(points.size() / 2); };
    const auto push = [&](view_clip::Point q, std::uint64_t vertex) {
        points.push_back(coordinate_columns::narrow(q.x, "polygons", 2 * vertex));
        points.push_back(coordinate_columns::narrow(q.y, "polygons", 2 * vertex + 1));
    };
    for (std::size_t r = 0; r < spans.size(); ++r) {
        const std::uint64_t start = spans[r].start, count = spans[r].count;
        if (count < 2) continue;
        const bool cut = path_layer::ring_in_double(p.polygons, spans[r], *box, ring);
        const auto r32 = static_cast<std::uint32_t>(r);
        if (!cut) {
            const auto first = static_cast<std::uint32_t>(vertex_count());
            for (std::uint64_t k = 0; k < count; ++k) push(ring[k], start + k);
            const auto last = static_cast<std::uint32_t>(first + count - 1);
            for (std::uint32_t k = 0; k < count; ++k) out.segments.push_back({first, last, k, r32});
            continue;
        }
        for (const auto& run : ring_runs(*box, ring)) {
            const auto first = static_cast<std::uint32_t>(vertex_count());
            push(run.front(), start);
            for (const auto& q : run) push(q, start);
            push(run.back(), start);
            const auto last = static_cast<std::uint32_t>(vertex_count() - 1);
            for (std::uint32_t k = 1; k < run.size(); ++k) out.segments.push_back({first, last, k, r32});
        }
        if (vertex_count() > std::numeric_limits<std::uint32_t>::max())
            fail("polygons cut to the view hold more than {} vertices; at most that many can be drawn",
                 std::numeric_limits<std::uint32_t>::max());
    }
    out.points = NumericData::from_vector(std::move(points));
    return out;
}

}  // namespace

StrokedPolygonLayer::StrokedPolygonLayer(ViewParams view, StrokedPolygonLayerParams params)
    : MarkLayer(std::move(view), std::move(params)),
      segments_(polygon_segments(params_.polygons, params_.polygon_offsets)) {}

Task<void> StrokedPolygonLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    draw_in_parts(gpu, pass, gpu.max_storage_buffer_binding_size(), mark_layer::data_texture_capacity(gpu));
    co_return;
}

void StrokedPolygonLayer::draw_in_parts(const gpu::Context& gpu, gpu::RenderPassEncoder& pass,
                                        std::uint64_t max_binding_bytes, std::uint64_t max_texels) const {
    if (segments_.empty()) return;
    const StrokedPolygonLayerParams& p = params_;
    const mark_layer::PlotRect rect = plot_rect();
    const std::optional<Outline> cut = outline_for_gpu(p, mark_layer::pixel_placement(p, view_));
    const NumericData polygons = cut ? cut->points : coordinate_columns::gpu_coordinates(p.polygons);
    const std::vector<SegmentEntry>& segments = cut ? cut->segments : segments_;
    if (segments.empty()) return;
    std::optional<path_layer::StrokeDraws> draws;
    const auto record = [&](const numeric_data::DataTexture& points, std::span<const SegmentEntry> entries) {
        if (!draws) {
            draws.emplace(gpu, p, view_, rect, "StrokedPolygon Uniform",
                          path_layer::StrokeDraws::Program{
                              "layers/shaders/stroked_polygon_layer.wgsl",
                              {"StrokedPolygon BGL", "StrokedPolygon BG", "stroked_polygon_layer.wgsl",
                               "StrokedPolygon PLD", "StrokedPolygon RPD"},
                              points.format});
        }
        const gpu::Buffer segments =
            gpu::create_buffer_with_data(gpu, "StrokedPolygon Segments", WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst,
                                         std::as_bytes(entries));
        mark_layer::Bindings bindings = draws->bindings();
        bindings.texture(points, mark_layer::kVertexStage);
        bindings.set_buffer(bindings.read_only_storage_buffer(entries.size_bytes(), mark_layer::kVertexStage), segments);
        // Each ring paints a pixel once where its edges cross or overlap.
        std::vector<path_layer::SegmentRun> runs;
        for (const SegmentEntry& entry : entries) path_layer::append_segments(runs, 1, entry.poly_index);
        draws->draw(gpu, pass, view_, rect, std::move(bindings), runs);
    };

    constexpr std::string_view kPointsLabel = "StrokedPolygon Points Texture";
    // The whole table and column in one draw when they fit, as is the common case.
    if (segments.size() * sizeof(SegmentEntry) <= max_binding_bytes && polygons.len() <= max_texels) {
        record(polygons.create_data_texture(gpu, kPointsLabel), segments);
    } else {
        for (const EdgeDraw& draw : plan_edge_draws(segments, max_binding_bytes, max_texels)) {
            record(polygons.create_data_texture(gpu, kPointsLabel, 2 * draw.first_vertex, 2 * draw.vertex_count),
                   draw.entries);
        }
    }
    if (draws) draws->finish(pass);
}

Task<void> StrokedPolygonLayer::draw_svg(two::SvgContext& svg) const {
    const StrokedPolygonLayerParams& p = params_;
    const mark_layer::PixelPlacement placement = mark_layer::pixel_placement(p, view_);
    // Far from the view, a ring reaching beyond the view box is written as the raster
    // draws it: its runs inside the box, cut in double, so that its far edges keep their
    // directions. Their ends lie beyond the stroke's reach of the plot area.
    const auto far = far_geometry::far_box(placement, 0.0);
    const bool near = far && far_geometry::holds_interleaved(*far, p.polygons);
    const auto box = near ? std::nullopt : stroke_box(p, placement);
    if (!near && !box) coordinate_columns::check_narrows(p.polygons, "polygons");
    const auto spans = curve_and_polygon_utils::ring_spans(p.polygons, p.polygon_offsets);
    std::vector<view_clip::Point> ring;
    const auto data = [&](std::size_t r) {
        if (box && path_layer::ring_in_double(p.polygons, spans[r], *box, ring))
            return path_layer::runs_data(ring_runs(*box, ring), placement);
        path_layer::Ring given;
        given.reserve(static_cast<std::size_t>(spans[r].count));
        for (std::uint64_t v = spans[r].start; v < spans[r].start + spans[r].count; ++v)
            given.push_back({p.polygons.get_f32(2 * v), p.polygons.get_f32(2 * v + 1)});
        return path_layer::ring_data(given, placement);
    };
    // No join or cap attribute: viewers then use their default miter joins.
    auto paths = path_layer::ring_paths(p, data, [&](std::size_t r, bool selected, std::string d) {
        return path_layer::stroke_path(p, r, selected, placement, std::move(d));
    });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::stroked_polygon_layer
