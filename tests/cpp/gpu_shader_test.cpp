/*
 * Tests a text builder that fills {{name}} slots in WGSL templates, the mapping from texture
 * formats to texel and sample types, lookup of embedded shader sources and a uniform block
 * writer's alignment and bounds checks. It then runs shared WGSL helpers on a device in a compute
 * shader. Each builder call takes the builder as an rvalue and returns it, so calls chain and end
 * with finish(). The device test builds the shader text, pipeline, data texture, output buffer and
 * bind group in that order, then dispatches and reads the buffer back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/shader_modules.hpp"
#include "tests/cpp/gpu_test_support.hpp"

namespace {

using kelvo::shader_modules::ShaderBuilder;
using kelvo::shader_modules::TexelType;
using kelvo::test::error_text;
using kelvo::test::make_context;
namespace gpu = kelvo::gpu;
namespace sm = kelvo::shader_modules;

// Per the expected texts, define replaces every {{name}}, define_bidx fills the slot name_bidx,
// define_u32 writes plain decimal and inject_dtype fills name_dtype.
TEST(GpuShaderBuilder, FillsSlots) {
    struct Case {
        const char* label;
        std::string_view tmpl;
        // A plain function pointer taking the builder by value lets each captureless lambda move
        // it through a chain of calls and return the result.
        ShaderBuilder (*fill)(ShaderBuilder);
        const char* expected;
    } cases[] = {
        {"every occurrence, comments included", "{{a}} + {{a}} // {{a}}",
         [](ShaderBuilder b) { return std::move(b).define("a", "x"); }, "x + x // x"},
        {"a missing slot changes nothing", "keep {{b}}", [](ShaderBuilder b) { return std::move(b).define("a", "x"); },
         "keep {{b}}"},
        {"an inserted slot is filled by a later definition", "{{outer}}",
         [](ShaderBuilder b) { return std::move(b).define("outer", "f({{inner}})").define("inner", "1"); }, "f(1)"},
        {"inserted text is not searched again in the same call", "{{a}}",
         [](ShaderBuilder b) { return std::move(b).define("a", "{{a}}{{a}}"); }, "{{a}}{{a}}"},
        {"binding number", "@binding({{fill_color_labels_bidx}})",
         [](ShaderBuilder b) { return std::move(b).define_bidx("fill_color_labels", 7); }, "@binding(7)"},
        {"decimal without padding", "{{n}},{{m}}",
         [](ShaderBuilder b) { return std::move(b).define_u32("n", 0).define_u32("m", 17); }, "0,17"},
        {"texel types", "{{x_coords_dtype}} {{y_coords_dtype}} {{z_dtype}}",
         [](ShaderBuilder b) {
             return std::move(b)
                 .inject_dtype("x_coords", TexelType::I32)
                 .inject_dtype("y_coords", TexelType::U32)
                 .inject_dtype("z", TexelType::F32);
         },
         "i32 u32 f32"},
        {"slot syntax has no spaces", "{{ a }}", [](ShaderBuilder b) { return std::move(b).define("a", "x"); },
         "{{ a }}"},
    };
    // Each case starts from a fresh builder over its own template, so no definition leaks between
    // cases.
    for (const auto& c : cases) EXPECT_EQ(c.fill(ShaderBuilder(c.tmpl)).finish(), c.expected) << c.label;
}

// While no slot matches, the builder's text still points at the template's own bytes. A copy is
// made only once a definition replaces text, which the data pointer comparisons check.
TEST(GpuShaderBuilder, BorrowsTheTemplateUntilSomethingChanges) {
    static constexpr std::string_view tmpl = "fn f() -> {{t}} {}";
    auto unchanged = ShaderBuilder(tmpl).define("absent", "x");
    EXPECT_EQ(unchanged.text().data(), tmpl.data());
    auto changed = std::move(unchanged).define("t", "f32");
    EXPECT_NE(changed.text().data(), tmpl.data());
    EXPECT_EQ(std::move(changed).finish(), "fn f() -> f32 {}");
}

TEST(GpuShaderBuilder, TexelTypesOfFormats) {
    // Narrower integer formats map to the 32-bit texel type of their signedness: R16Uint gives u32
    // and R8Sint gives i32. RGBA8Unorm has no texel type and throws.
    EXPECT_EQ(sm::texel_type_of(WGPUTextureFormat_R16Uint), TexelType::U32);
    EXPECT_EQ(sm::texel_type_of(WGPUTextureFormat_R8Sint), TexelType::I32);
    EXPECT_EQ(sm::sample_type_of(WGPUTextureFormat_R32Float), WGPUTextureSampleType_UnfilterableFloat);
    EXPECT_EQ(sm::sample_type_of(WGPUTextureFormat_RGBA32Float), WGPUTextureSampleType_UnfilterableFloat);
    EXPECT_EQ(sm::sample_type_of(WGPUTextureFormat_R32Sint), WGPUTextureSampleType_Sint);
    EXPECT_THROW(sm::texel_type_of(WGPUTextureFormat_RGBA8Unorm), kelvo::Error);
}

TEST(GpuShaderBuilder, EmbeddedSources) {
    EXPECT_NE(kelvo::shaders::source("layers/shaders/unpremultiply.wgsl").find("fn fs_main"), std::string::npos);
    EXPECT_EQ(error_text([] { kelvo::shaders::source("layers/shaders/absent.wgsl"); }),
              "No embedded shader source at layers/shaders/absent.wgsl");
}

// In a 96-byte block: f32 at 0, u32 at 4, vec4 at 16 (16-byte aligned) and mat4 at 32, which ends
// exactly at 96.
TEST(GpuShaderBuilder, UniformWriterKeepsTheWgslLayout) {
    gpu::UniformWriter w(96);
    w.f32(0, 1.5f).u32(4, 7).vec4(16, {1, 2, 3, 4}).mat4(32, {});
    float f;
    std::uint32_t u;
    float v[4];
    std::memcpy(&f, w.bytes().data(), 4);
    std::memcpy(&u, w.bytes().data() + 4, 4);
    std::memcpy(v, w.bytes().data() + 16, 16);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(v[3], 4.0f);
    // 8 is not a multiple of 16. A mat4 at 48 would end at 112, and an f32 at 96 at 100, both past
    // 96.
    EXPECT_EQ(error_text([&] { w.vec4(8, {}); }), "A uniform vec4<f32> cannot start at offset 8: it needs 16-byte alignment");
    EXPECT_EQ(error_text([&] { w.mat4(48, {}); }), "A uniform mat4x4<f32> at offset 48 does not fit in a block of 96 bytes");
    EXPECT_EQ(error_text([&] { w.f32(96, 0); }), "A uniform f32 at offset 96 does not fit in a block of 96 bytes");
}

// Runs the shared WGSL functions on the GPU, together with a data texture read through
// flat_texel_coord, and compares with the values the positioning code must agree with.
TEST(GpuShaderBuilder, SharedFunctionsOnTheGpu) {
    // This test makes its own context rather than sharing one across a suite.
    auto ctx = make_context();
    ASSERT_TRUE(ctx);
    // Slots 0 to 47 of out take three 4x4 matrices, written column by column. Slots 48 to 50 take
    // the texel coordinate and the value loaded there. The second and third fields of each case
    // are passed as u32.
    constexpr std::string_view tmpl = R"(
{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}
{{flat_texel_coord}}
@group(0) @binding({{out_bidx}}) var<storage, read_write> out: array<f32>;
@group(0) @binding({{values_bidx}}) var values: texture_2d<{{values_dtype}}>;

@compute @workgroup_size(1)
fn main() {
    var cases = array<vec3<f32>, 3>(vec3<f32>(2.0, 1.0, 0.0), vec3<f32>(2.0, 1.0, 1.0), vec3<f32>(0.5, 2.0, 2.0));
    for (var c = 0u; c < 3u; c++) {
        let m = get_aspect_ratio_mat(cases[c].x, u32(cases[c].y), u32(cases[c].z));
        for (var col = 0u; col < 4u; col++) {
            for (var row = 0u; row < 4u; row++) {
                out[c * 16u + col * 4u + row] = m[col][row];
            }
        }
    }
    let t = flat_texel_coord(10u, 4u);
    out[48] = f32(t.x);
    out[49] = f32(t.y);
    out[50] = f32(textureLoad(values, vec2<i32>(t), 0).x);
}
)";
    // The slots are filled in an order unrelated to where they appear, and the result has no slots
    // left open.
    const std::string wgsl = ShaderBuilder(tmpl)
                                 .define("scale", sm::SCALE_WGSL)
                                 .define("translate", sm::TRANSLATE_WGSL)
                                 .define("get_aspect_ratio_mat", sm::GET_ASPECT_RATIO_MAT_WGSL)
                                 .inject_dtype("values", TexelType::I32)
                                 .define("flat_texel_coord", sm::FLAT_TEXEL_COORD_WGSL)
                                 .define_bidx("out", 0)
                                 .define_bidx("values", 1)
                                 .finish();
    gpu::ComputePipeline pipeline = gpu::create_compute_pipeline(*ctx, "Shared Functions", wgsl);

    // Twelve values fill a 4 x 3 texture row by row, so flat index 10 lies at column 10 % 4 = 2,
    // row 10 / 4 = 2.
    std::vector<std::int32_t> values(12);
    for (int i = 0; i < 12; ++i) values[i] = i * 3 - 7;  // element 10 holds 23
    gpu::Texture texture = gpu::create_texture_with_data(*ctx, "Values", 4, 3, WGPUTextureFormat_R32Sint, 4,
                                                         std::as_bytes(std::span(values)));
    gpu::TextureView view = gpu::default_view(texture.get());
    // The zeroed 64 floats (256 bytes) leave slots 51 to 63 at 0, since the shader never writes
    // them.
    const std::vector<float> zeros(64, 0.0f);
    gpu::Buffer out = gpu::create_buffer_with_data(*ctx, "Out", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc,
                                                   std::as_bytes(std::span(zeros)));

    // Group 0's layout is taken from the pipeline, so the entries must match the bindings the
    // shader declares: 0 for out, 1 for values.
    gpu::BindGroupLayout layout(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
    WGPUBindGroupEntry entries[2] = {WGPU_BIND_GROUP_ENTRY_INIT, WGPU_BIND_GROUP_ENTRY_INIT};
    entries[0].binding = 0;
    entries[0].buffer = out.get();
    entries[0].size = 64 * 4;
    entries[1].binding = 1;
    entries[1].textureView = view.get();
    WGPUBindGroupDescriptor gd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    gd.layout = layout.get();
    gd.entryCount = 2;
    gd.entries = entries;
    gpu::BindGroup group(wgpuDeviceCreateBindGroup(ctx->device(), &gd));
    // Checking here raises any error from creating the pipeline, texture or bind group before the
    // dispatch.
    ctx->check();

    // One workgroup of size 1 runs main once, and the 256 bytes of out are copied back.
    const auto bytes = gpu::run_compute_and_read(*ctx, "Shared Functions", pipeline.get(), group.get(), {1, 1, 1},
                                                 out.get(), 64 * 4);
    std::vector<float> result(64);
    std::memcpy(result.data(), bytes.data(), bytes.size());

    // translate(tx, ty, 0) * scale(sx, sy, 1), column-major.
    auto expected_mat = [](float sx, float sy, float tx, float ty) {
        // Column-major, so the translation sits in elements 12 and 13 and the scale on the
        // diagonal.
        return std::vector<float>{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1};
    };
    struct Case {
        const char* label;
        std::vector<float> expected;
    } cases[] = {
        {"contain, wide, centred", expected_mat(0.5f, 1, 0, 0)},
        {"contain, wide, start", expected_mat(0.5f, 1, -0.5f, 0)},
        {"cover, tall, end", expected_mat(2, 1, -1, 0)},
    };
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < 16; ++i) {
            EXPECT_FLOAT_EQ(result[c * 16 + i], cases[c].expected[i]) << cases[c].label << " element " << i;
        }
    }
    // flat_texel_coord(10, 4) must give (2, 2), and the texel there holds 10 * 3 - 7 = 23.
    EXPECT_EQ(result[48], 2.0f);
    EXPECT_EQ(result[49], 2.0f);
    EXPECT_EQ(result[50], 23.0f);
}

}  // namespace
