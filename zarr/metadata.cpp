/*
 * Turns Zarr metadata documents into checked ArrayDescription values and group attributes.
 * parse_document bounds a document's size and nesting and insists on a JSON object. parse_v3_array
 * and parse_v2_array then read each field through required_field or field, so any failure is
 * prefixed with the field's name. Next, finish_grid fills the grid and runs the overflow checks,
 * and only after that is the codec chain built from chunk_repr, which needs the data type, fill
 * value and chunk shape already set. Node paths are normalised and joined into storage keys here
 * too.
 */
#include "zarr/metadata.hpp"

#include <algorithm>
#include <array>

#include "core/nesting_limit.hpp"
#include "core/number_text.hpp"
#include "zarr/checked.hpp"

namespace kelvo::zarr {
namespace {

// Reads a field with `read`, putting the field's name before the message of anything
// it throws; a missing required field fails with the record's own message.
template <class F>
auto field(std::string_view name, const json::Json& value, F&& read) -> decltype(read(value)) {
    // Only Error is caught and reported again through fail with the name in front, so nested
    // failures read like "`codecs`: ..."; other exceptions pass through unchanged.
    try {
        return read(value);
    } catch (const Error& e) {
        fail("`{}`: {}", name, e.what());
    }
}

template <class F>
auto required_field(const json::Record& r, std::string_view name, F&& read) {
    const json::Json& value = r.required(name);
    return field(name, value, std::forward<F>(read));
}

// Version 3 documents may carry extension fields; one this reader does not know is
// allowed only when it declares {"must_understand": false}.
void check_unknown_fields(const json::Json& document, std::span<const std::string_view> known) {
    // Example: {"foo": {"must_understand": false}} is skipped, while {"foo": 1} or {"foo":
    // {"must_understand": true}} fails naming foo. Only top-level keys are checked.
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
        const json::Json& v = it.value();
        auto mu = v.is_object() ? v.find("must_understand") : v.end();
        if (v.is_object() && mu != v.end() && *mu == false) continue;
        fail("unsupported field `{}` (it does not declare \"must_understand\": false)", it.key());
    }
}

std::vector<std::uint64_t> read_shape(const json::Json& v) { return json::read_vec(v, json::read_u64); }

// Accepts only {"name": "regular", "configuration": {"chunk_shape": [...]}}; errors from
// read_shape come back under `chunk_grid` via required_field.
std::vector<std::uint64_t> regular_chunk_shape(const json::Json& grid) {
    if (!grid.is_object()) fail("expected an object, got {}", grid.dump());
    auto name = grid.find("name");
    if (name == grid.end() || !name->is_string()) fail("the chunk grid has no name");
    if (*name != "regular") fail("unsupported chunk grid {}", kelvo::quoted(name->get<std::string>()));
    auto config = grid.find("configuration");
    if (config == grid.end() || !config->is_object() || !config->contains("chunk_shape"))
        fail("the regular chunk grid has no `chunk_shape`");
    return read_shape((*config)["chunk_shape"]);
}

// Fills the grid of `d` and checks the sizes a read will compute.
void finish_grid(ArrayDescription& d) {
    if (d.chunk_shape.size() != d.shape.size())
        fail("the chunk shape has {} dimensions, the array {}", d.chunk_shape.size(), d.shape.size());
    d.grid_shape.resize(d.shape.size());
    for (std::size_t i = 0; i < d.shape.size(); ++i) {
        // A zero chunk extent is refused here, before it is used as a divisor below.
        if (d.chunk_shape[i] == 0) fail("the chunk shape has an empty dimension {}", i);
        // Ceiling division: shape 10 with chunk 4 gives 2 + 1 = 3 chunks, the last partly past the
        // array's end; shape 8 with chunk 4 gives 2; a zero-length dimension gives 0.
        d.grid_shape[i] = d.shape[i] / d.chunk_shape[i] + (d.shape[i] % d.chunk_shape[i] != 0);
    }
    // An element size of 0 counts as 1, so the element counts themselves are still checked; the
    // products are computed only for their checks and then discarded.
    const std::uint64_t item = std::max<std::uint64_t>(d.data_type.size, 1);
    checked_mul(checked_product(d.shape, "the array's element count"), item, "the array's size in bytes");
    checked_mul(checked_product(d.chunk_shape, "the chunk's element count"), item, "the chunk's size in bytes");
}

constexpr std::array<std::string_view, 11> kV3ArrayFields{
    "zarr_format", "node_type", "shape",      "data_type",           "chunk_grid",     "chunk_key_encoding",
    "fill_value",  "codecs",    "attributes", "storage_transformers", "dimension_names"};
constexpr std::array<std::string_view, 4> kV3GroupFields{"zarr_format", "node_type", "attributes",
                                                          "consolidated_metadata"};

// Absent or null attributes become an empty object; anything other than an object is refused.
json::Json read_attributes(const json::Json* v) {
    if (!v || v->is_null()) return json::Json::object();
    if (!v->is_object()) fail("`attributes`: expected an object, got {}", v->dump());
    return *v;
}

void check_format(const json::Record& r, std::uint64_t version) {
    std::uint64_t found = required_field(r, "zarr_format", json::read_u64);
    if (found != version) fail("`zarr_format` is {}, expected {}", found, version);
}

}  // namespace

