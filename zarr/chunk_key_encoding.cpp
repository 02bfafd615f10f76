/*
 * Turns chunk grid indices into store keys, and parses a version 3 chunk_key_encoding object into
 * the kind and separator that format later reads.
 */
#include "zarr/chunk_key_encoding.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/number_text.hpp"

namespace kelvo::zarr {

std::string ChunkKeyEncoding::format(std::span<const std::uint64_t> indices) const {
    std::string key = kind == Kind::Default ? "c" : "";
    // The loop below would leave v2 with an empty key, so a 0-d chunk returns here.
    if (indices.empty()) return kind == Kind::Default ? key : "0";
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // Default puts the separator before every index, after the "c". V2 puts it only between
        // indices, so {1, 2} with '/' gives "c/1/2" versus "1/2".
        if (kind == Kind::Default || i > 0) key += separator;
        fmt::format_to(std::back_inserter(key), "{}", indices[i]);
    }
    return key;
}

ChunkKeyEncoding parse_chunk_key_encoding(const json::Json& value) {
    if (!value.is_object()) fail("chunk_key_encoding must be an object, not {}", value.dump());
    auto name = value.find("name");
    if (name == value.end() || !name->is_string()) fail("chunk_key_encoding has no name");
    ChunkKeyEncoding encoding;
    const std::string& n = name->get_ref<const std::string&>();
    // Each kind's usual separator is set here and stays unless the configuration names one.
    if (n == "default") encoding = {ChunkKeyEncoding::Kind::Default, '/'};
    else if (n == "v2") encoding = {ChunkKeyEncoding::Kind::V2, '.'};
    else fail("unsupported chunk key encoding {}", kelvo::quoted(n));
    auto config = value.find("configuration");
    if (config != value.end() && !config->is_null()) {
        if (!config->is_object()) fail("chunk_key_encoding configuration must be an object");
        auto sep = config->find("separator");
        if (sep != config->end()) {
            if (!sep->is_string() || (*sep != "/" && *sep != ".")) fail("unsupported chunk key separator {}", sep->dump());
            // The check above admits only one-character strings, so [0] is the whole separator.
            encoding.separator = sep->get_ref<const std::string&>()[0];
        }
    }
    return encoding;
}

}  // namespace kelvo::zarr
