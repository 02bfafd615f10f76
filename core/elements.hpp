// Elements<T>: the vector that holds the elements of numeric columns, packed lists and
// Zarr read results, so that a read result or a packed list becomes a column as it stands.
//
// It is a std::vector and behaves as one: (n), resize(n) and the like value-initialise.
// Only uninitialised_elements(n) leaves trivially constructible elements as the memory
// holds them, for a result whose every element is written right after (a Zarr read writes
// each element from the chunk that covers it or from the fill value); skipping the
// initialisation saves a pass over the memory, which for a large read is most of the
// time it spends outside decoding.
//
// Large vectors (a column of millions of values) take memory of their own from the system,
// in huge pages where it offers them. In 4 KiB pages a fresh 84 MB column is first
// written through 20,000 page faults, each zeroing its page, which costs more than the
// copy that fills the column; and releasing it unmaps as many pages again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvo {

namespace elements_detail {

// From this size on an allocation is large.
inline constexpr std::size_t kLargeBytes = std::size_t{4} << 20;
// Memory of `bytes` bytes (at least kLargeBytes), aligned to a huge page, advised to be
// backed by huge pages; std::bad_alloc when the system refuses it.
void* allocate_large(std::size_t bytes);
// Returns what allocate_large(bytes) gave.
void deallocate_large(void* p, std::size_t bytes) noexcept;

}  // namespace elements_detail

// The argument that asks the allocator for a default-initialised element.
struct LeaveUninitialised {};

template <class T>
class ElementAllocator {
public:
    using value_type = T;

    ElementAllocator() noexcept = default;
    template <class U>
    ElementAllocator(const ElementAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (large(n)) return static_cast<T*>(elements_detail::allocate_large(n * sizeof(T)));
        return std::allocator<T>().allocate(n);  // refuses more than it can hold
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (large(n)) elements_detail::deallocate_large(p, n * sizeof(T));
        else std::allocator<T>().deallocate(p, n);
    }

    // Default-initialises: nothing is written for a trivially constructible element.
    template <class U>
    void construct(U* p, LeaveUninitialised) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }

    friend bool operator==(const ElementAllocator&, const ElementAllocator&) noexcept { return true; }

private:
    static bool large(std::size_t n) noexcept {
        return n >= elements_detail::kLargeBytes / sizeof(T) && n <= std::allocator_traits<std::allocator<T>>::max_size({});
    }
};

template <class T>
using Elements = std::vector<T, ElementAllocator<T>>;

// Element vectors and plain vectors holding the same elements are equal.
template <class T, class A, class B>
    requires(!std::is_same_v<A, B>)
bool operator==(const std::vector<T, A>& a, const std::vector<T, B>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace elements_detail {

// n arguments LeaveUninitialised, as a range a vector is constructed from.
class UninitialisedIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = LeaveUninitialised;
    using difference_type = std::ptrdiff_t;
    using pointer = const LeaveUninitialised*;
    using reference = LeaveUninitialised;

    UninitialisedIterator() = default;
    explicit UninitialisedIterator(std::size_t i) : i_(static_cast<difference_type>(i)) {}

    LeaveUninitialised operator*() const { return {}; }
    LeaveUninitialised operator[](difference_type) const { return {}; }
    UninitialisedIterator& operator++() { return ++i_, *this; }
    UninitialisedIterator operator++(int) { return UninitialisedIterator(static_cast<std::size_t>(i_++)); }
    UninitialisedIterator& operator--() { return --i_, *this; }
    UninitialisedIterator operator--(int) { return UninitialisedIterator(static_cast<std::size_t>(i_--)); }
    UninitialisedIterator& operator+=(difference_type d) { return i_ += d, *this; }
    UninitialisedIterator& operator-=(difference_type d) { return i_ -= d, *this; }
    friend UninitialisedIterator operator+(UninitialisedIterator a, difference_type d) { return a += d; }
    friend UninitialisedIterator operator+(difference_type d, UninitialisedIterator a) { return a += d; }
    friend UninitialisedIterator operator-(UninitialisedIterator a, difference_type d) { return a -= d; }
    friend difference_type operator-(UninitialisedIterator a, UninitialisedIterator b) { return a.i_ - b.i_; }
    friend auto operator<=>(UninitialisedIterator, UninitialisedIterator) = default;

private:
    difference_type i_ = 0;
};

}  // namespace elements_detail

// n elements whose memory is left as it is when T is trivially constructible (a class
// type is default-constructed). Every element must be written before anything reads it.
// Throws std::bad_alloc or std::length_error as the vector's allocation does.
template <class T>
Elements<T> uninitialised_elements(std::size_t n) {
    using elements_detail::UninitialisedIterator;
    return Elements<T>(UninitialisedIterator(0), UninitialisedIterator(n));
}

}  // namespace kelvo
