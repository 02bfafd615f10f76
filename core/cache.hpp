// Memo caches: loaded arrays and data derived from them, remembered between requests.
// Each cache maps a key (a list of texts, by convention a tag naming the kind of entry
// first) to a shared immutable value; there is one map per cache for the whole process,
// shared by every worker thread, so a repeated request finds what an earlier one loaded
// whichever thread serves it.
//
// A lookup (key, enabled, loader):
//   enabled false -> run the loader, never read or fill the cache;
//   hit           -> the stored value itself (shared, not copied), loader not run;
//   miss          -> run the loader; store its value only when it succeeded.
// No waiting for an in-flight load of the same key: two concurrent misses both load and
// the later insertion replaces the earlier entry (its bytes are given back, not counted
// twice).
//
// Each map keeps at most a byte budget of entries and at most a number of entries; past
// either the least recently used entries go. An entry's bytes are what it really holds:
// its value, its key's texts and the map's own bookkeeping, each heap block as the
// allocator spends it. The entry limit also bounds what the bytes cannot see: small
// long-lived blocks scattered among a request's freed ones keep whole pages resident.
// An entry larger than the whole budget is still kept, alone, until the next insertion.
// Eviction only costs a later load: a value handed out stays alive with whoever holds it.
//
// A map's mutex is held only inside one lookup or one insertion, never while a loader
// runs (loaders await store reads); values dropped by an insertion are released after
// the mutex is. Every map's mutex is held across fork(), so a forked child finds them
// free.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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

// What one cache may hold: bytes of entries (values and keys together), and entries.
inline constexpr std::size_t kDefaultMemoBudgetBytes = std::size_t{256} << 20;
inline constexpr std::size_t kDefaultMemoMaxEntries = 8192;

// A key text standing for a block of bytes: a 128-bit hash of them, so that an entry
// derived from in-line data is found again only for the same data.
std::string bytes_digest(const void* data, std::size_t size);

// The heap a block of n bytes takes: the allocator adds a size word and rounds up to 16
// bytes, 32 at the least.
constexpr std::size_t heap_block_bytes(std::size_t n) {
    return n == 0 ? 0 : std::max<std::size_t>(32, (n + sizeof(std::size_t) + 15) & ~std::size_t{15});
}

// The heap a text holds (none while it fits in the text object itself).
std::size_t heap_bytes(const std::string& text);
// The heap a vector of plain values holds: its element array.
template <class T, class A>
    requires std::is_trivially_copyable_v<T>
std::size_t heap_bytes(const std::vector<T, A>& values) {
    return heap_block_bytes(values.capacity() * sizeof(T));
}
// The heap a list of texts holds: its element array and each text's own.
std::size_t heap_bytes(const std::vector<std::string>& texts);

// The bytes a list of texts takes: a key in a map, or the value of a text-list cache.
std::size_t memo_bytes(const std::vector<std::string>& texts);

// A map from key to shared value that keeps the most recently used entries within a
// byte budget and an entry limit. Not synchronised: SharedMemo guards it.
template <class V>
class MemoMap {
    struct Entry;

public:
    // Entries an insertion let go; released by whoever holds them, outside any lock.
    using Dropped = std::list<Entry>;

    explicit MemoMap(std::size_t budget_bytes, std::size_t max_entries = kDefaultMemoMaxEntries)
        : budget_(budget_bytes), max_entries_(std::max<std::size_t>(max_entries, 1)) {}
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
    // the least recently used others go while the map is over its budget or its entry
    // limit. `value_bytes` counts the value object and the heap it holds.
    [[nodiscard]] Dropped insert(const MemoKey& key, std::shared_ptr<const V> value, std::size_t value_bytes) {
        Dropped dropped;
        if (auto it = index_.find(&key); it != index_.end()) remove(it->second, dropped);
        order_.push_front(Entry{key, std::move(value), 0});
        Entry& entry = order_.front();
        entry.bytes = value_bytes + entry_overhead_bytes(entry.key);
        index_.emplace(&entry.key, order_.begin());
        bytes_ += entry.bytes;
        while ((bytes_ > budget_ || order_.size() > max_entries_) && order_.size() > 1)
            remove(std::prev(order_.end()), dropped);
        return dropped;
    }

    std::size_t size() const { return order_.size(); }
    std::size_t bytes() const { return bytes_; }

