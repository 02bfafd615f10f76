// The bounds of a column's blocks, which the reader takes as it copies a column in and the
// cull and the coordinate check trust in place of the elements.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/block_bounds.hpp"
#include "core/error.hpp"

namespace {

using kelvo::BlockBounds;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::optional<std::pair<double, double>> range_of(const std::vector<double>& v) {
    const auto r = BlockBounds::of(v.data(), v.size());
    if (!r) return std::nullopt;
    return std::pair{r->lo, r->hi};
}

TEST(BlockBounds, TheRangeOfFiniteValuesAndNoneWhereOneIsNot) {
    // Seven values fill the four lanes once and leave three to the tail: a value that is
    // not a number is found in every lane, in the tail and as the first value.
    struct Case {
        const char* label;
        std::vector<double> values;
        std::optional<std::pair<double, double>> range;
    };
    const std::vector<double> seven{3, -1, 4, 1, -5, 9, 2};
    const auto with = [&](std::size_t i, double v) {
        std::vector<double> out = seven;
        out[i] = v;
        return out;
    };
    const std::vector<Case> cases = {
        {"finite values", seven, std::pair{-5.0, 9.0}},
        {"one value", {1.7e9}, std::pair{1.7e9, 1.7e9}},
        {"the least and greatest doubles", {-1.7976931348623157e308, 1.7976931348623157e308}, std::pair{-1.7976931348623157e308, 1.7976931348623157e308}},
        {"none", {}, std::nullopt},
        {"NaN first", with(0, NAN), std::nullopt},
        {"NaN in the second lane", with(1, NAN), std::nullopt},
        {"an infinity in the fourth lane", with(3, kInf), std::nullopt},
        {"minus infinity in the tail", with(5, -kInf), std::nullopt},
        {"NaN last", with(6, NAN), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(range_of(c.values), c.range) << c.label;
}

TEST(BlockBounds, IntegersAreBoundedInDouble) {
    const std::vector<std::int64_t> wide{-9007199254740993, 5, 9007199254740993};
    const auto r = BlockBounds::of(wide.data(), wide.size());
    ASSERT_TRUE(r.has_value());
    // Bounded by their values in double, as the placement compares them.
    EXPECT_EQ(r->lo, static_cast<double>(wide[0]));
    EXPECT_EQ(r->hi, static_cast<double>(wide[2]));
}

TEST(BlockBounds, OneRangeForEachBlock) {
    constexpr std::size_t n = 2 * BlockBounds::kLength + 1;
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    v[BlockBounds::kLength + 7] = -3.0f;
    const auto measured = BlockBounds::of_values(v.data(), n);
    const auto& bounds = measured.bounds;
    ASSERT_TRUE(bounds.has_value());
    EXPECT_TRUE(measured.unbounded.empty());
    ASSERT_EQ(bounds->blocks(), 3u);
    EXPECT_EQ(bounds->block(0).lo, 0.0);
    EXPECT_EQ(bounds->block(0).hi, BlockBounds::kLength - 1.0);
    EXPECT_EQ(bounds->block(1).lo, -3.0);
    EXPECT_EQ(bounds->block(2).lo, n - 1.0);
    EXPECT_EQ(bounds->block(2).hi, n - 1.0);
    EXPECT_EQ(bounds->whole()->lo, -3.0);
    EXPECT_EQ(bounds->whole()->hi, n - 1.0);
    v[n - 1] = NAN;
    EXPECT_FALSE(BlockBounds::of_values(v.data(), n).bounds.has_value());
    EXPECT_FALSE(BlockBounds(0, {}).whole().has_value());
    EXPECT_THROW(BlockBounds(n, {{0, 1}, {0, 1}}), kelvo::Error);
}

TEST(BlockBounds, TheBlocksThatHoldAValueThatIsNotAFiniteNumberAreListed) {
    // Five blocks, the last one short; the reader reads again only the blocks listed.
    constexpr std::size_t kBlock = BlockBounds::kLength;
    constexpr std::size_t n = 4 * kBlock + 9;
    struct Case {
        const char* label;
        std::vector<std::pair<std::size_t, double>> set;  // index, value
        std::vector<std::size_t> unbounded;
    };
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"NaN first", {{0, NAN}}, {0}},
        {"an infinity on the last element of a block", {{2 * kBlock - 1, kInf}}, {1}},
        {"the first element of a block", {{2 * kBlock, -kInf}}, {2}},
        {"two in one block", {{3 * kBlock + 1, NAN}, {3 * kBlock + 5, kInf}}, {3}},
        {"NaN last, in the short block", {{n - 1, NAN}}, {4}},
        {"blocks apart", {{5, NAN}, {2 * kBlock + 3, kInf}, {n - 2, NAN}}, {0, 2, 4}},
    };
    for (const Case& c : cases) {
        std::vector<double> v(n, 1.0);
        for (const auto& [i, x] : c.set) v[i] = x;
        const auto measured = BlockBounds::of_values(v.data(), n);
        EXPECT_EQ(measured.unbounded, c.unbounded) << c.label;
        EXPECT_EQ(measured.bounds.has_value(), c.unbounded.empty()) << c.label;
    }
}

}  // namespace
