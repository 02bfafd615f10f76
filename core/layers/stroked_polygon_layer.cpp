#include "core/layers/stroked_polygon_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/path_layer.hpp"

#include "core/gpu_placement.hpp"

namespace kelvo::layers::stroked_polygon_layer {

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

// What the GPU draws: the vertices, the edge table of the cut (absent: the layer's own)
// and how the vertices are placed.
struct Outline {
    NumericData points;
    std::optional<std::vector<SegmentEntry>> cut_segments;
    std::optional<gpu_placement::GpuPlacement> at;
};

// The box the outline is cut to: a miter reaches at most 4 half widths from its corner.
std::optional<view_clip::ViewBox> stroke_box(const StrokedPolygonLayerParams& p, const mark_layer::Placement& frame) {
    const double reach = 2.0 * mark_layer::widest_pixels(frame, p.stroke_width_unit_mode, p.stroke_width, 1.0f,
                                                         p.enable_background_stroke_width ? p.background_stroke_width
                                                                                          : std::nullopt);
    return path_layer::cut_box(frame, reach);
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

// The outline as the GPU takes it. Near the view the column goes as given, a 64-bit one
// placed relative to the view on the CPU (a Float32 one by the vertex stage). A ring that
// reaches beyond the view box is drawn as its runs inside the box, each an open outline
// whose two ends are repeated, so that the shader ends it square (a miter corner with no
// edge on one side lies across the end): near the plot area every edge and miter stays as
// it was, and the new ends lie outside the box's reach. The vertices of the cut are made
// here, so all of them are placed relative to the view on the CPU.
Outline outline_for_gpu(const StrokedPolygonLayerParams& p, const mark_layer::Placement& frame) {
    Outline out;
    const auto box = stroke_box(p, frame);
    if (!box || mark_layer::holds_interleaved(*box, p.polygons)) {
        const bool wide = !box || gpu_placement::wide_columns({&p.polygons});
        out.at = frame.gpu({wide, wide});
        if (!box) path_layer::check_gpu_coordinates(*out.at, p.polygons, "polygons");
        out.points = path_layer::gpu_interleaved(*out.at, p.polygons);
        return out;
    }
    out.at = path_layer::gpu_placement_of(frame);
    const auto spans = curve_and_polygon_utils::ring_spans(p.polygons, p.polygon_offsets);
    Elements<float> points;
    std::vector<SegmentEntry>& segments = out.cut_segments.emplace();
    std::vector<view_clip::Point> ring;
    const auto vertex_count = [&] { return static_cast<std::uint64_t>(points.size() / 2); };
    const auto push = [&](view_clip::Point q) {
        const positioning::Vec2 v = path_layer::gpu_point(*out.at, q.x, q.y);
        points.push_back(v.x);
        points.push_back(v.y);
    };
    for (std::size_t r = 0; r < spans.size(); ++r) {
        const std::uint64_t count = spans[r].count;
        if (count < 2) continue;
        const bool cut = path_layer::ring_in_double(p.polygons, spans[r], &*box, ring);
        const auto r32 = static_cast<std::uint32_t>(r);
        if (!cut) {
            const auto first = static_cast<std::uint32_t>(vertex_count());
            for (const view_clip::Point q : ring) push(q);
            const auto last = static_cast<std::uint32_t>(first + count - 1);
            for (std::uint32_t k = 0; k < count; ++k) segments.push_back({first, last, k, r32});
            continue;
        }
        for (const auto& run : ring_runs(*box, ring)) {
            const auto first = static_cast<std::uint32_t>(vertex_count());
            push(run.front());
            for (const auto& q : run) push(q);
            push(run.back());
            const auto last = static_cast<std::uint32_t>(vertex_count() - 1);
            for (std::uint32_t k = 1; k < run.size(); ++k) segments.push_back({first, last, k, r32});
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
    const Outline outline =
        outline_for_gpu(p, mark_layer::Placement(rect, view_, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix));
    const NumericData& polygons = outline.points;
    const std::vector<SegmentEntry>& segments = outline.cut_segments ? *outline.cut_segments : segments_;
    if (segments.empty()) return;
    std::optional<path_layer::StrokeDraws> draws;
    const auto record = [&](const numeric_data::DataTexture& points, std::span<const SegmentEntry> entries) {
        if (!draws) {
            draws.emplace(gpu, p, view_, rect, *outline.at, "StrokedPolygon Uniform",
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
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!runs.empty() && runs.back().shape == entries[i].poly_index) {
                ++runs.back().count;
            } else {
                runs.push_back({static_cast<std::uint32_t>(i), 1, entries[i].poly_index});
            }
        }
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
    const path_layer::Placement placement = path_layer::placement(p, view_);
    // Far from the view, a ring reaching beyond the view box is written as the raster
    // draws it: its runs inside the box, cut in double, so that its far edges keep their
    // directions. Their ends lie beyond the stroke's reach of the plot area.
    const auto far = path_layer::far_cut_box(placement, 0.0);
    const bool near = far && mark_layer::holds_interleaved(*far, p.polygons);
    const auto box = near ? std::nullopt : stroke_box(p, placement);
    if (!near && !box) path_layer::check_gpu_coordinates(path_layer::gpu_placement_of(placement), p.polygons, "polygons");
    const auto spans = curve_and_polygon_utils::ring_spans(p.polygons, p.polygon_offsets);
    std::vector<view_clip::Point> ring;
    const auto data = [&](std::size_t r) {
        if (path_layer::ring_in_double(p.polygons, spans[r], box ? &*box : nullptr, ring))
            return path_layer::runs_data(ring_runs(*box, ring), placement);
        return path_layer::ring_data(ring, placement);
    };
    // No join or cap attribute: viewers then use their default miter joins.
    auto paths = path_layer::ring_paths(p, data, [&](std::size_t r, bool selected, std::string d) {
        return path_layer::stroke_path(p, r, selected, placement, std::move(d));
    });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::stroked_polygon_layer
