#include "core/placement/cull.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/parallel.hpp"
#include "core/placement/view_box.hpp"

namespace kelvo::placement {

namespace {

using render_traits::EmphasisCriteria;

// The box is taken back into model coordinates in double, each corner a sum of products
// of about its own size, rounded by a few units in the last place of it: a view a
// thousand such units wide at 1.7e9 seconds moves its sides by that much. The box is
// widened by more, so that rounding never leaves out what touches the view.
constexpr double kRoundingSlack = 64.0 * std::numeric_limits<double>::epsilon();

// ORs `below` into the code of element i where column element first + i·step lies below
// `lo`, and `above` where it lies above `hi`, for the first codes.size() elements.
void add_codes(const NumericData& column, std::size_t first, std::size_t step, double lo, double hi, Outcode below,
               Outcode above, std::vector<Outcode>& codes) {
    column.visit([&](const auto& shared) {
        const auto& v = *shared;
        const std::size_t n = codes.size();
        if (n == 0) return;
        if (first + (n - 1) * step >= v.size()) fail("a coordinate column holds too few values: {}", v.size());
        // Everything the loop reads held in locals: a store of a byte may alias any
        // object, and would have the compiler read them all again after each code.
        const auto* values = v.data() + first;
        Outcode* out = codes.data();
        const double l = lo, h = hi;
        const Outcode b = below, a = above;
        for (std::size_t i = 0; i < n; ++i) {
            const auto d = static_cast<double>(values[i * step]);
            out[i] |= static_cast<Outcode>((d < l ? b : 0) | (d > h ? a : 0));
        }
    });
}

// Whether an element first + i·step of the column lies below `lo` or above `hi`. Run in
// blocks that stop at the first block holding one: a zoomed view finds one at once, and a
// view that holds everything pays one pass of comparisons.
bool lies_beyond(const NumericData& column, std::size_t first, std::size_t step, double lo, double hi) {
    constexpr std::size_t kBlock = 1024;
    if (const BlockBounds* bounds = column.bounds(); bounds && first == 0 && step == 1) {
        const auto whole = bounds->whole();
        return whole && (whole->lo < lo || whole->hi > hi);
    }
    return column.visit([&](const auto& shared) {
        const auto& v = *shared;
        for (std::size_t b = first; b < v.size(); b += kBlock * step) {
            const std::size_t end = std::min(v.size(), b + kBlock * step);
            bool beyond = false;
            for (std::size_t i = b; i < end; i += step) {
                const auto d = static_cast<double>(v[i]);
                beyond |= (d < lo) | (d > hi);
            }
            if (beyond) return true;
        }
        return false;
    });
}

// Marks in `near` each batch of `per_batch` consecutive elements whose value in the
// column lies below `lo` or above `hi`, counting in `count` the batches it marks, until
// `count` reaches `limit`. A block whose bounds lie within the two is passed over unread,
// and so is a batch marked already.
void mark_batches_beyond(const NumericData& column, double lo, double hi, std::size_t per_batch, std::size_t limit,
                         std::vector<std::uint8_t>& near, std::size_t& count) {
    const BlockBounds* bounds = column.bounds();
    column.visit([&](const auto& shared) {
        const auto& v = *shared;
        constexpr std::size_t kBlock = BlockBounds::kLength;
        for (std::size_t b = 0; b < v.size() && count < limit; b += kBlock) {
            if (bounds && b / kBlock < bounds->blocks()) {
                const BlockBounds::Range& r = bounds->block(b / kBlock);
                if (r.lo >= lo && r.hi <= hi) continue;
            }
            const std::size_t end = std::min(v.size(), b + kBlock);
            for (std::size_t from = b; from < end && count < limit;) {
                const std::size_t batch = from / per_batch;
                const std::size_t to = std::min(end, (batch + 1) * per_batch);
                if (near.at(batch) == 0) {
                    bool beyond = false;
                    for (std::size_t i = from; i < to; ++i) {
                        const auto d = static_cast<double>(v[i]);
                        beyond |= (d < lo) | (d > hi);
                    }
                    if (beyond) {
                        near[batch] = 1;
                        ++count;
                    }
                }
                from = to;
            }
        }
    });
}

// What the bounds of a column's block tell of its elements' bits on one axis: `below`
// where every one lies below `lo`, and may lie below where the least does (likewise
// above).
void add_block_codes(const NumericData& column, std::size_t block, double lo, double hi, Outcode below, Outcode above,
                     CullBox::BlockCodes& codes) {
    const BlockBounds* bounds = column.bounds();
    if (!bounds || block >= bounds->blocks()) return;  // `any` keeps both bits
    const BlockBounds::Range& r = bounds->block(block);
    codes.every |= static_cast<Outcode>((r.hi < lo ? below : 0) | (r.lo > hi ? above : 0));
    codes.any &= static_cast<Outcode>(~(below | above) | (r.lo < lo ? below : 0) | (r.hi > hi ? above : 0));
}

// Lists the elements of [begin, end) that `keep_block` keeps, block by block: given a
// block's index, it returns whether the block's bounds leave every element of it out
// (Leave), keep every one (Keep) or leave the decision to the elements (Decide), in which
// case `keep_elements(from, to, listed)` lists those kept of [from, to).
enum class Whole { Leave, Keep, Decide };
template <class KeepBlock, class KeepElements>
void list_by_block(std::size_t begin, std::size_t end, std::vector<std::uint32_t>& listed, KeepBlock&& keep_block,
                   KeepElements&& keep_elements) {
    for (std::size_t from = begin; from < end;) {
        const std::size_t block = from / BlockBounds::kLength;
        const std::size_t to = std::min(end, (block + 1) * BlockBounds::kLength);
        switch (keep_block(block)) {
            case Whole::Leave: break;
            case Whole::Keep:
                for (std::size_t i = from; i < to; ++i) listed.push_back(static_cast<std::uint32_t>(i));
                break;
            case Whole::Decide: keep_elements(from, to, listed); break;
        }
        from = to;
    }
}

}  // namespace

CullBox::BlockCodes CullBox::block_codes(const NumericData& xs, const NumericData& ys, std::size_t block) const {
    BlockCodes codes;
    add_block_codes(xs, block, x0_, x1_, kLeft, kRight, codes);
    add_block_codes(ys, block, y0_, y1_, kBelow, kAbove, codes);
    return codes;
}

std::optional<CullBox> CullBox::around(const PixelPlacement& frame, double reach) {
    const PlotRect& rect = frame.rect;
    // Where nothing could be cut (view_box), the geometry goes to the GPU as it is given,
    // each of its values checked, and nothing is left out.
    if (!view_box(frame, reach)) return std::nullopt;
    // The plot area itself and the reach, nothing beyond: the box is only tested against,
    // never cut to.
    const auto box = view_clip::ViewBox::around(view_clip::ModelToClip{frame.clip()}, rect.width, rect.height, reach,
                                                true, 0.0);
    if (!box) return std::nullopt;
    const auto [lo, hi] = box->model_bounds();
    return with_slack(lo.x, hi.x, lo.y, hi.y, false);
}

std::optional<CullBox> CullBox::within(const PixelPlacement& frame, double reach) {
    // The pixel to spare covers what the GPU's 32-bit placement moves a point by.
    constexpr double kSparePixels = 1.0;
    const positioning::ClipPlacement to_clip = frame.clip();
    if (to_clip.x[1] != 0.0 || to_clip.y[0] != 0.0 || !(to_clip.x[0] != 0.0) || !(to_clip.y[1] != 0.0))
        return std::nullopt;
    const double inset = std::max(reach, 0.0) + kSparePixels;
    const double width = frame.rect.width, height = frame.rect.height;
    if (!(2.0 * inset < width && 2.0 * inset < height)) return std::nullopt;
    // Clip space spans -1 to 1 over the plot area; each axis is placed on its own.
    const double cx = 1.0 - 2.0 * inset / width, cy = 1.0 - 2.0 * inset / height;
    const double xa = (-cx - to_clip.x[2]) / to_clip.x[0], xb = (cx - to_clip.x[2]) / to_clip.x[0];
    const double ya = (-cy - to_clip.y[2]) / to_clip.y[1], yb = (cy - to_clip.y[2]) / to_clip.y[1];
    const auto out = with_slack(std::min(xa, xb), std::max(xa, xb), std::min(ya, yb), std::max(ya, yb), true);
    if (!out || !(out->x0_ < out->x1_ && out->y0_ < out->y1_)) return std::nullopt;
    return out;
}

std::optional<CullBox> CullBox::with_slack(double x0, double x1, double y0, double y1, bool inward) {
    const double largest = std::max({std::fabs(x0), std::fabs(x1), std::fabs(y0), std::fabs(y1)});
    const double slack = inward ? -(kRoundingSlack * largest) : kRoundingSlack * largest;
    const CullBox out(x0 - slack, x1 + slack, y0 - slack, y1 + slack);
    for (const double v : {out.x0_, out.x1_, out.y0_, out.y1_})
        if (!std::isfinite(v)) return std::nullopt;
    return out;
}

std::size_t CullBox::batches_beyond(std::initializer_list<const NumericData*> xs,
                                    std::initializer_list<const NumericData*> ys, std::size_t per_batch,
                                    std::size_t limit) const {
    per_batch = std::max<std::size_t>(per_batch, 1);
    std::size_t longest = 0;
    for (const NumericData* c : xs) longest = std::max(longest, c->len());
    for (const NumericData* c : ys) longest = std::max(longest, c->len());
    std::vector<std::uint8_t> near((longest + per_batch - 1) / per_batch, 0);
    std::size_t count = 0;
    for (const NumericData* c : xs) mark_batches_beyond(*c, x0_, x1_, per_batch, limit, near, count);
    for (const NumericData* c : ys) mark_batches_beyond(*c, y0_, y1_, per_batch, limit, near, count);
    return count;
}

std::size_t batches_near_edge(const PixelPlacement& frame, double reach, std::initializer_list<const NumericData*> xs,
                              std::initializer_list<const NumericData*> ys, std::size_t per_batch, std::size_t most) {
    const auto box = CullBox::within(frame, reach);
    return box ? box->batches_beyond(xs, ys, per_batch, most + 1) : most + 1;
}

std::vector<Outcode> CullBox::outcodes(const NumericData& xs, const NumericData& ys, std::size_t first,
                                      std::size_t n) const {
    std::vector<Outcode> codes(n, 0);
    add_codes(xs, first, 1, x0_, x1_, kLeft, kRight, codes);
    add_codes(ys, first, 1, y0_, y1_, kBelow, kAbove, codes);
    return codes;
}

std::vector<Outcode> CullBox::interleaved_outcodes(const NumericData& points) const {
    std::vector<Outcode> codes(points.len() / 2, 0);
    add_codes(points, 0, 2, x0_, x1_, kLeft, kRight, codes);
    add_codes(points, 1, 2, y0_, y1_, kBelow, kAbove, codes);
    return codes;
}

bool CullBox::holds(std::initializer_list<const NumericData*> xs, std::initializer_list<const NumericData*> ys) const {
    for (const NumericData* c : xs)
        if (lies_beyond(*c, 0, 1, x0_, x1_)) return false;
    for (const NumericData* c : ys)
        if (lies_beyond(*c, 0, 1, y0_, y1_)) return false;
    return true;
}

bool CullBox::holds_interleaved(const NumericData& points) const {
    return !lies_beyond(points, 0, 2, x0_, x1_) && !lies_beyond(points, 1, 2, y0_, y1_);
}

NumericData Kept::gather(const NumericData& column, std::size_t per_element) const {
    if (!listed_) return column;
    return column.visit([&](const auto& shared) {
        const auto& v = *shared;
        using T = typename std::decay_t<decltype(v)>::value_type;
        const std::vector<std::uint32_t>& listed = *listed_;
        if (!listed.empty() && (std::size_t{listed.back()} + 1) * per_element > v.size())
            fail("a column of {} values holds no value for element {}", v.size(), listed.back());
        Elements<T> out(listed.size() * per_element);
        auto to = out.begin();
        for (const std::uint32_t i : listed) {
            const auto from = v.begin() + static_cast<std::ptrdiff_t>(std::size_t{i} * per_element);
            to = std::copy(from, from + static_cast<std::ptrdiff_t>(per_element), to);
        }
        return NumericData::from_vector(std::move(out));
    });
}

Kept::Rings Kept::gather_ranges(const NumericData& points, const std::vector<std::array<std::uint64_t, 2>>& ranges) {
    return points.visit([&](const auto& shared) {
        const auto& v = *shared;
        using T = typename std::decay_t<decltype(v)>::value_type;
        Elements<T> out;
        Elements<std::uint32_t> offsets{0};
        offsets.reserve(ranges.size() + 1);
        for (const auto& [start, count] : ranges) {
            if (start + count > v.size() / 2) fail("a ring reaches past the {} vertices of its points", v.size() / 2);
            if (out.size() / 2 + count > std::numeric_limits<std::uint32_t>::max())
                fail("the rings drawn hold more than {} vertices", std::numeric_limits<std::uint32_t>::max());
            const auto from = v.begin() + static_cast<std::ptrdiff_t>(2 * start);
            out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(2 * count));
            offsets.push_back(static_cast<std::uint32_t>(out.size() / 2));
        }
        return Rings{NumericData::from_vector(std::move(out)), NumericData::from_vector(std::move(offsets))};
    });
}

