// Elements that cannot touch the view, left out on the CPU before anything is uploaded.
//
// A long series zoomed to a small part of it would otherwise place, upload and run
// through the vertex stage every one of its elements, and the scissor would throw away
// nearly all of what they draw: the time would follow what is in memory, not what is on
// the screen. So each layer first asks which of its elements may touch the plot area and
// draws only those, in their order, with every per-element input of theirs.
//
// The cull box is the plot area and, around it, how far the layer's marks reach past
// their geometry (a radius, a stroke and its joins, a text's extent) with a little slack,
// taken back into model coordinates (where a turning placement makes it the box around
// that region). An element is left out when the box of its points (a point, a segment's
// ends, a rectangle's corners, a ring's vertices) lies wholly beyond one side of the cull
// box: each point gets an outcode, a bit per side it lies beyond, and an element whose
// points share a bit cannot touch the view. Points that are not numbers share no bit: an
// element that holds one is kept, and drawn as it is drawn without the cull.
//
// Before any per-element pass the columns are tested against the box, a pass of
// comparisons that stops at the first value beyond it: when every value lies within it
// nothing is left out, no outcode is made and nothing is copied. Columns read from a
// Python buffer carry the bounds of their blocks (block_bounds.hpp): the test then reads
// no element, and a block whose bounds decide it (every point of it beyond one side, or
// every one within the box) is left out or kept whole without reading its elements. What is kept is gathered
// from the layer's columns and style inputs into a copy of its record (kept_elements);
// everything the layer reads over its whole data (picks, palettes, ranges taken from the
// data) keeps reading its own, whole record. The SVG of points, lines, rectangles and
// polygons writes the kept elements only: the group's clip hides the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/numeric_data.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/placement/point_pairs.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::placement {

// Where a point lies about the cull box: 0 within it (or not a number), else one bit for
// each side it lies beyond.
using Outcode = std::uint8_t;

class CullBox {
public:
    // The box of a layer placed by `frame` whose marks reach `reach` pixels past their
    // geometry; absent where the placement cannot be undone or the box is not finite
    // (then nothing is left out).
    static std::optional<CullBox> around(const PixelPlacement& frame, double reach);
    // The box of the points from which marks reaching `reach` pixels around them stay
    // inside the plot area, a pixel or more from each edge. Absent where the placement
    // turns or shears the axes (the region is then no box) or the area has no such part.
    static std::optional<CullBox> within(const PixelPlacement& frame, double reach);

    Outcode outcode(double x, double y) const {
        Outcode c = 0;
        if (x < x0_) c |= kLeft;
        if (x > x1_) c |= kRight;
        if (y < y0_) c |= kBelow;
        if (y > y1_) c |= kAbove;
        return c;
    }
    // The runs of consecutive segments of an open polyline (points with members x and y)
    // that may touch the view, each as its first and last vertex: the segments whose box
    // does not lie wholly beyond one side of the cull box. One run of the whole line when
    // nothing is left out; none for fewer than 2 points.
    template <class Points>
    std::vector<std::array<std::size_t, 2>> kept_runs(const Points& line) const {
        std::vector<std::array<std::size_t, 2>> runs;
        if (line.size() < 2) return runs;
        Outcode before = outcode(line[0].x, line[0].y);
        for (std::size_t k = 1; k < line.size(); ++k) {
            const Outcode code = outcode(line[k].x, line[k].y);
            if ((before & code) == 0) {
                if (!runs.empty() && runs.back()[1] == k - 1)
                    runs.back()[1] = k;
                else
                    runs.push_back({k - 1, k});
            }
            before = code;
        }
        return runs;
    }
    // What the bounds of block b of the two columns (BlockBounds) tell of the outcodes of
    // its points: the bits that every one of them has, and the bits that any may have
    // (every bit where a column has no bounds for the block).
    struct BlockCodes {
        Outcode every = 0;
        Outcode any = kLeft | kRight | kBelow | kAbove;
    };
    BlockCodes block_codes(const NumericData& xs, const NumericData& ys, std::size_t block) const;
    // The outcode of each of the elements first .. first + n - 1 of the two columns.
    std::vector<Outcode> outcodes(const NumericData& xs, const NumericData& ys, std::size_t first, std::size_t n) const;
    // The outcode of each point of interleaved x, y coordinates.
    std::vector<Outcode> interleaved_outcodes(const NumericData& points) const;

