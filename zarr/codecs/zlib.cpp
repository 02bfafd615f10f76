// zlib: DEFLATE data in the zlib format (version 2 arrays). Inflation is
// bounded by the expected size, so a hostile stream cannot decode past it.
#include "zarr/codecs/inflate.hpp"

namespace kelvo::zarr::codecs {

std::shared_ptr<const BytesToBytesCodec> make_zlib(const json::Json& config) {
    check_deflate_level("zlib", config);
    return std::make_shared<DeflateCodec>(DeflateWrapper::Zlib);
}

}  // namespace kelvo::zarr::codecs
