// The 14 faces built into the library: the metric-compatible URW clones of the standard
// PostScript faces, from Debian's fonts-urw-base35, compiled into the library at build
// time so that nothing is read from disk at run time.
//
//   "Helvetica"             Nimbus Sans       Regular, Bold, Italic, Bold Italic
//   "Courier"               Nimbus Mono PS    Regular, Bold, Italic, Bold Italic
//   "Times", "Times-Roman"  Nimbus Roman      Regular, Bold, Italic, Bold Italic
//   "Symbol"                Standard Symbols PS, for every weight and style
//   "ZapfDingbats"          D050000L, for every weight and style
//
// Family names compare byte for byte. Italic and Oblique select the same slanted face.
#pragma once

#include <optional>
#include <string_view>

#include "core/fonts/font_face.hpp"
#include "core/render_traits.hpp"

namespace kelvo::fonts {

// The face that a built-in family selects, or nothing for any other family.
std::optional<FontBytes> builtin_face(std::string_view family, render_traits::FontWeight weight,
                                      render_traits::FontStyle style);

// Nimbus Sans Regular: the face of a layer without a family, and the stand-in for a
// font the store does not have or does not deliver in time.
FontBytes default_face();

}  // namespace kelvo::fonts
