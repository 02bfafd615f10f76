// Number and string text shared by the SVG writer, the script exporter, column
// formatting and reader messages: shortest round-trip digits, never an exponent.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// Shortest text that reads back to the same value, in plain positional notation:
// 1e21 is written "1000000000000000000000", 1.5e-7 "0.00000015", 100.0 "100".
// NaN is "NaN", infinities "inf" and "-inf".
std::string shortest_text(double value);
std::string shortest_text(float value);

// As shortest_text, with ".0" appended when the text has no fractional part.
std::string float_text_with_point(double value);
std::string float_text_with_point(float value);

// A text in double quotes with the usual escapes (\" \\ \n \r \t, \u{..} for other
// control characters), as debug output shows a string.
std::string quoted(std::string_view text);

}  // namespace kelvo
