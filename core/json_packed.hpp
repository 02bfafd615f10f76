// Packed numeric lists: a long list of plain numbers held as one typed vector instead of
// one JSON node per number.
//
// The document reader packs the long number lists of a layer's parameters (element
// columns of millions of values) while it reads them from Python, straight into the
// element type they arrive in. Such a list stands in the JSON document as one packed node:
// a binary value of subtype `kPackedSubtype` whose few bytes name the list. The lists
// themselves belong to a `PackedLists` that the document (every layer entry read from it)
// shares, so reading a packed node costs no copy, and a numeric column whose element type
// is the list's own shares the list's vector outright.
//
// Nothing outside the record toolkit (json_read.hpp), the numeric-column reader and the
// script exporter looks inside a packed node: to every reader it is the array of numbers
// it stands for, with the same values and the same error texts.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/block_bounds.hpp"
#include "core/elements.hpp"

namespace kelvo::json {

using Json = nlohmann::ordered_json;

// The binary subtype that marks a packed node (no other binary value carries a subtype).
inline constexpr std::uint64_t kPackedSubtype = 0x6b70;  // "kp"

// A shared, immutable vector of one of the ten element types of numeric columns, in their
// order (Uint8 ... Float64). Packed lists, numeric columns and Zarr read results hold the
// same type, so that a list's storage or a read result becomes a column as it stands.
template <class T>
using SharedVector = std::shared_ptr<const Elements<T>>;
using SharedElements = std::variant<SharedVector<std::uint8_t>, SharedVector<std::uint16_t>,
                                    SharedVector<std::uint32_t>, SharedVector<std::uint64_t>,
                                    SharedVector<std::int8_t>, SharedVector<std::int16_t>,
                                    SharedVector<std::int32_t>, SharedVector<std::int64_t>, SharedVector<float>,
                                    SharedVector<double>>;

// One packed list.
class PackedList {
public:
    template <class T>
    using Shared = SharedVector<T>;
    using Storage = SharedElements;

    // Takes the elements over. In a list of floats a NaN stands for null: a document holds
    // no NaN or infinity, since the reader turns them into null.
    template <class T>
    explicit PackedList(Elements<T> values);
    // The same when the index of the first null (size() for none) is known already, and
    // with the bounds of the values when they are known too (a list with a null has none).
    template <class T>
    PackedList(Elements<T> values, std::size_t first_null, std::shared_ptr<const BlockBounds> bounds = nullptr)
        : storage_(std::make_shared<const Elements<T>>(std::move(values))),
          size_(std::get<Shared<T>>(storage_)->size()),
          first_null_(first_null),
          bounds_(first_null == size_ && bounds && bounds->size() == size_ ? std::move(bounds) : nullptr) {}

    std::size_t size() const noexcept { return size_; }
    // The index of the first null, or size() when there is none (always so for integers).
    std::size_t first_null() const noexcept { return first_null_; }
    const Storage& storage() const noexcept { return storage_; }
    // The bounds of the values block by block, when they were taken as they were read.
    const std::shared_ptr<const BlockBounds>& bounds() const noexcept { return bounds_; }

    // Element i as a plain array holds it: an integer as a signed integer when it fits
    // one and as an unsigned one otherwise (as the document reader makes them), a float as
    // a double, a null as null. Bounds are the caller's to check.
    Json element(std::size_t i) const;

private:
    Storage storage_;
    std::size_t size_ = 0;
    std::size_t first_null_ = 0;
    std::shared_ptr<const BlockBounds> bounds_;
};

struct InternalTagging;

// The binary subtype that marks a packed record list.
inline constexpr std::uint64_t kPackedRecordsSubtype = 0x6b72;  // "kr"

// A long list of small records of one internally tagged kind whose fields are all
// numbers (path commands), read straight into one variant number per record and the
// records' numbers in one flat vector: record after record, each one's fields in their
// declaration order. It stands for the array of objects {tag: variant name, field:
// number, ...}, members in that order, or, when `positional`, for the array of arrays
// [variant name, number, ...]. A field of the object form keeps a NaN or an infinity as the
// number it is, as a record's field does; in the array form a NaN stands for null, as in a
// list of floats.
class PackedRecords {
public:
    // `has_null`: whether a number is not finite, which the reader finds as it packs them.
    PackedRecords(const InternalTagging& tagging, Elements<std::uint8_t> variants, Elements<double> numbers,
                  bool positional, bool has_null)
        : tagging_(&tagging),
          variants_(std::move(variants)),
          numbers_(std::move(numbers)),
          positional_(positional),
          has_null_(has_null) {}

    const InternalTagging& tagging() const noexcept { return *tagging_; }
    std::size_t size() const noexcept { return variants_.size(); }
    const Elements<std::uint8_t>& variants() const noexcept { return variants_; }
    const Elements<double>& numbers() const noexcept { return numbers_; }
    // Whether a number is not finite: the records are then read as the array they stand
    // for, whose reader refuses it.
    bool has_null() const noexcept { return has_null_; }
    bool positional() const noexcept { return positional_; }

    // The array of records it stands for.
    Json to_array() const;

private:
    const InternalTagging* tagging_;
    Elements<std::uint8_t> variants_;
    Elements<double> numbers_;
    bool positional_ = false;
    bool has_null_ = false;
};

// The packed lists of one document. A packed node names its list by an id; the lists live
// as long as their owner does, and a node read after that fails rather than read freed
// memory. The owner is shared by every layer entry of the document that holds its nodes.
class PackedLists {
public:
    PackedLists() = default;
    PackedLists(const PackedLists&) = delete;
    PackedLists& operator=(const PackedLists&) = delete;
    ~PackedLists();

    // Keeps the list and returns the node that stands for it.
    Json add(PackedList list);
    Json add(PackedRecords records);

private:
    std::vector<std::uint64_t> ids_;
};

template <class T>
PackedList::PackedList(Elements<T> values) : size_(values.size()), first_null_(values.size()) {
    if constexpr (std::is_floating_point_v<T>) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (std::isnan(values[i])) {
                first_null_ = i;
                break;
            }
        }
    }
    storage_ = std::make_shared<const Elements<T>>(std::move(values));
}

// Whether the value is a packed node; looks at the node only.
bool is_packed(const Json& v) noexcept;
// The number of elements of a packed node (0 for any other value); looks at the node only.
std::size_t packed_size(const Json& v) noexcept;
// The list a packed node stands for, or null for any other value.
std::shared_ptr<const PackedList> packed_list(const Json& v);
// The same for a packed record list.
std::shared_ptr<const PackedRecords> packed_records(const Json& v);

}  // namespace kelvo::json
