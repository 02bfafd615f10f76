#include "core/layers/stroked_polygon_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/stroke_widths.hpp"
#include "core/placement/view_box.hpp"
#include "core/geometry/wide_stroke.hpp"
#include "core/placement/narrowed_strokes.hpp"
#include "core/layers/path_layer.hpp"

namespace kelvo::layers::stroked_polygon_layer {

namespace view_clip = placement::view_clip;
namespace wide_stroke = geometry::wide_stroke;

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

namespace {

// Appends the edges of one outline, the vertices [first, first + count): a ring, closed
// back to its first vertex, or an open run. `same(i, j)` tells whether vertices i and j
// coincide.
template <class Same>
void append_outline_edges(std::uint32_t first, std::uint32_t count, bool closed, std::uint32_t poly_index,
                          const Same& same, std::vector<EdgeEntry>& out) {
    if (count < 2) return;
    const std::uint32_t edges = closed ? count : count - 1;
    const auto next = [&](std::uint32_t i) { return i + 1 == count ? 0 : i + 1; };
    // A ring's first edge is joined to its last one with a direction.
    std::optional<std::uint32_t> prev;
    if (closed) {
        for (std::uint32_t i = count; i-- > 0;) {
            if (!same(first + i, first + next(i))) {
                prev = first + i;
                break;
            }
        }
    }
    for (std::uint32_t i = 0; i < edges; ++i) {
        const std::uint32_t src = first + i, dst = first + next(i);
        if (same(src, dst)) continue;
        out.push_back({prev.value_or(src), src, dst, poly_index});
        prev = src;
    }
}

// Whether vertices i and j of the interleaved coordinates coincide as 32-bit floats, as the
// data texture holds them: distinct values may meet there.
template <class T>
auto coincide(const Elements<T>& xy) {
    return [&xy](std::uint32_t i, std::uint32_t j) {
        const std::size_t a = 2 * std::size_t{i}, b = 2 * std::size_t{j};
        return static_cast<float>(xy[a]) == static_cast<float>(xy[b]) &&
               static_cast<float>(xy[a + 1]) == static_cast<float>(xy[b + 1]);
    };
}

}  // namespace

std::vector<EdgeEntry> outline_edges(const NumericData& points, const std::vector<SegmentEntry>& segments) {
    std::vector<EdgeEntry> out;
    out.reserve(segments.size());
    points.visit([&](const auto& values) {
        const auto same = coincide(*values);
        // The table lists a ring's edges one after another, one per vertex.
        for (std::size_t k = 0; k < segments.size();) {
            const SegmentEntry& ring = segments[k];
            const std::uint32_t count = ring.ring_end - ring.ring_start + 1;
            append_outline_edges(ring.ring_start, count, true, ring.poly_index, same, out);
            k += count;
        }
    });
    return out;
}

std::vector<EdgeDraw> plan_edge_draws(const std::vector<EdgeEntry>& edges, std::uint64_t max_binding_bytes,
                                      std::uint64_t max_texels) {
    const std::uint64_t per_draw = std::max<std::uint64_t>(max_binding_bytes / sizeof(EdgeEntry), 1);
    const std::uint64_t max_vertices = max_texels / 2;
    const auto reads = [](const EdgeEntry& e) { return std::minmax({e.prev, e.src, e.dst}); };
    std::vector<EdgeDraw> draws;
    std::size_t i = 0;
    while (i < edges.size()) {
        // A draw takes edges while they fit its binding and the vertices they read its
        // texture.
        auto [lo, hi] = reads(edges[i]);
        if (std::uint64_t{hi} - lo + 1 > max_vertices) {
            fail("polygon ring {} has {} vertices; one draw holds at most {}", edges[i].poly_index,
                 std::uint64_t{hi} - lo + 1, max_vertices);
        }
        std::size_t j = i + 1;
        for (; j < edges.size() && j - i < per_draw; ++j) {
            const auto [a, b] = reads(edges[j]);
            const std::uint32_t next_lo = std::min(lo, a), next_hi = std::max(hi, b);
            if (std::uint64_t{next_hi} - next_lo + 1 > max_vertices) break;
            lo = next_lo;
            hi = next_hi;
        }
        EdgeDraw draw;
        draw.first_vertex = lo;
        draw.vertex_count = std::uint64_t{hi} - lo + 1;
        draw.entries.reserve(j - i);
        for (std::size_t k = i; k < j; ++k) {
            const EdgeEntry& e = edges[k];
            draw.entries.push_back({e.prev - lo, e.src - lo, e.dst - lo, e.poly_index});
        }
        draws.push_back(std::move(draw));
        i = j;
    }
    return draws;
}

namespace {

// What the GPU draws: the vertices, their edges and how the vertices are placed, and
// whether rings are drawn as their narrowed pieces.
struct Outline {
    NumericData points;
    std::vector<EdgeEntry> edges;
    std::optional<placement::GpuPlacement> at;
    bool narrowed = false;
};

// The full width of the outline's widest stroke, in pixels.
double widest_width(const StrokedPolygonLayerParams& p, const placement::PixelPlacement& frame) {
    return placement::widest_stroke(frame, p, 1.0f);
}

// How far the outline reaches from its rings: a miter at most 4 half widths from its
// corner, twice the widest width.
double stroke_reach(const StrokedPolygonLayerParams& p, const placement::PixelPlacement& frame) {
    return 2.0 * widest_width(p, frame);
}

// The box the outline is cut to.
std::optional<view_clip::ViewBox> stroke_box(const StrokedPolygonLayerParams& p,
                                             const placement::PixelPlacement& frame) {
    return placement::view_box(frame, stroke_reach(p, frame));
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

// The pieces (wide_stroke.hpp) of the ring at `span` of `polygons` (x, y pairs placed by
// `frame`) whose outline, `half` pixels to either side, `wide` narrows, in plot pixels:
// of its runs inside `box` where it reaches beyond it, as the outline is drawn, else of
// the closed ring.
std::vector<std::vector<positioning::Vec2d>> narrowed_runs(const NumericData& polygons,
                                                           const curve_and_polygon_utils::RingSpan& span,
                                                           const view_clip::ViewBox* box,
                                                           const placement::PixelPlacement& frame,
                                                           const wide_stroke::WideStroke& wide, double half) {
    std::vector<view_clip::Point> ring;
    std::vector<std::vector<positioning::Vec2d>> pieces;
    std::vector<positioning::Vec2d> pixels;
    const auto add = [&](std::span<const view_clip::Point> line, bool closed) {
        pixels.clear();
        for (const view_clip::Point q : line) pixels.push_back(frame.position(q.x, q.y));
        for (auto& piece : wide.mitred(pixels, closed, half)) pieces.push_back(std::move(piece));
    };
    if (!path_layer::ring_in_double(polygons, span, box, ring)) {
        add(ring, true);
        return pieces;
    }
    for (const auto& run : ring_runs(*box, ring)) add(run, false);
    return pieces;
}

// The outline as the GPU takes it. Near the view the column goes as given (`segments`
// its edges), a 64-bit one placed relative to the view on the CPU, a Float32 one by the
// vertex stage. A ring that reaches beyond the view box is drawn as its runs inside the
// box, each an open outline with no join at its ends: near the plot area every edge and
// join stays as it was, and the new ends lie outside the box's reach. A ring whose half
// width (`halves`, per ring, in pixels) `wide` narrows is drawn as its narrowed pieces,
// each an open outline placed back in model coordinates. The vertices of the cut and of
// the pieces are made here, so all of them are placed relative to the view on the CPU.
Outline outline_for_gpu(const StrokedPolygonLayerParams& p, const std::vector<SegmentEntry>& segments,
                        const placement::PixelPlacement& given_frame, const wide_stroke::WideStroke& wide,
                        std::span<const double> halves) {
    Outline out;
    const auto [polygons, frame] = placement::measured_interleaved(given_frame, p.polygons);
    const auto box = stroke_box(p, frame);
    const bool narrowing =
        box && std::any_of(halves.begin(), halves.end(), [&](double half) { return wide.narrows(half); });
    if (!narrowing && (!box || placement::holds_interleaved(*box, polygons))) {
        const bool wide = !box || placement::wide_columns({&polygons});
        out.at = frame.gpu({wide, wide});
        if (!box) out.at->check_interleaved(polygons, "polygons");
        out.points = out.at->interleaved(polygons);
        out.edges = outline_edges(out.points, segments);
        return out;
    }
    out.at = frame.gpu({true, true});
    out.narrowed = narrowing;
    const auto spans = curve_and_polygon_utils::ring_spans(polygons, p.polygon_offsets);
    Elements<float> points;
    std::vector<view_clip::Point> ring;
    const auto same = coincide(points);
    // Appends the points as one outline of ring r.
    const auto outline = [&](std::span<const view_clip::Point> run, bool closed, std::size_t r) {
        const std::uint64_t first = points.size() / 2;
        if (first + run.size() > std::numeric_limits<std::uint32_t>::max())
            fail("polygons cut to the view hold more than {} vertices; at most that many can be drawn",
                 std::numeric_limits<std::uint32_t>::max());
        for (const view_clip::Point q : run) {
            const positioning::Vec2 v = out.at->point(q.x, q.y);
            points.push_back(v.x);
            points.push_back(v.y);
        }
        append_outline_edges(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(run.size()), closed,
                             static_cast<std::uint32_t>(r), same, out.edges);
    };
    std::vector<view_clip::Point> piece;
    for (std::size_t r = 0; r < spans.size(); ++r) {
        if (spans[r].count < 2) continue;
        if (narrowing && wide.narrows(halves[r])) {
            for (const auto& run : narrowed_runs(polygons, spans[r], &*box, frame, wide, halves[r])) {
                piece.clear();
                for (const positioning::Vec2d q : run)
                    if (const auto m = frame.model_at(q)) piece.push_back({m->x, m->y});
                if (piece.size() == run.size()) outline(piece, false, r);
            }
            continue;
        }
        if (!path_layer::ring_in_double(polygons, spans[r], &*box, ring)) {
            outline(ring, true, r);
            continue;
        }
        for (const auto& run : ring_runs(*box, ring)) outline(run, false, r);
    }
    out.points = NumericData::from_vector(std::move(points));
    return out;
}

}  // namespace

StrokedPolygonLayer::StrokedPolygonLayer(ViewParams view, StrokedPolygonLayerParams params)
    : MarkLayer(std::move(view), std::move(params)),
      segments_(polygon_segments(params_.polygons, params_.polygon_offsets)) {
    mark_layer::check_coordinate_columns({{"polygons", &params_.polygons}});
}

Task<void> StrokedPolygonLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    draw_in_parts(gpu, pass, gpu.max_storage_buffer_binding_size(), mark_layer::data_texture_capacity(gpu));
    co_return;
}

void StrokedPolygonLayer::draw_in_parts(const gpu::Context& gpu, gpu::RenderPassEncoder& pass,
                                        std::uint64_t max_binding_bytes, std::uint64_t max_texels) const {
    if (segments_.empty()) return;
    const mark_layer::PlotRect rect = plot_rect();
    const placement::PixelPlacement frame = placement::pixel_placement(params_, view_);
    // Rings that cannot touch the view are left out, their vertices with them.
    const auto spans = curve_and_polygon_utils::ring_spans(params_.polygons, params_.polygon_offsets);
    const placement::Kept kept =
        placement::cull_rings(frame, stroke_reach(params_, frame), params_.polygons, spans);
    StrokedPolygonLayerParams p = placement::kept_elements(params_, kept);
    std::vector<SegmentEntry> kept_segments;
    if (!kept.all()) {
        placement::Kept::Rings rings = kept.gather_rings(params_.polygons, spans);
        p.polygons = std::move(rings.points);
        p.polygon_offsets = std::move(rings.offsets);
        kept_segments = polygon_segments(p.polygons, p.polygon_offsets);
    }
    // Rings far wider than the plot area are drawn as their narrowed pieces, each at the
    // pieces' width.
    const wide_stroke::WideStroke wide(frame.rect.width, frame.rect.height);
    std::optional<placement::DrawnWidths> drawn;
    if (wide.narrows(widest_width(p, frame) / 2.0))
        drawn = placement::drawn_widths(frame, p, curve_and_polygon_utils::ring_spans(p.polygons, p.polygon_offsets).size(), 1.0);
    const Outline outline = outline_for_gpu(p, kept.all() ? segments_ : kept_segments, frame, wide,
                                            drawn ? std::span<const double>(drawn->halves) : std::span<const double>());
    if (outline.narrowed) placement::draw_widths(p, frame, wide, std::move(*drawn));
    const NumericData& polygons = outline.points;
    const std::vector<EdgeEntry>& edges = outline.edges;
    if (edges.empty()) return;
    std::optional<path_layer::StrokeDraws> draws;
    const auto record = [&](const numeric_data::DataTexture& points, std::span<const EdgeEntry> entries) {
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
        // Each ring paints a pixel once where its pieces overlap.
        std::vector<path_layer::SegmentRun> runs;
        for (const EdgeEntry& entry : entries) path_layer::append_segments(runs, 1, entry.poly_index);
        draws->draw(gpu, pass, view_, rect, std::move(bindings), runs);
    };

    constexpr std::string_view kPointsLabel = "StrokedPolygon Points Texture";
    // The whole table and column in one draw when they fit, as is the common case.
    if (edges.size() * sizeof(EdgeEntry) <= max_binding_bytes && polygons.len() <= max_texels) {
        record(polygons.create_data_texture(gpu, kPointsLabel), edges);
    } else {
        for (const EdgeDraw& draw : plan_edge_draws(edges, max_binding_bytes, max_texels)) {
            record(polygons.create_data_texture(gpu, kPointsLabel, 2 * draw.first_vertex, 2 * draw.vertex_count),
                   draw.entries);
        }
    }
    if (draws) draws->finish(pass);
}

Task<void> StrokedPolygonLayer::draw_svg(two::SvgContext& svg) const {
    const StrokedPolygonLayerParams& p = params_;
    const auto [polygons, placement] = placement::measured_interleaved(placement::pixel_placement(p, view_), p.polygons);
    // Far from the view, a ring reaching beyond the view box is written as the raster
    // draws it: its runs inside the box, cut in double, so that its far edges keep their
    // directions. Their ends lie beyond the stroke's reach of the plot area.
    const auto far = placement::far_box(placement, 0.0);
    const bool near = far && placement::holds_interleaved(*far, polygons);
    const auto box = near ? std::nullopt : stroke_box(p, placement);
    if (!near && !box) placement.gpu({true, true}).check_interleaved(polygons, "polygons");
    const auto spans = curve_and_polygon_utils::ring_spans(polygons, p.polygon_offsets);
    // A ring far wider than the plot area is written as the raster draws it: its narrowed
    // pieces, one subpath each, at the pieces' width, which SVG readers paint.
    const wide_stroke::WideStroke wide(placement.rect.width, placement.rect.height);
    const auto wide_box =
        wide.narrows(widest_width(p, placement) / 2.0) ? stroke_box(p, placement) : std::nullopt;
    const emphasis_mode::CpuInclusionTest selected_in(p.selection_criteria);
    const auto half = [&](std::size_t r) {
        return placement.stroke_pixels(p.stroke_width_unit_mode,
                                       kelvo::placement::drawn_stroke_width(p, r, selected_in(r), 1.0)) /
               2.0;
    };
    const auto narrowed = [&](std::size_t r) { return wide_box && wide.narrows(half(r)); };
    std::vector<view_clip::Point> ring;
    const auto data = [&](std::size_t r) {
        // A ring of negative width draws nothing (and has no width SVG readers take).
        if (kelvo::placement::drawn_stroke_width(p, r, selected_in(r), 1.0) < 0.0) return std::string();
        if (narrowed(r))
            return path_layer::pixel_runs_data(narrowed_runs(polygons, spans[r], &*wide_box, placement, wide, half(r)),
                                               placement);
        if (path_layer::ring_in_double(polygons, spans[r], box ? &*box : nullptr, ring))
            return path_layer::runs_data(ring_runs(*box, ring), placement);
        return path_layer::ring_data(ring, placement);
    };
    // No join or cap attribute: viewers then use their default miter joins, which at the
    // reversals of a ring of two vertices, "M a L b Z", are cut flat, as the raster's are.
    const auto style = [&](std::size_t r, bool selected, std::string d) {
        two::TwoElement::Path path = path_layer::stroke_path(p, r, selected, placement, std::move(d));
        if (narrowed(r)) path.stroke_width = 2.0 * wide.half();
        return path;
    };
    auto paths = path_layer::ring_paths(p, polygons, 2, placement, stroke_reach(p, placement), data, style);
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::stroked_polygon_layer
