// Per-thread memo caches: loaded arrays and data derived from them, remembered between
// requests. Each cache maps a key (a list of texts, by convention a tag naming the kind
// of entry first) to a shared immutable value, one map per worker thread and per cache.
//
// A lookup (key, enabled, loader):
//   enabled false -> run the loader, never read or fill the cache;
//   hit           -> the stored value itself (shared, not copied), loader not run;
//   miss          -> run the loader; store its value only when it succeeded.
// No waiting for an in-flight load of the same key: two interleaved misses both load and
// the later insertion wins.
//
// Each thread's map of each cache keeps at most a byte budget of values (as the cache's
// tag counts them) and keys; past it the least recently used entries go. An entry larger
// than the whole budget is still kept, alone, until the next insertion. Eviction only
// costs a later load: a value handed out stays alive with whoever holds it.
//
// A coroutine may resume on another worker thread after its loader suspends, so the map
// is fetched afresh from the running thread for the lookup and again for the insertion;
// no reference to a thread's map is ever held across a suspension.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/elements.hpp"
#include "core/numeric_data.hpp"

namespace kelvo::layers {
struct CachedInternalTextLayerData;
}

namespace kelvo::cache {

using MemoKey = std::vector<std::string>;

struct MemoKeyHash {
    std::size_t operator()(const MemoKey& key) const noexcept;
};

// What a thread's map of one cache may hold, values and keys together.
inline constexpr std::size_t kDefaultMemoBudgetBytes = std::size_t{256} << 20;

// A key text standing for a block of bytes: a 128-bit hash of them, so that an entry
// derived from in-line data is found again only for the same data.
std::string bytes_digest(const void* data, std::size_t size);

// The bytes a list of texts takes: a key in a map, or the value of a text-list cache.
std::size_t memo_bytes(const std::vector<std::string>& texts);

// A map from key to shared value that keeps the most recently used entries within a
// byte budget.
template <class V>
class MemoMap {
public:
    explicit MemoMap(std::size_t budget_bytes) : budget_(budget_bytes) {}
    MemoMap(const MemoMap&) = delete;
    MemoMap& operator=(const MemoMap&) = delete;

    // The stored value, now the most recently used; null on a miss.
    std::shared_ptr<const V> find(const MemoKey& key) {
        if (index_.empty()) return nullptr;
        auto it = index_.find(&key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->value;
    }

    // Stores the value as the most recently used (replacing an equal key's), then lets
    // the least recently used others go while the map is over its budget.
    void insert(const MemoKey& key, std::shared_ptr<const V> value, std::size_t value_bytes) {
        if (auto it = index_.find(&key); it != index_.end()) remove(it->second);
        order_.push_front(Entry{key, std::move(value), value_bytes + memo_bytes(key)});
        index_.emplace(&order_.front().key, order_.begin());
        bytes_ += order_.front().bytes;
        while (bytes_ > budget_ && order_.size() > 1) remove(std::prev(order_.end()));
    }

    std::size_t size() const { return order_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        MemoKey key;
        std::shared_ptr<const V> value;
        std::size_t bytes;
    };
    using Iterator = typename std::list<Entry>::iterator;
    struct KeyPtrHash {
        std::size_t operator()(const MemoKey* key) const noexcept { return MemoKeyHash{}(*key); }
    };
    struct KeyPtrEqual {
        bool operator()(const MemoKey* a, const MemoKey* b) const noexcept { return *a == *b; }
    };

    void remove(Iterator it) {
        bytes_ -= it->bytes;
        index_.erase(&it->key);
        order_.erase(it);
    }

    std::size_t budget_;
    std::size_t bytes_ = 0;
    std::list<Entry> order_;  // most recently used first
    // Keyed by the entries' own keys, so that no key is held twice.
    std::unordered_map<const MemoKey*, Iterator, KeyPtrHash, KeyPtrEqual> index_;
};

// A cache is named by a tag type with a `Value` member type and a `bytes(value)` that
// counts what a value holds; two tags with the same value type are two separate caches.
// A tag may set its own `budget_bytes`.
template <class Tag>
concept MemoCache = requires(const typename Tag::Value& v) {
    { Tag::bytes(v) } -> std::convertible_to<std::size_t>;
};

template <MemoCache Tag>
constexpr std::size_t memo_budget_bytes() {
    if constexpr (requires { Tag::budget_bytes; }) return Tag::budget_bytes;
    else return kDefaultMemoBudgetBytes;
}

// The running thread's map of cache Tag. Never inlined or analysed across calls, so that
// the thread-local address is computed anew on every call, also inside a coroutine that
// has moved to another thread since its last call.
template <MemoCache Tag>
[[gnu::noipa]] MemoMap<typename Tag::Value>& this_thread_map() {
    thread_local MemoMap<typename Tag::Value> map(memo_budget_bytes<Tag>());
    return map;
}

template <MemoCache Tag>
std::shared_ptr<const typename Tag::Value> memo_find(const MemoKey& key) {
    return this_thread_map<Tag>().find(key);
}

template <MemoCache Tag>
void memo_insert(const MemoKey& key, std::shared_ptr<const typename Tag::Value> value) {
    const std::size_t bytes = Tag::bytes(*value);
    this_thread_map<Tag>().insert(key, std::move(value), bytes);
}

// Bytes held by the values of the stock caches.
std::size_t memo_bytes(const numeric_data::NumericData& column);
template <class T, class A>
    requires std::is_trivially_copyable_v<T>
std::size_t memo_bytes(const std::vector<T, A>& values) {
    return sizeof(values) + values.capacity() * sizeof(T);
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
    static std::size_t bytes(const Value& v) { return memo_bytes(v); }
};
struct VecF32Cache {
    using Value = Elements<float>;
    static std::size_t bytes(const Value& v) { return memo_bytes(v); }
};
struct VecI32Cache {
    using Value = Elements<std::int32_t>;
    static std::size_t bytes(const Value& v) { return memo_bytes(v); }
};
struct VecStringCache {
    using Value = std::vector<std::string>;
    static std::size_t bytes(const Value& v) { return memo_bytes(v); }
};
template <class TextLayerData = layers::CachedInternalTextLayerData>
struct InternalTextLayerDataCache {
    using Value = TextLayerData;
    static std::size_t bytes(const Value& v) {
        return sizeof(v) + memo_bytes(v.atlas) + memo_bytes(v.instances);
    }
};

Task<std::shared_ptr<const numeric_data::NumericData>> use_memo_numeric_data(
    MemoKey key, bool enabled, MemoLoader<numeric_data::NumericData> loader);
Task<std::shared_ptr<const Elements<float>>> use_memo_vec_f32(MemoKey key, bool enabled, MemoLoader<Elements<float>> loader);
Task<std::shared_ptr<const Elements<std::int32_t>>> use_memo_vec_i32(MemoKey key, bool enabled,
                                                                     MemoLoader<Elements<std::int32_t>> loader);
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
