#include "core/zarr.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/store_calls.hpp"

namespace kelvo::zarr {

StorageError make_storage_error() {
    return StorageError(std::make_shared<const IoError>(std::make_error_code(std::errc::timed_out), "too slow"));
}

Task<std::optional<Bytes>> AsyncReadableStorage::get_partial(std::string key, ByteRange range) const {
    std::vector<ByteRange> one{std::move(range)};
    std::optional<std::vector<RangeResult>> results = co_await get_partial_many(std::move(key), std::move(one));
    if (!results) co_return std::nullopt;
    RangeResult& first = results->at(0);
    if (auto* error = std::get_if<StorageError>(&first)) throw *error;
    co_return std::get<Bytes>(first);
}

Task<std::optional<Bytes>> AsyncReadableStorage::get_prefix(std::string key, std::uint64_t length) const {
    std::optional<Bytes> bytes = co_await get_partial(std::move(key), ByteRangeFromStart{0, length});
    co_return bytes;
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string describe_range(const ByteRange& range) {
    if (const auto* from = std::get_if<ByteRangeFromStart>(&range))
        return fmt::format("{} bytes from offset {}", from->length.value_or(0), from->offset);
    return fmt::format("the last {} bytes", std::get<ByteRangeSuffix>(range).length);
}

}  // namespace

void check_range_answers(std::string_view store, std::string_view key, std::span<const ByteRange> ranges,
                         std::vector<RangeResult>& answers) {
    struct Claim {
        std::uint64_t reaches = 0;                // the value holds at least this many bytes
        std::optional<std::uint64_t> ends_by;     // and no more than this many
        bool too_long = false;
    };
    auto claim_of = [](const ByteRange& range, std::uint64_t got) {
        Claim c;
        if (const auto* from = std::get_if<ByteRangeFromStart>(&range)) {
            const std::uint64_t asked = from->length.value_or(UINT64_MAX);
            c.too_long = got > asked;
            // An empty answer says only that the value ends at or before the offset.
            c.reaches = got == 0 ? 0 : saturating_add(from->offset, got);
            if (got < asked) c.ends_by = saturating_add(from->offset, got);
        } else {
            const std::uint64_t asked = std::get<ByteRangeSuffix>(range).length;
            c.too_long = got > asked;
            c.reaches = got;
            if (got < asked) c.ends_by = got;
        }
        return c;
    };
    const std::size_t n = std::min(ranges.size(), answers.size());
    std::vector<Claim> claims(n);
    std::uint64_t reaches = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto* bytes = std::get_if<Bytes>(&answers[i]);
        if (!bytes) continue;
        claims[i] = claim_of(ranges[i], *bytes ? (*bytes)->size() : 0);
        if (!claims[i].too_long) reaches = std::max(reaches, claims[i].reaches);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto* bytes = std::get_if<Bytes>(&answers[i]);
        if (!bytes) continue;
        const std::uint64_t got = *bytes ? (*bytes)->size() : 0;
        const Claim& c = claims[i];
        std::string why;
        if (c.too_long) why = "more than asked";
        else if (c.ends_by && *c.ends_by < reaches)
            why = fmt::format("fewer than asked though another answer of the same read shows that the value holds "
                              "at least {} bytes",
                              reaches);
        else continue;
        answers[i] = StorageError(fmt::format("store {} answered {} bytes for {} of {}: {}", kelvo::quoted(store), got,
                                              describe_range(ranges[i]), kelvo::quoted(key), why));
    }
}

namespace {
bool is_timed_out_storage(const StorageError& error) noexcept { return error.io() && error.io()->is_timed_out(); }
}  // namespace

bool is_timed_out_array_error(const ArrayError& error) noexcept {
    const ArrayError::Cause& cause = error.cause();
    switch (error.kind()) {
        case ArrayErrorKind::Storage:
            if (auto* storage = std::get_if<StorageError>(&cause)) return is_timed_out_storage(*storage);
            return false;
        case ArrayErrorKind::Codec:
            if (auto* io = std::get_if<IoError>(&cause)) return io->is_timed_out();
            if (auto* storage = std::get_if<StorageError>(&cause)) return is_timed_out_storage(*storage);
            return false;
        default:
            return false;
    }
}

bool is_timed_out_array_error(std::exception_ptr error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const ArrayError& e) {
        return is_timed_out_array_error(e);
    } catch (...) {
        return false;
    }
}

Task<std::optional<Bytes>> AsyncZarritaStore::get(std::string key) const {
    // Never asks for the status first: whole values always wait for Python's answer.
    Bytes value = co_await store_calls::calls().zarr_get(store_name_, std::move(key));
    co_return value;
}

Task<std::optional<std::vector<RangeResult>>> AsyncZarritaStore::get_partial_many(std::string key,
                                                                                  std::vector<ByteRange> ranges) const {
    using store_calls::ZarrPeekResult;
    auto& calls = store_calls::calls();
    std::vector<RangeResult> out;
    out.reserve(ranges.size());
    for (const ByteRange& range : ranges) {
        if (const auto* from_start = std::get_if<ByteRangeFromStart>(&range)) {
            if (!from_start->length) fail("Unsupported ByteRange variant");
            std::uint64_t offset = from_start->offset, length = *from_start->length;
            if (!wait_for_store_gets_) {
                ZarrPeekResult status = calls.zarr_get_range_from_offset_status(store_name_, key, offset, length);
                if (status == ZarrPeekResult::Pending) {
                    out.emplace_back(make_storage_error());
                    continue;
                }
            }
            Bytes bytes = co_await calls.zarr_get_range_from_offset(store_name_, key, offset, length);
            out.emplace_back(std::move(bytes));
        } else {
            std::uint64_t length = std::get<ByteRangeSuffix>(range).length;
            if (!wait_for_store_gets_) {
                ZarrPeekResult status = calls.zarr_get_range_from_end_status(store_name_, key, length);
                if (status == ZarrPeekResult::Pending) {
                    out.emplace_back(make_storage_error());
                    continue;
                }
            }
            Bytes bytes = co_await calls.zarr_get_range_from_end(store_name_, key, length);
            out.emplace_back(std::move(bytes));
        }
    }
    // A store that answers more than asked (the whole value, say) would have the reader
    // take bytes from the wrong place without a word.
    check_range_answers(store_name_, key, ranges, out);
    co_return out;
}

Task<std::optional<Bytes>> AsyncZarritaStore::get_prefix(std::string key, std::uint64_t length) const {
    Bytes bytes = co_await store_calls::calls().zarr_get_range_from_offset(store_name_, std::move(key), 0, length);
    co_return bytes;
}

Task<std::optional<std::uint64_t>> AsyncZarritaStore::size_key(std::string key) const { co_return std::nullopt; }

}  // namespace kelvo::zarr
