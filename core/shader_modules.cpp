/*
 * Looks up embedded WGSL sources by path, maps data texture formats to texel and sample types,
 * fills template slots, and holds the shared WGSL helpers and the column reader template.
 * ShaderBuilder keeps a borrowed view of its template until a define finds its slot; from then on
 * it owns the rewritten string, and later defines search that owned text.
 */
#include "core/shader_modules.hpp"

#include <cstddef>
#include <utility>

#include "core/error.hpp"

// The table generated from every core/**/*.wgsl file at build time.
namespace kelvo::embedded {
extern const std::pair<std::string_view, std::string_view> files[];
extern const std::size_t file_count;
}  // namespace kelvo::embedded

namespace kelvo::shaders {

std::string_view source(std::string_view path) {
    // A linear scan over the generated table; the first entry whose path matches exactly wins, and
    // no match reaches fail, which throws.
    for (std::size_t i = 0; i < embedded::file_count; ++i) {
        if (embedded::files[i].first == path) return embedded::files[i].second;
    }
    fail("No embedded shader source at {}", path);
}

}  // namespace kelvo::shaders

namespace kelvo::shader_modules {

// F32 breaks out to the shared return after the switch, so a value outside the three enumerators
// also gives "f32".
std::string_view texel_type_name(TexelType type) noexcept {
    switch (type) {
        case TexelType::U32: return "u32";
        case TexelType::I32: return "i32";
        case TexelType::F32: break;
    }
    return "f32";
}

// R8 and R16 integer formats map to the same 32-bit WGSL type as R32 of their sign. Any format
// outside the listed integer and float ones reaches fail.
TexelType texel_type_of(WGPUTextureFormat format) {
    switch (format) {
        case WGPUTextureFormat_R8Uint:
        case WGPUTextureFormat_R16Uint:
        case WGPUTextureFormat_R32Uint: return TexelType::U32;
        case WGPUTextureFormat_R8Sint:
        case WGPUTextureFormat_R16Sint:
        case WGPUTextureFormat_R32Sint: return TexelType::I32;
        case WGPUTextureFormat_R32Float:
        case WGPUTextureFormat_RGBA32Float: return TexelType::F32;
        default: fail("Texture format {} is not a data texture format", static_cast<int>(format));
    }
}

// An unsupported format throws inside texel_type_of before any sample type is chosen.
WGPUTextureSampleType sample_type_of(WGPUTextureFormat format) {
    switch (texel_type_of(format)) {
        case TexelType::U32: return WGPUTextureSampleType_Uint;
        case TexelType::I32: return WGPUTextureSampleType_Sint;
        case TexelType::F32: break;
    }
    return WGPUTextureSampleType_UnfilterableFloat;
}

std::string_view ShaderBuilder::text() const noexcept {
    // While no slot has been filled, this is a view of the caller's template, which must therefore
    // outlive any use of it.
    if (const auto* borrowed = std::get_if<std::string_view>(&text_)) return *borrowed;
    return std::get<std::string>(text_);
}

ShaderBuilder ShaderBuilder::define(std::string_view name, std::string_view value) && {
    std::string key;
    key.reserve(name.size() + 4);
    key.append("{{").append(name).append("}}");
    const std::string_view current = text();
    std::size_t found = current.find(key);
    // With no occurrence, the builder is returned unchanged: a borrowed template stays borrowed
    // and nothing is allocated.
    if (found == std::string_view::npos) return std::move(*this);

    std::string next;
    next.reserve(current.size() + value.size());
    std::size_t from = 0;
    // Searching resumes in `current`, the text from before this call, just after the replaced
    // slot, so a slot that `value` contains is not filled in this call. Example: "a{{x}}b{{x}}"
    // with x = "1" gives "a1b1".
    while (found != std::string_view::npos) {
        next.append(current.substr(from, found - from)).append(value);
        from = found + key.size();
        found = current.find(key, from);
    }
    next.append(current.substr(from));
    // Assigned only after the loop, because `current` may view the old owned string that this
    // assignment frees.
    text_ = std::move(next);
    return std::move(*this);
}

ShaderBuilder ShaderBuilder::define_u32(std::string_view name, std::uint32_t value) && {
    return std::move(*this).define(name, std::to_string(value));
}

ShaderBuilder ShaderBuilder::define_bidx(std::string_view name, std::uint32_t binding) && {
    return std::move(*this).define_u32(std::string(name) + "_bidx", binding);
}

ShaderBuilder ShaderBuilder::inject_dtype(std::string_view name, TexelType type) && {
    return std::move(*this).define(std::string(name) + "_dtype", texel_type_name(type));
}

std::string ShaderBuilder::finish() && {
    // An owned text is moved out and a borrowed one copied, so the result never refers to the
    // template.
    if (auto* owned = std::get_if<std::string>(&text_)) return std::move(*owned);
    return std::string(std::get<std::string_view>(text_));
}

// Each helper ends with a newline, so helpers injected one after another stay on separate lines.
const std::string_view SCALE_WGSL = R"(fn scale(x: f32, y: f32, z: f32) -> mat4x4<f32> {
    return mat4x4<f32>(
        vec4<f32>(x, 0.0, 0.0, 0.0),
        vec4<f32>(0.0, y, 0.0, 0.0),
        vec4<f32>(0.0, 0.0, z, 0.0),
        vec4<f32>(0.0, 0.0, 0.0, 1.0),
    );
}
)";