std::string normalize_node_path(std::string_view path) {
    // Only one leading slash is removed. "/a/b" gives "a/b" and "/" gives "", while "//a" keeps an
    // empty first segment and fails, as do "a//b" and "a/".
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) return {};
    std::size_t begin = 0;
    while (true) {
        std::size_t end = path.find('/', begin);
        std::string_view segment = path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (segment.empty() || segment == "." || segment == "..")
            fail("node path {} has an empty, \".\" or \"..\" segment", kelvo::quoted(path));
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return std::string(path);
}

std::string node_key(const std::string& path, std::string_view name) {
    // ("", "zarr.json") gives "zarr.json"; ("a/b", "c/0") gives "a/b/c/0".
    return path.empty() ? std::string(name) : path + "/" + std::string(name);
}

std::string in_store(const AsyncReadableStorage& storage, std::string_view message) {
    if (storage.name().empty()) return std::string(message);
    return fmt::format("store {}: {}", kelvo::quoted(storage.name()), message);
}

void check_document_size(std::uint64_t size) {
    if (size > kMaxDocumentBytes)
        fail("the document is {} bytes, more than the {} bytes a metadata document may have", size, kMaxDocumentBytes);
}

json::Json parse_document(std::span<const std::uint8_t> bytes) {
    // The size check runs first, so an oversized document is refused before any parsing.
    check_document_size(bytes.size());
    // The parser keeps its own stack, but copying, printing and comparing the value
    // recurse once per level on a thread's stack: refuse deep nesting while parsing.
    auto limit_nesting = [](int depth, json::Json::parse_event_t event, json::Json&) {
        // Only container starts are checked, at depth + 1. Returning true keeps every parsed
        // value, so the callback limits nesting without filtering anything.
        if (event == json::Json::parse_event_t::object_start || event == json::Json::parse_event_t::array_start)
            check_nesting(static_cast<std::size_t>(depth) + 1);
        return true;
    };
    json::Json doc;
    try {
        doc = json::Json::parse(bytes.begin(), bytes.end(), limit_nesting);
    } catch (const json::Json::exception& e) {
        fail("invalid JSON: {}", e.what());
    }
    if (!doc.is_object()) fail("expected a JSON object, got {}", json::describe_value(doc));
    return doc;
}

ArrayDescription parse_v3_array(std::string path, json::Json document) {
    // Unknown top-level fields are checked before the record reads anything, so an unsupported
    // extension is named even when other fields are also wrong.
    check_unknown_fields(document, kV3ArrayFields);
    ArrayDescription d;
    json::Record r(document, "struct ArrayMetadataV3",
                   {"zarr_format", "node_type", "shape", "data_type", "chunk_grid", "chunk_key_encoding", "fill_value",
                    "codecs", "attributes", "storage_transformers", "dimension_names"});
    check_format(r, 3);
    const json::Json& node_type = r.required("node_type");
    if (node_type != "array") fail("`node_type` is {}, not \"array\"", node_type.dump());
    d.format = ZarrFormat::V3;
    d.shape = required_field(r, "shape", read_shape);
    d.data_type = required_field(r, "data_type", parse_v3_data_type);
    d.chunk_shape = required_field(r, "chunk_grid", regular_chunk_shape);
    d.key_encoding = required_field(r, "chunk_key_encoding", parse_chunk_key_encoding);
    // The fill value is read after data_type because its parsing depends on the type.
    d.fill = required_field(r, "fill_value", [&](const json::Json& v) { return parse_v3_fill_value(d.data_type, v); });
    if (const json::Json* st = r.optional("storage_transformers")) {
        if (!st->is_array()) fail("`storage_transformers`: expected a list, got {}", st->dump());
        // Any non-empty list is refused; the message names its first entry's "name" when it has
        // one, otherwise the whole entry.
        if (!st->empty()) {
            const json::Json& first = (*st)[0];
            std::string name = first.is_object() && first.contains("name") ? first["name"].dump() : first.dump();
            fail("unsupported storage transformer {}", name);
        }
    }
    if (const json::Json* names = r.optional("dimension_names")) {
        // The list must have one entry per dimension, each a string or null.
        if (!names->is_array() || names->size() != d.shape.size())
            fail("`dimension_names`: expected a list of {} names, got {}", d.shape.size(), names->dump());
        for (const json::Json& n : *names)
            if (!n.is_string() && !n.is_null()) fail("`dimension_names`: {} is not a name", n.dump());
    }
    d.attributes = read_attributes(r.optional("attributes"));
    // finish_grid runs before the codec chain is parsed, so chunk_repr hands the codecs a chunk
    // shape whose rank and sizes are already checked.
    finish_grid(d);
    d.codecs = required_field(r, "codecs", [&](const json::Json& v) { return codecs::parse_codec_chain(v, d.chunk_repr()); });
    d.path = std::move(path);
    // "" at the root and "a/b/" for path "a/b", so chunk keys can be appended directly.
    d.key_prefix = d.path.empty() ? "" : d.path + "/";
    d.metadata = std::move(document);
    return d;
}

