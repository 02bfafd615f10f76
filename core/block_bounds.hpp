// BlockBounds: the least and greatest value of each block of consecutive elements of a
// numeric column that holds finite numbers only, in double (as the placement reads them).
//
// A column read from a Python buffer gets them while it is copied in, in the one pass the
// copy makes over its memory. Nothing then reads the elements again to learn that none is
// infinite or not a number, that the whole column lies inside a view, or which blocks of
// it lie wholly beyond a side of one: a layer zoomed into a small part of a long series
// reads only the blocks near the view.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/parallel.hpp"

namespace kelvo {

struct MeasuredBlocks;

class BlockBounds {
public:
    // Elements per block; the last block may hold fewer.
    static constexpr std::size_t kLength = 4096;

    struct Range {
        double lo = 0.0, hi = 0.0;
    };

    // The ranges of the blocks of n elements, block b holding elements b·kLength up to
    // min(n, (b + 1)·kLength) - 1. Fails unless there is one range for each block.
    BlockBounds(std::size_t n, std::vector<Range> ranges);

    // The number of elements.
    std::size_t size() const noexcept { return n_; }
    std::size_t blocks() const noexcept { return ranges_.size(); }
    // Block b's range; b must be below blocks().
    const Range& block(std::size_t b) const { return ranges_.at(b); }
    // The range of every element; absent for a column of none.
    std::optional<Range> whole() const { return whole_; }

    // The range of values[0 .. n - 1] in double; nullopt when one of them is not a finite
    // number, or there is none.
    template <class T>
    static std::optional<Range> of(const T* values, std::size_t n);
    // Leaves the values as they are (of_values).
    struct Unchanged {
        void operator()(std::size_t, std::size_t) const {}
    };

    // The bounds of the n values, block by block, taken on the computing threads, or the
    // blocks that hold a value that is not a finite number. `fill(first, count)` runs just
    // before the block of values[first .. first + count) is measured and may write it: a
    // column copied in is then measured in the pass that copies it, while each block is
    // still in the cache.
    template <class T, class Fill = Unchanged>
    static MeasuredBlocks of_values(const T* values, std::size_t n, Fill&& fill = {});

private:
    std::size_t n_;
    std::vector<Range> ranges_;
    std::optional<Range> whole_;
};

// What BlockBounds::of_values finds: the bounds when every value is a finite number, else
// the blocks that hold one that is not, in ascending order, which alone a reader that
// replaces such values needs to read again.
struct MeasuredBlocks {
    std::optional<BlockBounds> bounds;
    std::vector<std::size_t> unbounded;
};

template <class T>
std::optional<BlockBounds::Range> BlockBounds::of(const T* values, std::size_t n) {
    if (n == 0) return std::nullopt;
    // Four running ranges, which the processor updates side by side; x - x is 0 for a
    // finite x and NaN for any other, and a sum that meets a NaN stays one.
    constexpr std::size_t kLanes = 4;
    double lo[kLanes], hi[kLanes], finite[kLanes] = {};
    for (std::size_t k = 0; k < kLanes; ++k) lo[k] = hi[k] = static_cast<double>(values[0]);
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            const auto d = static_cast<double>(values[i + k]);
            lo[k] = d < lo[k] ? d : lo[k];
            hi[k] = d > hi[k] ? d : hi[k];
            finite[k] += d - d;
        }
    }
    for (; i < n; ++i) {
        const auto d = static_cast<double>(values[i]);
        lo[0] = d < lo[0] ? d : lo[0];
        hi[0] = d > hi[0] ? d : hi[0];
        finite[0] += d - d;
    }
    Range r{lo[0], hi[0]};
    for (std::size_t k = 0; k < kLanes; ++k) {
        if (finite[k] != 0.0) return std::nullopt;
        r.lo = std::min(r.lo, lo[k]);
        r.hi = std::max(r.hi, hi[k]);
    }
    return r;
}

template <class T, class Fill>
MeasuredBlocks BlockBounds::of_values(const T* values, std::size_t n, Fill&& fill) {
    // A few hundred thousand elements a job: fewer do not repay handing them over.
    constexpr std::size_t kLeastBlocks = 64;
    const std::size_t blocks = (n + kLength - 1) / kLength;
    std::vector<Range> ranges(blocks);
    // Every block is filled, whatever another holds: the caller may keep the values.
    std::vector<std::uint8_t> unbounded(blocks, 0);
    const parallel::Chunks chunks = parallel::chunks_of(blocks, kLeastBlocks);
    parallel::run_jobs(chunks.count, [&](std::size_t k) {
        for (std::size_t b = chunks.begin(k); b < chunks.end(k); ++b) {
            const std::size_t first = b * kLength;
            const std::size_t count = std::min(kLength, n - first);
            fill(first, count);
            if (const auto range = of(values + first, count)) ranges[b] = *range;
            else unbounded[b] = 1;
        }
    });
    MeasuredBlocks out;
    for (std::size_t b = 0; b < blocks; ++b)
        if (unbounded[b]) out.unbounded.push_back(b);
    if (out.unbounded.empty()) out.bounds = BlockBounds(n, std::move(ranges));
    return out;
}

}  // namespace kelvo
