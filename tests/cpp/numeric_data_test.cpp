/*
 * Tests the numeric column type end to end: reading columns from JSON and the messages for bad
 * input, element conversion and bounds checks, text formatting, the choice between Float32 and
 * Float64 for position columns, and data texture layout and upload. Reading goes through
 * read_numeric_data with an origin. Direct accepts the object form and the two-element list form.
 * HeldBack also accepts a numeric tag in the list form. The device test uploads columns with
 * create_data_texture and reads them back through probe_texture's compute pass. It is skipped when
 * no GPU adapter is found.
 */
#include <gtest/gtest.h>

#include "tests/cpp/test_support.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/ranges.h>
#include <limits>

#include "core/gpu/context.hpp"
#include "core/gpu/resources.hpp"
#include "core/numeric_data.hpp"

using kelvo::json::Json;
using namespace kelvo::numeric_data;

namespace {

using kelvo::test::error_text;

// Key order does not matter and an extra "unit" key is accepted. dtype may also be a map with a
// single key. Float32 1e40 overflows to infinity. Int64 -9007199254740993 (one past 2^53) is
// compared with -9007199254740992, its nearest double.
TEST(NumericDataReader, ReadsEveryElementType) {
    struct Case {
        const char* json;
        ElementType type;
        std::vector<double> values;
        // Only the last case uses HeldBack, where the tag 3 picks the fourth dtype in the order
        // the messages list, Uint64.
        kelvo::json::Origin origin = kelvo::json::Origin::Direct;
    } cases[] = {
        {R"({"dtype": "Uint8", "values": [0, 255]})", ElementType::Uint8, {0, 255}},
        {R"({"values": [1, 2], "dtype": "Uint8"})", ElementType::Uint8, {1, 2}},
        {R"({"dtype": "Uint16", "values": [65535]})", ElementType::Uint16, {65535}},
        {R"({"dtype": "Uint32", "values": [4294967295]})", ElementType::Uint32, {4294967295.0}},
        {R"({"dtype": "Uint64", "values": [18446744073709551615]})", ElementType::Uint64, {18446744073709551615.0}},
        {R"({"dtype": "Int8", "values": [-128, 127], "unit": "m"})", ElementType::Int8, {-128, 127}},
        {R"(["Int16", [-1, 2]])", ElementType::Int16, {-1, 2}},
        {R"({"dtype": "Int32", "values": [-2147483648]})", ElementType::Int32, {-2147483648.0}},
        {R"({"dtype": "Int64", "values": [-9007199254740993]})", ElementType::Int64, {-9007199254740992.0}},
        {R"({"dtype": "Float32", "values": [1, 2.5, -3]})", ElementType::Float32, {1, 2.5, -3}},
        {R"({"dtype": "Float32", "values": [1e40]})", ElementType::Float32, {INFINITY}},
        {R"({"dtype": "Float64", "values": [0.1, 7]})", ElementType::Float64, {0.1, 7}},
        {R"({"dtype": {"Float64": null}, "values": []})", ElementType::Float64, {}},
        {R"(["Int16", [-1, 2]])", ElementType::Int16, {-1, 2}},
        {R"([3, [5]])", ElementType::Uint64, {5}, kelvo::json::Origin::HeldBack},
    };
    // SCOPED_TRACE labels every failure inside the loop with the JSON under test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        NumericData d = read_numeric_data(Json::parse(c.json), c.origin);
        EXPECT_EQ(d.element_type(), c.type);
        // ASSERT so that a wrong length stops the case before get_f64 indexes past the end, which
        // throws.
        ASSERT_EQ(d.len(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(d.get_f64(i), c.values[i]) << i;
    }
}

// Element errors carry a path, values[i] in the object form and [1][i] in the list form. Under
// Direct a numeric tag is "expected variant identifier", while under HeldBack it is checked as an
// index below 10.
TEST(NumericDataReader, Messages) {
    // Errors about the column's form (not its elements) end by showing the form wanted.
    const std::string form = R"(; a column is {"dtype": "Float32", "values": [...]})";
    struct Case {
        const char* json;
        std::string message;
        // Direct unless a case says otherwise.
        kelvo::json::Origin origin = kelvo::json::Origin::Direct;
    } cases[] = {
        {R"({"dtype": "Uint8", "values": [256]})", "values[0]: invalid value: integer `256`, expected a whole number from 0 to 255"},
        {R"({"dtype": "Int8", "values": [-129]})", "values[0]: invalid value: integer `-129`, expected a whole number from -128 to 127"},
        {R"({"dtype": "Uint64", "values": [-1]})", "values[0]: invalid value: integer `-1`, expected a whole number from 0 to 18,446,744,073,709,551,615"},
        {R"({"dtype": "Int32", "values": [1.0]})", "values[0]: invalid type: floating point `1.0`, expected a whole number from -2,147,483,648 to 2,147,483,647"},
        {R"({"dtype": "Uint8", "values": [true]})", "values[0]: invalid type: boolean `true`, expected a whole number from 0 to 255"},
        {R"({"dtype": "Float32", "values": [null]})", "values[0]: invalid type: null, expected a finite number"},
        {R"({"dtype": "Float64", "values": ["1"]})", "values[0]: invalid type: string \"1\", expected a finite number"},
        {R"({"dtype": "Float64", "values": 1})", "values: invalid type: integer `1`, expected a sequence"},
        {R"({"dtype": "float32", "values": []})",
         "unknown variant `float32`, expected one of `Uint8`, `Uint16`, `Uint32`, `Uint64`, `Int8`, `Int16`, "
         "`Int32`, `Int64`, `Float32`, `Float64`" + form},
        {R"({"dtype": "Float64"})", "missing field `values`" + form},
        {R"({"values": []})", "missing field `dtype`" + form},
        {R"({"dtype": {"Uint8": null, "Int8": null}, "values": []})",
         "invalid value: map, expected map with a single key" + form},
        {R"(["Int16"])", "invalid length 1, expected adjacently tagged enum NumericData" + form},
        {R"(["Int16", [], 1])", "invalid length 3, expected fewer elements in array" + form},
        {R"([6, [1]])", "invalid type: integer `6`, expected variant identifier" + form},
        // A plain list of numbers where a column goes, short or long enough to be packed.
        {R"([0, 3])", "invalid type: integer `0`, expected variant identifier" + form},
        {R"([0.5, 1.5, 2.5])", "invalid type: floating point `0.5`, expected variant identifier" + form},
        {R"([])", "invalid length 0, expected adjacently tagged enum NumericData" + form},
        {R"([10, [1]])", "invalid value: integer `10`, expected variant index 0 <= i < 10" + form,
         kelvo::json::Origin::HeldBack},
        {R"("Uint8")", "invalid type: string \"Uint8\", expected adjacently tagged enum NumericData" + form},
        {R"(null)", "invalid type: null, expected adjacently tagged enum NumericData" + form},
        // An element error inside a list form is about the content: no note.
        {R"(["Uint8", [256]])", "[1][0]: invalid value: integer `256`, expected a whole number from 0 to 255"},
    };
    // Each case compares the whole message text, note included.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { read_numeric_data(Json::parse(c.json), c.origin); }), c.message) << c.json;

    // The parser keeps one of two equal keys, so a repeated key is built by hand.
    for (const char* key : {"dtype", "values"}) {
        // The object is edited as a sequence of pairs, so push_back appends a second entry with
        // the same key.
        Json v = Json::parse(R"({"dtype": "Uint8", "values": []})");
        v.get_ref<Json::object_t&>().push_back({key, v[key]});
        // Called without an origin, so the reader's default is used.
        EXPECT_EQ(error_text([&] { read_numeric_data(v); }), fmt::format("duplicate field `{}`{}", key, form));
    }
}

// 4294967297 (2^32 + 1) reads as 4294967296 in f32, and 16777217 (2^24 + 1) as 16777216, the
// nearest floats.
TEST(NumericData, ConversionsAndBounds) {
    auto u64 = NumericData::from_vector<std::uint64_t>({4294967297ull});
    EXPECT_EQ(u64.get_f32(0), 4294967296.0f);
    auto i64 = NumericData::from_vector<std::int64_t>({16777217});
    EXPECT_EQ((*i64.as_f32())[0], 16777216.0f);

    auto f32 = NumericData::from_vector<float>({1.0f, 2.0f});
    // A Float32 column hands out its own elements.
    EXPECT_EQ(f32.as_f32().get(), f32.values_if<float>()->get());
    auto copy = f32.clone();
    // The clone also points at the same elements.
    EXPECT_EQ(copy.values_if<float>()->get(), f32.values_if<float>()->get());

    NumericData empty = NumericData::from_vector<std::int16_t>({});
    EXPECT_EQ(empty.len(), 0u);
    // The unary plus turns each captureless lambda into a plain function pointer, so the list has
    // one element type.
    for (auto access : {+[](const NumericData& d) { d.get_f32(0); }, +[](const NumericData& d) { d.get_f64(0); },
                        +[](const NumericData& d) { d.format_element(0); }})
        EXPECT_EQ(error_text([&] { access(empty); }), "index out of bounds: the len is 0 but the index is 0");
    // Index 2 of a two-element column is one past the end, and the message names both numbers.
    EXPECT_EQ(error_text([&] { f32.get_f32(2); }), "index out of bounds: the len is 2 but the index is 2");
}

// Elements print as the shortest decimal that reads back to the same value, never in exponent
// form. 0.1f prints "0.1", 1.2345678901234567e18 pads its shortest digits with zeros, and 3 * 2^24
// = 50331648 as a float prints "50331650". Negative zero keeps its sign. Integers print exactly.
TEST(NumericData, FormatElement) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        NumericData data;
        const char* text;
    } cases[] = {
        {NumericData::from_vector<float>({3.0f}), "3"},
        {NumericData::from_vector<float>({0.1f}), "0.1"},
        {NumericData::from_vector<double>({1e20}), "100000000000000000000"},
        {NumericData::from_vector<double>({1.2345678901234567e18}), "1234567890123456800"},
        {NumericData::from_vector<float>({1e21f}), "1000000000000000000000"},
        {NumericData::from_vector<float>({16777216.0f * 3}), "50331650"},
        {NumericData::from_vector<double>({1.5e-7}), "0.00000015"},
        {NumericData::from_vector<double>({-0.0}), "-0"},
        {NumericData::from_vector<double>({nan}), "NaN"},
        {NumericData::from_vector<float>({-INFINITY}), "-inf"},
        {NumericData::from_vector<std::int8_t>({-128}), "-128"},
        {NumericData::from_vector<std::uint8_t>({200}), "200"},
        {NumericData::from_vector<std::uint64_t>({18446744073709551615ull}), "18446744073709551615"},
    };
    // Each column holds one element and index 0 is formatted.
    for (const auto& c : cases) EXPECT_EQ(c.data.format_element(0), c.text) << c.text;
}

