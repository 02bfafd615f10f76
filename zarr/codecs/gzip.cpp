// gzip: DEFLATE data in the gzip format (one or more members). Inflation is
// bounded by the expected size, so a hostile stream cannot decode past it.
#include "zarr/codecs/inflate.hpp"

namespace kelvo::zarr::codecs {

std::shared_ptr<const BytesToBytesCodec> make_gzip(const json::Json& config) {
    check_deflate_level("gzip", config);
    return std::make_shared<DeflateCodec>(DeflateWrapper::Gzip);
}

}  // namespace kelvo::zarr::codecs
