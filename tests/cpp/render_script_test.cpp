/*
 * Checks that render_script turns a RenderParams document into program text in each code format,
 * and that it reads code_format names. Four documents, each built fresh by a factory listed in
 * kDocuments, feed two tests. The golden-file test compares every format's output byte for byte
 * with files in the source tree. The JSON round trip has read_back rebuild a RenderParams from the
 * written JSON, and expect_same compares it field by field with the original. The other tests each
 * pin one piece: number text, the printers and call builders, quoting of text that must stay data,
 * placement of the default version, and the errors of the code_format reader.
 */
#include <gtest/gtest.h>

#include "tests/cpp/test_support.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "core/json_read.hpp"
#include "core/nesting_limit.hpp"
#include "core/params.hpp"
#include "core/render_script.hpp"

using kelvo::json::Json;
using kelvo::params::RenderParams;
namespace rs = kelvo::render_script;

namespace {

// ---- Documents shared by the golden files, the read-back checks and the Python test ----

RenderParams default_document() { return RenderParams{}; }

// Sets nearly every field away from its default so that each writer branch is taken. The layer
// parameters carry keys that are not identifiers, nulls inside lists and objects, empty containers
// and escapes inside a string. The "##" in one key makes the Rust formats need a raw string with
// three hash signs, and the axis domain of 1e21 is printed in exponent form.
RenderParams full_document() {
    using namespace kelvo::params;
    RenderParams p;
    p.schema_version.reset();  // exported as the default version
    p.width = 640;
    p.height = 480;
    p.device_pixel_ratio = 2.0f;
    // The float literals are widened into the double array, so an entry such as 0.1f is stored and
    // written as 0.10000000149011612, not as 0.1.
    p.camera_view = std::array<double, 16>{1.5f, 0, 0, 0, 0, 1.5f, 0, 0, 0, 0, 1, 0, 0.1f, -0.25f, 0, 1};
    p.aspect_ratio_mode = kelvo::render_traits::AspectRatioMode::Cover;
    p.aspect_ratio_alignment_mode = kelvo::render_traits::AspectRatioAlignmentMode::Start;
    p.view_mode = ViewMode::ThreeD;
    p.layers.push_back({"PointLayer", Json::parse(R"({
        "layer_id": "points",
        "x": {"dtype": "Float32", "values": [1, 2.5, 3]},
        "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
        "data-key": "a##b",
        "$ok_key1": [1, "two", true],
        "with_null": [1, null],
        "empty_list": [],
        "empty_obj": {},
        "bounds": {"margin_left": 0.1, "margin_top": null},
        "note": "tab\there \"quoted\" back\\slash é"
    })")});
    p.layers.push_back({"AxisLinearLayer", Json::parse(R"({"layer_id": "x_axis", "domain": [0.0, 1e21]})")});
    p.plot_id = "full_plot";
    // An HTTP store with request options set sits beside a local store with two extensions and an
    // in-memory store with none, so each kind of store is written and read back.
    HttpStoreParams http{"https://data.example.org/cells.zarr", RequestInit{}};
    http.options->method = "GET";
    http.options->headers = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer x"}};
    p.stores = StoresMap{
        {"remote", ZarrStoreInfo{http, std::nullopt}},
        {"local", ZarrStoreInfo{LocalStoreParams{"/data/img.ome.zarr"},
                                std::vector{ZarrStoreExtension::ZipAsVirtualZarr, ZarrStoreExtension::TiffAsVirtualZarr}}},
        {"memory", ZarrStoreInfo{MemoryStoreParams{"hello"}, std::nullopt}},
    };
    p.wait_for_store_gets = false;
    p.timeout = 5000;
    p.cache_enabled = false;
    p.svg_compression_enabled = true;
    p.svg_include_document = false;
    // margin_right stays unset, so one null margin is written beside three set ones.
    p.margin_left = 0.1f;
    p.margin_top = 20.0f;
    p.margin_bottom = 7.5f;
    p.pickable = true;
    // The render and compute backends differ, so swapping the two on write or on read would fail
    // the round trip.
    p.render_backend = RenderBackend::Gpu;
    p.compute_backend = RenderBackend::Cpu;
    return p;
}

// Switches the graphics format to Vector, which changes the function or output name each format
// emits. It sets all four margins and gives an empty store map, which must read back as an empty
// map rather than as an absent one.
RenderParams vector_document() {
    RenderParams p;
    p.format = kelvo::params::GraphicsFormat::Vector;
    p.plot_id = "my plot";
    p.margin_left = 2.0f;
    p.margin_right = 3.0f;
    p.margin_top = 4.0f;
    p.margin_bottom = 5.0f;
    p.stores = kelvo::params::StoresMap{};
    p.layers.push_back({"TextLayer", Json::parse(R"({"layer_id": "t", "text": ["a", "b"], "font_size": 12.0})")});
    return p;
}

// Text that would run as code if a format placed it unescaped.
RenderParams hostile_document() {
    // The schema version holds a quote, a line break, and shell, comment and template syntax. The
    // plot id holds an apostrophe, backticks, a backslash, an HTML entity and a line break. The
    // layer holds a closing script tag, an HTML comment opener and keys that no target language
    // accepts as a bare name; HostileTextStaysData checks how each format quotes them.
    RenderParams p;
    p.schema_version = "1.0\"\nimport os; os.system('touch pwned') # </script> ${x} $(touch pwned)";
    p.plot_id = "it's $(touch pwned) `touch pwned` \"q\" \\ &amp;\nnext";
    p.layers.push_back({"TextLayer", Json::parse(R"({
        "text": ["</script><script>alert(1)</script>", "<!-- x"],
        "x-y": 1,
        "a = system(\"touch pwned\"), b": 2,
        "NULL": 3,
        "..1": 4
    })")});
    return p;
}

// Pairs a document factory with the name used for its subdirectory of the golden directory and in
// failure messages.
struct NamedDocument {
    const char* name;
    RenderParams (*make)();
};
// Each test calls make again, so a test that changes its copy leaves the others unaffected.
const NamedDocument kDocuments[] = {
    {"default", default_document},
    {"full", full_document},
    {"vector", vector_document},
    {"hostile", hostile_document},
};

// Maps a code format to the extension of its golden file. An expression format and its script form
// share one extension, and "txt" is answered only for a value the switch does not name.
const char* extension(rs::CodeFormat format) {
    using F = rs::CodeFormat;
    switch (format) {
        case F::ExpressionRust:
        case F::ScriptRust: return "rs";
        case F::ExpressionPython:
        case F::ScriptPython: return "py";
        case F::ExpressionR:
        case F::ScriptR: return "R";
        case F::ExpressionJs:
        case F::ScriptJs: return "js";
        case F::ExpressionJsx:
        case F::ScriptReact: return "jsx";
        case F::ScriptHtml:
        case F::ScriptHtmlReact: return "html";
        case F::Json: return "json";
        case F::ScriptBash: return "sh";
    }
    return "txt";
}

// KELVO_SOURCE_DIR is used as the root, so the golden files are read from and rewritten in the
// source tree, not in the build directory.
std::filesystem::path golden_dir() { return std::filesystem::path(KELVO_SOURCE_DIR) / "tests/golden/render_script"; }

// Reads in binary mode so the comparison sees the bytes as written, line endings included. The
// golden test checks that the file exists before calling this.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using kelvo::test::error_text;

// Lists the keys in the object's own iteration order. The tests compare the result with lists in
// written order, so they check member order as well as membership.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Reads an exported document back into a RenderParams, so that what was written can be
// compared with what it was written from.
RenderParams read_back(const Json& d) {
    namespace j = kelvo::json;
    using namespace kelvo::params;
    // A null margin reads back as absent.
    auto f32_or_absent = [](const Json& v) { return v.is_null() ? std::nullopt : std::optional(j::read_f32(v)); };
    // A backend name becomes its index in kRenderBackendNames, cast to the enum, so the table's
    // order must match the enum's.
    auto backend = [](const Json& v) -> std::optional<RenderBackend> {
        if (v.is_null()) return std::nullopt;
        return static_cast<RenderBackend>(j::variant_index(j::read_string(v), kRenderBackendNames));
    };
    RenderParams p;
    // A null version reads back as absent. The writer puts the default version in place of an
    // unset one, and the round-trip test mirrors that on the original.
    p.schema_version = d.at("schema_version").is_null() ? std::nullopt : std::optional(j::read_string(d.at("schema_version")));
    p.width = j::read_u32(d.at("width"));
    p.height = j::read_u32(d.at("height"));
    p.format = static_cast<GraphicsFormat>(j::variant_index(j::read_string(d.at("format")), kGraphicsFormatNames));
    p.device_pixel_ratio = j::read_f32(d.at("device_pixel_ratio"));
    if (!d.at("camera_view").is_null()) {
        std::array<double, 16> m{};
        // Each of the 16 entries is read as a double, so the matrix round trips at full double
        // precision.
        j::read_fixed(d.at("camera_view"), 16, "16 floats", j::Origin::Direct,
                      [&](std::size_t i, const Json& v) { m[i] = j::read_f64(v); });
        p.camera_view = m;
    }
    p.aspect_ratio_mode = static_cast<kelvo::render_traits::AspectRatioMode>(
        j::variant_index(j::read_string(d.at("aspect_ratio_mode")), kelvo::render_traits::kAspectRatioModeNames));
    p.aspect_ratio_alignment_mode = static_cast<kelvo::render_traits::AspectRatioAlignmentMode>(
        j::variant_index(j::read_string(d.at("aspect_ratio_alignment_mode")), kelvo::render_traits::kAlignmentNames));
    p.view_mode = static_cast<ViewMode>(j::variant_index(j::read_string(d.at("view_mode")), kViewModeNames));
    // plot_type has no field in RenderParams, so it is checked here instead of read.
    EXPECT_EQ(d.at("plot_type"), "LayeredPlot");
    // Layers come from plot_params.layers. Their parameters are kept as JSON, so expect_same can
    // compare their member order.
    for (const auto& layer : d.at("plot_params").at("layers"))
        p.layers.push_back({j::read_string(layer.at("layer_type")), layer.at("layer_params")});
    p.plot_id = j::read_string(d.at("plot_id"));
    p.stores = read_stores(d.at("stores"));
    p.wait_for_store_gets = j::read_bool(d.at("wait_for_store_gets"));
    p.timeout = d.at("timeout").is_null() ? std::nullopt : std::optional(j::read_u32(d.at("timeout")));
    p.cache_enabled = j::read_bool(d.at("cache_enabled"));
    p.svg_compression_enabled = j::read_bool(d.at("svg_compression_enabled"));
    p.svg_include_document = j::read_bool(d.at("svg_include_document"));
    p.margin_left = f32_or_absent(d.at("margin_left"));
    p.margin_right = f32_or_absent(d.at("margin_right"));
    p.margin_top = f32_or_absent(d.at("margin_top"));
    p.margin_bottom = f32_or_absent(d.at("margin_bottom"));
    p.pickable = j::read_bool(d.at("pickable"));
    p.render_backend = backend(d.at("render_backend"));
    p.compute_backend = backend(d.at("compute_backend"));
    return p;
}

// Compares every field, with the label in the trace. On a layer-count mismatch the ASSERT returns
// from this function, so the loop below never indexes past the shorter list.
void expect_same(const RenderParams& a, const RenderParams& b, const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(a.schema_version, b.schema_version);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.format, b.format);
    EXPECT_EQ(a.device_pixel_ratio, b.device_pixel_ratio);
    EXPECT_EQ(a.camera_view, b.camera_view);
    EXPECT_EQ(a.aspect_ratio_mode, b.aspect_ratio_mode);
    EXPECT_EQ(a.aspect_ratio_alignment_mode, b.aspect_ratio_alignment_mode);
    EXPECT_EQ(a.view_mode, b.view_mode);
    ASSERT_EQ(a.layers.size(), b.layers.size());
    for (std::size_t i = 0; i < a.layers.size(); ++i) {
        EXPECT_EQ(a.layers[i].layer_type, b.layers[i].layer_type);
        EXPECT_EQ(a.layers[i].layer_params, b.layers[i].layer_params);
        // Same members in the same order, not only the same set.
        EXPECT_EQ(a.layers[i].layer_params.dump(), b.layers[i].layer_params.dump());
    }
    EXPECT_EQ(a.plot_id, b.plot_id);
    EXPECT_EQ(a.stores, b.stores);
    EXPECT_EQ(a.wait_for_store_gets, b.wait_for_store_gets);
    EXPECT_EQ(a.timeout, b.timeout);
    EXPECT_EQ(a.cache_enabled, b.cache_enabled);
    EXPECT_EQ(a.svg_compression_enabled, b.svg_compression_enabled);
    EXPECT_EQ(a.svg_include_document, b.svg_include_document);
    EXPECT_EQ(a.margin_left, b.margin_left);
    EXPECT_EQ(a.margin_right, b.margin_right);
    EXPECT_EQ(a.margin_top, b.margin_top);
    EXPECT_EQ(a.margin_bottom, b.margin_bottom);
    EXPECT_EQ(a.pickable, b.pickable);
    EXPECT_EQ(a.render_backend, b.render_backend);
    EXPECT_EQ(a.compute_backend, b.compute_backend);
}

// The JSON inside the raw string of a Rust output.
Json rust_embedded_json(const std::string& text) {
    auto open = text.find("r#");
    auto quote = text.find('"', open);
    std::string hashes = text.substr(open + 1, quote - open - 1);
    auto close = text.find("\"" + hashes, quote + 1);
    return Json::parse(text.substr(quote + 1, close - quote - 1));
}

// ---- Golden files ----

// Set KELVO_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change of output.
TEST(RenderScriptGolden, EveryFormatOfEveryDocument) {
    // Only the presence of the variable is checked, so any value, even 0, switches the test to
    // rewriting.
    bool update = std::getenv("KELVO_UPDATE_GOLDEN") != nullptr;
    for (const auto& doc : kDocuments) {
        // The index is cast to CodeFormat, so kCodeFormatNames must list the formats in enum
        // order.
        for (std::size_t i = 0; i < rs::kCodeFormatNames.size(); ++i) {
            auto format = static_cast<rs::CodeFormat>(i);
            // For example, the Bash script of the full document is full/ScriptBash.sh.
            auto path = golden_dir() / doc.name / fmt::format("{}.{}", rs::kCodeFormatNames[i], extension(format));
            std::string text = rs::render_to_script(doc.make(), format);
            if (update) {
                std::filesystem::create_directories(path.parent_path());
                // Rewritten files are not compared, so a run that updates always passes.
                std::ofstream(path, std::ios::binary) << text;
                continue;
            }
            // A missing file stops the whole test instead of being reported for each format.
            ASSERT_TRUE(std::filesystem::exists(path)) << path;
            EXPECT_EQ(text, read_file(path)) << path;
        }
    }
}

// ---- The document ----

TEST(RenderScript, DefaultDocumentHas25KeysWithNulls) {
    // A default document writes all 25 keys in this order. The nine optional ones are null, the
    // layers are wrapped in plot_params and the default schema version is filled in.
    Json d = Json::parse(rs::render_to_script(RenderParams{}, rs::CodeFormat::Json));
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{
                              "schema_version", "width", "height", "format", "device_pixel_ratio", "camera_view",
                              "aspect_ratio_mode", "aspect_ratio_alignment_mode", "view_mode", "plot_type",
                              "plot_params", "plot_id", "stores", "wait_for_store_gets", "timeout", "cache_enabled",
                              "svg_compression_enabled", "svg_include_document", "margin_left", "margin_right",
                              "margin_top", "margin_bottom", "pickable", "render_backend", "compute_backend"}));
    for (const char* key : {"camera_view", "stores", "timeout", "margin_left", "margin_right", "margin_top",
                            "margin_bottom", "render_backend", "compute_backend"})
        EXPECT_TRUE(d.at(key).is_null()) << key;
    EXPECT_EQ(d.at("plot_params"), Json::parse(R"({"layers": []})"));
    EXPECT_EQ(d.at("schema_version"), "0.1.23");
}

