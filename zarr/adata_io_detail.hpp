// Steps the AnnData readers of adata_io.cpp and adata_io_sparse.cpp share.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/zarr.hpp"
#include "zarr/checked.hpp"
#include "zarr/reader.hpp"

namespace kelvo::adata_io::detail {

// The first element of a shape (the rows of a matrix); an empty shape fails the request.
std::uint64_t row_count(const std::vector<std::uint64_t>& shape);

// A dense column of `rows` zeros for the matrix at `matrix_path`. The row count comes
// from stored metadata: one too large for this machine fails the request naming the
// matrix instead of exhausting memory.
template <class T>
Elements<T> zeroed_column(std::uint64_t rows, const std::string& matrix_path) {
    std::optional<std::string> why = zarr::allocation_refusal(rows, sizeof(T));
    if (!why) {
        try {
            return Elements<T>(rows, T{});
        } catch (const std::bad_alloc&) {
            why = "it could not be allocated";
        } catch (const std::length_error&) {
            why = "longer than a vector can be";
        }
    }
    fail("A column of {} rows of the AnnData matrix \"{}\" is too large to allocate: {}", rows, matrix_path, *why);
}

// Values read as their stored type, as 32-bit floats (moved as they are when they are).
template <class T>
Elements<float> as_floats(Elements<T> values) {
    if constexpr (std::is_same_v<T, float>) {
        return values;
    } else {
        Elements<float> out = uninitialised_elements<float>(values.size());  // every one written below
        for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
        return out;
    }
}

}  // namespace kelvo::adata_io::detail