// debug_text shows the type name and the values. Equal contents give equal text, and the same
// values under another type give different text.
TEST(NumericData, DebugTextTellsColumnsApart) {
    auto a = NumericData::from_vector<std::uint8_t>({1, 2});
    EXPECT_EQ(a.debug_text(), "Uint8([1, 2])");
    EXPECT_EQ(NumericData::from_vector<std::uint8_t>({1, 2}).debug_text(), a.debug_text());
    EXPECT_NE(NumericData::from_vector<std::uint16_t>({1, 2}).debug_text(), a.debug_text());
    // Float64 values keep a decimal point, so 1 prints as 1.0.
    EXPECT_EQ(NumericData::from_vector<double>({1.0, 0.5}).debug_text(), "Float64([1.0, 0.5])");
}

// Positions a composite works out for its sublayers stay 32-bit while they fit one, and
// are kept in double once one does not, rather than turn into an infinity.
TEST(NumericData, PositionColumns) {
    // Infinity and NaN in the input do not force Float64.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        std::vector<double> values;
        std::string column;
    } cases[] = {
        {"pixels", {10.5, 1.0 / 3.0}, "Float32([10.5, 0.33333334])"},
        {"the largest float", {3.4028234663852886e38, -3.4028234e38}, "Float32([340282350000000000000000000000000000000.0, -340282350000000000000000000000000000000.0])"},
        {"a value past it", {10.0, 1e39}, "Float64([10.0, 1000000000000000000000000000000000000000.0])"},
        {"a value past it, negative", {-4e40, 1.0 / 3.0}, "Float64([-40000000000000000000000000000000000000000.0, 0.3333333333333333])"},
        {"what is no finite number anyway", {kInf, kNaN}, "Float32([inf, NaN])"},
        {"none", {}, "Float32([])"},
    };
    // Elements<double> is built from the vector's range.
    for (const auto& c : cases)
        EXPECT_EQ(position_column(kelvo::Elements<double>(c.values.begin(), c.values.end())).debug_text(), c.column)
            << c.label;
}

