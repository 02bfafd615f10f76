#include "core/fonts/font_face.hpp"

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
    // In 26.6 fixed point; FT_Set_Char_Size would round sizes below one pixel up to one.
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_NOMINAL;
    request.width = request.height = std::max<FT_Long>(1, std::lround(size * 64.0));
    if (const FT_Error error = FT_Request_Size(state_->face, &request))
        fail("set font size {}: {}", size, reason(error));
}

std::optional<std::int32_t> FontFace::hhea_ascender() const {
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(state_->face, FT_SFNT_HHEA));
    if (!hhea) return std::nullopt;
    return hhea->Ascender;
}

std::uint32_t FontFace::units_per_em() const { return state_->face->units_per_EM; }

std::uint32_t FontFace::glyph_index(char32_t code_point) const {
    return FT_Get_Char_Index(state_->face, static_cast<FT_ULong>(code_point));
}

GlyphImage FontFace::rasterise(std::uint32_t glyph_index) const {
    const FT_Face f = state_->face;
    if (const FT_Error error = FT_Load_Glyph(f, glyph_index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
        fail("load glyph {}: {}", glyph_index, reason(error));
    const FT_GlyphSlot slot = f->glyph;
    GlyphImage image;
    image.advance = static_cast<double>(slot->linearHoriAdvance) / 65536.0;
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
    for (std::uint32_t row = 0; row < image.height; ++row) {
        // A negative pitch stores the rows bottom first.
        const std::ptrdiff_t stride = bitmap.pitch >= 0 ? bitmap.pitch : -bitmap.pitch;
        const std::uint32_t stored_row = bitmap.pitch >= 0 ? row : image.height - 1 - row;
        const unsigned char* source = bitmap.buffer + stride * stored_row;
        std::memcpy(image.coverage.data() + std::size_t{row} * image.width, source, image.width);
    }
    return image;
}

double ascent_pixels(std::optional<std::int32_t> hhea_ascender, std::uint32_t units_per_em, double size) {
    if (!hhea_ascender || units_per_em == 0) return size;
    return std::ceil(static_cast<double>(*hhea_ascender) * size / units_per_em);
}

}  // namespace kelvo::fonts
