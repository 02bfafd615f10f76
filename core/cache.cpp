#include "core/cache.hpp"

#include <string_view>

#include <fmt/format.h>
// Header-only use: nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kelvo::cache {

std::size_t MemoKeyHash::operator()(const MemoKey& key) const noexcept {
    // The length goes in too, so {"a", ""} and {"a"} hash apart as they compare apart.
    std::size_t h = std::hash<std::size_t>{}(key.size());
    for (const auto& part : key) h ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

std::string bytes_digest(const void* data, std::size_t size) {
    const XXH128_hash_t h = XXH3_128bits(data, size);
    return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

std::size_t memo_bytes(const numeric_data::NumericData& column) {
    return sizeof(column) + column.visit([](const auto& values) { return memo_bytes(*values); });
}

std::size_t memo_bytes(const std::vector<std::string>& texts) {
    std::size_t bytes = sizeof(texts) + texts.capacity() * sizeof(std::string);
    for (const std::string& t : texts) bytes += t.capacity() + 1;
    return bytes;
}

Task<std::shared_ptr<const numeric_data::NumericData>> use_memo_numeric_data(
    MemoKey key, bool enabled, MemoLoader<numeric_data::NumericData> loader) {
    return use_memo<NumericDataCache>(std::move(key), enabled, std::move(loader));
}

Task<std::shared_ptr<const Elements<float>>> use_memo_vec_f32(MemoKey key, bool enabled, MemoLoader<Elements<float>> loader) {
    return use_memo<VecF32Cache>(std::move(key), enabled, std::move(loader));
}

Task<std::shared_ptr<const Elements<std::int32_t>>> use_memo_vec_i32(MemoKey key, bool enabled,
                                                                     MemoLoader<Elements<std::int32_t>> loader) {
    return use_memo<VecI32Cache>(std::move(key), enabled, std::move(loader));
}

Task<std::shared_ptr<const std::vector<std::string>>> use_memo_vec_string(MemoKey key, bool enabled,
                                                                          MemoLoader<std::vector<std::string>> loader) {
    return use_memo<VecStringCache>(std::move(key), enabled, std::move(loader));
}

}  // namespace kelvo::cache
