// Metadata of both versions: JSON in, description or exact message out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_support.hpp"
#include "zarr/chunk_key_encoding.hpp"
#include "zarr/data_type.hpp"
#include "zarr/metadata.hpp"
#include "zarr_test_support.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::test;
using json::Json;

// Renders each byte as two lowercase hex digits, first byte first, so byte buffers compare as
// strings and show up readably in failure output; {0x01, 0xab} gives "01ab" and an empty vector
// gives "".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Normalisation drops one leading slash and then rejects any empty, "." or ".." segment. So "//a"
// loses its first slash and is reported as "/a", while "a/.b" passes because ".b" is not a whole
// "." segment. The root is the empty string, reached from both "" and "/".
TEST(ZarrMetadata, NodePaths) {
    struct Case {
        const char* path;
        // The normalised path, or the full message when normalisation throws.
        std::string result;
    };
    const Case cases[] = {
        {"", ""},
        {"/", ""},
        {"a", "a"},
        {"/a/b", "a/b"},
        {"a/b/c", "a/b/c"},
        {"//a", "node path \"/a\" has an empty, \".\" or \"..\" segment"},
        {"a//b", "node path \"a//b\" has an empty, \".\" or \"..\" segment"},
        {"a/", "node path \"a/\" has an empty, \".\" or \"..\" segment"},
        {"./a", "node path \"./a\" has an empty, \".\" or \"..\" segment"},
        {"a/..", "node path \"a/..\" has an empty, \".\" or \"..\" segment"},
        {"a/.b", "a/.b"},
    };
    // error_text gives an empty string when the call does not throw, so one expected string covers
    // both outcomes: the normalised path on success, the message otherwise.
    for (const auto& c : cases) {
        std::string got;
        std::string error = error_text([&] { got = zarr::normalize_node_path(c.path); });
        EXPECT_EQ(error.empty() ? got : error, c.result) << c.path;
    }
    // Keys join the node path and the document name with "/", except at the root, where the name
    // stands alone without a leading slash.
    EXPECT_EQ(zarr::node_key("", "zarr.json"), "zarr.json");
    EXPECT_EQ(zarr::node_key("a/b", ".zarray"), "a/b/.zarray");
}

// The "default" encoding prefixes "c" and separates with "/" unless configured otherwise; "v2" has
// no prefix and separates with "." by default. With no indices, default gives just "c" and v2
// gives "0".
TEST(ZarrMetadata, ChunkKeys) {
    using zarr::ChunkKeyEncoding;
    struct Case {
        Json doc;
        std::vector<std::uint64_t> indices;
        std::string key;
    };
    const Case cases[] = {
        {{{"name", "default"}}, {1, 23}, "c/1/23"},
        {{{"name", "default"}, {"configuration", {{"separator", "."}}}}, {1, 23}, "c.1.23"},
        {{{"name", "default"}}, {}, "c"},
        {{{"name", "v2"}}, {1, 23}, "1.23"},
        {{{"name", "v2"}, {"configuration", {{"separator", "/"}}}}, {4, 0, 2}, "4/0/2"},
        {{{"name", "v2"}}, {}, "0"},
        {{{"name", "v2"}}, {7}, "7"},
    };
    // The failure output names the row by its JSON document.
    for (const auto& c : cases) EXPECT_EQ(zarr::parse_chunk_key_encoding(c.doc).format(c.indices), c.key) << c.doc.dump();
    // Both an unknown encoding name and a separator other than the two accepted ones are refused
    // while parsing, before any key is formatted.
    EXPECT_EQ(error_text([] { zarr::parse_chunk_key_encoding({{"name", "v3"}}); }), "unsupported chunk key encoding \"v3\"");
    EXPECT_EQ(error_text([] { zarr::parse_chunk_key_encoding({{"name", "v2"}, {"configuration", {{"separator", "-"}}}}); }),
              "unsupported chunk key separator \"-\"");
}