TEST(RenderScript, JsonOutputReadsBackToTheDocument) {
    for (const auto& doc : kDocuments) {
        RenderParams original = doc.make();
        std::string text = rs::render_to_script(original, rs::CodeFormat::Json);
        // The JSON format ends without a trailing newline.
        EXPECT_NE(text.back(), '\n') << doc.name;
        RenderParams back = read_back(Json::parse(text));
        // full_document unsets the version, and the writer puts the default in its place.
        if (!original.schema_version) original.schema_version = "0.1.23";
        expect_same(back, original, doc.name);
    }
}

// Infinity and NaN have no JSON number form, so each is written as null. Finite entries beside
// them, such as the zeros of the matrix, stay numbers.
TEST(RenderScript, NonFiniteFloatsAreWrittenAsNull) {
    RenderParams p;
    p.device_pixel_ratio = std::numeric_limits<float>::infinity();
    p.margin_left = std::nanf("");
    std::array<double, 16> m{};
    m[3] = -std::numeric_limits<double>::infinity();
    p.camera_view = m;
    Json d = rs::write_render_params(p);
    EXPECT_TRUE(d.at("device_pixel_ratio").is_null());
    EXPECT_TRUE(d.at("margin_left").is_null());
    EXPECT_TRUE(d.at("camera_view").at(3).is_null());
    EXPECT_EQ(d.at("camera_view").at(0), 0.0);
    // A null pixel ratio or margin is not given to the command line.
    std::string bash = rs::render_to_script(p, rs::CodeFormat::ScriptBash);
    EXPECT_EQ(bash.find("--device-pixel-ratio"), std::string::npos);
    EXPECT_EQ(bash.find("--margin-left"), std::string::npos);
    // A null inside the camera matrix is still passed, as part of the comma-separated flag value.
    EXPECT_NE(bash.find(R"(--camera-view "0.0,0.0,0.0,null,)"), std::string::npos);
}

// The Rust formats embed the document in a raw string in exactly this key order: plot_type and
// plot_params removed, layers moved to the end, and compute_backend written before render_backend.
// The layers themselves equal those of the written document.
TEST(RenderScript, RustFormatsCarryTheHoistedDocument) {
    RenderParams p = full_document();
    std::vector<std::string> order{"schema_version", "width", "height", "format", "device_pixel_ratio", "camera_view",
                                   "aspect_ratio_mode", "aspect_ratio_alignment_mode", "view_mode", "compute_backend",
                                   "render_backend", "plot_id", "stores", "wait_for_store_gets", "timeout",
                                   "cache_enabled", "svg_compression_enabled", "svg_include_document", "margin_left",
                                   "margin_right", "margin_top", "margin_bottom", "pickable", "layers"};
    Json written = rs::write_render_params(p);
    for (auto format : {rs::CodeFormat::ExpressionRust, rs::CodeFormat::ScriptRust}) {
        Json hoisted = rust_embedded_json(rs::render_to_script(p, format));
        EXPECT_EQ(keys_of(hoisted), order);
        EXPECT_EQ(hoisted.at("layers"), written.at("plot_params").at("layers"));
        EXPECT_EQ(hoisted.at("schema_version"), "0.1.23");
    }
    // The layer holds "##", so the raw string needs three hash signs.
    std::string expr = rs::render_to_script(p, rs::CodeFormat::ExpressionRust);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(expr.rfind("kelvo::render(serde_json::from_str::<kelvo::RenderParams>(r###\"{", 0), 0u) << expr;
    const std::string tail = "}\"###).unwrap())\n";
    EXPECT_EQ(expr.substr(expr.size() - tail.size()), tail);
}

// Hoisting drops plot_type, keeps the other members in their order, including format as given, and
// adds an empty layers list when plot_params is absent.
TEST(RenderScript, ErgonomicParamsWithoutLayers) {
    Json d = Json::parse(R"({"format": "Vector", "plot_type": "LayeredPlot", "x": 1})");
    Json hoisted = rs::ergonomic_render_params(d);
    EXPECT_EQ(hoisted.dump(), R"({"format":"Vector","x":1,"layers":[]})");
}

// ---- Numbers ----

TEST(RenderScript, NumberText) {
    // Doubles always carry a fraction or an exponent. Whole values get ".0" and switch to exponent
    // form at 1e16, while 1e15 stays positional; small values are positional at 0.00001 and in
    // exponent form by 1.5e-7. Integers print without ".0", the largest uint64 exactly, and NaN as
    // null. The widened 0.1f shows the double's digits, not the float's.
    struct Case {
        const char* label;
        Json value;
        const char* text;
    } cases[] = {
        {"widened 0.1f", static_cast<double>(0.1f), "0.10000000149011612"},
        {"whole float", 2.0, "2.0"},
        {"negative zero", -0.0, "-0.0"},
        {"zero", 0.0, "0.0"},
        {"fraction", 123.456, "123.456"},
        {"large whole", 1e15, "1000000000000000.0"},
        {"exponent from 1e16", 1e16, "1e16"},
        {"large", 1e21, "1e21"},
        {"large with digits", 1.25e22, "1.25e22"},
        {"small positional", 0.00001, "0.00001"},
        {"small exponent", 1.5e-7, "1.5e-7"},
        {"negative", -2.5, "-2.5"},
        {"nan", std::nan(""), "null"},
        {"integer", 5, "5"},
        {"negative integer", -3, "-3"},
        {"unsigned max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(rs::number_text(c.value), c.text) << c.label;
}

// The widened text of 0.1f must appear in every format, so none prints the float's own shorter
// form. The Bash line also fixes the flag's indent and its line continuation.
TEST(RenderScript, MarginOfOneTenthInEveryFormat) {
    RenderParams p;
    p.margin_left = 0.1f;
    for (std::size_t i = 0; i < rs::kCodeFormatNames.size(); ++i) {
        std::string text = rs::render_to_script(p, static_cast<rs::CodeFormat>(i));
        EXPECT_NE(text.find("0.10000000149011612"), std::string::npos) << rs::kCodeFormatNames[i];
    }
    EXPECT_NE(rs::render_to_script(p, rs::CodeFormat::ScriptBash).find("  --margin-left 0.10000000149011612 \\\n"),
              std::string::npos);
}

// The JSX props use camelCase names and drop null margins. The expected list fixes exactly which
// props a default document keeps besides marginTop.
TEST(RenderScript, NullMarginsLeftOutOfPropsAndFlags) {
    RenderParams p;
    p.margin_top = 4.0f;
    Json props = rs::jsx_props_value(rs::write_render_params(p));
    EXPECT_EQ(keys_of(props), (std::vector<std::string>{"schemaVersion", "width", "height", "format",
                                                        "aspectRatioMode", "aspectRatioAlignmentMode", "viewMode",
                                                        "plotType", "plotParams", "plotId", "marginTop"}));
    // The Bash script passes only the margin that is set.
    std::string bash = rs::render_to_script(p, rs::CodeFormat::ScriptBash);
    EXPECT_NE(bash.find("--margin-top 4.0 \\"), std::string::npos);
    for (const char* flag : {"--margin-left", "--margin-right", "--margin-bottom"})
        EXPECT_EQ(bash.find(flag), std::string::npos) << flag;
    // Null margins stay in the formats that print the whole document.
    EXPECT_NE(rs::render_to_script(p, rs::CodeFormat::ExpressionPython).find("    margin_left=None,\n"), std::string::npos);
    EXPECT_NE(rs::render_to_script(p, rs::CodeFormat::ExpressionR).find("  margin_left = NULL,\n"), std::string::npos);
}

// ---- Function names by format ----

TEST(RenderScript, VectorFormatSwitchesTheCalls) {
    // Each case gives, for one format, text that appears only in raster output and its counterpart
    // for vector output.
    struct Case {
        rs::CodeFormat format;
        const char* raster;
        const char* vector;
    } cases[] = {
        {rs::CodeFormat::ExpressionPython, "render_to_image(\n", "render_to_svg(\n"},
        {rs::CodeFormat::ScriptPython, "from kelvo import render_to_image\n", "from kelvo import render_to_svg\n"},
        {rs::CodeFormat::ExpressionR, "render_to_raster(\n", "render_to_svg(\n"},
        {rs::CodeFormat::ExpressionJs, "renderToArray({\n", "renderToString({\n"},
        {rs::CodeFormat::ScriptJs, "await renderToArray(renderParams);", "await renderToString(renderParams);"},
        {rs::CodeFormat::ScriptBash, "--output plot.png \\", "--output plot.svg \\"},
    };
    RenderParams raster;
    RenderParams vector;
    vector.format = kelvo::params::GraphicsFormat::Vector;
    for (const auto& c : cases) {
        auto name = rs::code_format_name(c.format);
        EXPECT_NE(rs::render_to_script(raster, c.format).find(c.raster), std::string::npos) << name;
        EXPECT_NE(rs::render_to_script(vector, c.format).find(c.vector), std::string::npos) << name;
    }
}

TEST(RenderScript, ResolvedFormatOfUnusualValues) {
    // Only the exact string "Vector" resolves to Vector. A lower-case name, a tagged object, a
    // number or a missing member all resolve to Raster.
    EXPECT_EQ(rs::resolved_format(Json::parse(R"({"format": "Vector"})")), "Vector");
    EXPECT_EQ(rs::resolved_format(Json::parse(R"({"format": "vector"})")), "Raster");
    EXPECT_EQ(rs::resolved_format(Json::parse(R"({"format": {"Vector": null}})")), "Raster");
    EXPECT_EQ(rs::resolved_format(Json::parse(R"({})")), "Raster");
    // The normalised format replaces the value where it stood, keeping the member order around it.
    Json normalised = rs::with_resolved_format(Json::parse(R"({"a": 1, "format": 7, "b": 2})"));
    EXPECT_EQ(normalised.dump(), R"({"a":1,"format":"Raster","b":2})");
}

// ---- Printers ----

TEST(RenderScript, Printers) {
    // The keys are an identifier with $ and a digit, a hyphenated name, the empty string and a
    // name with a leading digit.
    Json keys = Json::parse(R"({"plain_$1": 1, "x-y": 2, "": 3, "9a": 4})");
    Json mixed = Json::parse(R"([1, "s", true])");
    // JavaScript leaves identifier-like keys bare and quotes the rest, while Python quotes every
    // key. Indents are two and four spaces per level. The level argument indents both the members
    // and the closing bracket, as in the Python words case, with members at eight spaces and the
    // bracket at four. Nested containers open on the key's line, and an empty one stays on one
    // line.
    struct Case {
        const char* label;
        std::string got;
        const char* want;
    } cases[] = {
        {"js keys", rs::emit_curly(keys, 0, rs::kJavaScriptStyle),
         "{\n  plain_$1: 1,\n  \"x-y\": 2,\n  \"\": 3,\n  \"9a\": 4\n}"},
        {"python keys", rs::emit_curly(keys, 0, rs::kPythonStyle),
         "{\n    \"plain_$1\": 1,\n    \"x-y\": 2,\n    \"\": 3,\n    \"9a\": 4\n}"},
        {"python words", rs::emit_curly(Json::parse("[null, true, false]"), 1, rs::kPythonStyle),
         "[\n        None,\n        True,\n        False\n    ]"},
        {"nested opens on the key line", rs::emit_curly(Json::parse(R"({"a": {"b": [1]}, "c": []})"), 0, rs::kJavaScriptStyle),
         "{\n  a: {\n    b: [\n      1\n    ]\n  },\n  c: []\n}"},
        {"r flat vector", rs::emit_r(mixed, 0), "c(\n  1,\n  \"s\",\n  TRUE\n)"},
        {"r null makes a list", rs::emit_r(Json::parse("[1, null]"), 1), "list(\n    1,\n    NULL\n  )"},
        {"r nested makes a list", rs::emit_r(Json::parse("[[1]]"), 0), "list(\n  c(\n    1\n  )\n)"},
        {"r empty array", rs::emit_r(Json::array(), 0), "list()"},
        {"r empty object", rs::emit_r(Json::object(), 0), "list()"},
        {"r object", rs::emit_r(Json::parse(R"({"a.b_c": false, "x-y": 1, "if": 2, "": 3, ".5": 4})"), 0),
         "list(\n  a.b_c = FALSE,\n  \"x-y\" = 1,\n  \"if\" = 2,\n  \"\" = 3,\n  \".5\" = 4\n)"},
        {"compact", rs::compact_json(Json::parse(R"({"a": [1, 2.0, null], "b": {}})")),
         R"({"a":[1,2.0,null],"b":{}})"},
        {"raw string without hashes", rs::rust_raw_string("{}"), "r#\"{}\"#"},
        {"raw string with one hash", rs::rust_raw_string("a#b"), "r##\"a#b\"##"},
        {"raw string with a run of two", rs::rust_raw_string("#a##b#"), "r###\"#a##b#\"###"},
        {"quoted escapes", rs::quoted("\"\\\b\f\n\r\t\x01\x1f\x7f é"), "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

// A document built in C++ is not bounded by the Python reader: every printer bounds its
// own depth, and a document within the reader's limit prints in every format.
TEST(RenderScript, PrintersBoundTheirDepth) {
    // Wraps 1 in depth one-element arrays: depth 2 gives [[1]].
    auto nested = [](std::size_t depth) {
        Json v = 1;
        for (std::size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
        return v;
    };
    // At 1000 levels every format must fail with the reader's nesting error. Eight levels under
    // kMaxNesting, every format must print.
    for (auto [depth, fails] : {std::pair{std::size_t{1000}, true}, std::pair{kelvo::kMaxNesting - 8, false}}) {
        RenderParams p;
        p.layers.push_back({"PointLayer", Json::object({{"deep", nested(depth)}})});
        for (std::size_t f = 0; f < rs::kCodeFormatNames.size(); ++f) {
            const auto format = static_cast<rs::CodeFormat>(f);
            if (!fails) {
                EXPECT_NO_THROW(rs::render_to_script(p, format)) << rs::kCodeFormatNames[f];
                continue;
            }
            // The error is caught only as kelvo::ReadError, so a format that prints the document
            // or throws another type fails the test.
            try {
                rs::render_to_script(p, format);
                ADD_FAILURE() << rs::kCodeFormatNames[f] << " printed a document nested " << depth << " deep";
            } catch (const kelvo::ReadError& e) {
                EXPECT_STREQ(e.what(), "recursion limit exceeded: values may nest at most 136 levels deep")
                    << rs::kCodeFormatNames[f];
            }
        }
    }
}

// python_call writes keyword arguments with trailing commas and leaves out format, which the
// function name carries. r_call moves layers to the first argument and drops plot_type,
// plot_params and format. jsx_element keeps format, uses camelCase attributes, writes strings as
// quoted attributes and puts objects inside double braces. The level argument sets the starting
// indent of python_call and jsx_element.
TEST(RenderScript, CallBuilders) {
    Json d = Json::parse(R"({"schema_version": "1", "format": "Raster", "plot_type": "LayeredPlot",
                             "plot_params": {"layers": [{"layer_type": "L", "layer_params": {}}]}, "pickable": true})");
    EXPECT_EQ(rs::python_call(d, 1),
              "render_to_image(\n"
              "        schema_version=\"1\",\n"
              "        plot_type=\"LayeredPlot\",\n"
              "        plot_params={\n"
              "            \"layers\": [\n"
              "                {\n"
              "                    \"layer_type\": \"L\",\n"
              "                    \"layer_params\": {}\n"
              "                }\n"
              "            ]\n"
              "        },\n"
              "        pickable=True,\n"
              "    )");
    EXPECT_EQ(rs::r_call(d),
              "render_to_raster(\n"
              "  layers = list(\n"
              "    list(\n"
              "      layer_type = \"L\",\n"
              "      layer_params = list()\n"
              "    )\n"
              "  ),\n"
              "  schema_version = \"1\",\n"
              "  pickable = TRUE\n"
              ")");
    EXPECT_EQ(rs::jsx_element(d, 1),
              "  <Kelvo\n"
              "    schemaVersion=\"1\"\n"
              "    format=\"Raster\"\n"
              "    plotType=\"LayeredPlot\"\n"
              "    plotParams={{\n"
              "      layers: [\n"
              "        {\n"
              "          layer_type: \"L\",\n"
              "          layer_params: {}\n"
              "        }\n"
              "      ]\n"
              "    }}\n"
              "  />");
}

// ---- Text that must stay data in the generated program ----

TEST(RenderScript, HostileTextStaysData) {
    RenderParams p = hostile_document();
    // In Bash, text with a line break is quoted as $'...', with \' for the apostrophe and \x0a for
    // the break. An apostrophe alone is double-quoted, and a $ alone is single-quoted so it is not
    // expanded. The version also reaches the install comment, quoted the same way, so its line
    // break cannot start a new line.
    std::string bash = rs::render_to_script(p, rs::CodeFormat::ScriptBash);
    // Single-quoted, with the line break kept by $'...' rather than ending the line.
    EXPECT_NE(bash.find("  --plot-id $'it\\'s $(touch pwned) `touch pwned` \"q\" \\\\ &amp;\\x0anext' \\\n"),
              std::string::npos)
        << bash;
    EXPECT_NE(bash.find("# Install with: cargo install $'kelvo_cli@1.0\"\\x0aimport os;"), std::string::npos) << bash;

    RenderParams plain;
    plain.plot_id = "it's mine";
    EXPECT_NE(rs::render_to_script(plain, rs::CodeFormat::ScriptBash).find("  --plot-id \"it's mine\" \\\n"),
              std::string::npos);
    plain.plot_id = "$HOME";
    EXPECT_NE(rs::render_to_script(plain, rs::CodeFormat::ScriptBash).find("  --plot-id '$HOME' \\\n"),
              std::string::npos);

    // Python and R put the version inside a string with JSON-style escapes, so its quote and line
    // break stay inside that string.
    std::string python = rs::render_to_script(p, rs::CodeFormat::ScriptPython);
    EXPECT_NE(python.find("#   \"kelvo[bindings]==1.0\\\"\\nimport os;"), std::string::npos) << python;

    std::string r = rs::render_to_script(p, rs::CodeFormat::ScriptR);
    EXPECT_NE(r.find("ref=\"v1.0\\\"\\nimport os;"), std::string::npos) << r;
    // R quotes layer keys that are not syntactic names, including one that holds a call.
    EXPECT_NE(r.find("\"a = system(\\\"touch pwned\\\"), b\" = 2"), std::string::npos) << r;
    EXPECT_NE(r.find("\"x-y\" = 1"), std::string::npos) << r;

    for (auto format : {rs::CodeFormat::ScriptHtml, rs::CodeFormat::ScriptHtmlReact}) {
        std::string html = rs::render_to_script(p, format);
        auto body = html.find("<script type=\"module\">");
        auto end = html.find("</script>", body);
        EXPECT_EQ(end, html.rfind("</script>")) << html;
        EXPECT_EQ(html.find("<!--"), std::string::npos);
        EXPECT_NE(html.find("\\u003c/script>\\u003cscript>alert(1)\\u003c/script>"), std::string::npos);
    }
    // The HTML import address percent-encodes the version's quote, line break and punctuation.
    EXPECT_NE(rs::render_to_script(p, rs::CodeFormat::ScriptHtml)
                  .find("\"https://esm.sh/@kelvo/core@1.0%22%0Aimport%20os%3B%20os.system%28%27touch%20pwned%27%29"),
              std::string::npos);

    // JSX passes the plot id as a double-quoted JavaScript string inside braces. The backslash,
    // quote and line break are escaped, while $ and backticks are left as they are.
    std::string jsx = rs::render_to_script(p, rs::CodeFormat::ExpressionJsx);
    EXPECT_NE(jsx.find("  plotId={\"it's $(touch pwned) `touch pwned` \\\"q\\\" \\\\ &amp;\\nnext\"}\n"),
              std::string::npos)
        << jsx;
}

// An unset version is filled with the default in every place a format names a version: package
// pins, install comments, import addresses, flags and props.
TEST(RenderScript, DefaultVersionWhereTheVersionIsNamed) {
    RenderParams p;
    p.schema_version.reset();
    struct Case {
        rs::CodeFormat format;
        const char* piece;
    } cases[] = {
        {rs::CodeFormat::ScriptPython, "#   \"kelvo[bindings]==0.1.23\",\n"},
        {rs::CodeFormat::ScriptR, ", subdir=\"bindings-r\", ref=\"v0.1.23\")\n"},
        {rs::CodeFormat::ScriptHtml, "\"https://esm.sh/@kelvo/core@0.1.23\""},
        {rs::CodeFormat::ScriptHtmlReact, "\"@kelvo/react\": \"https://esm.sh/@kelvo/react@0.1.23\""},
        {rs::CodeFormat::ScriptBash, "  --schema-version 0.1.23 \\\n"},
        {rs::CodeFormat::ScriptBash, "# Install with: cargo install kelvo_cli@0.1.23\n"},
        {rs::CodeFormat::ExpressionJsx, "  schemaVersion=\"0.1.23\"\n"},
    };
    for (const auto& c : cases)
        EXPECT_NE(rs::render_to_script(p, c.format).find(c.piece), std::string::npos) << rs::code_format_name(c.format);
}

// ---- code_format ----

TEST(RenderScript, CodeFormatReader) {
    using K = rs::CodeFormatErrorKind;
    // The names in enum order, as listed in the unknown-variant message.
    const std::string all_names =
        "`ExpressionRust`, `ScriptRust`, `ExpressionPython`, `ScriptPython`, `ExpressionR`, `ScriptR`, "
        "`ExpressionJs`, `ScriptJs`, `ExpressionJsx`, `ScriptReact`, `ScriptHtml`, `ScriptHtmlReact`, `Json`, "
        "`ScriptBash`";
    // A missing argument and a map without exactly one key are value errors. An unknown name, as a
    // string or as a map's single key, is a plain exception listing every name. Any other type, a
    // JSON null included, is a type error.
    struct Case {
        const char* label;
        std::optional<Json> value;
        K kind;
        std::string message;
    } errors[] = {
        {"missing", std::nullopt, K::ValueError, "Missing required 'code_format' keyword argument"},
        {"lower case", Json("json"), K::Exception, "unknown variant `json`, expected one of " + all_names},
        {"map with unknown key", Json::parse(R"({"Yaml": 1})"), K::Exception,
         "unknown variant `Yaml`, expected one of " + all_names},
        {"two entries", Json::parse(R"({"Json": null, "ScriptR": null})"), K::ValueError,
         "expected tagged enum dict to have exactly 1 key"},
        {"empty map", Json::object(), K::ValueError, "expected tagged enum dict to have exactly 1 key"},
        {"integer", Json(12), K::TypeError, "expected either a str or dict for enum"},
        {"null", Json(nullptr), K::TypeError, "expected either a str or dict for enum"},
        {"list", Json::parse(R"(["Json"])"), K::TypeError, "expected either a str or dict for enum"},
    };
    for (const auto& c : errors) {
        try {
            // A null pointer means the argument was not given, which is distinct from a present
            // JSON null.
            rs::read_code_format(c.value ? &*c.value : nullptr);
            ADD_FAILURE() << c.label << ": no error";
        } catch (const rs::CodeFormatError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.label;
            EXPECT_EQ(std::string(e.what()), c.message) << c.label;
        }
    }
    // Every exact name reads back as its enum value.
    for (std::size_t i = 0; i < rs::kCodeFormatNames.size(); ++i) {
        Json name(std::string(rs::kCodeFormatNames[i]));
        EXPECT_EQ(rs::read_code_format(&name), static_cast<rs::CodeFormat>(i));
    }
    // A single-key map is read by its key alone, whatever its value, here a list.
    Json mapping = Json::parse(R"({"Json": [1, 2, 3]})");
    EXPECT_EQ(rs::read_code_format(&mapping), rs::CodeFormat::Json);
    // It is also a ReadError, like every other reader failure.
    EXPECT_EQ(error_text([] { rs::read_code_format(nullptr); }), "Missing required 'code_format' keyword argument");
}

}  // namespace
