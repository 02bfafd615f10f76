/*
 * Tests the JSON readers and their helpers: shortest number text, saturating float-to-integer
 * casts, the exact wording of reader errors, margin checks, and tagged variants in their map,
 * array and held-back forms. Most tests are tables whose cases each hold a reader and the value or
 * error text it must give, compared with the case's label. `error_text` takes the message a reader
 * throws. `with_repeated_key` builds objects holding one key twice, which parsing cannot produce,
 * to test duplicate detection. The last tests check that every message begins with the path to the
 * refused value, through objects, arrays, positional records, tagged contents and packed lists.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tests/cpp/test_support.hpp"

#include <array>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "core/color_mode.hpp"
#include "core/json_read.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/number_text.hpp"
#include "core/numeric_data.hpp"
#include "core/store_params.hpp"
#include "core/numeric_cast.hpp"
#include "core/render_traits.hpp"

using kelvo::json::Json;

namespace {

using kelvo::test::error_text;

// shortest_text writes the shortest digits that read back as the same double, never with an
// exponent: 1e21 is padded with zeros rather than written "1e+21".
TEST(NumberText, ShortestWithoutExponent) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},          {100.0, "100"},         {1.5, "1.5"},   {-2.25, "-2.25"},
        {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}, {0.1, "0.1"},
        {123456.789, "123456.789"},
        // Shortest digits, padded with zeros: not the value's exact decimal expansion.
        {static_cast<double>(1e21f), "1000000020040877300000"}, {1.2345678901234567e18, "1234567890123456800"},
        {9007199254740993.0, "9007199254740992"},
    };
    // The literal 9007199254740993.0 already rounds to 2^53 = 9007199254740992 at compile time,
    // since a double holds integers exactly only up to 2^53.
    for (const auto& c : cases) EXPECT_EQ(kelvo::shortest_text(c.value), c.text) << c.text;
    // A float is given the shortest digits for a float, so 0.1f prints "0.1", while the same value
    // widened to double needs the 17 digits expected below.
    EXPECT_EQ(kelvo::shortest_text(0.1f), "0.1");
    // float_text_with_point keeps a decimal point on whole values: "2.0", not "2".
    EXPECT_EQ(kelvo::float_text_with_point(2.0), "2.0");
    EXPECT_EQ(kelvo::float_text_with_point(static_cast<double>(0.1f)), "0.10000000149011612");
}

// NaN becomes 0, values past either end clamp to that end, negatives clamp to 0 for unsigned
// types, and the rest truncate toward zero (-2.7 gives -2).
TEST(SaturatingCast, UndefinedInputsSaturate) {
    EXPECT_EQ(kelvo::saturating_cast<int>(std::nan("")), 0);
    EXPECT_EQ(kelvo::saturating_cast<int>(1e300), INT32_MAX);
    EXPECT_EQ(kelvo::saturating_cast<int>(-1e300), INT32_MIN);
    EXPECT_EQ(kelvo::saturating_cast<std::uint32_t>(-5.0), 0u);
    // 9.3e18 lies above INT64_MAX (about 9.22e18), so it clamps.
    EXPECT_EQ(kelvo::saturating_cast<std::int64_t>(9.3e18), INT64_MAX);
    EXPECT_EQ(kelvo::saturating_cast<int>(-2.7), -2);
}

// Every case's reader must throw; the table pins the exact text, including range bounds written
// with thousands separators.
TEST(Readers, Messages) {
    using namespace kelvo::render_traits;
    struct Case {
        const char* label;
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {"u32 from float", [] { kelvo::json::read_u32(Json(2.0)); }, "invalid type: floating point `2.0`, expected a whole number from 0 to 4,294,967,295"},
        {"u32 negative", [] { kelvo::json::read_u32(Json(-1)); }, "invalid value: integer `-1`, expected a whole number from 0 to 4,294,967,295"},
        {"f32 from string", [] { kelvo::json::read_f32(Json("a")); }, "invalid type: string \"a\", expected a finite number"},
        {"units unknown", [] { read_units_mode(Json("pixels")); },
         "unknown variant `pixels`, expected one of `Pixels`, `Data`, `Normalized`"},
        {"units map value", [] { read_units_mode(Json::parse(R"({"Data": 1})")); },
         "invalid type: integer `1`, expected unit"},
        {"units two keys", [] { read_units_mode(Json::parse(R"({"Data": null, "Pixels": null})")); },
         "invalid value: map, expected map with a single key"},
        {"margins of three", [] { read_margin_params(Json::parse("[1, 2, 3]")); },
         "invalid length 3, expected struct MarginParams with 4 elements"},
        // Numbers past a 32-bit float's range are infinities as margins: refused by key.
        {"margin past a float", [] { read_margin_params(Json::parse(R"({"margin_left": 1e39})")); },
         "margin_left: Cannot render with a margin of inf pixels: margins must be finite"},
        {"margin past a float, negative", [] { read_margin_params(Json::parse(R"({"margin_top": -1e308})")); },
         "margin_top: Cannot render with a margin of -inf pixels: margins must be finite"},
        {"positional margin past a float", [] { read_margin_params(Json::parse("[0, 0, 0, 1e300]")); },
         "[3]: Cannot render with a margin of inf pixels: margins must be finite"},
        {"two margins whose sum overflows", [] { read_margin_params(Json::parse(R"({"margin_left": 3e38, "margin_right": 3e38})")); },
         "Cannot render with margin_left 3e+38 and margin_right 3e+38: they add up to inf pixels, and margins must be "
         "finite"},
        {"top and bottom", [] { read_margin_params(Json::parse("[0, 0, -3e38, -3e38]")); },
         "Cannot render with margin_top -3e+38 and margin_bottom -3e+38: they add up to -inf pixels, and margins must "
         "be finite"},
    };
    // The label names the failing case.
    for (const auto& c : cases) EXPECT_EQ(error_text(c.read), c.message) << c.label;
}

// Read values: a one-key map with a null value picks a unit, and a null margin leaves its field
// unset.
TEST(Readers, Values) {
    using namespace kelvo::render_traits;
    EXPECT_EQ(read_units_mode(Json::parse(R"({"Data": null})")), UnitsMode::Data);
    auto m = read_margin_params(Json::parse("[1, null, 2, 3]"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->margin_left, 1.0f);
    EXPECT_FALSE(m->margin_right.has_value());
    EXPECT_EQ(m->margin_top, 2.0f);
    EXPECT_EQ(m->margin_bottom, 3.0f);
    // A null document means no margins at all, rather than an error.
    EXPECT_FALSE(read_margin_params(Json()).has_value());
    // The largest floats, and two that cancel, still frame a plot area.
    const auto largest = read_margin_params(Json::parse(R"({"margin_left": -3.4028234e38, "margin_right": 3.4028234e38})"));
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->margin_right, std::numeric_limits<float>::max());
}

// A JSON object that repeats a key: parsed text cannot produce one, but objects built
// in code can, and readers must not silently take either copy.
Json with_repeated_key(Json object, const std::string& key, Json value) {
    // The cast relies on object_t deriving from its Container, a sequence, so emplace_back appends
    // a second entry under the same key instead of replacing the first.
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.emplace_back(key, std::move(value));
    return object;
}

constexpr std::array<std::string_view, 2> kTwoNames{"Left", "Right"};
constexpr std::array<std::string_view, 3> kThreeNames{"A", "B", "C"};
// A test enum "Pair": its tag sits under pair_mode, its content under pair_params, and its
// variants are Left (0) and Right (1).
const kelvo::json::TaggedEnum kPair{"Pair", "pair_mode", "pair_params", kTwoNames};

// Reads a Pair whose content is a record {x, y} of u32 (y optional); the text tells
// what was read and from where.
std::string read_pair(const Json& v, kelvo::json::Origin origin = kelvo::json::Origin::Direct) {
    using namespace kelvo::json;
    // read_tagged calls the lambda with the variant's index, its content and the origin; the
    // origin is HeldBack when the content came before its tag in the object or when the caller
    // passes HeldBack.
    return read_tagged(
        v, kPair,
        [](const Tagged& t) {
            // The record inherits the origin, so held-back content that is too long gets the
            // "expected 2 elements in sequence" message instead of "expected fewer elements in
            // array".
            Record r(t.content, "struct PairParams", {"x", "y"}, t.origin);
            std::uint32_t x = read_u32(r.required("x"));
            // y may be absent; the text shows "-" then, e.g. {"x": 1} gives "Left(1, -)".
            auto y = r.get_optional("y", read_u32);
            return fmt::format("{}({}, {}){}", kTwoNames[t.index], x, y ? fmt::format("{}", *y) : "-",
                               t.origin == Origin::HeldBack ? " held" : "");
        },
        origin);
}

// The cases cover each accepted form, every refusal, and duplicate keys: the object is read in key
// order, so an error in the content is reported before a repeat of the tag that comes after it.
TEST(Readers, TaggedVariants) {
    struct Case {
        const char* label;
        Json value;
        std::string result;  // a read value, or the error text
        kelvo::json::Origin origin = kelvo::json::Origin::Direct;
    } cases[] = {
        {"tag first", Json::parse(R"({"pair_mode": "Left", "pair_params": {"x": 1}})"), "Left(1, -)"},
        {"content first, held back", Json::parse(R"({"other": 0, "pair_params": [1, 2], "pair_mode": "Right"})"),
         "Right(1, 2) held"},
        {"tag as one-entry map", Json::parse(R"({"pair_mode": {"Right": null}, "pair_params": [3]})"), "Right(3, -)"},
        {"array form", Json::parse(R"(["Left", {"x": 4, "y": 5}])"), "Left(4, 5)"},
        {"array form by index when held back", Json::parse(R"([1, [6]])"), "Right(6, -) held",
         kelvo::json::Origin::HeldBack},
        {"index out of range when held back", Json::parse(R"([2, [6]])"),
         "invalid value: integer `2`, expected variant index 0 <= i < 2", kelvo::json::Origin::HeldBack},
        {"index when read directly", Json::parse(R"([1, [6]])"), "invalid type: integer `1`, expected variant identifier"},
        {"not a map or array", Json("Left"), "invalid type: string \"Left\", expected adjacently tagged enum Pair"},
        {"empty map", Json::object(), "missing field `pair_mode`"},
        {"content only", Json::parse(R"({"pair_params": {"x": 1}})"), "missing field `pair_mode`"},
        {"tag only", Json::parse(R"({"pair_mode": "Left"})"), "missing field `pair_params`"},
        {"two names, unknown", Json::parse(R"({"pair_mode": "Up", "pair_params": {}})"),
         "unknown variant `Up`, expected `Left` or `Right`"},
        {"unknown tag before bad content", Json::parse(R"({"pair_params": 5, "pair_mode": "Up"})"),
         "unknown variant `Up`, expected `Left` or `Right`"},
        {"tag neither string nor map", Json::parse(R"({"pair_mode": 1, "pair_params": {}})"),
         "invalid type: integer `1`, expected string or map"},
        {"array of none", Json::array(), "invalid length 0, expected adjacently tagged enum Pair"},
        {"array of one", Json::parse(R"(["Left"])"), "invalid length 1, expected adjacently tagged enum Pair"},
        {"array of three", Json::parse(R"(["Left", [1], 0])"), "invalid length 3, expected fewer elements in array"},
        {"record too long", Json::parse(R"({"pair_mode": "Left", "pair_params": [1, 2, 3]})"),
         "pair_params: invalid length 3, expected fewer elements in array"},
        {"held-back record too long", Json::parse(R"({"pair_params": [1, 2, 3], "pair_mode": "Left"})"),
         "pair_params: invalid length 3, expected 2 elements in sequence"},
        {"positional required field missing", Json::parse(R"(["Left", []])"),
         "[1]: invalid length 0, expected struct PairParams with 2 elements"},
        {"record of wrong type", Json::parse(R"(["Left", true])"),
         "[1]: invalid type: boolean `true`, expected struct PairParams"},
        {"content error before a later repeat",
         with_repeated_key(Json::parse(R"({"pair_mode": "Left", "pair_params": {"x": -1}})"), "pair_mode", "Left"),
         "pair_params: invalid value: integer `-1`, expected a whole number from 0 to 4,294,967,295"},
        {"tag repeated after content",
         with_repeated_key(Json::parse(R"({"pair_mode": "Left", "pair_params": {"x": 1}})"), "pair_mode", "Left"),
         "duplicate field `pair_mode`"},
        {"content repeated after content",
         with_repeated_key(Json::parse(R"({"pair_mode": "Left", "pair_params": {"x": 1}})"), "pair_params", 1),
         "duplicate field `pair_params`"},
        {"tag repeated before content",
         with_repeated_key(Json::parse(R"({"pair_mode": "Left"})"), "pair_mode", "Left"), "duplicate field `pair_mode`"},
        {"held content repeated",
         with_repeated_key(Json::parse(R"({"pair_params": {"x": 1}})"), "pair_params", 2),
         "duplicate field `pair_params`"},
        {"record field repeated",
         Json{{"pair_mode", "Left"}, {"pair_params", with_repeated_key(Json{{"x", 1}}, "x", 2)}},
         "pair_params: duplicate field `x`"},
    };
    // Only kelvo::ReadError is caught; any other exception escapes and fails the test.
    for (const auto& c : cases) {
        std::string got;
        try {
            got = read_pair(c.value, c.origin);
        } catch (const kelvo::ReadError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result) << c.label;
    }
    // The older form hands back the unread content after checking the keys.
    Json held = Json::parse(R"({"pair_params": 7, "pair_mode": "Right"})");
    // This overload takes the names directly and returns the content unread, so 7 passes even
    // though it is no record.
    auto t = kelvo::json::read_tagged(held, "Pair", "pair_mode", "pair_params", kTwoNames);
    EXPECT_EQ(t.index, 1u);
    EXPECT_EQ(t.content, Json(7));
    EXPECT_EQ(t.origin, kelvo::json::Origin::HeldBack);
}

// Errors of the general pieces: variant_index lists every name once there are three (with two,
// "or" joins them), read_fixed reads elements before checking the length, and Record refuses a
// long array when it is built but a missing field only when that field is asked for.
TEST(Readers, ToolkitPieces) {
    using namespace kelvo::json;
    struct Case {
        const char* label;
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {"three names", [] { variant_index("D", kThreeNames); }, "unknown variant `D`, expected one of `A`, `B`, `C`"},
        {"tuple short", [] { read_fixed(Json::parse("[1]"), 2, "a tuple of size 2", Origin::Direct, [](auto, auto&) {}); },
         "invalid length 1, expected a tuple of size 2"},
        {"tuple long", [] { read_fixed(Json::parse("[1, 2, 3]"), 2, "a tuple of size 2", Origin::Direct, [](auto, auto&) {}); },
         "invalid length 3, expected fewer elements in array"},
        {"tuple long, held back",
         [] { read_fixed(Json::parse("[1, 2]"), 1, "a tuple of size 1", Origin::HeldBack, [](auto, auto&) {}); },
         "invalid length 2, expected 1 element in sequence"},
        {"tuple not array", [] { read_fixed(Json(1), 2, "a tuple of size 2", Origin::Direct, [](auto, auto&) {}); },
         "invalid type: integer `1`, expected a tuple of size 2"},
        {"tuple element before length",
         [] { read_fixed(Json::parse("[1.5]"), 2, "a tuple of size 2", Origin::Direct, [](auto, auto& e) { read_u8(e); }); },
         "[0]: invalid type: floating point `1.5`, expected a whole number from 0 to 255"},
        {"i64 refuses a whole float", [] { read_i64(Json(2.0)); }, "invalid type: floating point `2.0`, expected a whole number from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
        {"i64 above range", [] { read_i64(Json(std::uint64_t{9223372036854775808u})); },
         "invalid value: integer `9223372036854775808`, expected a whole number from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
        {"record array too long", [] { Record(Json::parse("[1, 2, 3]"), "struct R", {"a", "b"}); },
         "invalid length 3, expected fewer elements in array"},
        {"record of one field, positional missing", [] { Record(Json::array(), "struct R", {"a"}).required("a"); },
         "invalid length 0, expected struct R with 1 element"},
        {"record object missing", [] { Record(Json::object(), "struct R", {"a"}).required("a"); }, "missing field `a`"},
    };
    // Labels name the failing case.
    for (const auto& c : cases) EXPECT_EQ(error_text(c.read), c.message) << c.label;

    // Integers become floats in one rounding: 2^60 + 2^36 + 1 lies above the midpoint
    // between two floats, which a detour through double would round away.
    EXPECT_EQ(read_f32(Json(std::uint64_t{1152921573326323713u})), std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37));
    EXPECT_EQ(read_f32(Json(-3)), -3.0f);
    // read_f32 gives infinity for a number past a float's range; refusing it is left to the
    // caller, as the margin checks do.
    EXPECT_EQ(read_f32(Json(1e39)), INFINITY);
}

// A reader's message names where the refused value stood, in every form a record may
// take: keys of objects, positions of arrays and of positional records, the content of
// tagged variants (before or after their tag, or as [tag, content]), elements of lists
// packed or not, fields of path commands in both forms, and keys that are no plain name.
TEST(Readers, MessagesNameWhereTheValueStood) {
    using namespace kelvo::json;
    using kelvo::render_traits::read_color_mode;
    // Each helper returns a reader of the given JSON text, so a case holds only its document and
    // its expected message.
    const auto color = [](const char* text) { return [text] { read_color_mode(Json::parse(text)); }; };
    const auto column = [](const char* text) { return [text] { kelvo::numeric_data::read_numeric_data(Json::parse(text)); }; };
    const auto commands = [](const char* text) {
        return [text] { kelvo::curve_and_polygon_utils::read_path_commands(Json::parse(text)); };
    };
    struct Case {
        const char* label;
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {"list element", column(R"({"dtype": "Float32", "values": [1, 2, null]})"),
         "values[2]: invalid type: null, expected a finite number"},
        {"content before its tag", column(R"({"values": [1, "x"], "dtype": "Float64"})"),
         "values[1]: invalid type: string \"x\", expected a finite number"},
        {"[tag, content]", color(R"(["UniformRgb", [1, 2, 300]])"),
         "[1][2]: invalid value: integer `300`, expected a whole number from 0 to 255"},
        {"record field in a variant", color(R"({"color_mode": "Quantitative", "color_params": {"values": {"dtype": "Uint8", "values": [-1]}, "colormap": "Viridis"}})"),
         "color_params.values.values[0]: invalid value: integer `-1`, expected a whole number from 0 to 255"},
        {"optional field", color(R"({"color_mode": "Quantitative", "color_params": {"values": {"dtype": "Uint8", "values": []}, "colormap": "Viridis", "domain": [0, "1"]}})"),
         "color_params.domain[1]: invalid type: string \"1\", expected a finite number"},
        {"missing field, named by its record", color(R"({"color_mode": "Categorical", "color_params": {"colormap": "Tableau10"}})"),
         "color_params: missing field `codes`"},
        {"positional record", color(R"({"color_mode": "InstancedRgb", "color_params": [{"dtype": "Uint8", "values": []}, {"dtype": "Int8", "values": [1.5]}]})"),
         "color_params[1].values[0]: invalid type: floating point `1.5`, expected a whole number from -128 to 127"},
        {"command object", commands(R"([{"type": "move_to", "x": 0, "y": 0}, {"type": "line_to", "x": 1, "y": null}])"),
         "[1].y: invalid type: null, expected a finite number"},
        {"command array", commands(R"([["move_to", 0, 0], ["line_to", 1, null]])"),
         "[1][2]: invalid type: null, expected a finite number"},
        {"arc flag", commands(R"([["arc_to", 1, 1, 0, 1, false, 2, 2]])"),
         "[0][4]: invalid type: integer `1`, expected a boolean"},
        {"store entry under a name that is no plain name", [] {
             // "my store" contains a space, so the path quotes it in brackets instead of writing
             // it as a plain name.
             kelvo::params::read_stores(Json::parse(R"({"my store": {"store_type": "MemoryStore", "store_params": {}}})"));
         },
         "[\"my store\"].store_params: missing field `message`"},
        {"store extension", [] {
             // The second extension name is refused, so the path ends with [1] under
             // s.store_extensions.
             kelvo::params::read_stores(Json::parse(
                 R"({"s": {"store_type": "LocalStore", "store_params": ["p"], "store_extensions": ["ZipAsVirtualZarr", "zip"]}})"));
         },
         "s.store_extensions[1]: unknown variant `zip`, expected one of `TiffAsVirtualZarr`, `OmeTiffAsVirtualZarr`, "
         "`Hdf5AsVirtualZarr`, `ParquetAsVirtualZarr`, `ZipAsVirtualZarr`"},
    };
    // Labels name the failing case.
    for (const auto& c : cases) EXPECT_EQ(error_text(c.read), c.message) << c.label;
}

// A packed list is the array it stands for, down to the index of the value refused.
TEST(Readers, PackedListsNameTheIndexRefused) {
    using namespace kelvo::json;
    // The owner must live until the last read below.
    PackedLists lists;
    kelvo::Elements<float> values(100, 1.0f);
    // The NaN at index 70 reads as null, so the message must point to values[70], deep inside the
    // packed storage.
    values[70] = NAN;
    const Json doc = {{"dtype", "Float32"}, {"values", lists.add(PackedList(values))}};
    // Eighty copies of 300 under a Uint8 dtype: the first element is refused, at index 0.
    const Json integers = {{"dtype", "Uint8"}, {"values", lists.add(PackedList(kelvo::Elements<std::int64_t>(80, 300)))}};
    EXPECT_EQ(error_text([&] { kelvo::numeric_data::read_numeric_data(doc); }),
              "values[70]: invalid type: null, expected a finite number");
    // Reading the list by itself gives the index without the "values" key.
    EXPECT_EQ(error_text([&] { read_f32_list(doc["values"]); }), "[70]: invalid type: null, expected a finite number");
    EXPECT_EQ(error_text([&] { kelvo::numeric_data::read_numeric_data(integers); }),
              "values[0]: invalid value: integer `300`, expected a whole number from 0 to 255");
}

}  // namespace