// Parses a data type by its v3 name and a JSON fill value, then checks the fill's bytes, its text
// for string types, or the exact refusal.
TEST(ZarrMetadata, FillValues) {
    struct Case {
        const char* label;
        const char* type;
        Json fill;
        std::string result;  // hex of the native bytes, "text:..." or the message
        // Selects parse_v2_fill_value, whose integer rules differ from the v3 rows below.
        bool v2 = false;
    };
    // Bytes are in native order, and the expected strings put the low byte first, as "int64 min"
    // ending in 80 shows. Special floats take only the exact words "NaN", "Infinity" and
    // "-Infinity"; a "0x" string gives raw bits and must fill the type's width. A value too large
    // for float16 becomes infinity rather than an error. Version 3 refuses an integral float such
    // as 0.0 for an integer type, while version 2 accepts it when it is in range. 1e20 cannot
    // become a uint64 and is reported as invalid, not out of range. Complex fills need a two-item
    // array.
    const Case cases[] = {
        {"NaN float32", "float32", "NaN", "0000c07f"},
        {"NaN float64", "float64", "NaN", "000000000000f87f"},
        {"infinity", "float32", "Infinity", "0000807f"},
        {"-infinity", "float64", "-Infinity", "000000000000f0ff"},
        {"hex bits", "float32", "0x7fc00abc", "bc0ac07f"},
        {"hex float16", "float16", "0x3c00", "003c"},
        {"number float16", "float16", 1.5, "003e"},
        {"float16 subnormal", "float16", 5.960464477539063e-08, "0100"},
        {"float16 overflow", "float16", 1e6, "007c"},
        {"integer for float", "float64", 2, "0000000000000040"},
        {"int8 -1", "int8", -1, "ff"},
        {"uint64 max", "uint64", 18446744073709551615ull, "ffffffffffffffff"},
        {"int16 out of range", "int16", 40000, "fill value 40000 is out of range for int16"},
        {"uint8 negative", "uint8", -1, "fill value -1 is out of range for uint8"},
        {"uint8 256", "uint8", 256, "fill value 256 is out of range for uint8"},
        {"int64 min", "int64", std::numeric_limits<std::int64_t>::min(), "0000000000000080"},
        {"int as float", "int32", 1.5, "invalid fill value 1.5 for int32"},
        {"bool", "bool", true, "01"},
        {"bool from int", "bool", 1, "invalid fill value 1 for bool"},
        {"complex pair", "complex64", Json::array({1.0, "NaN"}), "0000803f0000c07f"},
        {"complex not a pair", "complex128", 1.0, "invalid fill value 1.0 for complex128: expected [real, imaginary]"},
        {"string", "string", "abc", "text:abc"},
        {"empty string", "string", "", "text:"},
        {"string from number", "string", 0, "invalid fill value 0 for a string type"},
        {"bad hex", "float32", "0x7fc0", "invalid fill value \"0x7fc0\" for a 4-byte float"},
        {"bad word", "float64", "nan", "invalid fill value \"nan\" for a 8-byte float"},
        {"null", "float64", nullptr, "invalid fill value null for a float type"},
        {"integral float for int32 (v3)", "int32", 0.0, "invalid fill value 0.0 for int32"},
        {"v2 integral float for int32", "int32", 0.0, "00000000", true},
        {"v2 integral float for uint8", "uint8", 255.0, "ff", true},
        {"v2 integral float for int64", "int64", -4.0, "fcffffffffffffff", true},
        {"v2 integral float out of range", "uint16", -1.0, "fill value -1 is out of range for uint16", true},
        {"v2 fraction for int32", "int32", 1.5, "invalid fill value 1.5 for int32", true},
        {"v2 float beyond 64 bits", "uint64", 1e20, "invalid fill value 1e+20 for uint64", true},
    };
    for (const auto& c : cases) {
        std::string got;
        std::string error = error_text([&] {
            // Version 2 rows also take their type from the v3 name, so only the fill parser
            // differs between the two kinds of row.
            zarr::DataType type = zarr::parse_v3_data_type(c.type);
            zarr::FillValue fill = c.v2 ? zarr::parse_v2_fill_value(type, c.fill) : zarr::parse_v3_fill_value(type, c.fill);
            // String fills carry text instead of bytes, hence the "text:" prefix, which also keeps
            // an empty string fill distinguishable from empty bytes.
            got = type.kind == zarr::ElementKind::String ? "text:" + fill.text : hex(fill.bytes);
        });
        EXPECT_EQ(error.empty() ? got : error, c.result) << c.label;
    }
}