Kept Kept::where_in_chunks(
    std::size_t n, const std::function<void(std::size_t, std::size_t, std::vector<std::uint32_t>&)>& keep_range) {
    if (n > kMostListed) return Kept(n);
    // A chunk is a few passes over columns that memory holds, and more chunks than threads
    // even out the threads' shares.
    constexpr std::size_t kLeastChunk = std::size_t{1} << 16;
    const parallel::Chunks chunks = parallel::chunks_of(n, kLeastChunk);
    std::vector<std::vector<std::uint32_t>> parts(chunks.count);
    parallel::run_jobs(chunks.count, [&](std::size_t k) { keep_range(chunks.begin(k), chunks.end(k), parts[k]); });
    if (parts.size() == 1) return listing(n, std::move(parts[0]));
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<std::uint32_t> listed;
    listed.reserve(total);
    for (const auto& part : parts) listed.insert(listed.end(), part.begin(), part.end());
    return listing(n, std::move(listed));
}

Kept cull_points(const PixelPlacement& frame, double reach, const NumericData& xs, const NumericData& ys,
                 std::size_t n) {
    const auto box = CullBox::around(frame, reach);
    if (!box || box->holds({&xs}, {&ys})) return Kept(n);
    const auto keep_block = [&](std::size_t block) {
        const CullBox::BlockCodes c = box->block_codes(xs, ys, block);
        return c.every != 0 ? Whole::Leave : c.any == 0 ? Whole::Keep : Whole::Decide;
    };
    const auto keep_elements = [&](std::size_t begin, std::size_t end, std::vector<std::uint32_t>& listed) {
        const std::vector<Outcode> codes = box->outcodes(xs, ys, begin, end - begin);
        for (std::size_t i = 0; i < codes.size(); ++i)
            if (codes[i] == 0) listed.push_back(static_cast<std::uint32_t>(begin + i));
    };
    return Kept::where_in_chunks(n, [&](std::size_t begin, std::size_t end, std::vector<std::uint32_t>& listed) {
        list_by_block(begin, end, listed, keep_block, keep_elements);
    });
}

