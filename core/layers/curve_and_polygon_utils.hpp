// Path geometry on the CPU, apart from any draw or layer: what a newcomer finds here is
// the path command record and its reader, the conversion of commands into cubic
// subpaths (lines, quadratics and elliptical arcs included), the sampling of a subpath
// into a polyline, the cutting of flat vertex data into rings, and the margins a layer
// draws inside. The curve and polygon layers and their primitives all read paths
// through it.
//
// Everything here is a pure function of its arguments and may run on any thread. The
// sizes these functions produce come from documents, so each is counted before anything
// is allocated and fails with a message beyond what a draw can hold.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_packed.hpp"
#include "core/json_read.hpp"
#include "core/numeric_data.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/placement/view_clip.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"

namespace kelvo::curve_and_polygon_utils {

using numeric_data::NumericData;
using positioning::Vec2;
using render_traits::MarginParams;

// ---- Path commands --------------------------------------------------------------------

// One command of a path in the manner of SVG path data; (x, y) is always its end point.
// Numbers are held in double, as the document gives them: a curve over a time axis in
// seconds since 1970 is placed to the second, and a vertex far beyond the view is cut
// to it, not lost to a 32-bit infinity.
struct PathCommand {
    struct MoveTo {
        double x = 0.0, y = 0.0;
    };
    struct LineTo {
        double x = 0.0, y = 0.0;
    };
    struct CubicTo {
        double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0, x = 0.0, y = 0.0;
    };
    struct QuadraticTo {
        double x1 = 0.0, y1 = 0.0, x = 0.0, y = 0.0;
    };
    // The SVG arc: radii (sign ignored), the rotation of the ellipse's x axis in degrees,
    // and the two flags.
    struct ArcTo {
        double rx = 0.0, ry = 0.0, x_axis_rotation = 0.0;
        bool large_arc = false, sweep = false;
        double x = 0.0, y = 0.0;
    };
    struct Close {};

    // The alternative's index is the variant number, in the order of kPathCommandNames.
    std::variant<MoveTo, LineTo, CubicTo, QuadraticTo, ArcTo, Close> value;
};

inline constexpr std::array<std::string_view, 6> kPathCommandNames{"move_to",     "line_to", "cubic_to",
                                                                   "quadratic_to", "arc_to",  "close"};

// The numbers each variant holds, in its declaration order (an arc's flags as 0 or 1).
inline constexpr std::array<std::uint8_t, 6> kPathCommandFieldCounts{2, 2, 6, 4, 7, 0};

// A curve's command list, shared by the curve layer and its parts, packed: one variant
// number per command and the commands' numbers one after another. A curve of millions of
// commands takes 17 bytes a line_to rather than a record of the largest variant's size,
// and a list the document reader packed is shared as it stands, with no copy.
class PathCommandList {
public:
    PathCommandList() = default;
    // The records packed anew, for lists made in code (tests, tools): each is a copy.
    PathCommandList(std::span<const PathCommand> commands);
    PathCommandList(const std::vector<PathCommand>& commands) : PathCommandList(std::span(commands)) {}
    PathCommandList(std::initializer_list<PathCommand> commands)
        : PathCommandList(std::span(commands.begin(), commands.size())) {}
    // Shares the variants and numbers of packed path command records (json_packed.hpp).
    // Fails when the records hold another kind, or numbers that do not match their
    // variants.
    explicit PathCommandList(std::shared_ptr<const json::PackedRecords> records);

    std::size_t size() const noexcept { return variants_.size(); }
    bool empty() const noexcept { return variants_.empty(); }
    // The variant number of each command (kPathCommandNames).
    std::span<const std::uint8_t> variants() const noexcept { return variants_; }
    // Each command's kPathCommandFieldCounts numbers, command after command.
    std::span<const double> numbers() const noexcept { return numbers_; }

    // Reads the commands in order, each decoded into its record.
    class Iterator {
    public:
        using value_type = PathCommand;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const std::uint8_t* variant, const double* numbers) : variant_(variant), numbers_(numbers) {}
        PathCommand operator*() const;
        Iterator& operator++() {
            numbers_ += kPathCommandFieldCounts[*variant_];
            ++variant_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const Iterator& other) const noexcept { return variant_ == other.variant_; }

