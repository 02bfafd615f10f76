/*
 * Checks that the block ranges match the element count and folds them into one overall range.
 */
#include "core/block_bounds.hpp"

#include "core/error.hpp"

namespace kelvo {

BlockBounds::BlockBounds(std::size_t n, std::vector<Range> ranges) : n_(n), ranges_(std::move(ranges)) {
    // One range per block, rounding up: 10000 elements need 3 ranges, 0 elements need none, and
    // whole_ then stays empty.
    if (ranges_.size() != (n + kLength - 1) / kLength)
        fail("block bounds of {} elements hold {} ranges, not one for each block of {}", n, ranges_.size(), kLength);
    for (const Range& r : ranges_)
        whole_ = whole_ ? Range{std::min(whole_->lo, r.lo), std::max(whole_->hi, r.hi)} : r;
}

}  // namespace kelvo
