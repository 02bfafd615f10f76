// Array and group metadata of both format versions, parsed and validated into one
// description. Internal to the reader; zarr/reader.hpp is the public face.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "zarr/chunk_key_encoding.hpp"
#include "zarr/codecs/codec.hpp"
#include "zarr/data_type.hpp"
#include "zarr/reader.hpp"

namespace kelvo::zarr {

// Everything a read needs, checked once: the products of the shape and of the chunk
// shape (each times the element size) fit 64 bits, the grid is regular, every codec
// applies to the array it will see.
struct ArrayDescription {
    std::string path;        // normalised node path, "" for the root
    std::string key_prefix;  // "" or path + "/"
    ZarrFormat format = ZarrFormat::V3;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> chunk_shape;
    std::vector<std::uint64_t> grid_shape;  // chunks per dimension
    DataType data_type;
    FillValue fill;
    ChunkKeyEncoding key_encoding;
    codecs::CodecChain codecs;
    json::Json metadata;    // the document as read
    json::Json attributes;  // user attributes, an object

    // The array of one stored chunk (its type and fill point into this description).
    codecs::ChunkRepr chunk_repr() const { return {chunk_shape, &data_type, &fill}; }
};

// The path without its leading "/", "" for the root; throws for empty, "." or ".."
// segments.
std::string normalize_node_path(std::string_view path);
// The storage key of `name` (a metadata document or chunk key) below the node.
std::string node_key(const std::string& path, std::string_view name);

// A version 3 array document (zarr.json). Throws kelvo::Error describing the problem.
ArrayDescription parse_v3_array(std::string path, json::Json document);
// A version 2 array document (.zarray) and its attributes (.zattrs, or an empty object).
ArrayDescription parse_v2_array(std::string path, json::Json document, json::Json attributes);

// Checks the fields of a version 3 group document; returns its attributes.
json::Json parse_v3_group(const json::Json& document);

// `message`, a failure of the data of `storage`, led by the storage's name when it has
// one: "store \"s\": <message>".
std::string in_store(const AsyncReadableStorage& storage, std::string_view message);

// The largest metadata document (zarr.json, .zarray, .zattrs, .zgroup) read: real ones,
// consolidated metadata of thousands of arrays included, stay far below it.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{64} << 20;
// Throws kelvo::Error when a document of `size` bytes is larger than that.
void check_document_size(std::uint64_t size);

// A metadata document's JSON object, nested no deeper than request documents may be;
// throws kelvo::Error for anything else.
json::Json parse_document(std::span<const std::uint8_t> bytes);

}  // namespace kelvo::zarr