    // What holding an entry under `key` costs beyond its value's own bytes: the key's
    // texts, the list node around the entry, the index node and its bucket, and the
    // header of the value's shared block.
    static std::size_t entry_overhead_bytes(const MemoKey& key) {
        std::size_t bytes = heap_bytes(key);
        bytes += heap_block_bytes(sizeof(Entry) + 2 * sizeof(void*));
        bytes += heap_block_bytes(sizeof(typename Index::value_type) + sizeof(void*)) + sizeof(void*);
        bytes += heap_block_bytes(sizeof(V) + 16) - sizeof(V);
        return bytes;
    }

private:
    using Iterator = typename std::list<Entry>::iterator;
    struct Entry {
        MemoKey key;
        std::shared_ptr<const V> value;
        std::size_t bytes;
    };
    struct KeyPtrHash {
        std::size_t operator()(const MemoKey* key) const noexcept { return MemoKeyHash{}(*key); }
    };
    struct KeyPtrEqual {
        bool operator()(const MemoKey* a, const MemoKey* b) const noexcept { return *a == *b; }
    };
    // Keyed by the entries' own keys, so that no key is held twice.
    using Index = std::unordered_map<const MemoKey*, Iterator, KeyPtrHash, KeyPtrEqual>;

    void remove(Iterator it, Dropped& dropped) {
        bytes_ -= it->bytes;
        index_.erase(&it->key);
        dropped.splice(dropped.end(), order_, it);
    }

    std::size_t budget_;
    std::size_t max_entries_;
    std::size_t bytes_ = 0;
    std::list<Entry> order_;  // most recently used first
    Index index_;
};

// A cache is named by a tag type with a `Value` member type and a `bytes(value)` that
// counts what a value holds (its object and its heap blocks); two tags with the same value
// type are two separate caches. A tag may set its own `budget_bytes` and `max_entries`.
template <class Tag>
concept MemoCache = requires(const typename Tag::Value& v) {
    { Tag::bytes(v) } -> std::convertible_to<std::size_t>;
};

template <MemoCache Tag>
constexpr std::size_t memo_budget_bytes() {
    if constexpr (requires { Tag::budget_bytes; }) return Tag::budget_bytes;
    else return kDefaultMemoBudgetBytes;
}

template <MemoCache Tag>
constexpr std::size_t memo_max_entries() {
    if constexpr (requires { Tag::max_entries; }) return Tag::max_entries;
    else return kDefaultMemoMaxEntries;
}

// Has `mutex` held across every fork() of the process, so that a child never starts
// with it locked by a thread it does not have.
void hold_across_fork(std::mutex& mutex);

// The process's map of cache Tag and the mutex that guards it. Never destroyed: worker
// threads may still use it while the process exits.
template <MemoCache Tag>
class SharedMemo {
public:
    using V = typename Tag::Value;

    static SharedMemo& get() {
        static SharedMemo* memo = new SharedMemo;
        return *memo;
    }

    std::shared_ptr<const V> find(const MemoKey& key) {
        std::lock_guard lock(mutex_);
        return map_.find(key);
    }

    void insert(const MemoKey& key, std::shared_ptr<const V> value) {
        const std::size_t bytes = Tag::bytes(*value);
        typename MemoMap<V>::Dropped dropped;
        std::lock_guard lock(mutex_);
        dropped = map_.insert(key, std::move(value), bytes);
    }  // `dropped` is released here, after the lock

    // Entries and their bytes as one consistent pair.
    std::pair<std::size_t, std::size_t> size_and_bytes() {
        std::lock_guard lock(mutex_);
        return {map_.size(), map_.bytes()};
    }

private:
    SharedMemo() : map_(memo_budget_bytes<Tag>(), memo_max_entries<Tag>()) { hold_across_fork(mutex_); }

    std::mutex mutex_;
    MemoMap<V> map_;
};

template <MemoCache Tag>
std::shared_ptr<const typename Tag::Value> memo_find(const MemoKey& key) {
    return SharedMemo<Tag>::get().find(key);
}

template <MemoCache Tag>
void memo_insert(const MemoKey& key, std::shared_ptr<const typename Tag::Value> value) {
    SharedMemo<Tag>::get().insert(key, std::move(value));
}

// Bytes held by the values of the stock caches.
std::size_t memo_bytes(const numeric_data::NumericData& column);
template <class T, class A>
    requires std::is_trivially_copyable_v<T>
std::size_t memo_bytes(const std::vector<T, A>& values) {
    return sizeof(values) + heap_bytes(values);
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
        return sizeof(v) + heap_bytes(v.atlas) + heap_bytes(v.instances);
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
