/*
 * Turns the sampled points of subpaths, rings and clipped runs into SVG path data, and records the
 * GPU draws of stroked paths. On the SVG side, points flow from the sampling in
 * curve_and_polygon_utils into a SubpathWriter, which decides once per subpath whether to cut it
 * to the view box before PathData writes it. PathDataSink feeds the same writer from a command
 * list, segment by segment. On the GPU side, StrokeDraws builds its pipeline on the first draw,
 * gives each new shape a fresh stencil reference, and needs finish after its last draw in the pass
 * to clear the marks it left.
 */
#include "core/layers/path_layer.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/number_text.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::layers::path_layer {

std::string_view projection_wgsl() { return shaders::source("layers/shaders/path_projection.wgsl"); }

std::optional<ViewBox> gpu_box(const placement::GpuPlacement& at, const mark_layer::PlotRect& rect) {
    return ViewBox::around(view_clip::ModelToClip{at.shifted_placement()}, rect.width, rect.height, 0.0);
}

positioning::Vec2d svg_point(const PixelPlacement& placement, double x, double y) {
    return svg_pixel(placement, placement.position(x, y));
}

void PathData::point(positioning::Vec2d svg, bool move) {
    // Only the very first point gets "M " without a leading space, so `move` on it changes
    // nothing. For example, (1, 2) then (3, 4) without move gives "M 1 2 L 3 4".
    d_ += d_.empty() ? "M " : move ? " M " : " L ";
    d_ += shortest_text(svg.x);
    d_ += ' ';
    d_ += shortest_text(svg.y);
}

namespace {

// Collects the points of one subpath and writes them, cut to the view box where they
// reach beyond it.
class SubpathWriter {
public:
    // The writer keeps references to `placement` and `emit`, so both must outlive it.
    SubpathWriter(const PixelPlacement& placement, ViewCut cut, const std::function<void(std::string)>& emit)
        : placement_(placement), cut_(cut), emit_(emit) {}

    void point(curve_and_polygon_utils::Point64 p) { points_.push_back(p); }

    // Points are cleared even when nothing is emitted, so the next subpath never inherits them.
    // Data comes back empty when cutting leaves a ring of fewer than 3 vertices, and then emit is
    // not called.
    void end() {
        if (!points_.empty()) {
            std::string d = cut_data();
            if (!d.empty()) emit_(std::move(d));
        }
        points_.clear();
    }

private:
    std::string cut_data() const {
        using curve_and_polygon_utils::Point64;
        const view_clip::ViewBox* box = cut_.box;
        // The far box, when given, only decides whether to cut; the cut itself is always made to
        // the view box. A subpath that leaves the view box but stays inside the far box is written
        // unchanged.
        const view_clip::ViewBox* test = cut_.far ? cut_.far : box;
        const bool cut = box && test->must_cut(points_);
        PathData d;
        if (!cut) {
            for (const Point64 p : points_) d.point(svg_point(placement_, p.x, p.y));
            return d.take();
        }
        // The points are copied into view_clip points so that the clip works on them in that type
        // rather than on Point64.
        std::vector<view_clip::Point> line;
        line.reserve(points_.size());
        for (const Point64 p : points_) line.push_back({p.x, p.y});
        // A stroke is cut into runs, and runs_data starts each one with "M", so the pieces outside
        // the box are not joined across the gap.
        if (!cut_.fill) return runs_data(box->clip_polyline(line), placement_);
        const std::vector<view_clip::Point> ring = box->clip_ring(line);
        // Fewer than 3 vertices enclose no area, so the empty string tells end() to emit nothing.
        if (ring.size() < 3) return {};
        for (const view_clip::Point p : ring) d.point(svg_point(placement_, p.x, p.y));
        return d.take();
    }

