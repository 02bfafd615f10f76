// The `stores` map of the request document: store name -> description of where the
// store lives. The library never opens a store from it; the descriptions are read,
// carried and written back, and the names become store handles.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.hpp"

namespace kelvo::params {

struct ZarrStoreInfo {
    // The store description as read; replaced by typed records with the store reader.
    json::Json description;
};

// Store names in the order the document gave them.
using StoresMap = std::vector<std::pair<std::string, ZarrStoreInfo>>;

}  // namespace kelvo::params
