#include "core/json_packed.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/error.hpp"

namespace kelvo::json {
namespace {

// The payload of a packed node: the list's id, then its size, both in native order.
constexpr std::size_t kPayloadSize = 16;

// Every live list by id. Ids are never reused, so a node that outlived its owner finds
// nothing instead of another document's list.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<const PackedList>> lists;
    std::atomic<std::uint64_t> next_id{1};
};

Registry& registry() {
    // Never destroyed: documents may be dropped by worker threads while the process exits.
    static Registry* r = new Registry();
    return *r;
}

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
            const T x = (*values)[i];
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(x)) return Json(nullptr);
                return Json(static_cast<double>(x));
            } else if constexpr (std::is_signed_v<T>) {
                return Json(static_cast<std::int64_t>(x));
            } else {
                if (x <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return Json(static_cast<std::int64_t>(x));
                return Json(static_cast<std::uint64_t>(x));
            }
        },
        storage_);
}

PackedLists::~PackedLists() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (std::uint64_t id : ids_) r.lists.erase(id);
}

Json PackedLists::add(PackedList list) {
    Registry& r = registry();
    const std::uint64_t id = r.next_id.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t size = list.size();
    {
        std::lock_guard lock(r.mutex);
        r.lists.emplace(id, std::make_shared<const PackedList>(std::move(list)));
    }
    ids_.push_back(id);
    std::vector<std::uint8_t> payload(kPayloadSize);
    std::memcpy(payload.data(), &id, sizeof id);
    std::memcpy(payload.data() + sizeof id, &size, sizeof size);
    return Json::binary(std::move(payload), kPackedSubtype);
}

bool is_packed(const Json& v) noexcept {
    if (!v.is_binary()) return false;
    const auto& bytes = v.get_binary();
    return bytes.has_subtype() && bytes.subtype() == kPackedSubtype && bytes.size() == kPayloadSize;
}

std::size_t packed_size(const Json& v) noexcept {
    return is_packed(v) ? static_cast<std::size_t>(payload_word(v, 1)) : 0;
}

std::shared_ptr<const PackedList> packed_list(const Json& v) {
    if (!is_packed(v)) return nullptr;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.lists.find(payload_word(v, 0));
    if (it == r.lists.end()) throw Error("a packed number list was read after its document was dropped");
    return it->second;
}

}  // namespace kelvo::json