    // Whether the box holds every x of the `xs` columns and every y of the `ys` (a value
    // that is not a number lies nowhere): then no element is left out.
    bool holds(std::initializer_list<const NumericData*> xs, std::initializer_list<const NumericData*> ys) const;
    bool holds_interleaved(const NumericData& points) const;
    // How many batches of `per_batch` consecutive elements (the first batch elements 0 to
    // per_batch - 1) hold an element whose x in one of the `xs` columns or y in one of the
    // `ys` lies beyond the box, counting no further than `limit` (a value that is not a
    // number lies nowhere).
    std::size_t batches_beyond(std::initializer_list<const NumericData*> xs,
                               std::initializer_list<const NumericData*> ys, std::size_t per_batch,
                               std::size_t limit) const;

private:
    static constexpr Outcode kLeft = 1, kRight = 2, kBelow = 4, kAbove = 8;
    CullBox(double x0, double x1, double y0, double y1) : x0_(x0), x1_(x1), y0_(y0), y1_(y1) {}
    // The box of sides x0 .. x1 and y0 .. y1 moved by the rounding of the placement taken
    // back (outwards, or inwards where `inward`), so that the rounding never leaves out
    // what touches the view nor counts as inside what does not; absent where a side is not
    // finite.
    static std::optional<CullBox> with_slack(double x0, double x1, double y0, double y1, bool inward);
    double x0_, x1_, y0_, y1_;
};

// Which of a layer's n elements are drawn: every one, or those listed, in order.
class Kept {
public:
    // Every one of n elements.
    explicit Kept(std::size_t n) : n_(n) {}
    // The elements i < n for which keep(i) holds; every one when none is left out (then
    // nothing is listed). A layer of more elements than 32 bits count keeps them all.
    template <class Keep>
    static Kept where(std::size_t n, Keep&& keep) {
        if (n > kMostListed) return Kept(n);
        std::vector<std::uint32_t> listed;
        for (std::size_t i = 0; i < n; ++i)
            if (keep(i)) listed.push_back(static_cast<std::uint32_t>(i));
        return listing(n, std::move(listed));
    }
    // The same, the elements tested in chunks on the computing threads: `keep_range(begin,
    // end, listed)` appends the kept elements of [begin, end) to `listed`, in order.
    static Kept where_in_chunks(std::size_t n,
                                const std::function<void(std::size_t, std::size_t, std::vector<std::uint32_t>&)>& keep_range);

    // The elements `listed` of n, in order.
    static Kept of(std::size_t n, std::vector<std::uint32_t> listed) { return listing(n, std::move(listed)); }
    bool all() const noexcept { return !listed_; }
    // How many elements are drawn.
    std::size_t size() const noexcept { return listed_ ? listed_->size() : n_; }
    // The layer's index of the k-th element drawn.
    std::size_t original(std::size_t k) const { return listed_ ? std::size_t{listed_->at(k)} : k; }
    // Calls f(i) with the layer's index i of each element drawn, in order.
    template <class F>
    void each(F&& f) const {
        for (std::size_t k = 0; k < size(); ++k) f(original(k));
    }
    // Those indices, in order; empty when every element is kept.
    std::span<const std::uint32_t> listed() const noexcept {
        return listed_ ? std::span<const std::uint32_t>(*listed_) : std::span<const std::uint32_t>();
    }

    // The kept elements of a column that holds `per_element` values per element (an
    // interleaved colour holds 3): the column itself when every element is kept. Fails
    // when the column is too short for an element kept.
    NumericData gather(const NumericData& column, std::size_t per_element = 1) const;
    // The kept elements of interleaved x, y rings, ring r being the vertices
    // spans[r].start .. + count: their vertices one ring after another, and the offsets of
    // the rings, first vertex to one past the last (Uint32; one more than the rings).
    struct Rings {
        NumericData points;
        NumericData offsets;
    };
    template <class Spans>
    Rings gather_rings(const NumericData& points, const Spans& spans) const {
        std::vector<std::array<std::uint64_t, 2>> ranges;
        ranges.reserve(size());
        for (std::size_t k = 0; k < size(); ++k) {
            const auto& span = spans.at(original(k));
            ranges.push_back({span.start, span.count});
        }
        return gather_ranges(points, ranges);
    }

private:
    static constexpr std::size_t kMostListed = 0xffffffffu;
    // The elements listed, of n; every one when all are listed.
    static Kept listing(std::size_t n, std::vector<std::uint32_t> listed) {
        Kept out(n);
        if (listed.size() < n) out.listed_ = std::move(listed);
        return out;
    }
    static Rings gather_ranges(const NumericData& points, const std::vector<std::array<std::uint64_t, 2>>& ranges);
    std::size_t n_;
    std::optional<std::vector<std::uint32_t>> listed_;
};