// The width is the element count capped at the limit, but at least 1. The height is the number of
// rows needed. partial_texels counts the elements of a last, unfilled row. For 8192 * 3 + 5 that
// gives 3 full rows, 5 more texels and a height of 4. Past 8192 * 8192 the height stays 8192 and
// truncated is set.
TEST(NumericDataTexture, Layout) {
    struct Case {
        std::uint64_t n;
        std::uint32_t width, height, full_rows, partial;
        bool truncated;
    } cases[] = {
        {0, 1, 1, 0, 0, false},
        {10, 10, 1, 1, 0, false},
        {8192, 8192, 1, 1, 0, false},
        {8193, 8192, 2, 1, 1, false},
        {8192ull * 3 + 5, 8192, 4, 3, 5, false},
        {8192ull * 8192, 8192, 8192, 8192, 0, false},
        {8192ull * 8192 + 1, 8192, 8192, 8192, 0, true},
    };
    for (const auto& c : cases) {
        auto l = data_texture_layout(c.n, 8192);
        EXPECT_EQ(l.width, c.width) << c.n;
        EXPECT_EQ(l.height, c.height) << c.n;
        EXPECT_EQ(l.full_rows, c.full_rows) << c.n;
        EXPECT_EQ(l.partial_texels, c.partial) << c.n;
        EXPECT_EQ(l.truncated, c.truncated) << c.n;
    }
    // 67108865 is 8192 * 8192 + 1, one more than the texture holds.
    EXPECT_EQ(too_large_message("Bitmask Data Texture", 67108865, 8192),
              "Bitmask Data Texture: 67108865 elements do not fit one data texture of the device, which holds at "
              "most 67108864 (8192x8192)");
}