    const PixelPlacement& placement_;
    ViewCut cut_;
    const std::function<void(std::string)>& emit_;
    std::vector<curve_and_polygon_utils::Point64> points_;
};

// Writes each subpath's data as its segments are made.
class PathDataSink final : public curve_and_polygon_utils::SegmentSink {
public:
    PathDataSink(std::uint32_t n, const PixelPlacement& placement, ViewCut cut,
                 const std::function<void(std::string)>& emit)
        : n_(n), writer_(placement, cut, emit) {}
    void ahead(const curve_and_polygon_utils::SubpathAhead&) override {}
    void segment(const curve_and_polygon_utils::CubicSegment& s) override {
        // The segment's start point is pushed once per subpath, before its first segment's
        // samples. open_ records that until end_subpath.
        if (!open_) writer_.point(curve_and_polygon_utils::start_point(s));
        open_ = true;
        curve_and_polygon_utils::sample_segment(s, n_, [&](curve_and_polygon_utils::Point64 p) { writer_.point(p); });
    }
    void end_subpath() override {
        // Each subpath's points are flushed here and open_ is reset, so the next segment pushes
        // its own start point again.
        writer_.end();
        open_ = false;
    }

private:
    std::uint32_t n_;
    SubpathWriter writer_;
    bool open_ = false;
};

}  // namespace

void each_subpath_data(std::span<const Subpath> subpaths, std::uint32_t n, const PixelPlacement& placement, ViewCut cut,
                       const std::function<void(std::string)>& emit) {
    // One writer serves every subpath; end() clears it between them.
    SubpathWriter writer(placement, cut, emit);
    for (const Subpath& subpath : subpaths) {
        if (subpath.empty()) continue;
        curve_and_polygon_utils::for_each_sample(subpath, n,
                                                 [&](curve_and_polygon_utils::Point64 p) { writer.point(p); });
        writer.end();
    }
}

void each_subpath_data(const curve_and_polygon_utils::PathCommandList& commands, std::uint32_t n,
                       const PixelPlacement& placement, ViewCut cut, const std::function<void(std::string)>& emit) {
    PathDataSink sink(n, placement, cut, emit);
    curve_and_polygon_utils::for_each_segment(commands, n, sink, placement.base);
}

std::string ring_data(std::span<const view_clip::Point> ring, const PixelPlacement& placement) {
    PathData d;
    for (const view_clip::Point p : ring) d.point(svg_point(placement, p.x, p.y));
    d.close();
    return d.take();
}

bool ring_in_double(const numeric_data::NumericData& polygons, const curve_and_polygon_utils::RingSpan& span,
                    const view_clip::ViewBox* box, std::vector<view_clip::Point>& ring) {
    ring.clear();
    // Vertex v sits at indices 2v and 2v+1 of the interleaved data. For example, a span starting
    // at 3 with count 2 reads indices 6 to 9.
    for (std::uint64_t v = span.start; v < span.start + span.count; ++v)
        ring.push_back({polygons.get_f64(2 * v), polygons.get_f64(2 * v + 1)});
    // The ring is filled even when there is no box, and then false is returned.
    return box && box->must_cut(ring);
}

std::string runs_data(std::span<const std::vector<view_clip::Point>> runs, const PixelPlacement& placement) {
    PathData d;
    for (const auto& run : runs) {
        bool first = true;
        for (const view_clip::Point q : run) {
            // The first point of every run is a move. For example, runs [a, b] and [c] give "M a L
            // b M c", with no line from b to c.
            d.point(svg_point(placement, q.x, q.y), first);
            first = false;
        }
    }
    return d.take();
}

std::string pixel_runs_data(std::span<const std::vector<positioning::Vec2d>> runs, const PixelPlacement& placement) {
    PathData d;
    for (const auto& run : runs)
        for (std::size_t k = 0; k < run.size(); ++k) d.point(svg_pixel(placement, run[k]), k == 0);
    return d.take();
}

void append_segments(std::vector<SegmentRun>& runs, std::uint32_t count, std::uint32_t shape) {
    // Merging keeps a shape in one run, so it gets one stencil reference. For example, {0, 4,
    // shape 1} plus 3 segments of shape 1 becomes {0, 7, 1}; then 2 segments of shape 2 add {7, 2,
    // 2}.
    if (!runs.empty() && runs.back().shape == shape) {
        runs.back().count += count;
        return;
    }
    const std::uint32_t first = runs.empty() ? 0 : runs.back().first + runs.back().count;
    runs.push_back({first, count, shape});
}

