/*
 * Formats floats as their shortest round-trip digits in positional notation, and strings as
 * escaped quoted text. shortest asks to_chars for scientific digits, expand_exponent moves the
 * decimal point by the exponent, and with_point appends ".0" to whole numbers.
 */
#include "core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace kelvo {
namespace {

// Rewrites to_chars' scientific form ("1.5e-07") into positional digits.
std::string expand_exponent(std::string_view sci) {
    // The sign is set aside so that only digits, the point and the exponent remain to be parsed.
    bool negative = !sci.empty() && sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto e = sci.find('e');
    if (e == std::string_view::npos) return (negative ? "-" : "") + std::string(sci);
    // atoi takes the exponent's own sign: "+02" gives 2, "-07" gives -7.
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    std::string digits;
    int point = 0;  // digits before the decimal point in `digits`
    bool seen_point = false;
    for (char c : sci.substr(0, e)) {
        if (c == '.') {
            seen_point = true;
            continue;
        }
        digits += c;
        if (!seen_point) ++point;
    }
    // For "1.5e-07", digits is "15" and point is 1, so point becomes -6 and the first branch
    // writes "0." with six zeros and "15", giving "0.00000015".
    point += exponent;
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return (negative ? "-" : "") + out;
}

template <class F>
std::string shortest(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    // Always the scientific form: the shortest form to_chars picks by itself may be a
    // fixed one, which spells out the value's exact expansion (1e21f widened is
    // "1000000020040877342720") instead of its shortest round-trip digits.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    return expand_exponent(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

std::string with_point(std::string text) {
    // Left as it is when it already has a point, or spells "NaN" (its N or a) or an infinity.
    if (text.find_first_of(".Na") == std::string::npos && text.find("inf") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string shortest_text(double value) { return shortest(value); }
std::string shortest_text(float value) { return shortest(value); }
std::string float_text_with_point(double value) { return with_point(shortest(value)); }
std::string float_text_with_point(float value) { return with_point(shortest(value)); }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Read unsigned so that bytes at or above 0x80, such as UTF-8 sequences, skip the control test
    // and are copied as they are.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace kelvo
