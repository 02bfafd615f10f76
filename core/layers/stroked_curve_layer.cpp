#include "core/layers/stroked_curve_layer.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/gpu/resources.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/stroke_widths.hpp"
#include "core/placement/simplify.hpp"
#include "core/geometry/wide_stroke.hpp"
#include "core/placement/narrowed_strokes.hpp"
#include "core/layers/path_layer.hpp"
#include "core/placement/view_box.hpp"

namespace kelvo::layers::stroked_curve_layer {

namespace view_clip = placement::view_clip;
namespace wide_stroke = geometry::wide_stroke;
using curve_and_polygon_utils::Point64;
using curve_and_polygon_utils::Vec2;

std::vector<StrokeGeometry> stroke_geometry(const std::vector<GpuLine>& polylines, std::uint64_t max_binding_bytes) {
    StrokeGeometry all;
    for (const GpuLine& line : polylines) {
        if (line.size() < 2) continue;
        const auto first = static_cast<std::uint32_t>(all.points.size() / 2);
        const auto last = static_cast<std::uint32_t>(first + line.size() - 1);
        for (const Vec2& p : line) {
            all.points.push_back(p.x);
            all.points.push_back(p.y);
        }
        for (std::uint32_t b = 0; b + 1 < line.size(); ++b) all.segments.push_back({first, last, b});
    }
    const std::uint64_t point_count = all.points.size() / 2;
    if (all.segments.empty()) return {};
    if (point_count * 8 <= max_binding_bytes && all.segments.size() * 12 <= max_binding_bytes) return {std::move(all)};

    // A part of S segments reads at most 2S + 2 points (its polylines' points plus a
    // neighbour before its first and after its last segment).
    const std::uint64_t point_slots = max_binding_bytes / 8;
    const std::uint64_t per_part = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(max_binding_bytes / 12, point_slots > 2 ? (point_slots - 2) / 2 : 0));
    std::vector<StrokeGeometry> parts;
    for (std::size_t s0 = 0; s0 < all.segments.size(); s0 += per_part) {
        const std::size_t s1 = std::min<std::size_t>(all.segments.size(), s0 + per_part);
        const SegmentEntry& head = all.segments[s0];
        const SegmentEntry& tail = all.segments[s1 - 1];
        const std::uint32_t head_b = head.poly_start + head.local_b;
        const std::uint32_t tail_b = tail.poly_start + tail.local_b;
        const std::uint32_t lo = head_b > head.poly_start ? head_b - 1 : head_b;
        const std::uint32_t hi = std::min(tail.poly_end, tail_b + 2);
        StrokeGeometry part;
        part.points.assign(all.points.begin() + 2 * std::size_t{lo}, all.points.begin() + 2 * (std::size_t{hi} + 1));
        part.segments.reserve(s1 - s0);
        for (std::size_t s = s0; s < s1; ++s) {
            const SegmentEntry& e = all.segments[s];
            const std::uint32_t start = std::max(e.poly_start, lo);
            part.segments.push_back({start - lo, std::min(e.poly_end, hi) - lo, e.poly_start + e.local_b - start});
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

namespace {

// How far the stroke is taken to reach past the curve, in pixels, where its box and culls
// are made: the full width of the widest stroke, twice what its round caps and joins reach.
double stroke_reach(const StrokedCurveLayerParams& p, const placement::PixelPlacement& frame) {
    return placement::widest_stroke(frame, p, 1.0f);
}

// The box the stroke is cut to: the round caps and joins reach half a width. Without one
// (a placement that cannot be undone) the curve goes uncut, and each of its coordinates
// must narrow to 32 bits as the GPU takes it.
std::optional<view_clip::ViewBox> stroke_box(const StrokedCurveLayerParams& p,
                                             const placement::PixelPlacement& frame) {
    auto box = placement::view_box(frame, stroke_reach(p, frame));
    if (!box && p.commands)
        curve_and_polygon_utils::check_commands_narrow(*p.commands, frame.gpu({true, true}), frame.base);
    return box;
}

// The extent a subpath's points coincide at, at most that of the box around the view.
std::optional<curve_and_polygon_utils::Extent> largest_extent(const StrokedCurveLayerParams& p,
                                                              const placement::PixelPlacement& frame) {
    const auto box = stroke_box(p, frame);
    return curve_and_polygon_utils::view_box_extent(box ? &*box : nullptr);
}

// The polylines of the segments that may touch the view, measured from the model point
// `frame` is measured from: the cull box reaches past the plot area at least as far as
// the capsules do, half a width. Without a cull box (a placement that cannot be undone)
// every segment is kept.
curve_and_polygon_utils::KeptPolylines kept_polylines(const curve_and_polygon_utils::PathCommandList& commands,
                                                      const StrokedCurveLayerParams& p,
                                                      const placement::PixelPlacement& frame) {
    const auto cull = placement::CullBox::around(frame, stroke_reach(p, frame));
    return curve_and_polygon_utils::flatten_kept(commands, p.subdivisions, largest_extent(p, frame),
                                                 cull ? &*cull : nullptr, frame.base);
}

// The layer's placement, measured from the base its geometry is measured from.
placement::PixelPlacement measured_frame(const StrokedCurveLayerParams& p, const ViewParams& view) {
    const placement::PixelPlacement frame = placement::pixel_placement(p, view);
    return frame.measured_from(placement::geometry_base(frame));
}

// Polylines as the GPU takes them, each with the index of the subpath it belongs to.
struct GpuPolylines {
    std::vector<GpuLine> lines;
    std::vector<std::uint32_t> subpaths;
};

// Calls `run(points, subpath)` with the parts of the kept polylines that may touch the
// view, in double. The segments kept when the layer was built are culled once more, now
// sample by sample: each polyline becomes its runs of segments that may touch the view,
// which remain one subpath; a segment's capsule reaches half a width from it, so the caps
// at the runs' ends stay out of sight. A run that still reaches beyond the view box is
// cut, in double, to its runs inside the box: its round caps at the new ends lie outside
// the box's reach, and near the plot area every segment and join stays as it was.
// `points` is a span of points with members x and y, of one point for a subpath whose
// samples all coincide.
template <class Run>
void each_run(const StrokedCurveLayerParams& p, const curve_and_polygon_utils::KeptPolylines& kept,
              const placement::PixelPlacement& frame, Run&& run) {
    const auto box = stroke_box(p, frame);
    const auto cull = placement::CullBox::around(frame, stroke_reach(p, frame));
    std::vector<view_clip::Point> line;
    const auto add = [&](std::span<const Point64> piece, std::uint32_t subpath) {
        if (!(box && box->must_cut(piece))) {
            run(piece, subpath);
            return;
        }
        line.clear();
        for (const Point64 v : piece) line.push_back({v.x, v.y});
        for (const auto& cut : box->clip_polyline(line)) run(std::span<const view_clip::Point>(cut), subpath);
    };
    for (std::size_t i = 0; i < kept.lines.size(); ++i) {
        const Polyline& polyline = kept.lines[i];
        const std::uint32_t subpath = kept.subpaths[i];
        if (!cull || polyline.size() < 2) {
            add(polyline, subpath);
            continue;
        }
        for (const auto& [first, last] : cull->kept_runs(polyline))
            add(std::span(polyline).subspan(first, last - first + 1), subpath);
    }
}

// The pieces (wide_stroke.hpp) of a curve whose stroke, `half` pixels to either side,
// `wide` narrows, in plot pixels: `piece(segment, subpath)` for each, in order.
template <class Piece>
void each_narrowed_piece(const StrokedCurveLayerParams& p, const curve_and_polygon_utils::KeptPolylines& kept,
                         const placement::PixelPlacement& frame, const wide_stroke::WideStroke& wide, double half,
                         Piece&& piece) {
    std::vector<positioning::Vec2d> pixels;
    each_run(p, kept, frame, [&](auto points, std::uint32_t subpath) {
        pixels.clear();
        for (const auto& v : points) pixels.push_back(frame.position(v.x, v.y));
        for (const wide_stroke::PixelSegment& s : wide.round(pixels, half)) piece(s, subpath);
    });
}

// Whether the curve's stroke, `half` pixels to either side, is drawn as its narrowed
// pieces: where `wide` narrows it and it can be cut to the view.
bool narrowed(const StrokedCurveLayerParams& p, const placement::PixelPlacement& frame,
              const wide_stroke::WideStroke& wide, double half) {
    return wide.narrows(half) && stroke_box(p, frame);
}

// Of a long curve, each polyline through only the vertices its stroke (`half` pixels to
// either side) needs (placement/simplify.hpp), chosen before the polylines are culled and
// cut to the view, which then pass over far fewer points; none where the curve is short.
curve_and_polygon_utils::KeptPolylines fewer_vertices(const curve_and_polygon_utils::KeptPolylines& kept,
                                                      const placement::PixelPlacement& frame, double half) {
    curve_and_polygon_utils::KeptPolylines fewer;
    std::size_t segments = 0;
    for (const Polyline& line : kept.lines) segments += line.empty() ? 0 : line.size() - 1;
    if (!placement::worth_simplifying(segments, frame.rect) || !placement::view_box(frame, 0.0)) return fewer;
    fewer.subpaths = kept.subpaths;
    fewer.all = kept.all;
    fewer.lines.reserve(kept.lines.size());
    const placement::PixelMap map(frame);
    const placement::StrokeStrips strips(frame.rect, half);
    for (const Polyline& line : kept.lines) {
        Polyline& drawn = fewer.lines.emplace_back();
        const std::vector<std::uint32_t> vertices = placement::kept_vertices(map, strips, line);
        drawn.reserve(vertices.size());
        for (const std::uint32_t i : vertices) drawn.push_back(line[i]);
    }
    return fewer;
}

// The polylines as the GPU takes them, placed relative to the view (`at`) and narrowed to
// 32-bit floats, or, where the stroke (`half` pixels to either side) is narrowed, its
// narrowed pieces, each a polyline of two points placed back in model coordinates.
// A polyline of one point, a subpath whose samples all coincide, goes as a segment of no
// length from the point to itself: its two round caps are the dot an SVG renderer paints
// for the path "M p L p". (A repeated point inside a longer polyline was dropped when it
// was flattened, and paints no dot in either.)
GpuPolylines polylines_for_gpu(const StrokedCurveLayerParams& p, const curve_and_polygon_utils::KeptPolylines& kept,
                               const placement::PixelPlacement& frame, const placement::GpuPlacement& at,
                               const wide_stroke::WideStroke& wide, double half) {
    GpuPolylines out;
    out.lines.reserve(kept.lines.size());
    out.subpaths.reserve(kept.lines.size());
    if (narrowed(p, frame, wide, half)) {
        each_narrowed_piece(p, kept, frame, wide, half, [&](const wide_stroke::PixelSegment& s, std::uint32_t subpath) {
            const auto a = frame.model_at(s.a), b = frame.model_at(s.b);
            if (!(a && b)) return;
            out.lines.push_back({at.point(a->x, a->y), at.point(b->x, b->y)});
            out.subpaths.push_back(subpath);
        });
        return out;
    }
    const curve_and_polygon_utils::KeptPolylines fewer = fewer_vertices(kept, frame, half);
    each_run(p, fewer.lines.empty() ? kept : fewer, frame, [&](auto points, std::uint32_t subpath) {
        GpuLine& line = out.lines.emplace_back();
        out.subpaths.push_back(subpath);
        line.reserve(points.size());
        for (const auto& v : points) line.push_back(at.point(v.x, v.y));
        if (line.size() == 1) line.push_back(line.front());
    });
    return out;
}

// What one GPU draw hands on: where the points land, the record as drawn (a stroke far
// wider than the plot area at its narrowed pieces' width) and the polylines.
struct DrawnStroke {
    placement::GpuPlacement at;
    StrokedCurveLayerParams params;
    GpuPolylines lines;
};
DrawnStroke drawn_stroke(const StrokedCurveLayerParams& params, const curve_and_polygon_utils::KeptPolylines& kept,
                         const placement::PixelPlacement& frame) {
    DrawnStroke out{frame.gpu({true, true}), params, {}};
    const wide_stroke::WideStroke wide(frame.rect.width, frame.rect.height);
    placement::DrawnWidths drawn = placement::drawn_widths(frame, out.params, 1, 1.0);
    const double half = drawn.halves[0];
    out.lines = polylines_for_gpu(params, kept, frame, out.at, wide, half);
    if (narrowed(params, frame, wide, half)) placement::draw_widths(out.params, frame, wide, std::move(drawn));
    return out;
}

// The segments of the drawn polylines (those of 2 or more points), in order, as runs of
// one subpath each: {first segment, count, subpath}.
std::vector<path_layer::SegmentRun> subpath_runs(const GpuPolylines& polylines) {
    std::vector<path_layer::SegmentRun> runs;
    for (std::size_t i = 0; i < polylines.lines.size(); ++i) {
        const GpuLine& line = polylines.lines[i];
        if (line.size() < 2) continue;
        path_layer::append_segments(runs, static_cast<std::uint32_t>(line.size() - 1), polylines.subpaths[i]);
    }
    return runs;
}

// The runs that fall into the segments [first, first + count), renumbered from first.
std::vector<path_layer::SegmentRun> runs_within(std::span<const path_layer::SegmentRun> runs, std::uint64_t first,
                                                 std::uint64_t count) {
    std::vector<path_layer::SegmentRun> out;
    const std::uint64_t last = first + count;
    for (const path_layer::SegmentRun& run : runs) {
        const std::uint64_t lo = std::max<std::uint64_t>(run.first, first);
        const std::uint64_t hi = std::min<std::uint64_t>(std::uint64_t{run.first} + run.count, last);
        if (lo < hi) out.push_back({static_cast<std::uint32_t>(lo - first), static_cast<std::uint32_t>(hi - lo), run.shape});
    }
    return out;
}

}  // namespace

StrokedCurveLayer::StrokedCurveLayer(ViewParams view, StrokedCurveLayerParams params)
    : MarkLayer(std::move(view), std::move(params)) {
    const placement::PixelPlacement frame = measured_frame(params_, view_);
    base_ = frame.base;
    kept_ = kept_polylines(commands(), params_, frame);
}

const std::vector<Polyline>& StrokedCurveLayer::polylines() const {
    if (kept_.all) return kept_.lines;
    std::call_once(flattened_, [&] {
        const auto largest = largest_extent(params_, frame());
        whole_ = curve_and_polygon_utils::flatten_commands(commands(), params_.subdivisions, largest, base_);
    });
    return whole_;
}

placement::PixelPlacement StrokedCurveLayer::frame() const {
    return placement::measured_pixel_placement(params_, view_, base_);
}

const curve_and_polygon_utils::PathCommandList& StrokedCurveLayer::commands() const {
    static const curve_and_polygon_utils::PathCommandList none;
    return params_.commands ? *params_.commands : none;
}

std::vector<GpuLine> StrokedCurveLayer::gpu_polylines() const {
    return drawn_stroke(params_, kept_, frame()).lines.lines;
}

Task<void> StrokedCurveLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    draw_in_parts(gpu, pass, gpu.max_storage_buffer_binding_size());
    co_return;
}

void StrokedCurveLayer::draw_in_parts(const gpu::Context& gpu, gpu::RenderPassEncoder& pass,
                                      std::uint64_t max_binding_bytes) const {
    const DrawnStroke drawn = drawn_stroke(params_, kept_, frame());
    const StrokedCurveLayerParams& p = drawn.params;
    const placement::GpuPlacement& at = drawn.at;
    const GpuPolylines& lines = drawn.lines;
    const std::vector<StrokeGeometry> parts = stroke_geometry(lines.lines, max_binding_bytes);
    if (parts.empty()) return;
    const std::vector<path_layer::SegmentRun> runs = subpath_runs(lines);
    const mark_layer::PlotRect rect = plot_rect();
    path_layer::StrokeDraws draws(gpu, p, view_, rect, at, "StrokedCurve Uniform",
                                  {"layers/shaders/stroked_curve_layer.wgsl",
                                   {"StrokedCurve BGL", "StrokedCurve BG", "stroked_curve_layer.wgsl",
                                    "StrokedCurve PLD", "StrokedCurve RPD"},
                                   std::nullopt,
                                   3});
    const WGPUBufferUsage storage = WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst;
    std::uint64_t first_segment = 0;
    for (const StrokeGeometry& part : parts) {
        const gpu::Buffer points =
            gpu::create_buffer_with_data(gpu, "StrokedCurve Points", storage, std::as_bytes(std::span(part.points)));
        const gpu::Buffer segments = gpu::create_buffer_with_data(gpu, "StrokedCurve Segments", storage,
                                                                  std::as_bytes(std::span(part.segments)));
        mark_layer::Bindings bindings = draws.bindings();
        bindings.set_buffer(bindings.read_only_storage_buffer(part.points.size() * sizeof(float), mark_layer::kVertexStage),
                            points);
        bindings.set_buffer(
            bindings.read_only_storage_buffer(part.segments.size() * sizeof(SegmentEntry), mark_layer::kVertexStage),
            segments);
        const auto part_runs = runs_within(runs, first_segment, part.segments.size());
        draws.draw(gpu, pass, view_, rect, std::move(bindings), part_runs);
        first_segment += part.segments.size();
    }
    draws.finish(pass);
}

Task<void> StrokedCurveLayer::draw_svg(two::SvgContext& svg) const {
    const placement::PixelPlacement placement = frame();
    // A stroke far wider than the plot area is written as the raster draws it: its
    // narrowed pieces, one subpath each, in one path per subpath of the curve, at the
    // pieces' width, which SVG readers paint.
    const wide_stroke::WideStroke wide(placement.rect.width, placement.rect.height);
    const bool selected = emphasis_mode::cpu_is_included(params_.selection_criteria, 0);
    const double width = kelvo::placement::drawn_stroke_width(params_, 0, selected, 1.0);
    // A negative width draws nothing (and is no width SVG readers take).
    if (width < 0.0) {
        mark_layer::append_group(svg, placement.rect, params_.layer_id, {});
        co_return;
    }
    const double half = placement.stroke_pixels(params_.stroke_width_unit_mode, width) / 2.0;
    if (narrowed(params_, placement, wide, half)) {
        std::vector<two::TwoElement> paths;
        if (emphasis_mode::cpu_is_included(params_.filtering_criteria, 0)) {
            std::optional<std::uint32_t> open;
            path_layer::PathData d;
            const auto finish = [&] {
                two::TwoElement::Path path = path_layer::stroke_path(params_, 0, selected, placement, d.take());
                path.stroke_width = 2.0 * wide.half();
                path.stroke_linejoin = "round";
                path.stroke_linecap = "round";
                paths.emplace_back(std::move(path));
            };
            each_narrowed_piece(params_, kept_, placement, wide, half,
                                [&](const wide_stroke::PixelSegment& s, std::uint32_t subpath) {
                                    if (open && *open != subpath) finish();
                                    open = subpath;
                                    d.point(path_layer::svg_pixel(placement, s.a), true);
                                    d.point(path_layer::svg_pixel(placement, s.b));
                                });
            if (open) finish();
        }
        mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
        co_return;
    }
    const auto box = stroke_box(params_, placement);
    const auto far = placement::far_box(placement, 0.0);
    const path_layer::ViewCut cut{box ? &*box : nullptr, far ? &*far : nullptr, false};
    auto paths = path_layer::curve_paths(params_, commands(), placement, cut, [&](bool selected, std::string d) {
        two::TwoElement::Path path = path_layer::stroke_path(params_, 0, selected, placement, std::move(d));
        path.stroke_linejoin = "round";
        path.stroke_linecap = "round";
        return path;
    });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::stroked_curve_layer
