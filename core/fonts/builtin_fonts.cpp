/*
 * Maps a font family name, weight and style to font bytes compiled into the program. builtin_face
 * chooses one of four faces through pick for the three families that have variants, or a single
 * file for the two symbol families, and returns nothing for other names. embedded then looks that
 * file name up in the generated table and wraps its bytes.
 */
#include "core/fonts/builtin_fonts.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/error.hpp"

// The table generated from the font files at build time.
namespace kelvo::embedded_fonts {
extern const std::pair<std::string_view, std::string_view> files[];
extern const std::size_t file_count;
}  // namespace kelvo::embedded_fonts

namespace kelvo::fonts {

namespace {

using render_traits::FontStyle;
using render_traits::FontWeight;

// Searches the table for an exact name match; the returned span points into the table itself, with
// no owner.
FontBytes embedded(std::string_view file) {
    for (std::size_t i = 0; i < embedded_fonts::file_count; ++i) {
        if (embedded_fonts::files[i].first == file) {
            const std::string_view bytes = embedded_fonts::files[i].second;
            return FontBytes{std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), nullptr};
        }
    }
    // A name missing from the table fails instead of yielding an empty face.
    fail("No built-in font file {}", file);
}

// Regular, Bold, Italic, Bold Italic.
using FourFaces = std::array<std::string_view, 4>;
constexpr FourFaces kSans{"NimbusSans-Regular.otf", "NimbusSans-Bold.otf", "NimbusSans-Italic.otf",
                          "NimbusSans-BoldItalic.otf"};
constexpr FourFaces kMono{"NimbusMonoPS-Regular.otf", "NimbusMonoPS-Bold.otf", "NimbusMonoPS-Italic.otf",
                          "NimbusMonoPS-BoldItalic.otf"};
constexpr FourFaces kRoman{"NimbusRoman-Regular.otf", "NimbusRoman-Bold.otf", "NimbusRoman-Italic.otf",
                           "NimbusRoman-BoldItalic.otf"};

std::string_view pick(const FourFaces& faces, FontWeight weight, FontStyle style) {
    const bool bold = weight == FontWeight::Bold;
    const bool slanted = style != FontStyle::Normal;
    // Only Normal counts as upright, and only Bold counts as bold: Bold with Oblique gives 2 + 1 =
    // 3, the BoldItalic file.
    return faces[(slanted ? 2 : 0) + (bold ? 1 : 0)];
}

}  // namespace

std::optional<FontBytes> builtin_face(std::string_view family, FontWeight weight, FontStyle style) {
    if (family == "Helvetica") return embedded(pick(kSans, weight, style));
    if (family == "Courier") return embedded(pick(kMono, weight, style));
    if (family == "Times" || family == "Times-Roman") return embedded(pick(kRoman, weight, style));
    // These two families ignore weight and style.
    if (family == "Symbol") return embedded("StandardSymbolsPS.otf");
    if (family == "ZapfDingbats") return embedded("D050000L.otf");
    return std::nullopt;
}

FontBytes default_face() { return embedded(kSans[0]); }

}  // namespace kelvo::fonts
