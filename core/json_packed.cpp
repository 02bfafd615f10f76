/*
 * Keeps packed number lists and packed tagged records outside the JSON tree and represents each in
 * the document by a binary node carrying its id and size. A PackedLists owner adds each value to a
 * process-wide registry under a fresh id, puts the returned node in the document, and erases its
 * ids on destruction. Readers recognise a node by its subtype and 16-byte payload, then look the
 * id up under the registry's mutex. The shared_ptr they get keeps the data alive even if the owner
 * goes meanwhile. element and to_array turn packed values back into ordinary JSON numbers, nulls
 * and records.
 */
#include "core/json_packed.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/cache.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"

namespace kelvo::json {
namespace {

// The payload of a packed node: the list's id, then its size, both in native order.
constexpr std::size_t kPayloadSize = 16;

// Every live list by id. Ids are never reused, so a node that outlived its owner finds
// nothing instead of another document's list.
struct Registry {
    // Guards both maps; next_id is atomic and is taken outside the lock.
    std::mutex mutex;
    // Both maps draw on one id sequence, so an id is in at most one of them.
    std::unordered_map<std::uint64_t, std::shared_ptr<const PackedList>> lists;
    std::unordered_map<std::uint64_t, std::shared_ptr<const PackedRecords>> records;
    // Starts at 1 and only grows; fetch_add hands each add a distinct id.
    std::atomic<std::uint64_t> next_id{1};
};

Registry& registry() {
    // Never destroyed: documents may be dropped by worker threads while the process exits.
    // Held across fork(): a worker dropping a document at the fork left it held in the
    // child, whose first request then waited for it for ever.
    static Registry* r = [] {
        auto* made = new Registry();
        cache::hold_across_fork(made->mutex);
        return made;
    }();
    return *r;
}

// Counts only with the exact subtype and exactly 16 bytes, so another binary value with that
// subtype is not taken for a packed node.
bool has_payload(const Json& v, std::uint64_t subtype) noexcept {
    if (!v.is_binary()) return false;
    const auto& bytes = v.get_binary();
    return bytes.has_subtype() && bytes.subtype() == subtype && bytes.size() == kPayloadSize;
}

// Word 0 is the id and word 1 the size; memcpy is used because the binary bytes carry no alignment
// for a direct 64-bit load. Callers check has_payload first.
std::uint64_t payload_word(const Json& v, std::size_t index) {
    const auto& bytes = v.get_binary();
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + index * sizeof word, sizeof word);
    return word;
}

}  // namespace

Json PackedList::element(std::size_t i) const {
    return std::visit(
        [i](const auto& values) -> Json {
            using T = typename std::decay_t<decltype(*values)>::value_type;
            // i must be below the list's size.
            const T x = (*values)[i];
            if constexpr (std::is_floating_point_v<T>) {
                // NaN has no JSON form and comes back as null; other floating values widen to
                // double.
                if (std::isnan(x)) return Json(nullptr);
                return Json(static_cast<double>(x));
            } else if constexpr (std::is_signed_v<T>) {
                return Json(static_cast<std::int64_t>(x));
            } else {
                // Unsigned values up to INT64_MAX come back as signed integers and larger ones as
                // unsigned: 5 gives int64 5, 2^63 gives uint64 2^63.
                if (x <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return Json(static_cast<std::int64_t>(x));
                return Json(static_cast<std::uint64_t>(x));
            }
        },
        storage_);
}

Json PackedRecords::to_array() const {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(size());
    std::size_t k = 0;
    // A field of the object form keeps its number; the array form holds NaN for null.
    const auto number = [this, &k] {
        const double x = numbers_[k++];
        return positional_ && std::isnan(x) ? Json(nullptr) : Json(x);
    };
    // Each record's variant byte indexes both the field names and the variant names of tagging_.
    for (const std::uint8_t variant : variants_) {
        const auto fields = tagging_->fields[variant];
        Json tag(std::string(tagging_->variants[variant]));
        if (positional_) {
            Json record = Json::array();
            auto& elements = record.get_ref<Json::array_t&>();
            elements.reserve(1 + fields.size());
            elements.push_back(std::move(tag));
            // Positional form is [tag, n1, n2, ...]: a variant with two fields whose second number
            // is NaN gives ["tag", 1.5, null].
            for (std::size_t i = 0; i < fields.size(); ++i) elements.push_back(number());
            items.push_back(std::move(record));
            continue;
        }
        Json record = Json::object();
        auto& members = record.get_ref<Json::object_t&>();
        members.reserve(1 + fields.size());
        // Object form puts the tag first under tag_key, then each field under its own name.
        members.emplace_back(std::string(tagging_->tag_key), std::move(tag));
        for (const std::string_view field : fields) members.emplace_back(std::string(field), number());
        items.push_back(std::move(record));
    }
    return out;
}

// Erases each id from both maps, since it is in only one; readers already holding a shared_ptr
// keep their data, later lookups throw.
PackedLists::~PackedLists() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (std::uint64_t id : ids_) {
        r.lists.erase(id);
        r.records.erase(id);
    }
}

namespace {

template <class Packed, class Map>
Json add_to(Map& map, Packed packed, std::uint64_t subtype, std::vector<std::uint64_t>& ids) {
    Registry& r = registry();
    // Relaxed ordering is enough because only the id's uniqueness matters; the insertion below is
    // ordered by the mutex.
    const std::uint64_t id = r.next_id.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t size = packed.size();
    {
        std::lock_guard lock(r.mutex);
        map.emplace(id, std::make_shared<const Packed>(std::move(packed)));
    }
    // Recorded only after the insertion, so the destructor erases exactly what was added.
    ids.push_back(id);
    std::vector<std::uint8_t> payload(kPayloadSize);
    // Written in native byte order, so the payload is read correctly only by the same process.
    std::memcpy(payload.data(), &id, sizeof id);
    std::memcpy(payload.data() + sizeof id, &size, sizeof size);
    return Json::binary(std::move(payload), subtype);
}

template <class Map>
auto find_in(const Map& map, const Json& v, const char* what) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Looks up the id word only; the size word is not compared with the stored data.
    auto it = map.find(payload_word(v, 0));
    if (it == map.end()) throw Error(fmt::format("a packed {} list was read after its document was dropped", what));
    // The shared_ptr is copied while the lock is held, so the data stays alive after the lock
    // drops even if the owner then erases it.
    return it->second;
}

}  // namespace

Json PackedLists::add(PackedList list) { return add_to(registry().lists, std::move(list), kPackedSubtype, ids_); }

Json PackedLists::add(PackedRecords records) {
    return add_to(registry().records, std::move(records), kPackedRecordsSubtype, ids_);
}

bool is_packed(const Json& v) noexcept { return has_payload(v, kPackedSubtype); }

// A value that is not packed reports 0, the same as an empty list; the size comes from the payload
// without a registry lookup.
std::size_t packed_size(const Json& v) noexcept {
    return is_packed(v) ? static_cast<std::size_t>(payload_word(v, 1)) : 0;
}

// Null means the value is not a packed list node; a packed node whose owner is gone throws in
// find_in instead.
std::shared_ptr<const PackedList> packed_list(const Json& v) {
    if (!is_packed(v)) return nullptr;
    return find_in(registry().lists, v, "number");
}

std::shared_ptr<const PackedRecords> packed_records(const Json& v) {
    if (!has_payload(v, kPackedRecordsSubtype)) return nullptr;
    return find_in(registry().records, v, "record");
}

}  // namespace kelvo::json
