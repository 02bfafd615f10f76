// Exact sums and products of doubles, as nonoverlapping expansions: lists of doubles,
// smallest first, whose exact sum is the value. A sum of products whose terms cancel keeps
// what remains, where the plain sum may round it away altogether; view_clip.cpp places the
// far points it cuts with them.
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
    const double p = a * b;
    grow(e, std::fma(a, b, -p));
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

}  // namespace kelvo::geometry::exact_sum
