// Where a chunk lives in the store: the key of the chunk at given grid indices, relative to
// the array's node.
//   default, "/": "c/1/2"   default, ".": "c.1.2"   (0-d: "c")
//   v2,      ".": "1.2"     v2,      "/": "1/2"     (0-d: "0")
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/json_read.hpp"

namespace kelvo::zarr {

struct ChunkKeyEncoding {
    enum class Kind : std::uint8_t { Default, V2 };
    Kind kind = Kind::Default;
    char separator = '/';

    std::string format(std::span<const std::uint64_t> indices) const;

    bool operator==(const ChunkKeyEncoding&) const = default;
};

// A version 3 `chunk_key_encoding`: {"name": "default" | "v2", "configuration":
// {"separator": "/" | "."}} (separator defaults "/" and "." respectively).
ChunkKeyEncoding parse_chunk_key_encoding(const json::Json& value);

}  // namespace kelvo::zarr