    private:
        const std::uint8_t* variant_ = nullptr;
        const double* numbers_ = nullptr;
    };
    Iterator begin() const noexcept { return {variants_.data(), numbers_.data()}; }
    Iterator end() const noexcept { return {variants_.data() + variants_.size(), numbers_.data() + numbers_.size()}; }

private:
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> variants_;
    std::span<const double> numbers_;
};
using PathCommands = std::shared_ptr<const PathCommandList>;

// The record form of a command: the tag "type", then the variant's fields.
extern const json::InternalTagging kPathCommandTagging;

// {"type": "line_to", "x": 10, "y": 20} (other keys ignored) or ["line_to", 10, 20]. Any
// JSON number is taken as a 64-bit float; `large_arc` and `sweep` take booleans only.
PathCommand read_path_command(const json::Json& v);
// An array of commands, or the packed record list the document reader made of one.
PathCommands read_path_commands(const json::Json& v);

// Fails at the first coordinate of a command that no 32-bit float holds as the GPU takes
// it (placed relative to the view by `at`), naming the command, the field and the value
// as given ("commands[3].x is 1e+308, beyond what a 32-bit float holds: it cannot be
// placed"): for a layer that cannot cut its curve to the view, such a point cannot be
// placed. Radii and rotations are not coordinates and pass. `at` takes the coordinates
// measured from the model point `base` (see Measured from below).
void check_commands_narrow(const PathCommandList& commands, const placement::GpuPlacement& at,
                           std::array<double, 2> base = {0.0, 0.0});

// ---- Derived shapes -------------------------------------------------------------------

struct Point64 {
    double x = 0.0, y = 0.0;
    bool operator==(const Point64&) const = default;
};

// Start, first control, second control, end.
struct CubicSegment {
    Point64 p0, p1, p2, p3;
    bool operator==(const CubicSegment&) const = default;
};

// A non-empty run of cubic segments, each starting where the previous one ended.
using Subpath = std::vector<CubicSegment>;
// The samples of a subpath, in double: they are cut to the view and placed relative to it
// before 32 bits take them.
using Polyline = std::vector<Point64>;
// Points in 32-bit floats, as the triangulators take them; a ring closes implicitly (its
// last point joins its first).
using Ring = std::vector<Vec2>;

// The most points one curve may flatten to, and so the most cubic segments it may hold:
// one storage binding of 8-byte points at the default device limits (128 MiB).
inline constexpr std::uint64_t kMaxCurvePoints = std::uint64_t{1} << 24;

// ---- Operations -----------------------------------------------------------------------

// Measured from. A drawing takes a path's points measured from a model point `base` near
// its view, where it asks for one: every coordinate of the commands less the base, before
// anything is made of them. Segments, arcs and their samples are then made of numbers as
// small as the view is far from the base, in which double's steps are a tiny part of the
// view: made of the coordinates themselves, seconds since 1970 in a view 64 steps of the
// doubles wide, a curve's samples land on that grid and its arcs' centres round by a step,
// pixels apart. The placement takes them from the same base (PixelPlacement::measured_from),
// which adds it exactly. Where a drawing asks for none, the base is the origin, and the
// points are the commands' own.

// Lines, quadratics and arcs become cubic segments; move_to starts a new subpath and
// close draws back to the subpath's start without ending it. Subpaths without segments
// are left out. The segments are counted before they are made: sampling them with
// `subdivisions` points each (the caller's own, at least 1) must stay within
// kMaxCurvePoints, or this fails naming the command. An arc between far points with
// tiny radii alone asks for millions of segments.
std::vector<Subpath> commands_to_subpaths(const PathCommandList& commands, std::uint32_t subdivisions = 1);

// The commands from where a subpath may begin up to the next move_to: about as many
// segments as it takes, counted when asked (reading the commands ahead), so that a sink
// that keeps a subpath whole can make its storage once.
class SubpathAhead {
public:
    // The variants of the commands from where the subpath may begin to the path's end.
    explicit SubpathAhead(std::span<const std::uint8_t> variants) : variants_(variants) {}
    // The segments the commands make, but for arcs of more than one segment and closes
    // that make none.
    std::size_t segments() const;

private:
    std::span<const std::uint8_t> variants_;
};

