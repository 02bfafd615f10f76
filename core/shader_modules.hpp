// WGSL assembly. Every shader of the library is a template with named slots
// ("{{fill_color_module}}") filled at draw time by a ShaderBuilder, plus the shared WGSL
// functions most templates inject.
//
// Assembly order of a layer template: "scale", "translate", "get_aspect_ratio_mat",
// each data texture's "<name>_dtype", "flat_texel_coord", then the style-module slots
// "fill_color_module", "stroke_color_module", "size_module", "stroke_width_module",
// "fill_opacity_module", "stroke_opacity_module", "filtering_module",
// "selection_module". Binding numbers go into "<name>_bidx" slots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <webgpu/webgpu.h>

namespace kelvo::shaders {

// The embedded source of a WGSL file, by its path below core/
// ("layers/shaders/unpremultiply.wgsl"). An unknown path throws.
std::string_view source(std::string_view path);

}  // namespace kelvo::shaders

namespace kelvo::shader_modules {

enum class TexelType { F32, U32, I32 };

std::string_view texel_type_name(TexelType type) noexcept;

// The WGSL texel type and the bind-group sample type of a data or palette texture:
// R8/R16/R32Uint -> u32, unsigned; R8/R16/R32Sint -> i32, signed; R32Float and
// Rgba32Float -> f32, unfilterable float. Any other format throws.
TexelType texel_type_of(WGPUTextureFormat format);
WGPUTextureSampleType sample_type_of(WGPUTextureFormat format);

// Fills the slots of a template. It borrows the template until a substitution changes
// the text; finishing yields an owned copy. Operations consume the builder:
//   std::string wgsl = ShaderBuilder(tmpl).define("scale", SCALE_WGSL).define_bidx("x", 1).finish();
class ShaderBuilder {
public:
    explicit ShaderBuilder(std::string_view template_text) noexcept : text_(template_text) {}

    // Replaces every "{{name}}" by `value`, left to right, without searching the
    // inserted text again in this call. A slot that does not occur changes nothing.
    ShaderBuilder define(std::string_view name, std::string_view value) &&;
    ShaderBuilder define_u32(std::string_view name, std::uint32_t value) &&;
    // "{{name_bidx}}" -> the binding number.
    ShaderBuilder define_bidx(std::string_view name, std::uint32_t binding) &&;
    // "{{name_dtype}}" -> "f32", "u32" or "i32".
    ShaderBuilder inject_dtype(std::string_view name, TexelType type) &&;

    std::string finish() &&;

    // The current text; while nothing was substituted it is the template's own storage.
    std::string_view text() const noexcept;

private:
    std::variant<std::string_view, std::string> text_;
};

// Shared WGSL functions, injected through the slots of the same name.
// scale(x, y, z) -> diag(x, y, z, 1).
extern const std::string_view SCALE_WGSL;
// translate(x, y, z) -> the identity with (x, y, z, 1) as its fourth column.
extern const std::string_view TRANSLATE_WGSL;
// get_aspect_ratio_mat(layer_aspect_ratio, mode, alignment): needs scale and translate.
extern const std::string_view GET_ASPECT_RATIO_MAT_WGSL;
// flat_texel_coord(idx, width) -> (idx % width, idx / width).
extern const std::string_view FLAT_TEXEL_COORD_WGSL;
// rotate_z(angle_deg) -> the rotation about z that turns a positive angle clockwise on
// screen (y up).
extern const std::string_view ROTATE_Z_WGSL;

// One column's data texture `var` at `binding` and its reader `fn <var>_at(i: u32) -> f32`:
// element i converted to f32. An index past the texture's texels reads 0, as do the
// texels after the column's end in its last row, so every read past a column gives 0
// whatever the GPU does with a load outside a texture. Needs flat_texel_coord.
std::string column_wgsl(std::string_view var, std::uint32_t binding, TexelType type);

}  // namespace kelvo::shader_modules