// Maps numpy-style dtypes, byte order character first, to data types; types without a v3 name keep
// the dtype string as their name and get the suffix. Sizes are derived: "<U3" is 3 characters of 4
// bytes, 12, and the structured dtype is 4 + 8 x 2 x 3 = 52 bytes with order "|". A count too long
// for 64 bits is refused as plainly unsupported, while one that fits but overflows once multiplied
// by 4 gets the overflow message.
TEST(ZarrMetadata, Version2Types) {
    struct Case {
        Json dtype;
        std::string result;  // "name size order" or the message
        Json fill = nullptr;
    };
    const Case cases[] = {
        {"<f8", "float64 8 <"},
        {">i2", "int16 2 >"},
        {"|u1", "uint8 1 |"},
        {"<u1", "uint8 1 <"},
        {"|b1", "bool 1 |"},
        {"<f2", "float16 2 <"},
        {">c16", "complex128 16 >"},
        {"<M8[ns]", "<M8[ns] 8 < (no v3 name)"},
        {"<m8", "<m8 8 < (no v3 name)"},
        {"|S12", "|S12 12 | (no v3 name)"},
        {"<U3", "<U3 12 < (no v3 name)"},
        {"|V5", "|V5 5 | (no v3 name)"},
        {Json::array({Json::array({"a", "<i4"}), Json::array({"b", "<f8", {2, 3}})}),
         "[[\"a\",\"<i4\"],[\"b\",\"<f8\",[2,3]]] 52 | (no v3 name)"},
        {"|f8", "unsupported dtype \"|f8\": byte order `|` for a multi-byte type"},
        {"<f3", "unsupported dtype \"<f3\""},
        {"f8", "unsupported dtype \"f8\": no byte order"},
        {"|O", "dtype \"|O\" needs an object codec filter, and there is none"},
        {"<U99999999999999999999", "unsupported dtype \"<U99999999999999999999\""},
        {"<U9999999999999999999", "dtype size overflows 64 bits (9999999999999999999 x 4)"},
    };
    for (const auto& c : cases) {
        std::string got;
        std::string error = error_text([&] {
            // Receives the byte order character parsed from the dtype.
            char order = 0;
            // No object codec is given, so "|O" must fail here.
            zarr::DataType t = zarr::parse_v2_data_type(c.dtype, std::nullopt, order);
            got = fmt::format("{} {} {}{}", t.name, t.size, order, t.has_v3_name ? "" : " (no v3 name)");
        });
        EXPECT_EQ(error.empty() ? got : error, c.result) << c.dtype.dump();
    }
    // With an object codec named, "|O" becomes the string type for "vlen-utf8", and other codecs
    // are refused.
    char order;
    EXPECT_EQ(zarr::parse_v2_data_type("|O", std::string("vlen-utf8"), order).name, "string");
    EXPECT_EQ(error_text([&] { zarr::parse_v2_data_type("|O", std::string("pickle"), order); }),
              "unsupported object codec \"pickle\"");
}