// The segments of commands_to_subpaths, handed over one by one instead of kept, for
// callers that only pass over them: a curve of a million commands makes 64 MB of them.
class SegmentSink {
public:
    // What the commands of the next subpath are, should the sink ask how many segments it
    // takes.
    virtual void ahead(const SubpathAhead& subpath) = 0;
    // The next segment of the current subpath.
    virtual void segment(const CubicSegment& s) = 0;
    // After the last segment of a subpath (only of one that has segments).
    virtual void end_subpath() = 0;

protected:
    ~SegmentSink() = default;
};
// The same checks and segments as commands_to_subpaths, in the same order, measured from
// `base`.
void for_each_segment(const PathCommandList& commands, std::uint32_t subdivisions, SegmentSink& sink,
                      std::array<double, 2> base = {0.0, 0.0});

// How many points sampling `subpaths` with n samples per cubic gives: per subpath its
// start point and n points per segment. Flattening may drop repeated points, so this is
// also the most it keeps. Fails, naming `subdivisions`, beyond kMaxCurvePoints.
std::uint64_t checked_point_count(std::span<const Subpath> subpaths, std::uint32_t n);

// Calls `point(Point64)` with the samples of the segment at t = j / n for j = 1 .. n, each
// evaluated in 64-bit.
template <class F>
void sample_segment(const CubicSegment& s, std::uint32_t n, F&& point);

// The point at t of the segment, in double. Control points near the largest double,
// where the nested sum of sample_segment overflows, are evaluated by repeated
// interpolation, which never leaves the box of the control points.
inline Point64 segment_point(const CubicSegment& s, double t);

// Calls `point(Point64)` with the start point of the subpath and then, for every segment,
// its samples (sample_segment). No point is dropped.
template <class F>
void for_each_sample(const Subpath& subpath, std::uint32_t n, F&& point);

// The start point of a subpath as its samples are.
inline Point64 start_point(const CubicSegment& s) { return s.p0; }

// The width and height of the box of a subpath's segment ends and control points, which
// holds the subpath: the scales its tolerances are taken at, each axis at its own, so
// that a shape flattens and fills alike at any data scale and any proportions (a
// sub-micron outline in metres is ordinary data, and so is an area chart 1,000 wide and
// 1e-9 tall). A drawing caps it at the extent of the box around its view
// (placement/view_clip.hpp): a vertex far beyond the view, an unmasked fill value of 1e37, would
// otherwise make every point of the view coincide with its neighbours.
struct Extent {
    double x = 0.0, y = 0.0;
    // At most `largest` on either axis, when it is given.
    Extent at_most(const std::optional<Extent>& largest) const {
        return largest ? Extent{std::min(x, largest->x), std::min(y, largest->y)} : *this;
    }
};
Extent subpath_extent(const Subpath& subpath);
// That box as its least and its greatest corner; absent for a subpath without segments or
// with a coordinate that is not finite.
std::optional<std::array<Point64, 2>> subpath_box(const Subpath& subpath);

// What a drawing caps its extents at: the extent of its view box in model coordinates
// (its bounding box there, when the placement turns it); absent without a box.
std::optional<Extent> view_box_extent(const placement::view_clip::ViewBox* box);

// One polyline per subpath of commands_to_subpaths(commands, subdivisions), each
// flatten_subpath(subpath, max(subdivisions, 1)), made without keeping the subpaths. With
// `largest`, each subpath's extent is taken at most that large on either axis (see
// Extent). Measured from `base`.
std::vector<Polyline> flatten_commands(const PathCommandList& commands, std::uint32_t subdivisions,
                                       std::optional<Extent> largest = std::nullopt,
                                       std::array<double, 2> base = {0.0, 0.0});

// The segments of each subpath of commands_to_subpaths(commands, subdivisions) that may
// touch `cull`'s box, sampled as flatten_commands samples them, the others never sampled: a
// segment lies within the box of its control points, and one whose control points all lie
// beyond one side of the cull box is left out. Each run of consecutive kept segments
// becomes one polyline, its start point and its samples, a point dropped when it coincides
// with the last point kept of its run, at the extent of its whole subpath (at most
// `largest`). Without `cull` every segment is kept, and the polylines are those of
// flatten_commands. Measured from `base`, the cull box too. Fails as commands_to_subpaths
// does.
struct KeptPolylines {
    std::vector<Polyline> lines;          // in the order of the path
    std::vector<std::uint32_t> subpaths;  // of each line, its subpath's index among those with segments
    bool all = true;                      // no segment was left out: lines[i] is subpath i's polyline
};
KeptPolylines flatten_kept(const PathCommandList& commands, std::uint32_t subdivisions,
                           std::optional<Extent> largest, const placement::CullBox* cull,
                           std::array<double, 2> base = {0.0, 0.0});