// Unsigned integer formats read as u32 in WGSL and signed ones as i32. R32Float is sampled as
// unfilterable float.
TEST(NumericDataTexture, TexelTypes) {
    EXPECT_EQ(wgsl_texel_type(WGPUTextureFormat_R16Uint), "u32");
    EXPECT_EQ(wgsl_texel_type(WGPUTextureFormat_R8Sint), "i32");
    EXPECT_EQ(wgsl_texel_type(WGPUTextureFormat_R32Float), "f32");
    EXPECT_EQ(sample_type(WGPUTextureFormat_R32Sint), WGPUTextureSampleType_Sint);
    EXPECT_EQ(sample_type(WGPUTextureFormat_R32Float), WGPUTextureSampleType_UnfilterableFloat);
}

// Reads the texture's size and the texels of `probes` (element indices laid out as
// flat_texel_coord does) back through a compute pass, since data textures cannot be
// copied from.
std::vector<std::int32_t> probe_texture(const kelvo::gpu::Context& gpu, const DataTexture& t,
                                        const std::vector<std::uint32_t>& probes) {
    // Placeholder {0} is the texel type, {1} the probe count and {2} the probes as "0u, 1u, ...".
    // Doubled braces are literal WGSL braces. Element idx is read at (idx % width, idx / width),
    // row by row. Each texel is bitcast to i32, so one output array serves every texel type and
    // floats compare by bit pattern.
    std::string wgsl = fmt::format(R"(
@group(0) @binding(0) var tex: texture_2d<{0}>;
@group(0) @binding(1) var<storage, read_write> out: array<i32>;
const probes = array<u32, {1}>({2});
@compute @workgroup_size(1) fn main() {{
    let size = textureDimensions(tex);
    out[0] = i32(size.x);
    out[1] = i32(size.y);
    for (var i = 0u; i < {1}u; i++) {{
        let idx = probes[i];
        out[i + 2u] = bitcast<i32>(textureLoad(tex, vec2u(idx % size.x, idx / size.x), 0).x);
    }}
}})",
                                   t.wgsl_texel_type(), probes.size(), fmt::format("{}u", fmt::join(probes, "u, ")));
    auto pipeline = kelvo::gpu::create_compute_pipeline(gpu, "probe", wgsl);
    // Two slots for width and height, then one per probe, 4 bytes each.
    const std::uint64_t size = (probes.size() + 2) * 4;
    // The output buffer starts zero-filled.
    std::vector<std::byte> zeros(size);
    auto out = kelvo::gpu::create_buffer_with_data(gpu, "probe out", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc,
                                                   zeros);
    // The bind group layout is taken from the pipeline's group 0, whose bindings 0 and 1 match the
    // WGSL declarations.
    kelvo::gpu::BindGroupLayout layout(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
    WGPUBindGroupEntry entries[2] = {WGPU_BIND_GROUP_ENTRY_INIT, WGPU_BIND_GROUP_ENTRY_INIT};
    entries[0].binding = 0;
    entries[0].textureView = t.view.get();
    entries[1].binding = 1;
    entries[1].buffer = out.get();
    entries[1].size = size;
    WGPUBindGroupDescriptor descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    descriptor.layout = layout.get();
    descriptor.entryCount = 2;
    descriptor.entries = entries;
    kelvo::gpu::BindGroup group(wgpuDeviceCreateBindGroup(gpu.device(), &descriptor));
    // A single workgroup of one invocation runs the shader, and `size` bytes of the output are
    // read back.
    auto bytes = kelvo::gpu::run_compute_and_read(gpu, "probe", pipeline.get(), group.get(), {1, 1, 1}, out.get(), size);
    // memcpy copies the bytes into int32 values without reinterpreting the byte buffer in place.
    std::vector<std::int32_t> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// The expected layouts below assume a limit of 8192, so the test asserts it first.
TEST(NumericDataTexture, UploadOnTheDevice) {
    auto gpu = kelvo::gpu::Context::create();
    if (!gpu) GTEST_SKIP() << "no GPU adapter";
    ASSERT_EQ(gpu->max_texture_dimension_2d(), 8192u);

    // 8193 elements need 2 rows of 8192, so element 8192 is the only texel of the second row.
    // Probe 8193 lies past the column in that row and reads 0.
    kelvo::Elements<std::int64_t> wide(8193, 5);
    // 2^31 is exactly representable as a float.
    wide[1] = 2147483648;  // the value, not its low 32 bits (which read -2147483648)
    wide[8192] = -7;       // the only texel of the second row
    kelvo::Elements<std::uint64_t> unsigned_wide{4294967297ull, 3};
    // Float texels come back as raw bits, so the expected values are bit patterns too.
    const auto bits = [](float f) { return std::bit_cast<std::int32_t>(f); };
    // Ten bytes of value 9 fill one row of width 10.
    kelvo::Elements<std::uint8_t> bytes(10, 9);
    struct Case {
        const char* label;
        NumericData data;
        WGPUTextureFormat format;
        std::vector<std::uint32_t> probes;
        std::vector<std::int32_t> expected;  // width, height, then the probed texels
    } cases[] = {
        {"int64 as nearest floats, into a second row", NumericData::from_vector(wide), WGPUTextureFormat_R32Float,
         {0, 1, 8191, 8192, 8193}, {8192, 2, bits(5), bits(2147483648.0f), bits(5), bits(-7), 0}},
        {"uint64 past 2^32 as its nearest float", NumericData::from_vector(unsigned_wide), WGPUTextureFormat_R32Float,
         {0, 1}, {2, 1, bits(4294967296.0f), bits(3)}},
        {"uint8 own bytes", NumericData::from_vector(bytes), WGPUTextureFormat_R8Uint, {0, 9}, {10, 1, 9, 9}},
        {"empty column", NumericData::from_vector<float>({}), WGPUTextureFormat_R32Float, {0}, {1, 1, 0}},
    };
    // Each case checks the chosen format, then the size and the probed texels.
    for (const auto& c : cases) {
        DataTexture t = c.data.create_data_texture(*gpu, c.label);
        EXPECT_EQ(t.format, c.format) << c.label;
        EXPECT_EQ(probe_texture(*gpu, t, c.probes), c.expected) << c.label;
    }
    // One element past what a texture holds is refused, naming the size and the limit,
    // rather than uploaded without its last row.
    const NumericData too_long = NumericData::from_vector(kelvo::Elements<std::uint8_t>(8192u * 8192u + 1, 1));
    // The column is one element too long. If no error is thrown, the test records a failure.
    try {
        too_long.create_data_texture(*gpu, "mask");
        ADD_FAILURE() << "a column past the texture was uploaded";
    } catch (const kelvo::Error& e) {
        // The message begins with the label passed to create_data_texture.
        EXPECT_STREQ(e.what(), "mask: 67108865 elements do not fit one data texture of the device, which holds at "
                               "most 67108864 (8192x8192)");
    }
    // 1e300 is past the float range and lands in the R32Float texture as infinity. 0.5 is exact.
    DataTexture f = NumericData::from_vector<double>({1e300, 0.5}).create_data_texture(*gpu, "f64");
    auto texels = probe_texture(*gpu, f, {0, 1});
    EXPECT_EQ(std::bit_cast<float>(texels[2]), INFINITY);
    EXPECT_EQ(std::bit_cast<float>(texels[3]), 0.5f);
}

}  // namespace
