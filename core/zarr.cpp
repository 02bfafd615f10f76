#include "core/zarr.hpp"

namespace kelvo::zarr {

StorageError make_storage_error() { return StorageError(IoErrorKind::TimedOut, "too slow"); }

Task<std::optional<std::uint64_t>> AsyncZarritaStore::size_key(std::string key) const { co_return std::nullopt; }

}  // namespace kelvo::zarr
