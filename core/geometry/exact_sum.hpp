// Exact sums and products of doubles, as nonoverlapping expansions: lists of doubles,
// smallest first, whose exact sum is the value. A sum of products whose terms cancel keeps
// what remains, where the plain sum may round it away altogether; view_clip.cpp places the
// far points it cuts with them. For sums of a few products, where a fixed size serves,
// the same error-free steps build double-doubles (DoubleDouble), which the placement of
// every mark is evaluated with (core/placement/exact_placement.hpp).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kelvo::geometry::exact_sum {

using Expansion = std::vector<double>;

// a + b as the rounded sum and what the rounding lost.
inline std::array<double, 2> two_sum(double a, double b) {
    const double s = a + b, v = s - a;
    return {s, (a - (s - v)) + (b - v)};
}

// a * b as the rounded product and what the rounding lost: exact, by a fused
// multiply-add, for products that neither overflow nor underflow.
inline std::array<double, 2> two_product(double a, double b) {
    const double p = a * b;
    return {p, std::fma(a, b, -p)};
}

// e + b, exactly.
inline void grow(Expansion& e, double b) {
    std::size_t kept = 0;
    for (const double part : e) {
        const auto [sum, lost] = two_sum(b, part);
        b = sum;
        if (lost != 0.0) e[kept++] = lost;
    }
    e.resize(kept);
    e.push_back(b);
}

// e + a * b, exactly (for products that do not overflow).
inline void grow_product(Expansion& e, double a, double b) {
    const auto [p, lost] = two_product(a, b);
    grow(e, lost);
    grow(e, p);
}

// The nearest double, near enough: summed from the smallest part up.
inline double approximate(const Expansion& e) {
    double sum = 0.0;
    for (const double part : e) sum += part;
    return sum;
}

// e * f, exactly.
inline Expansion product(const Expansion& e, const Expansion& f) {
    Expansion out;
    for (const double a : e)
        for (const double b : f) grow_product(out, a, b);
    return out;
}

// A value held as the sum of two doubles, `lo` below half a unit in the last place of `hi`:
// about 106 bits, which sums and products of a few doubles keep to within 2^-104 of their
// largest term, where a double keeps 2^-53. Where a step overflows, `hi` is what the plain
// double step gives and `lo` is 0.
struct DoubleDouble {
    double hi = 0.0, lo = 0.0;
};

namespace detail {
// hi + lo as a double-double.
inline DoubleDouble normalized(double hi, double lo) {
    const auto [s, e] = two_sum(hi, lo);
    if (!std::isfinite(s)) return {s, 0.0};
    return {s, e};
}
}  // namespace detail

inline DoubleDouble operator+(DoubleDouble a, DoubleDouble b) {
    const auto [s, e] = two_sum(a.hi, b.hi);
    return detail::normalized(s, e + (a.lo + b.lo));
}
inline DoubleDouble operator+(DoubleDouble a, double b) { return a + DoubleDouble{b, 0.0}; }
inline DoubleDouble operator-(DoubleDouble a) { return {-a.hi, -a.lo}; }
inline DoubleDouble operator-(DoubleDouble a, DoubleDouble b) { return a + -b; }
inline DoubleDouble operator*(DoubleDouble a, double b) {
    const auto [p, e] = two_product(a.hi, b);
    if (!std::isfinite(p)) return {p, 0.0};
    return detail::normalized(p, std::fma(a.lo, b, e));
}
inline DoubleDouble operator*(DoubleDouble a, DoubleDouble b) {
    const auto [p, e] = two_product(a.hi, b.hi);
    if (!std::isfinite(p)) return {p, 0.0};
    return detail::normalized(p, e + (a.hi * b.lo + a.lo * b.hi));
}
// a / b to about the same precision: the quotient of the leading parts, corrected once by
// what it leaves over.
inline DoubleDouble operator/(DoubleDouble a, double b) {
    const double q = a.hi / b;
    if (!std::isfinite(q) || q == 0.0) return {q, 0.0};
    const DoubleDouble left = a - DoubleDouble{q, 0.0} * b;
    return detail::normalized(q, left.hi / b);
}

}  // namespace kelvo::geometry::exact_sum