// One valid document per version; each row changes a field and names the message.
TEST(ZarrMetadata, ArrayDocuments) {
    // Both base documents must parse; each row patches a copy of one of them.
    const Json v3 = v3_array({10, 10}, {5, 5}, "float32", Json::array({bytes_codec()}), "NaN");
    const Json v2 = {{"zarr_format", 2}, {"shape", {10, 10}}, {"chunks", {5, 5}}, {"dtype", "<f4"},
                     {"compressor", {{"id", "zstd"}, {"level", 1}}}, {"fill_value", "NaN"}, {"order", "C"},
                     {"filters", nullptr}};
    // merge_patch merges objects member by member, and any other value, arrays included, replaces
    // the old one whole, so a chunk_shape row swaps the entire list.
    struct Case {
        const char* label;
        bool version3;
        Json patch;  // merged into the document; a null member removes the key
        std::string result;
    };
    // Worked sizes: a 2^40 by 2^30 chunk has 2^70 elements, past 64 bits; a 2^32 by 2^31 shape has
    // 2^63 elements, which fit, but times the 4 bytes of float32 do not. dimension_names needs one
    // entry per dimension, with null entries allowed. An unknown top-level field passes only with
    // "must_understand": false. numcodecs.delta must sit directly before the bytes codec, and its
    // dtype must be the array's own. fixed_length_utf32 lengths must be multiples of 4, so 8
    // passes and 6 fails.
    const Case cases[] = {
        {"v3 valid", true, Json::object(), "ok"},
        {"v3 missing shape", true, {{"shape", nullptr}}, "missing field `shape`"},
        {"v3 wrong format", true, {{"zarr_format", 2}}, "`zarr_format` is 2, expected 3"},
        {"v3 group", true, {{"node_type", "group"}}, "`node_type` is \"group\", not \"array\""},
        {"v3 shape type", true, {{"shape", "ten"}}, "`shape`: invalid type: string \"ten\", expected a sequence"},
        {"v3 chunk rank", true, {{"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", {5}}}}}}},
         "the chunk shape has 1 dimensions, the array 2"},
        {"v3 empty chunk", true, {{"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", {5, 0}}}}}}},
         "the chunk shape has an empty dimension 1"},
        {"v3 chunk overflow", true, {{"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", {1ull << 40, 1ull << 30}}}}}}},
         "the chunk's element count overflows 64 bits (1099511627776 x 1073741824)"},
        {"v3 bytes overflow", true, {{"shape", {1ull << 32, 1ull << 31}}}, "the array's size in bytes overflows 64 bits (9223372036854775808 x 4)"},
        {"v3 unknown data type", true, {{"data_type", "numpy.datetime64"}}, "`data_type`: unsupported data type \"numpy.datetime64\""},
        {"v3 must understand", true, {{"ext", {{"must_understand", true}}}},
         "unsupported field `ext` (it does not declare \"must_understand\": false)"},
        {"v3 ignorable extension", true, {{"ext", {{"must_understand", false}, {"x", 1}}}}, "ok"},
        {"v3 dimension names", true, {{"dimension_names", {"y", nullptr}}}, "ok"},
        {"v3 dimension names length", true, {{"dimension_names", {"y"}}},
         "`dimension_names`: expected a list of 2 names, got [\"y\"]"},
        {"v3 empty storage transformers", true, {{"storage_transformers", Json::array()}}, "ok"},
        {"v3 storage transformer", true, {{"storage_transformers", {{{"name", "zip"}}}}}, "unsupported storage transformer \"zip\""},
        {"v3 attributes not an object", true, {{"attributes", 5}}, "`attributes`: expected an object, got 5"},
        {"v2 valid", false, Json::object(), "ok"},
        {"v2 F order", false, {{"order", "F"}}, "ok"},
        {"v2 bad order", false, {{"order", "K"}}, "`order`: unsupported order \"K\""},
        {"v2 missing chunks", false, {{"chunks", nullptr}}, "missing field `chunks`"},
        {"v2 compressor", false, {{"compressor", {{"id", "zfpy"}}}}, "unsupported compressor \"zfpy\""},
        {"v2 filter", false, {{"filters", {{{"id", "fixedscaleoffset"}}}}}, "unsupported filter \"fixedscaleoffset\""},
        {"v2 lz4", false, {{"compressor", {{"id", "lz4"}, {"acceleration", 1}}}}, "ok"},
        {"v2 bz2", false, {{"compressor", {{"id", "bz2"}, {"level", 9}}}}, "ok"},
        {"v2 lzma", false, {{"compressor", {{"id", "lzma"}, {"format", 1}, {"check", -1}, {"preset", nullptr}, {"filters", nullptr}}}}, "ok"},
        {"v2 lzma raw", false, {{"compressor", {{"id", "lzma"}, {"format", 3}}}},
         "lzma: unsupported format 3 (only .xz and .lzma streams are read)"},
        {"v2 delta", false, {{"filters", {{{"id", "delta"}, {"dtype", "<f4"}}}}}, "ok"},
        {"v2 delta of another type", false, {{"filters", {{{"id", "delta"}, {"dtype", "<i4"}}}}},
         "delta: dtype \"<i4\" is not the array's data type float32"},
        {"v2 delta astype", false, {{"filters", {{{"id", "delta"}, {"dtype", "<f4"}, {"astype", "<f8"}}}}},
         "delta: unsupported astype \"<f8\" (only the array's own type is read)"},
        {"v3 numcodecs names", true, {{"codecs", {bytes_codec(), {{"name", "numcodecs.zlib"}, {"configuration", {{"level", 1}}}},
                                                  {{"name", "numcodecs.crc32"}}}}}, "ok"},
        {"v3 numcodecs delta", true, {{"codecs", {{{"name", "numcodecs.delta"}, {"configuration", {{"dtype", "<f4"}}}}, bytes_codec(),
                                                  {{"name", "numcodecs.lzma"}}}}}, "ok"},
        {"v3 delta before a transpose", true, {{"codecs", {{{"name", "numcodecs.delta"}, {"configuration", {{"dtype", "<f4"}}}},
                                                           {{"name", "transpose"}, {"configuration", {{"order", {1, 0}}}}}, bytes_codec()}}},
         "`codecs`: codec \"transpose\" follows \"numcodecs.delta\", which must come right before the bytes codec"},
        {"v3 other numcodecs codec", true, {{"codecs", {bytes_codec(), {{"name", "numcodecs.zfpy"}}}}},
         "`codecs`: unsupported codec \"numcodecs.zfpy\""},
        {"v3 fixed-width text", true, {{"data_type", {{"name", "fixed_length_utf32"}, {"configuration", {{"length_bytes", 8}}}}},
                                       {"fill_value", ""}}, "ok"},
        {"v3 fixed-width text length", true, {{"data_type", {{"name", "fixed_length_utf32"}, {"configuration", {{"length_bytes", 6}}}}},
                                              {"fill_value", ""}},
         "`data_type`: data type {\"name\":\"fixed_length_utf32\",\"configuration\":{\"length_bytes\":6}}: `length_bytes` must be a multiple of 4"},
        {"v2 separator", false, {{"dimension_separator", "-"}}, "`dimension_separator`: unsupported separator \"-\""},
        {"v2 fill", false, {{"fill_value", "x"}}, "`fill_value`: invalid fill value \"x\" for a 4-byte float"},
        {"v2 format", false, {{"zarr_format", 3}}, "`zarr_format` is 3, expected 2"},
    };
    for (const auto& c : cases) {
        // Copying the base for each row keeps one row's patch out of the next.
        Json doc = c.version3 ? v3 : v2;
        doc.merge_patch(c.patch);
        std::string error = error_text([&] {
            // The version 2 parser also takes the attributes document; an empty object is passed
            // here.
            if (c.version3) zarr::parse_v3_array("a", doc);
            else zarr::parse_v2_array("a", doc, Json::object());
        });
        EXPECT_EQ(error.empty() ? "ok" : error, c.result) << c.label;
    }
}

