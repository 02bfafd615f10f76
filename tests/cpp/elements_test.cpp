// Element vectors leave their elements uninitialised only where asked to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/elements.hpp"
#include "tests/testing_layers/heap_poison.hpp"

namespace {

using kelvo::Elements;
using kelvo::testing::poison_freed_heap;

// 2 MiB of int32: past glibc's first mmap threshold, and below the size of vectors that
// take memory of their own (which comes zeroed from the system, never reused).
constexpr std::size_t kCount = std::size_t{1} << 19;
static_assert(kCount * sizeof(std::int32_t) < kelvo::elements_detail::kLargeBytes);

bool all_zero(const Elements<std::int32_t>& v) {
    return std::all_of(v.begin(), v.end(), [](std::int32_t x) { return x == 0; });
}

TEST(Elements, SizedAndResizedVectorsAreZeroEvenOnReusedMemory) {
    // The poison is seen where nothing initialises: the check of the check.
    poison_freed_heap(kCount * sizeof(std::int32_t));
    const Elements<std::int32_t> raw = kelvo::uninitialised_elements<std::int32_t>(kCount);
    ASSERT_EQ(raw.size(), kCount);
    if (raw.front() != static_cast<std::int32_t>(0xABABABABu)) GTEST_SKIP() << "the allocator did not reuse the poisoned block";

    struct Case {
        const char* label;
        Elements<std::int32_t> (*make)();
    } cases[] = {
        {"(n)", [] { return Elements<std::int32_t>(kCount); }},
        {"resize", [] {
             Elements<std::int32_t> v;
             v.resize(kCount);
             return v;
         }},
        {"grown by resize", [] {
             Elements<std::int32_t> v(16);
             v.resize(kCount);
             return v;
         }},
    };
    for (const Case& c : cases) {
        poison_freed_heap(kCount * sizeof(std::int32_t));
        EXPECT_TRUE(all_zero(c.make())) << c.label;
    }
}

TEST(Elements, UninitialisedTextsAreEmptyStrings) {
    const Elements<std::string> texts = kelvo::uninitialised_elements<std::string>(3);
    EXPECT_EQ(texts, (std::vector<std::string>{"", "", ""}));
}

}  // namespace
