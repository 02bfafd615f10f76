// Per-thread memo caches: loaded arrays and data derived from them, remembered between
// requests. Each cache maps a key (a list of texts, by convention a tag naming the kind
// of entry first) to a shared immutable value, one map per worker thread and per cache.
//
// A lookup (key, enabled, loader):
//   enabled false -> run the loader, never read or fill the cache;
//   hit           -> the stored value itself (shared, not copied), loader not run;
//   miss          -> run the loader; store its value only when it succeeded.
// No capacity limit, no eviction, no waiting for an in-flight load of the same key: two
// interleaved misses both load and the later insertion wins.
//
// A coroutine may resume on another worker thread after its loader suspends, so the map
// is fetched afresh from the running thread for the lookup and again for the insertion;
// no reference to a thread's map is ever held across a suspension.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/numeric_data.hpp"

namespace kelvo::layers {
struct CachedInternalTextLayerData;
}

namespace kelvo::cache {

using MemoKey = std::vector<std::string>;

struct MemoKeyHash {
    std::size_t operator()(const MemoKey& key) const noexcept;
};

template <class V>
using MemoMap = std::unordered_map<MemoKey, std::shared_ptr<const V>, MemoKeyHash>;

// A cache is named by a tag type with a `Value` member type; two tags with the same value
// type are two separate caches.
template <class Tag>
concept MemoCache = requires { typename Tag::Value; };

// The running thread's map of cache Tag. Never inlined or analysed across calls, so that
// the thread-local address is computed anew on every call, also inside a coroutine that
// has moved to another thread since its last call.
template <MemoCache Tag>
[[gnu::noipa]] MemoMap<typename Tag::Value>& this_thread_map() {
    thread_local MemoMap<typename Tag::Value> map;
    return map;
}

template <MemoCache Tag>
std::shared_ptr<const typename Tag::Value> memo_find(const MemoKey& key) {
    auto& map = this_thread_map<Tag>();
    if (map.empty()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}

template <MemoCache Tag>
void memo_insert(const MemoKey& key, std::shared_ptr<const typename Tag::Value> value) {
    this_thread_map<Tag>().insert_or_assign(key, std::move(value));
}

// A loader is a callable returning Task<V>; a thrown exception is its failure, which
// reaches the caller unchanged and stores nothing.
template <MemoCache Tag, class Loader>
Task<std::shared_ptr<const typename Tag::Value>> use_memo(MemoKey key, bool enabled, Loader loader) {
    using V = typename Tag::Value;
    if (enabled) {
        if (auto hit = memo_find<Tag>(key)) co_return hit;
    }
    // Awaited on its own line: g++ 12 miscompiles a co_await inside a call argument.
    V loaded = co_await loader();
    auto value = std::make_shared<const V>(std::move(loaded));
    if (enabled) memo_insert<Tag>(key, value);
    co_return value;
}

// As use_memo for a loader returning Task<std::optional<V>>: nothing (null) is returned
// and nothing stored when the loader produced nothing.
template <MemoCache Tag, class Loader>
Task<std::shared_ptr<const typename Tag::Value>> use_memo_optional(MemoKey key, bool enabled, Loader loader) {
    using V = typename Tag::Value;
    if (enabled) {
        if (auto hit = memo_find<Tag>(key)) co_return hit;
    }
    std::optional<V> produced = co_await loader();
    if (!produced) co_return nullptr;
    auto value = std::make_shared<const V>(std::move(*produced));
    if (enabled) memo_insert<Tag>(key, value);
    co_return value;
}

template <class V>
using MemoLoader = std::function<Task<V>()>;

struct NumericDataCache {
    using Value = numeric_data::NumericData;
};
struct VecF32Cache {
    using Value = std::vector<float>;
};
struct VecI32Cache {
    using Value = std::vector<std::int32_t>;
};
struct VecStringCache {
    using Value = std::vector<std::string>;
};
template <class TextLayerData = layers::CachedInternalTextLayerData>
struct InternalTextLayerDataCache {
    using Value = TextLayerData;
};

Task<std::shared_ptr<const numeric_data::NumericData>> use_memo_numeric_data(
    MemoKey key, bool enabled, MemoLoader<numeric_data::NumericData> loader);
Task<std::shared_ptr<const std::vector<float>>> use_memo_vec_f32(MemoKey key, bool enabled,
                                                                 MemoLoader<std::vector<float>> loader);
Task<std::shared_ptr<const std::vector<std::int32_t>>> use_memo_vec_i32(MemoKey key, bool enabled,
                                                                        MemoLoader<std::vector<std::int32_t>> loader);
Task<std::shared_ptr<const std::vector<std::string>>> use_memo_vec_string(MemoKey key, bool enabled,
                                                                          MemoLoader<std::vector<std::string>> loader);

// The text layer's glyph data; its loader yields nothing while the font is not available
// yet, and the result is then null. Instantiated where the text layer's type is complete.
template <class TextLayerData = layers::CachedInternalTextLayerData, class Loader>
Task<std::shared_ptr<const TextLayerData>> use_memo_internal_text_layer_data(MemoKey key, bool enabled,
                                                                             Loader loader) {
    return use_memo_optional<InternalTextLayerDataCache<TextLayerData>>(std::move(key), enabled, std::move(loader));
}

}  // namespace kelvo::cache