TEST(ZarrMetadata, GroupDocuments) {
    // parse_v3_group returns the attributes. A document without them yields an empty object, and a
    // null consolidated_metadata is accepted.
    EXPECT_EQ(zarr::parse_v3_group({{"zarr_format", 3}, {"node_type", "group"}, {"attributes", {{"a", 1}}}}).dump(), "{\"a\":1}");
    EXPECT_EQ(zarr::parse_v3_group({{"zarr_format", 3}, {"node_type", "group"}, {"consolidated_metadata", nullptr}}).dump(), "{}");
    EXPECT_EQ(error_text([] { zarr::parse_v3_group({{"zarr_format", 3}, {"node_type", "array"}}); }),
              "`node_type` is \"array\", not \"group\"");
    // Empty input fails in the JSON parser. Only the "invalid JSON:" prefix is checked, since the
    // rest is the parser library's own text.
    EXPECT_EQ(error_text([] { zarr::parse_document(std::span<const std::uint8_t>()); }).substr(0, 13), "invalid JSON:");
    // Well-formed JSON that is not an object is refused, with its kind named.
    std::string list = "[1]";
    EXPECT_EQ(error_text([&] { zarr::parse_document(std::span(reinterpret_cast<const std::uint8_t*>(list.data()), list.size())); }),
              "expected a JSON object, got sequence");
}

}  // namespace