// How many batches of `per_batch` consecutive marks of a layer hold one that may come
// within a pixel of the edge of its plot area or cross it, each mark reaching `reach`
// pixels around its points (x from `xs`, y from `ys`): a mark with a value of the columns
// beyond CullBox::within's box. Counting stops once it passes `most`; where the box is
// absent every batch counts. A value that is not a number is not counted: it draws
// nothing.
std::size_t batches_near_edge(const PixelPlacement& frame, double reach, std::initializer_list<const NumericData*> xs,
                              std::initializer_list<const NumericData*> ys, std::size_t per_batch, std::size_t most);

// The kept elements of a layer whose marks stand at points (one x and y per element, the
// first n elements of the columns), reaching `reach` pixels around them.
Kept cull_points(const PixelPlacement& frame, double reach, const NumericData& xs, const NumericData& ys,
                 std::size_t n);
// Of a layer whose marks stand between two points each (a segment's ends, a rectangle's
// corners), reaching `reach` pixels around the box of the two.
Kept cull_pairs(const PixelPlacement& frame, double reach, const PointPairs& pairs);
// Of a layer whose elements are rings of interleaved x, y points (ring r the vertices
// spans[r].start .. + spans[r].count), reaching `reach` pixels around each ring's box. A
// ring without a vertex draws nothing and is left out.
template <class Spans>
Kept cull_rings(const PixelPlacement& frame, double reach, const NumericData& points, const Spans& spans) {
    const auto box = CullBox::around(frame, reach);
    if (!box || box->holds_interleaved(points)) return Kept(spans.size());
    const std::vector<Outcode> codes = box->interleaved_outcodes(points);
    return Kept::where(spans.size(), [&](std::size_t r) {
        const auto& span = spans[r];
        Outcode shared = 0xf;
        for (std::uint64_t v = span.start; v < span.start + span.count && shared != 0; ++v) shared &= codes.at(v);
        return span.count > 0 && shared == 0;
    });
}

// The kept elements of a record's member, as kept_elements gathers it: a column, the
// columns of a style mode that hold values per element (each_element_column), every
// criterion's, or a list of texts.
inline NumericData gather(const NumericData& column, const Kept& kept) { return kept.gather(column); }
template <class Mode>
std::optional<Mode> gather(const std::optional<Mode>& mode, const Kept& kept) {
    if (!mode || kept.all()) return mode;
    Mode out = *mode;
    each_element_column(out, [&](std::string_view, NumericData& column, std::size_t per_element) {
        column = kept.gather(column, per_element);
    });
    return out;
}
render_traits::EmphasisCriteriaList gather(const render_traits::EmphasisCriteriaList& criteria, const Kept& kept);
template <class T>
std::shared_ptr<const std::vector<T>> gather(const std::shared_ptr<const std::vector<T>>& values, const Kept& kept) {
    if (kept.all()) return values;
    std::vector<T> out;
    out.reserve(kept.size());
    kept.each([&](std::size_t i) { out.push_back(values->at(i)); });
    return std::make_shared<const std::vector<T>>(std::move(out));
}

// A copy of the record `p` holding only the kept elements: every member its
// `per_element()` lists gathered. Each culled record lists there, once, every member that
// holds something per element (its columns, its texts, its style modes, both criteria
// lists), so that a member added to the record is gathered once it is listed, and the
// copy passes the record's own checks. The copy shares every member with `p` when every
// element is kept.
template <class Params>
Params kept_elements(const Params& p, const Kept& kept) {
    Params out = p;
    if (kept.all()) return out;
    std::apply([&](auto... member) { ((out.*member = gather(p.*member, kept)), ...); }, Params::per_element());
    return out;
}

}  // namespace kelvo::placement