Kept cull_pairs(const PixelPlacement& frame, double reach, const PointPairs& pairs) {
    const std::size_t n = pairs.x0.len();
    const auto box = CullBox::around(frame, reach);
    if (!box || box->holds({&pairs.x0, &pairs.x1}, {&pairs.y0, &pairs.y1})) return Kept(n);
    // A pair is left out where both its points lie beyond one side.
    const auto keep_block = [&](std::size_t block) {
        const CullBox::BlockCodes a = box->block_codes(pairs.x0, pairs.y0, block);
        const CullBox::BlockCodes b = box->block_codes(pairs.x1, pairs.y1, block);
        return (a.every & b.every) != 0 ? Whole::Leave : (a.any & b.any) == 0 ? Whole::Keep : Whole::Decide;
    };
    const auto keep_elements = [&](std::size_t begin, std::size_t end, std::vector<std::uint32_t>& listed) {
        const std::vector<Outcode> from = box->outcodes(pairs.x0, pairs.y0, begin, end - begin);
        const std::vector<Outcode> to = box->outcodes(pairs.x1, pairs.y1, begin, end - begin);
        for (std::size_t i = 0; i < from.size(); ++i)
            if ((from[i] & to[i]) == 0) listed.push_back(static_cast<std::uint32_t>(begin + i));
    };
    return Kept::where_in_chunks(n, [&](std::size_t begin, std::size_t end, std::vector<std::uint32_t>& listed) {
        list_by_block(begin, end, listed, keep_block, keep_elements);
    });
}

render_traits::EmphasisCriteriaList gather(const render_traits::EmphasisCriteriaList& criteria, const Kept& kept) {
    if (kept.all()) return criteria;
    render_traits::EmphasisCriteriaList out = criteria;
    for (EmphasisCriteria& c : out) {
        each_element_column(c, [&](std::string_view, NumericData& column, std::size_t per_element) {
            column = kept.gather(column, per_element);
        });
    }
    return out;
}

}  // namespace kelvo::placement
