#include "core/fonts/font_face.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include "core/error.hpp"

namespace kelvo::fonts {

namespace {

// FreeType's own texts for its error codes; its FT_Error_String is compiled out of the
// Debian library.
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
struct FreeTypeErrorText {
    int code;
    const char* text;
};
const FreeTypeErrorText kFreeTypeErrors[] =
#include FT_ERRORS_H

std::string_view reason(FT_Error error) {
    for (const auto& e : kFreeTypeErrors) {
        if (e.text == nullptr) break;
        if (e.code == error) return e.text;
    }
    return "unknown FreeType error";
}

struct Library {
    FT_Library library = nullptr;
    ~Library() { FT_Done_FreeType(library); }
};

// This thread's library, made on first use. Faces hold it too, so it outlives every face
// made from it whatever order the thread's locals are destroyed in. Never inlined, so
// that a caller that resumed on another thread finds that thread's library.
[[gnu::noipa]] std::shared_ptr<Library> thread_library() {
    thread_local std::shared_ptr<Library> library;
    if (!library) {
        auto made = std::make_shared<Library>();
        if (const FT_Error error = FT_Init_FreeType(&made->library)) {
            made->library = nullptr;
            fail("load font: {}", reason(error));
        }
        library = std::move(made);
    }
    return library;
}

}  // namespace

struct FontFace::State {
    std::shared_ptr<Library> library;
    FontBytes bytes;
    FT_Face face = nullptr;
    // The factor the transform set with the size scales outlines and advances by: below
    // 1 for sizes under kSmallestRequest, else 1.
    double shrink = 1.0;

    ~State() {
        if (face) FT_Done_Face(face);
    }
};

FontFace::FontFace(FontBytes bytes) : state_(std::make_unique<State>()) {
    state_->library = thread_library();
    state_->bytes = std::move(bytes);
    const auto& data = state_->bytes.bytes;
    if (data.size() > static_cast<std::size_t>(LONG_MAX)) fail("load font: the font file is too large");
    if (const FT_Error error = FT_New_Memory_Face(state_->library->library, data.data(),
                                                  static_cast<FT_Long>(data.size()), 0, &state_->face)) {
        state_->face = nullptr;
        fail("load font: {}", reason(error));
    }
    if (!FT_IS_SCALABLE(state_->face)) fail("load font: the face has no scalable outlines");
}

FontFace::~FontFace() = default;
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;

std::optional<std::array<double, 2>> FontFace::bounding_box_pixels(double size) const {
    const FT_Face f = state_->face;
    if (f->units_per_EM == 0) return std::nullopt;
    const double scale = size / f->units_per_EM;
    return std::array<double, 2>{static_cast<double>(f->bbox.xMax - f->bbox.xMin) * scale,
                                 static_cast<double>(f->bbox.yMax - f->bbox.yMin) * scale};
}

void FontFace::set_pixel_size(double size) {
    // FreeType rounds the size to whole pixels per em for its own use, and at 0 it loads
    // outlines unscaled, in font units: a text a tenth of a pixel high would come out
    // larger than one two pixels high. Smaller sizes are requested at one pixel per em
    // and their outlines scaled down by a transform instead.
    constexpr double kSmallestRequest = 1.0;
    const double requested = std::max(size, kSmallestRequest);
    state_->shrink = size / requested;
    // In 26.6 fixed point; FT_Set_Char_Size would round sizes below one pixel up to one.
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_NOMINAL;
    request.width = request.height = std::lround(requested * 64.0);
    if (const FT_Error error = FT_Request_Size(state_->face, &request))
        fail("set font size {}: {}", size, reason(error));
    if (state_->shrink < 1.0) {
        // 16.16 fixed point; a factor that rounds to 0 collapses the outlines, which then
        // draw nothing, as such a size should.
        const auto factor = static_cast<FT_Fixed>(std::lround(state_->shrink * 65536.0));
        FT_Matrix matrix{factor, 0, 0, factor};
        FT_Set_Transform(state_->face, &matrix, nullptr);
    } else {
        FT_Set_Transform(state_->face, nullptr, nullptr);
    }
}

VerticalMetrics FontFace::vertical_metrics() const {
    const FT_Face f = state_->face;
    std::optional<std::int32_t> x_height;
    // The OS/2 table has the x-height from its version 2 on.
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2)); os2 && os2->version >= 2)
        x_height = os2->sxHeight;
    return vertical_metrics_in_em(f->ascender, f->descender, x_height, f->units_per_EM);
}

std::uint32_t FontFace::glyph_index(char32_t code_point) const {
    return FT_Get_Char_Index(state_->face, static_cast<FT_ULong>(code_point));
}

void FontFace::load(std::uint32_t glyph_index) const {
    if (const FT_Error error = FT_Load_Glyph(state_->face, glyph_index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
        fail("load glyph {}: {}", glyph_index, reason(error));
}

double FontFace::loaded_advance() const {
    // The transform of a small size reaches the outline but not the linear advance.
    return static_cast<double>(state_->face->glyph->linearHoriAdvance) / 65536.0 * state_->shrink;
}

double FontFace::advance(std::uint32_t glyph_index) const {
    load(glyph_index);
    return loaded_advance();
}

GlyphImage FontFace::rasterise(std::uint32_t glyph_index) const {
    load(glyph_index);
    GlyphImage image;
    image.advance = loaded_advance();
    const FT_GlyphSlot slot = state_->face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return image;

    // Measured on the outline first: an absurd size must fail here, not in an allocation.
    FT_BBox cbox;
    FT_Outline_Get_CBox(&slot->outline, &cbox);
    const double columns = std::ceil(cbox.xMax / 64.0) - std::floor(cbox.xMin / 64.0);
    const double rows = std::ceil(cbox.yMax / 64.0) - std::floor(cbox.yMin / 64.0);
    if (columns > kMaxGlyphSide || rows > kMaxGlyphSide)
        fail("glyph {} needs a bitmap of {} x {} pixels, more than the {} the glyph atlas allows", glyph_index, columns,
             rows, kMaxGlyphSide);

    if (const FT_Error error = FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL))
        fail("rasterise glyph {}: {}", glyph_index, reason(error));
    const FT_Bitmap& bitmap = slot->bitmap;
    image.width = bitmap.width;
    image.height = bitmap.rows;
    image.left = slot->bitmap_left;
    image.bottom = slot->bitmap_top - static_cast<std::int32_t>(bitmap.rows);
    image.coverage.resize(std::size_t{image.width} * image.height);
    // A glyph scaled below a pixel can come back zero pixels wide, with no buffer at all.
    if (image.coverage.empty()) return image;
    for (std::uint32_t row = 0; row < image.height; ++row) {
        // A negative pitch stores the rows bottom first.
        const std::ptrdiff_t stride = bitmap.pitch >= 0 ? bitmap.pitch : -bitmap.pitch;
        const std::uint32_t stored_row = bitmap.pitch >= 0 ? row : image.height - 1 - row;
        const unsigned char* source = bitmap.buffer + stride * stored_row;
        std::memcpy(image.coverage.data() + std::size_t{row} * image.width, source, image.width);
    }
    return image;
}

VerticalMetrics vertical_metrics_in_em(std::int32_t ascender, std::int32_t descender,
                                       std::optional<std::int32_t> x_height, std::uint32_t units_per_em) {
    if (units_per_em == 0) return VerticalMetrics{};
    const double em = units_per_em;
    VerticalMetrics m{ascender / em, descender / em, 0.0};
    m.x_height = x_height && *x_height > 0 ? *x_height / em : 0.45 * (m.ascender - m.descender);
    return m;
}

}  // namespace kelvo::fonts
