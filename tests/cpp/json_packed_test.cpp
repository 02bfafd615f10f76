/*
 * Checks that a number list packed into a `PackedLists` owner reads, prints and fails exactly like
 * the plain JSON array that `json::unpacked` turns it into. The main test feeds every sample list
 * from `samples()` to every reader from `readers()`, once as the packed node and once unpacked,
 * and compares the two outcomes as text. Further tests cover what unpacking makes of each element,
 * columns sharing a list's storage without a copy, reading a node after its owner is gone, and
 * byte arrays, which are never packed. Each node is read only while its owner lives.
 */
#include <gtest/gtest.h>

#include "tests/cpp/test_support.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/json_read.hpp"
#include "core/numeric_data.hpp"
#include "core/render_script.hpp"
#include "core/render_traits.hpp"

using kelvo::json::Json;
using kelvo::json::PackedList;
using kelvo::json::PackedLists;

namespace {

namespace json = kelvo::json;
using kelvo::test::error_text;

// A NaN element stands for a null: unpacking turns a NaN float into JSON null, as
// ElementsAreWhatTheDocumentReaderMakes checks.
constexpr double kNull = std::numeric_limits<double>::quiet_NaN();

// What a reader made of a value: its result as text, or its error message.
std::string outcome(const std::function<std::string()>& read) {
    // The "value " and "error " prefixes keep a result whose text happens to equal an error
    // message from matching it; only std::exception is caught, so any other throw ends the test.
    try {
        return "value " + read();
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

// Each element is printed by fmt and followed by a space, so {1, 2} gives "1 2 "; the allocator
// parameter lets vectors with any allocator through.
template <class T, class A>
std::string text_of(const std::vector<T, A>& values) {
    std::string out;
    for (const T& x : values) out += fmt::format("{} ", x);
    return out;
}

// Lists in every storage a packed node may have, with values that take every path of the
// readers: in and out of each integer range, fractions, whole floats, nulls.
struct Sample {
    const char* label;
    // Builds a fresh list on each call, because `PackedLists::add` takes the list it is given,
    // while the table is reused for every test.
    std::function<PackedList()> make;
};

const std::vector<Sample>& samples() {
    // Built once, on the first call; the i64 row holds values past 2^53 and 2^24, which a double
    // and a float cannot hold exactly.
    static const std::vector<Sample> all = {
        {"u8", [] { return PackedList(kelvo::Elements<std::uint8_t>{0, 7, 255}); }},
        {"u16", [] { return PackedList(kelvo::Elements<std::uint16_t>{1, 65535}); }},
        {"u32", [] { return PackedList(kelvo::Elements<std::uint32_t>{0, 4294967295u}); }},
        {"u64 small", [] { return PackedList(kelvo::Elements<std::uint64_t>{3, 9}); }},
        {"u64 huge", [] { return PackedList(kelvo::Elements<std::uint64_t>{1, 18446744073709551615ull}); }},
        {"i8", [] { return PackedList(kelvo::Elements<std::int8_t>{-128, 5, 127}); }},
        {"i16", [] { return PackedList(kelvo::Elements<std::int16_t>{-300, 300}); }},
        {"i32", [] { return PackedList(kelvo::Elements<std::int32_t>{-2147483647 - 1, 70000}); }},
        {"i64", [] { return PackedList(kelvo::Elements<std::int64_t>{4, -9007199254740993, 16777217}); }},
        {"i64 small", [] { return PackedList(kelvo::Elements<std::int64_t>{0, 1, 2}); }},
        {"f32", [] { return PackedList(kelvo::Elements<float>{0.5f, -3.0f, 1e38f}); }},
        {"f32 null", [] { return PackedList(kelvo::Elements<float>{1.5f, std::nanf(""), 2.0f}); }},
        {"f64", [] { return PackedList(kelvo::Elements<double>{0.1, 2.0, 1e300, -7.25}); }},
        {"f64 null first", [] { return PackedList(kelvo::Elements<double>{kNull, 1.0}); }},
        {"f64 whole", [] { return PackedList(kelvo::Elements<double>{1.0, 255.0}); }},
    };
    return all;
}

// Every reader that may meet a list, as (label, reader of a value).
struct Reader {
    std::string label;
    std::function<std::string(const Json&)> read;
};

// Each reader turns a value into text or throws; `outcome` catches the throw, so a packed node
// must also fail with the same message as its array.
std::vector<Reader> readers() {
    std::vector<Reader> out;
    // One column reader per element type name, so each sample is read under every dtype, in and
    // out of that type's range.
    for (std::string_view dtype : kelvo::numeric_data::kElementTypeNames) {
        out.push_back({fmt::format("column {}", dtype), [dtype](const Json& v) {
                           Json column = Json::object();
                           column["dtype"] = std::string(dtype);
                           column["values"] = v;
                           // debug_text gives a column as text, so columns read from the two forms
                           // compare as strings.
                           return kelvo::numeric_data::read_numeric_data(column).debug_text();
                       }});
    }
    // The list itself is read as a whole column under Origin::HeldBack; whatever it gives, value
    // or error, must match for both forms.
    out.push_back({"held-back column", [](const Json& v) {
                       return kelvo::numeric_data::read_numeric_data(v, json::Origin::HeldBack).debug_text();
                   }});
    out.push_back({"f32 list", [](const Json& v) { return text_of(json::read_f32_list(v)); }});
    // read_vec calls read_f32 on one element at a time, a separate path from read_f32_list.
    out.push_back({"f32 vec", [](const Json& v) { return text_of(json::read_vec(v, json::read_f32)); }});
    out.push_back({"f64 list", [](const Json& v) { return text_of(json::read_f64_list(v)); }});
    out.push_back({"u8 list", [](const Json& v) { return text_of(json::read_u8_list(v)); }});
    out.push_back({"u32 list", [](const Json& v) { return text_of(json::read_u32_list(v)); }});
    out.push_back({"i32 list", [](const Json& v) { return text_of(json::read_i32_list(v)); }});
    out.push_back({"u64 list", [](const Json& v) { return text_of(json::read_u64_list(v)); }});
    out.push_back({"i64 list", [](const Json& v) { return text_of(json::read_i64_list(v)); }});
    // A list is no string, so this reader compares the error text; describe_value must name a
    // packed node just as it names an array.
    out.push_back({"string", [](const Json& v) { return json::read_string(v); }});
    out.push_back({"describe", [](const Json& v) { return json::describe_value(v); }});
    // is_sequence and sequence_length must agree for both forms without reading any element.
    out.push_back({"sequence", [](const Json& v) {
                       return fmt::format("{} {}", json::is_sequence(v), json::sequence_length(v));
                   }});
    // read_fixed requires exactly three elements, so samples of two or four elements compare
    // length errors, and the others compare u8 range errors.
    out.push_back({"rgb tuple", [](const Json& v) {
                       std::string s;
                       json::read_fixed(v, 3, "a tuple of size 3", json::Origin::Direct,
                                        [&](std::size_t, const Json& e) { s += std::to_string(json::read_u8(e)); });
                       return s;
                   }});
    // Lists are read as positional margins.
    out.push_back({"margins", [](const Json& v) {
                       auto m = kelvo::render_traits::read_margin_params(v);
                       return fmt::format("{} {}", m->left(), m->bottom());
                   }});
    // A positional record of four fields under HeldBack origin: shorter lists fail on a missing
    // field, longer ones on their length.
    out.push_back({"record", [](const Json& v) {
                       json::Record r(v, "struct Pair", {"a", "b", "c", "d"}, json::Origin::HeldBack);
                       return fmt::format("{} {}", json::read_f64(r.required("a")), json::read_f64(r.required("c")));
                   }});
    out.push_back({"criteria", [](const Json& v) {
                       Json c = Json::object();
                       c["criteria_mode"] = "Categorical";
                       // The same list serves as the codes column and as included_codes, so both
                       // nested paths see the packed node.
                       c["criteria_params"] = {{"codes", {{"dtype", "Int64"}, {"values", v}}}, {"included_codes", v}};
                       const auto list = kelvo::render_traits::read_emphasis_criteria_list(Json::array({c}));
                       return std::to_string(list.size());
                   }});
    out.push_back({"colour", [](const Json& v) {
                       // The list is the Uint8 column of a custom categorical colour mode.
                       Json c = Json::array({"CategoricalCustom", {{"dtype", "Uint8"}, {"values", v}}});
                       return kelvo::render_traits::read_color_mode(c).has_value() ? "read" : "absent";
                   }});
    // The three emitters must print a packed node as the same text as its array; the compact one
    // meets it twice in one array.
    out.push_back({"json", [](const Json& v) { return kelvo::render_script::emit_curly(v, 1, kelvo::render_script::kJsonStyle); }});
    out.push_back({"r", [](const Json& v) { return kelvo::render_script::emit_r(v, 1); }});
    out.push_back({"compact", [](const Json& v) { return kelvo::render_script::compact_json(Json::array({v, v})); }});
    return out;
}

// A packed list reads exactly as the plain array it stands for: same values, same errors.
TEST(PackedLists, ReadExactlyAsTheirArrays) {
    // Every node added below points into this owner, which must outlive all the reads (see
    // NodeReadAfterItsOwnerFails).
    PackedLists owner;
    const auto all = readers();
    for (const auto& sample : samples()) {
        const Json node = owner.add(sample.make());
        const Json plain = json::unpacked(node);
        // Each node must really be packed, otherwise the comparison would pit an array against
        // itself.
        ASSERT_TRUE(json::is_packed(node));
        ASSERT_TRUE(plain.is_array());
        for (const auto& reader : all) {
            EXPECT_EQ(outcome([&] { return reader.read(node); }), outcome([&] { return reader.read(plain); }))
                << sample.label << " / " << reader.label;
        }
    }
}

// What unpacking makes of a u64 list and of a float list.
TEST(PackedLists, ElementsAreWhatTheDocumentReaderMakes) {
    PackedLists owner;
    const Json node = owner.add(PackedList(kelvo::Elements<std::uint64_t>{5, 18446744073709551615ull}));
    const Json plain = json::unpacked(node);
    // Integers that fit a signed one are signed, as the reader turns Python ints.
    EXPECT_TRUE(plain[0].is_number_integer() && !plain[0].is_number_unsigned());
    // 2^64 − 1 does not fit a signed integer, so it stays unsigned.
    EXPECT_TRUE(plain[1].is_number_unsigned());
    const Json floats = json::unpacked(owner.add(PackedList(kelvo::Elements<float>{0.1f, std::nanf("")})));
    // The float 0.1f is widened to double as it is, not to the double nearest 0.1.
    EXPECT_EQ(floats[0].get<double>(), static_cast<double>(0.1f));
    EXPECT_TRUE(floats[1].is_null());
}

// A Float32 column over a float list keeps the list's own storage: the pointer equality shows that
// no element was copied.
TEST(PackedLists, ColumnOfTheListsOwnTypeSharesItsElements) {
    PackedLists owner;
    kelvo::Elements<float> values{1.0f, 2.0f, 3.0f};
    const float* storage = values.data();
    const Json node = owner.add(PackedList(std::move(values)));
    Json column = {{"dtype", "Float32"}, {"values", node}};
    const auto read = kelvo::numeric_data::read_numeric_data(column);
    ASSERT_NE(read.values_if<float>(), nullptr);
    EXPECT_EQ((*read.values_if<float>())->data(), storage);
    // The column outlives the document's lists.
    const Json node_copy = node;
    { PackedLists gone; }
    EXPECT_EQ(read.get_f32(2), 3.0f);
}

// The number columns of the chart layers (histogram values and counts, bar quantities)
// share a packed list too, in its own element type.
TEST(PackedLists, NumberColumnSharesItsElements) {
    // The float list is shared by pointer as above.
    PackedLists owner;
    kelvo::Elements<float> values{1.0f, 2.5f, 3.0f};
    const float* storage = values.data();
    const Json floats = owner.add(PackedList(std::move(values)));
    const auto column = kelvo::numeric_data::read_number_column(floats);
    ASSERT_NE(column.values_if<float>(), nullptr);
    EXPECT_EQ((*column.values_if<float>())->data(), storage);
    // A double list reads as a Float64 column with its values intact.
    const Json doubles = owner.add(PackedList(kelvo::Elements<double>{1.0, 0.1}));
    EXPECT_EQ(kelvo::numeric_data::read_number_column(doubles).debug_text(), "Float64([1.0, 0.1])");
    // A null (NaN) element is refused, and the message gives its index.
    const Json with_null = owner.add(PackedList(kelvo::Elements<float>{1.0f, std::nanf("")}));
    EXPECT_EQ(error_text([&] { kelvo::numeric_data::read_number_column(with_null); }),
              "[1]: invalid type: null, expected a finite number");
}

// The node is assigned inside the scope, so it outlives its owner.
TEST(PackedLists, NodeReadAfterItsOwnerFails) {
    Json node;
    {
        PackedLists owner;
        node = owner.add(PackedList(kelvo::Elements<double>{1.0, 2.0}));
        // While the owner lives, the node's length is that of its list.
        EXPECT_EQ(json::sequence_length(node), 2u);
    }
    // The node still says what it is, but its elements are gone.
    EXPECT_TRUE(json::is_sequence(node));
    // After the owner is gone, any read of the elements throws this message.
    EXPECT_EQ(error_text([&] { json::read_f64_list(node); }), "a packed number list was read after its document was dropped");
}

// Binary JSON values are never packed: they are described as a byte array, and packed_list gives
// nullptr for them.
TEST(PackedLists, BytesAreNotPacked) {
    Json bytes = Json::binary({1, 2, 3});
    EXPECT_FALSE(json::is_packed(bytes));
    EXPECT_EQ(json::describe_value(bytes), "byte array");
    EXPECT_EQ(json::packed_list(bytes), nullptr);
}

}  // namespace