void StrokeModules::bind(mark_layer::Bindings& bindings) const {
    using namespace mark_layer;
    bind_module(bindings, color, kFragmentStage);
    // The width shapes the geometry; the selection picks the width and the colours.
    bind_module(bindings, width, kVertexStage);
    bind_module(bindings, opacity, kFragmentStage);
    bind_module(bindings, filtering, kFragmentStage);
    bind_module(bindings, selection, kBothStages);
}

mark_layer::Bindings StrokeDraws::bindings() const {
    mark_layer::Bindings b;
    b.set_buffer(b.uniform_buffer(kStrokeUniformSize, mark_layer::kBothStages), uniform_);
    return b;
}

void StrokeDraws::draw(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view,
                       const PlotRect& rect, mark_layer::Bindings bindings, std::span<const SegmentRun> runs) {
    // The pipeline below is built from the first draw's bindings, so every later draw must bring
    // bindings of the same layout.
    modules_.bind(bindings);
    if (!pipeline_) {
        const std::initializer_list<std::pair<std::string_view, std::string_view>> modules = {
            {"path_projection", projection_wgsl()},
            {"stroke_uniforms", shaders::source("layers/shaders/stroke_uniforms.wgsl")},
            {"stroke_style", shaders::source("layers/shaders/stroke_style.wgsl")},
            {"stroke_background", shaders::source("layers/shaders/stroke_background.wgsl")},
            {"stroke_color_module", modules_.color.wgsl},
            {"stroke_width_module", modules_.width.wgsl},
            {"stroke_opacity_module", modules_.opacity.wgsl},
            {"filtering_module", modules_.filtering.wgsl},
            {"selection_module", modules_.selection.wgsl}};
        // The "points" substitution is passed only when a points texture format is set.
        const std::string wgsl = program_.points_format
                                     ? mark_layer::assemble_wgsl(program_.template_path,
                                                                 {{"points", *program_.points_format}}, modules)
                                     : mark_layer::assemble_wgsl(program_.template_path, {}, modules);
        pipeline_.emplace(gpu, bindings, wgsl, program_.labels, WGPUPrimitiveTopology_TriangleList, nullptr,
                          mark_layer::StencilPrograms::PaintOnce);
    }
    // With no runs, or when the pipeline cannot bind, nothing is recorded and gpu.check is
    // skipped.
    if (runs.empty() || !pipeline_->bind(gpu, pass, view, rect, bindings)) return;
    const std::uint32_t k = program_.vertices_per_segment;
    for (const SegmentRun& run : runs) {
        // A draw's segments come from one storage binding, far fewer than this.
        if ((std::uint64_t{run.first} + run.count) * k > 0xFFFFFFFFu)
            fail("a stroke draw holds at most {} segments; {} were given", 0xFFFFFFFFu / k,
                 std::uint64_t{run.first} + run.count);
        // shape_ lives across draw calls, so a shape whose runs span two draws keeps one reference
        // and still paints each pixel once.
        if (shape_ != run.shape) {
            // 8 bits hold 255 references besides 0: the marks are cleared before one is
            // used again, or a shape would take an older shape's pixels for its own.
            if (reference_ == 255) {
                pipeline_->clear_marks(pass);
                reference_ = 0;
            }
            shape_ = run.shape;
            pass.set_stencil_reference(++reference_);
        }
        // Run {first, count} covers vertices k·first onward, k·count of them. For example, with k
        // = 6, run {7, 2} draws vertices 42 to 53.
        pipeline_->draw_marked(pass, k * run.first, k * run.count);
    }
    gpu.check();
}

void StrokeDraws::finish(gpu::RenderPassEncoder& pass) {
    // A reference above 0 is set only after the pipeline has bound, so pipeline_ exists whenever
    // marks need clearing.
    if (reference_ == 0) return;
    // The last draw's bind group, viewport and scissor are still set.
    pipeline_->clear_marks(pass);
    pass.set_stencil_reference(0);
    reference_ = 0;
    // Resetting the shape means the first run after finish takes a new reference, even when its
    // shape matches the last one.
    shape_.reset();
}

}  // namespace kelvo::layers::path_layer