const std::string_view TRANSLATE_WGSL = R"(fn translate(x: f32, y: f32, z: f32) -> mat4x4<f32> {
    return mat4x4<f32>(
        vec4<f32>(1.0, 0.0, 0.0, 0.0),
        vec4<f32>(0.0, 1.0, 0.0, 0.0),
        vec4<f32>(0.0, 0.0, 1.0, 0.0),
        vec4<f32>(x, y, z, 1.0),
    );
}
)";

// Modes: 0 ignore, 1 contain, 2 cover. Alignments: 0 center, 1 start, 2 end.
const std::string_view GET_ASPECT_RATIO_MAT_WGSL =
    R"(fn get_aspect_ratio_mat(layer_aspect_ratio: f32, aspect_ratio_mode: u32, aspect_ratio_alignment_mode: u32) -> mat4x4<f32> {
    let r = layer_aspect_ratio;
    var sx = 1.0;
    var sy = 1.0;
    if (aspect_ratio_mode == 1u) {
        if (r > 1.0) {
            sx = 1.0 / r;
        } else if (r < 1.0) {
            sy = r;
        }
    } else if (aspect_ratio_mode == 2u) {
        if (r > 1.0) {
            sy = r;
        } else if (r < 1.0) {
            sx = 1.0 / r;
        }
    }
    var tx = 0.0;
    var ty = 0.0;
    if (aspect_ratio_alignment_mode == 1u) {
        tx = sx - 1.0;
        ty = sy - 1.0;
    } else if (aspect_ratio_alignment_mode == 2u) {
        tx = 1.0 - sx;
        ty = 1.0 - sy;
    }
    return translate(tx, ty, 0.0) * scale(sx, sy, 1.0);
}
)";

// The angle is negated so that a positive angle turns clockwise on screen (y up).
const std::string_view ROTATE_Z_WGSL = R"(fn rotate_z(angle_deg: f32) -> mat4x4<f32> {
    let angle = -angle_deg * 3.14159265359 / 180.0;
    let c = cos(angle);
    let s = sin(angle);
    return mat4x4<f32>(
        vec4<f32>(c, s, 0.0, 0.0),
        vec4<f32>(-s, c, 0.0, 0.0),
        vec4<f32>(0.0, 0.0, 1.0, 0.0),
        vec4<f32>(0.0, 0.0, 0.0, 1.0),
    );
}
)";

// Row-major: with width 4, index 9 maps to column 1, row 2.
const std::string_view FLAT_TEXEL_COORD_WGSL = R"(fn flat_texel_coord(idx: u32, width: u32) -> vec2<u32> {
    return vec2<u32>(idx % width, idx / width);
}
)";

std::string column_wgsl(std::string_view var, std::uint32_t binding, TexelType type) {
    // The texel count stays below 2^32: a side is at most the device's largest 2-D size.
    static constexpr std::string_view kTemplate =
        R"(@group(0) @binding({{binding}}) var {{var}}: texture_2d<{{dtype}}>;
fn {{var}}_at(i: u32) -> f32 {
    let size = textureDimensions({{var}});
    if (i >= size.x * size.y) {
        return 0.0;
    }
    return f32(textureLoad({{var}}, flat_texel_coord(i, size.x), 0).x);
}
)";
    // Example: var "point_radius_values", binding 3 and F32 give `@group(0) @binding(3) var
    // point_radius_values: texture_2d<f32>;` plus a reader that returns 0.0 once i reaches width
    // times height.
    return ShaderBuilder(kTemplate)
        .define("var", var)
        .define_u32("binding", binding)
        .define("dtype", texel_type_name(type))
        .finish();
}

}  // namespace kelvo::shader_modules
