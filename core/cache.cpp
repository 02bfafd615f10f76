/*
 * Measures and keys cache entries, and keeps the cache mutexes usable across fork(). MemoKeyHash
 * hashes a key's texts in order, and bytes_digest turns a block of bytes into a key text. The
 * heap_bytes and memo_bytes helpers estimate each value's size in allocator blocks through
 * heap_block_bytes. A registry of mutexes is locked by fork handlers that are installed once, when
 * the first mutex is registered. The use_memo_* functions instantiate use_memo for the stock
 * caches.
 */
#include "core/cache.hpp"

#include <pthread.h>

#include <mutex>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
// Header-only use: nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kelvo::cache {

std::size_t MemoKeyHash::operator()(const MemoKey& key) const noexcept {
    // The length goes in too, so {"a", ""} and {"a"} hash apart as they compare apart.
    std::size_t h = std::hash<std::size_t>{}(key.size());
    // Each part's hash is mixed with shifted copies of the running value, so {"a", "b"} and {"b",
    // "a"} hash differently.
    for (const auto& part : key) h ^= std::hash<std::string_view>{}(part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

std::string bytes_digest(const void* data, std::size_t size) {
    const XXH128_hash_t h = XXH3_128bits(data, size);
    // Each 64-bit half is zero-padded to 16 hex digits, high half first, giving 32 digits in all.
    return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

std::size_t memo_bytes(const numeric_data::NumericData& column) {
    // The elements live in a vector of their own, shared by reference count.
    return sizeof(column) + column.visit([](const auto& values) {
               using Vector = std::remove_cvref_t<decltype(*values)>;
               // The shared block holds the vector object plus a 16-byte header; with an 8-byte
               // size word, a 24-byte vector gives heap_block_bytes(40) = 48.
               return heap_block_bytes(sizeof(Vector) + 16) + heap_bytes(*values);
           });
}

std::size_t heap_bytes(const std::string& text) {
    const char* object = reinterpret_cast<const char*>(&text);
    // A text held in its inline buffer has its data inside the string object itself and owns no
    // heap; an empty string is one such case.
    const bool in_place = text.data() >= object && text.data() < object + sizeof(text);
    // The extra byte is for the terminating null.
    return in_place ? 0 : heap_block_bytes(text.capacity() + 1);
}

std::size_t heap_bytes(const std::vector<std::string>& texts) {
    // The array of string objects is counted by capacity, not size; each string's own heap is
    // added below.
    std::size_t bytes = heap_block_bytes(texts.capacity() * sizeof(std::string));
    for (const std::string& t : texts) bytes += heap_bytes(t);
    return bytes;
}

std::size_t memo_bytes(const std::vector<std::string>& texts) { return sizeof(texts) + heap_bytes(texts); }

namespace {

std::mutex& fork_list_mutex() {
    // Allocated and never destroyed, so it stays usable from fork handlers while static objects
    // are being torn down at exit.
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<std::mutex*>& held_across_fork() {
    static auto* mutexes = new std::vector<std::mutex*>;
    return *mutexes;
}

// Taken in list order and given back in reverse; nothing else holds two of them at once.
void lock_for_fork() {
    // The list lock is taken first, so no mutex can be registered while the listed ones are being
    // locked.
    fork_list_mutex().lock();
    for (std::mutex* m : held_across_fork()) m->lock();
}

void unlock_after_fork() {
    auto& mutexes = held_across_fork();
    // Serves both the parent and the child after fork, releasing in the reverse of the locking
    // order.
    for (auto it = mutexes.rbegin(); it != mutexes.rend(); ++it) (*it)->unlock();
    fork_list_mutex().unlock();
}

}  // namespace

void hold_across_fork(std::mutex& mutex) {
    static std::once_flag once;
    // The handlers are installed once, on the first registration.
    std::call_once(once, [] { pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork); });
    // Registration takes the same lock that lock_for_fork holds, so it waits while a fork is in
    // progress.
    std::lock_guard lock(fork_list_mutex());
    held_across_fork().push_back(&mutex);
}

Task<std::shared_ptr<const numeric_data::NumericData>> use_memo_numeric_data(
    MemoKey key, bool enabled, MemoLoader<numeric_data::NumericData> loader) {
    // Each stock cache's use_memo is instantiated here.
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