ArrayDescription parse_v2_array(std::string path, json::Json document, json::Json attributes) {
    ArrayDescription d;
    json::Record r(document, "struct ArrayMetadataV2",
                   {"zarr_format", "shape", "chunks", "dtype", "compressor", "fill_value", "order", "filters",
                    "dimension_separator"});
    check_format(r, 2);
    d.format = ZarrFormat::V2;
    d.shape = required_field(r, "shape", read_shape);
    d.chunk_shape = required_field(r, "chunks", read_shape);
    // JSON null, passed to the parsers of fill_value, filters and compressor when those fields are
    // absent.
    static const json::Json null_value;
    const json::Json* filters = r.optional("filters");
    std::optional<std::string> object_codec;
    // The first filter's id, when it is a string, is handed to the dtype parser as object_codec.
    if (filters && filters->is_array() && !filters->empty() && (*filters)[0].is_object()) {
        const json::Json& first = (*filters)[0];
        if (first.contains("id") && first["id"].is_string()) object_codec = first["id"].get<std::string>();
    }
    // parse_v2_data_type may overwrite byte_order through the reference; its final value goes to
    // make_v2_codec_chain.
    char byte_order = '|';
    d.data_type = required_field(r, "dtype", [&](const json::Json& v) { return parse_v2_data_type(v, object_codec, byte_order); });
    // fill_value is looked up with find; a missing one is parsed as null, still under the
    // `fill_value` prefix.
    const json::Json* fill = r.find("fill_value");
    d.fill = field("fill_value", fill ? *fill : null_value, [&](const json::Json& v) { return parse_v2_fill_value(d.data_type, v); });
    // Defaults to C; only "C" and "F" are accepted, and their first character is kept.
    char order = 'C';
    if (const json::Json* o = r.optional("order")) {
        if (*o != "C" && *o != "F") fail("`order`: unsupported order {}", o->dump());
        order = o->get<std::string>()[0];
    }
    char separator = '.';
    if (const json::Json* s = r.optional("dimension_separator")) {
        if (*s != "." && *s != "/") fail("`dimension_separator`: unsupported separator {}", s->dump());
        separator = s->get<std::string>()[0];
    }
    d.key_encoding = {ChunkKeyEncoding::Kind::V2, separator};
    // Attributes come from the separate document passed in, not from the array document itself.
    d.attributes = read_attributes(&attributes);
    finish_grid(d);
    const json::Json* compressor = r.optional("compressor");
    d.codecs = codecs::make_v2_codec_chain(d.chunk_repr(), order, byte_order, filters ? *filters : null_value,
                                           compressor ? *compressor : null_value);
    d.path = std::move(path);
    d.key_prefix = d.path.empty() ? "" : d.path + "/";
    d.metadata = std::move(document);
    return d;
}

json::Json parse_v3_group(const json::Json& document) {
    // consolidated_metadata is accepted as a known field but not read by this function.
    check_unknown_fields(document, kV3GroupFields);
    json::Record r(document, "struct GroupMetadataV3", {"zarr_format", "node_type", "attributes", "consolidated_metadata"});
    check_format(r, 3);
    const json::Json& node_type = r.required("node_type");
    if (node_type != "group") fail("`node_type` is {}, not \"group\"", node_type.dump());
    return read_attributes(r.optional("attributes"));
}

}  // namespace kelvo::zarr
