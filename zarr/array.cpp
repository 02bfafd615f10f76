// Opening groups and arrays: metadata documents read (never past their size cap), parsed
// and validated once.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/number_text.hpp"
#include "zarr/metadata.hpp"
#include "zarr/reader.hpp"

namespace kelvo::zarr {
namespace {

// Runs a parser of the document under `key`, naming the key in its failure.
template <class F>
auto parsed(const std::string& key, F&& parse) -> decltype(parse()) {
    // An OpenError is rethrown unchanged, ahead of the Error handler, so that a failure which
    // already names its key is not prefixed with the key a second time.
    try {
        return parse();
    } catch (const OpenError&) {
        throw;
    } catch (const Error& e) {
        throw OpenError(fmt::format("{}: {}", kelvo::quoted(key), e.what()));
    }
}

// The document under `key`, or nullopt when the storage has none (absent or empty).
// No more than one byte past the cap is ever read: a storage that knows the size refuses
// an oversized document unread, any other is asked for that much of it only.
Task<std::optional<json::Json>> read_document(const AsyncReadableStorage& storage, const std::string& key) {
    std::optional<Bytes> bytes;
    try {
        // When the storage reports the size, the cap is checked before anything is fetched, so an
        // oversized document is refused without being read. When it does not report a size, the
        // prefix read below is the only bound.
        std::optional<std::uint64_t> size = co_await storage.size_key(key);
        if (size) {
            parsed(key, [&] { check_document_size(*size); });
            bytes = co_await storage.get(key);
        } else {
            // Asking for one byte more than the cap tells an oversized document apart from one of
            // exactly the cap. For example, if the cap were 10, a read returning 11 bytes proves
            // the document is larger than 10 bytes.
            bytes = co_await storage.get_prefix(key, kMaxDocumentBytes + 1);
        }
    } catch (const StorageError& e) {
        // A storage failure on either path becomes an OpenError that names the key. Callers of the
        // open functions therefore see a single error type.
        throw OpenError(fmt::format("{}: storage error: {}", kelvo::quoted(key), e.what()));
    }
    // A missing value, a null buffer and an empty buffer all count as no document. So an empty
    // zarr.json makes open_node fall through to the v2 keys.
    if (!bytes || !*bytes || (*bytes)->empty()) co_return std::nullopt;
    // Also what a store answers beyond what it was asked for is refused, unparsed, and in
    // words of its own: the length of a capped read is not the document's size, which
    // parse_document's check would name.
    if ((*bytes)->size() > kMaxDocumentBytes)
        throw OpenError(fmt::format("{}: the document is larger than the {} bytes a metadata document may have",
                                    kelvo::quoted(key), kMaxDocumentBytes));
    // Parsing failures are reported under this key through parsed.
    co_return parsed(key, [&] { return parse_document(**bytes); });
}

// An invalid path is turned into an OpenError before any storage is touched. Group::open and
// Array::open are not coroutines, so this check throws at the call itself, outside in_store, and
// the error names no store.
std::string checked_path(std::string_view path) {
    try {
        return normalize_node_path(path);
    } catch (const Error& e) {
        throw OpenError(e.what());
    }
}

}  // namespace

// The subset starts at the origin and spans every element. For example, shape [10, 4] gives start
// [0, 0] and shape [10, 4].
ArraySubset ArraySubset::whole(std::span<const std::uint64_t> array_shape) {
    return ArraySubset{std::vector<std::uint64_t>(array_shape.size(), 0),
                       std::vector<std::uint64_t>(array_shape.begin(), array_shape.end())};
}

ArraySubset ArraySubset::from_ranges(std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges) {
    ArraySubset s;
    // Each (begin, end) pair is half-open. For example, (2, 5) gives start 2 and shape 3, while a
    // reversed pair (5, 3) gives start 5 and the largest uint64 as its shape.
    for (auto [begin, end] : ranges) {
        s.start.push_back(begin);
        // A reversed range keeps a length that cannot fit, which the read reports.
        s.shape.push_back(end >= begin ? end - begin : ~std::uint64_t{0});
    }
    return s;
}

// The attributes sit behind a shared pointer to const, so copies of a Group share one immutable
// document.
Group::Group(std::string path, ZarrFormat format, json::Json attributes)
    : path_(std::move(path)), format_(format), attributes_(std::make_shared<const json::Json>(std::move(attributes))) {}

const json::Json& Group::attributes() const {
    // Only a default-constructed Group has no attributes pointer, and this refuses it with an
    // error instead of dereferencing null.
    if (!attributes_) fail("a default-constructed zarr::Group refers to no group");
    return *attributes_;
}

const ArrayDescription& Array::desc() const {
    // Every Array accessor below goes through desc(), so using a default-constructed Array fails
    // with this message.
    if (!desc_) fail("a default-constructed zarr::Array refers to no array");
    return *desc_;
}

namespace {

// Fails naming the store: everything an open reports comes from the store's documents.
template <class T>
Task<T> in_store(StoragePtr storage, Task<T> open) {
    try {
        T opened = co_await std::move(open);
        co_return opened;
    } catch (const OpenError& e) {
        // The message is rewritten to name the store. The storage pointer is held here so that it
        // stays valid for naming after the open has failed.
        throw OpenError(in_store(*storage, e.what()));
    }
}

}  // namespace

Task<Group> Group::open(StoragePtr storage, std::string path) {
    std::string node = checked_path(path);
    // A copy is taken because the original pointer is moved into open_node; this copy is only used
    // to name the store in a failure.
    StoragePtr named = storage;
    return in_store(std::move(named), open_node(std::move(storage), std::move(node)));
}

Task<Group> Group::open_node(StoragePtr storage, std::string node) {
    const std::string v3_key = node_key(node, "zarr.json");
    // The v3 document is tried first. If zarr.json exists, its verdict is final and the v2 keys
    // are never read.
    if (std::optional<json::Json> doc = co_await read_document(*storage, v3_key)) {
        json::Json attributes = parsed(v3_key, [&] { return parse_v3_group(*doc); });
        co_return Group(std::move(node), ZarrFormat::V3, std::move(attributes));
    }
    const std::string v2_key = node_key(node, ".zgroup");
    std::optional<json::Json> doc = co_await read_document(*storage, v2_key);
    if (!doc)
        throw OpenError(fmt::format("no Zarr group at {}: neither {} nor {} exists", kelvo::quoted(node), kelvo::quoted(v3_key), kelvo::quoted(v2_key)));
    // A .zgroup counts only when its zarr_format is exactly 2. A missing value reads as "missing"
    // in the message.
    parsed(v2_key, [&] {
        auto it = doc->find("zarr_format");
        if (it == doc->end() || *it != 2) fail("`zarr_format` is {}, expected 2", it == doc->end() ? "missing" : it->dump());
    });
    const std::string attrs_key = node_key(node, ".zattrs");
    std::optional<json::Json> attrs = co_await read_document(*storage, attrs_key);
    // Missing .zattrs is not an error: the group gets an empty object as its attributes.
    co_return Group(std::move(node), ZarrFormat::V2, attrs ? std::move(*attrs) : json::Json::object());
}

Task<Array> Array::open(StoragePtr storage, std::string path) {
    std::string node = checked_path(path);
    StoragePtr named = storage;
    return in_store(std::move(named), open_node(std::move(storage), std::move(node)));
}

Task<Array> Array::open_node(StoragePtr storage, std::string node) {
    const std::string v3_key = node_key(node, "zarr.json");
    if (std::optional<json::Json> doc = co_await read_document(*storage, v3_key)) {
        auto desc = parsed(v3_key, [&] {
            auto type = doc->find("node_type");
            // A v3 group is refused here with a message of its own. Any other node_type is left
            // for parse_v3_array to judge.
            if (type != doc->end() && *type == "group") fail("the node is a group, not an array");
            return std::make_shared<const ArrayDescription>(parse_v3_array(node, std::move(*doc)));
        });
        co_return Array(std::move(storage), std::move(desc));
    }
    const std::string v2_key = node_key(node, ".zarray");
    std::optional<json::Json> doc = co_await read_document(*storage, v2_key);
    if (!doc)
        throw OpenError(fmt::format("no Zarr array at {}: neither {} nor {} exists", kelvo::quoted(node), kelvo::quoted(v3_key), kelvo::quoted(v2_key)));
    const std::string attrs_key = node_key(node, ".zattrs");
    // The attributes are read before .zarray is parsed, because parse_v2_array takes them as an
    // argument; an absent .zattrs becomes an empty object.
    std::optional<json::Json> attrs = co_await read_document(*storage, attrs_key);
    auto desc = parsed(v2_key, [&] {
        return std::make_shared<const ArrayDescription>(
            parse_v2_array(node, std::move(*doc), attrs ? std::move(*attrs) : json::Json::object()));
    });
    co_return Array(std::move(storage), std::move(desc));
}

// No storage is read: the caller's metadata is parsed directly. A zarr_format of 3 selects the v3
// parser, and 2 selects the v2 parser with empty attributes.
Array Array::from_metadata(StoragePtr storage, std::string path, const json::Json& metadata) {
    std::string node = checked_path(path);
    try {
        auto desc = parsed(node_key(node, "metadata"), [&] {
            if (!metadata.is_object()) fail("expected a metadata object, got {}", json::describe_value(metadata));
            auto version = metadata.find("zarr_format");
            if (version != metadata.end() && *version == 3)
                return std::make_shared<const ArrayDescription>(parse_v3_array(node, metadata));
            if (version != metadata.end() && *version == 2)
                return std::make_shared<const ArrayDescription>(parse_v2_array(node, metadata, json::Json::object()));
            // Every other case reaches this fail, including a missing zarr_format and values such
            // as "3" given as a string.
            fail("`zarr_format` must be 2 or 3, got {}", version == metadata.end() ? "nothing" : version->dump());
        });
        return Array(std::move(storage), std::move(desc));
    } catch (const OpenError& e) {
        // This call is synchronous, so store naming is done here rather than by in_store. A path
        // error from checked_path above is not caught by this handler.
        throw OpenError(in_store(*storage, e.what()));
    }
}

const std::string& Array::path() const { return desc().path; }
ZarrFormat Array::zarr_format() const { return desc().format; }
const std::vector<std::uint64_t>& Array::shape() const { return desc().shape; }
const std::vector<std::uint64_t>& Array::chunk_shape() const { return desc().chunk_shape; }
const std::vector<std::uint64_t>& Array::chunk_grid_shape() const { return desc().grid_shape; }
const DataType& Array::data_type() const { return desc().data_type; }
std::optional<std::string_view> Array::data_type_v3_name() const { return desc().data_type.v3_name(); }
const json::Json& Array::attributes() const { return desc().attributes; }
const json::Json& Array::metadata() const { return desc().metadata; }

// Indices of the wrong rank, or any index at or past the grid size in its dimension, fail with a
// Bounds error. Every index inside the grid gets the same regular chunk shape, including chunks at
// the array's edge. For example, with grid [3], index [2] returns chunk_shape and index [3]
// throws.
std::vector<std::uint64_t> Array::chunk_shape_at(std::span<const std::uint64_t> indices) const {
    const ArrayDescription& d = desc();
    bool inside = indices.size() == d.grid_shape.size();
    for (std::size_t k = 0; inside && k < indices.size(); ++k) inside = indices[k] < d.grid_shape[k];
    if (!inside)
        throw ArrayError(ArrayErrorKind::Bounds,
                         fmt::format("array {}: chunk indices [{}] lie outside the chunk grid [{}]", kelvo::quoted(d.path),
                                     fmt::join(indices, ", "), fmt::join(d.grid_shape, ", ")));
    return d.chunk_shape;
}

}  // namespace kelvo::zarr