// The subpaths of commands_to_subpaths(commands, subdivisions), where each block of
// line_to commands whose points all lie beyond one side of `cull`'s box (those
// flatten_kept passes over) is one line from its first point to its last. With the
// lines it stands for, that line closes a loop lying wholly beyond that side, so every
// point within the box keeps its winding number: a fill and its picks are the same there,
// and a zoomed view of a long outline costs what is near it. Without `cull`, the
// subpaths of commands_to_subpaths. Measured from `base`, the cull box too.
std::vector<Subpath> fill_subpaths(const PathCommandList& commands, std::uint32_t subdivisions,
                                   const placement::CullBox* cull, std::array<double, 2> base = {0.0, 0.0});

// Two points of an outline of the given extent coincide when they differ on neither axis
// by more than 1e-9 of the extent along that axis.
bool coincide(Point64 a, Point64 b, Extent extent);

// The subpath sampled with n points per cubic (for_each_sample), a point dropped when it
// coincides with the last point kept, at the subpath's extent. Empty for an empty subpath.
Polyline flatten_subpath(const Subpath& subpath, std::uint32_t n);
// The same, for a caller that has the subpath's extent already.
Polyline flatten_subpath(const Subpath& subpath, std::uint32_t n, Extent extent);

// Ring r holds vertices offsets[r] .. offsets[r + 1] - 1 of the interleaved x, y
// `points`; offsets are truncated toward zero (negative and NaN count as 0), and a pair
// that decreases gives an empty ring. Every pair gives a ring, so ring r is element r.
// Fails when a pair reaches past the vertices held in `points`, naming the ring and its
// offsets, before reading or allocating anything.
std::vector<Ring> polygon_rings_from_flat(const NumericData& points, const NumericData& offsets);

// Where each ring lies among the vertices of `points`: its first vertex and its vertex
// count (0 for a decreasing pair). Fails as polygon_rings_from_flat does, and when the
// rings hold more vertices in all than both the vertex count and kMaxCurvePoints (only
// rings that overlap can), before anything the size of the rings is allocated.
struct RingSpan {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};
std::vector<RingSpan> ring_spans(const NumericData& points, const NumericData& offsets);

// The layer's own bounds when present, else the plot's margins, else none; an absent
// margin is 0.
struct ResolvedMargins {
    double left = 0.0, top = 0.0, right = 0.0, bottom = 0.0;
    bool operator==(const ResolvedMargins&) const = default;
};
ResolvedMargins resolve_margins(const std::optional<MarginParams>& bounds,
                                const std::optional<MarginParams>& plot_margins);

// ---- Definitions of the templates -----------------------------------------------------

inline Point64 segment_point(const CubicSegment& s, double t) {
    const double u = 1.0 - t;
    // Nested as u^3 p0 + t (3u^2 p1 + t (3u p2 + t p3)).
    const double x = u * u * u * s.p0.x + t * (3.0 * u * u * s.p1.x + t * (3.0 * u * s.p2.x + t * s.p3.x));
    const double y = u * u * u * s.p0.y + t * (3.0 * u * u * s.p1.y + t * (3.0 * u * s.p2.y + t * s.p3.y));
    if (std::isfinite(x) && std::isfinite(y)) [[likely]]
        return {x, y};
    // Three times a coordinate past a third of the largest double overflows: interpolate,
    // u a + t b never exceeding a and b.
    const auto lerp = [u, t](Point64 a, Point64 b) { return Point64{u * a.x + t * b.x, u * a.y + t * b.y}; };
    const Point64 a = lerp(s.p0, s.p1), b = lerp(s.p1, s.p2), c = lerp(s.p2, s.p3);
    return lerp(lerp(a, b), lerp(b, c));
}

template <class F>
void sample_segment(const CubicSegment& s, std::uint32_t n, F&& point) {
    const double steps = static_cast<double>(n);
    for (std::uint64_t j = 1; j <= n; ++j)  // 64-bit: n may be the largest u32
        point(segment_point(s, static_cast<double>(j) / steps));
}

template <class F>
void for_each_sample(const Subpath& subpath, std::uint32_t n, F&& point) {
    if (subpath.empty()) return;
    point(start_point(subpath.front()));
    for (const CubicSegment& s : subpath) sample_segment(s, n, point);
}

}  // namespace kelvo::curve_and_polygon_utils
