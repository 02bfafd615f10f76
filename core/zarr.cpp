/*
 * Reads stored values as coroutines and turns bad answers into per-key or per-range errors. The
 * base readable storage builds bounded, batched, single-range and prefix reads out of get and
 * get_partial_many. The zarrita store sends each read through the shared store_calls interface. It
 * reads ranges one at a time and, unless the store waits for gets, first asks for a status that
 * can end a range early with a time-out error. check_range_answers then refuses range answers that
 * are longer than asked, or shorter than another answer of the same read proves the value to be.
 */
#include "core/zarr.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/store_calls.hpp"

namespace kelvo::zarr {

// The error a range gets when its status comes back Pending; it carries the standard timed_out
// error code, so it reads as a time-out rather than a refusal.
StorageError make_storage_error() {
    return StorageError(std::make_shared<const IoError>(std::make_error_code(std::errc::timed_out), "too slow"));
}

// An empty store name reads as "the storage". at_least marks the count as a lower bound, as in
// "answered at least 10 bytes for "k", more than the 4 bytes its read can use".
OversizedAnswer::OversizedAnswer(std::string_view store, std::string_view key, std::uint64_t answered,
                                 std::uint64_t most, bool at_least)
    : StorageError(fmt::format("{} answered {}{} bytes for {}, more than the {} bytes its read can use",
                               store.empty() ? std::string("the storage") : "store " + kelvo::quoted(store),
                               at_least ? "at least " : "", answered, kelvo::quoted(key), most)),
      answered_(answered) {}

// The key is copied into asked before it is moved into get, so the error can still name it. An
// absent value, or a present but null Bytes, passes unchecked.
Task<std::optional<Bytes>> AsyncReadableStorage::get_at_most(std::string key, std::uint64_t most) const {
    std::string asked = key;
    Task<std::optional<Bytes>> read = get(std::move(key));
    std::optional<Bytes> bytes = co_await std::move(read);
    if (bytes && *bytes && (*bytes)->size() > most) throw OversizedAnswer("", asked, (*bytes)->size(), most);
    co_return bytes;
}

// Keys are read one after another. Each failure is kept in that key's slot, so one bad key does
// not lose the others. most equal to UINT64_MAX means no bound and takes plain get.
Task<std::vector<ValueResult>> AsyncReadableStorage::get_many(std::vector<std::string> keys, std::uint64_t most) const {
    std::vector<ValueResult> out(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        try {
            Task<std::optional<Bytes>> read = most == UINT64_MAX ? get(std::move(keys[i])) : get_at_most(std::move(keys[i]), most);
            out[i].bytes = co_await std::move(read);
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: the later keys are not read
            out[i].error = std::current_exception();
        } catch (...) {
            out[i].error = std::current_exception();
        }
    }
    co_return out;
}

// An absent answer (nullopt) passes through as nullopt. The single range's error is rethrown.
// at(0) throws if the answer list comes back empty.
Task<std::optional<Bytes>> AsyncReadableStorage::get_partial(std::string key, ByteRange range) const {
    std::vector<ByteRange> one{std::move(range)};
    std::optional<std::vector<RangeResult>> results = co_await get_partial_many(std::move(key), std::move(one));
    if (!results) co_return std::nullopt;
    RangeResult& first = results->at(0);
    if (auto* error = std::get_if<StorageError>(&first)) throw *error;
    co_return std::get<Bytes>(first);
}

// A prefix is the range starting at offset 0 and running for length bytes.
Task<std::optional<Bytes>> AsyncReadableStorage::get_prefix(std::string key, std::uint64_t length) const {
    std::optional<Bytes> bytes = co_await get_partial(std::move(key), ByteRangeFromStart{0, length});
    co_return bytes;
}

namespace {

// Clamps rather than wraps: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string describe_range(const ByteRange& range) {
    if (const auto* from = std::get_if<ByteRangeFromStart>(&range))
        return fmt::format("{} bytes from offset {}", from->length.value_or(0), from->offset);
    return fmt::format("the last {} bytes", std::get<ByteRangeSuffix>(range).length);
}

StorageError refused_range_answer(std::string_view store, std::string_view key, const ByteRange& range,
                                  std::uint64_t got, std::string_view why) {
    return StorageError(fmt::format("store {} answered {} bytes for {} of {}: {}", kelvo::quoted(store), got,
                                    describe_range(range), kelvo::quoted(key), why));
}

}  // namespace

void check_range_answers(std::string_view store, std::string_view key, std::span<const ByteRange> ranges,
                         std::vector<RangeResult>& answers) {
    // What one answer proves about the value's total length.
    struct Claim {
        std::uint64_t reaches = 0;                // the value holds at least this many bytes
        std::optional<std::uint64_t> ends_by;     // and no more than this many
        bool too_long = false;
    };
    // From start: offset 100, length 50, got 20 gives reaches 120 and ends_by 120. Suffix: length
    // 50, got 20 gives reaches 20 and ends_by 20, since the whole value is only 20 bytes.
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
    // Only pairs present on both sides are checked; extra answers are left as they are.
    const std::size_t n = std::min(ranges.size(), answers.size());
    std::vector<Claim> claims(n);
    std::uint64_t reaches = 0;
    // First pass: the longest length any answer proves. Too-long answers are left out so they
    // cannot make honest short answers look wrong. Error slots are skipped in both passes.
    for (std::size_t i = 0; i < n; ++i) {
        const auto* bytes = std::get_if<Bytes>(&answers[i]);
        if (!bytes) continue;
        claims[i] = claim_of(ranges[i], *bytes ? (*bytes)->size() : 0);
        if (!claims[i].too_long) reaches = std::max(reaches, claims[i].reaches);
    }
    // Second pass: offending answers become errors in place. For example, [0,+50) got 50 gives
    // reaches 50; [40,+50) got 5 gives ends_by 45, which is less than 50, so that answer is
    // refused.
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
        answers[i] = refused_range_answer(store, key, ranges[i], got, why);
    }
}

// Uses the same message form as the "more than asked" refusals of check_range_answers.
StorageError answered_more_than_asked(std::string_view store, std::string_view key, const ByteRange& range,
                                      std::uint64_t got) {
    return refused_range_answer(store, key, range, got, "more than asked");
}

namespace {
bool is_timed_out_storage(const StorageError& error) noexcept { return error.io() && error.io()->is_timed_out(); }
}  // namespace

// Only storage and codec kinds are examined. A codec error may hold either an I/O or a storage
// cause; every other kind is false.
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

// Rethrows the exception to learn whether it is an ArrayError. A null pointer, or any other type,
// gives false.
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

// The fetched Bytes is wrapped into the optional, so the result is never nullopt.
Task<std::optional<Bytes>> AsyncZarritaStore::get(std::string key) const {
    // Never asks for the status first: whole values always wait for Python's answer.
    Task<Bytes> fetch = store_calls::calls().zarr_get(store_name_, std::move(key), store_calls::kAnyLength);
    Bytes value = co_await std::move(fetch);
    co_return value;
}

// The bound goes to the store call itself instead of being checked here after the read.
Task<std::optional<Bytes>> AsyncZarritaStore::get_at_most(std::string key, std::uint64_t most) const {
    Task<Bytes> fetch = store_calls::calls().zarr_get(store_name_, std::move(key), most);
    Bytes value = co_await std::move(fetch);
    co_return value;
}

// The whole batch goes to one call, with most passed along unchanged.
Task<std::vector<ValueResult>> AsyncZarritaStore::get_many(std::vector<std::string> keys, std::uint64_t most) const {
    Task<std::vector<ValueResult>> fetch = store_calls::calls().zarr_get_many(store_name_, std::move(keys), most);
    std::vector<ValueResult> values = co_await std::move(fetch);
    co_return values;
}

namespace {

// One range of a many-range read: its bytes, the time-out of a range Python reports as
// not ready, or the refusal of an answer longer than the range.
Task<RangeResult> fetch_byte_range(const AsyncZarritaStore& store, const std::string& key, const ByteRange& range) {
    using store_calls::ZarrPeekResult;
    // Both requests are created here; awaiting them is what drives them below.
    auto& calls = store_calls::calls();
    const std::string& name = store.store_name();
    std::optional<Task<ZarrPeekResult>> status;
    std::optional<Task<Bytes>> fetch;
    if (const auto* from_start = std::get_if<ByteRangeFromStart>(&range)) {
        // A from-start range without a length fails the read here.
        if (!from_start->length) fail("Unsupported ByteRange variant");
        if (!store.wait_for_store_gets())
            status.emplace(calls.zarr_get_range_from_offset_status(name, key, from_start->offset, *from_start->length));
        fetch.emplace(calls.zarr_get_range_from_offset(name, key, from_start->offset, *from_start->length));
    } else {
        const std::uint64_t length = std::get<ByteRangeSuffix>(range).length;
        if (!store.wait_for_store_gets()) status.emplace(calls.zarr_get_range_from_end_status(name, key, length));
        fetch.emplace(calls.zarr_get_range_from_end(name, key, length));
    }
    // Awaited one after the other: the fetch is asked for only once the status allows it.
    if (status) {
        const ZarrPeekResult answer = co_await std::move(*status);
        // On Pending, the fetch is never awaited and the range becomes a timed-out error.
        if (answer == ZarrPeekResult::Pending) co_return make_storage_error();
    }
    try {
        Bytes bytes = co_await std::move(*fetch);
        co_return bytes;
    } catch (const OversizedAnswer& e) {
        co_return answered_more_than_asked(name, key, range, e.answered());
    }
}

}  // namespace

// Ranges are read in order, so out[i] answers ranges[i], as check_range_answers requires.
Task<std::optional<std::vector<RangeResult>>> AsyncZarritaStore::get_partial_many(std::string key,
                                                                                  std::vector<ByteRange> ranges) const {
    std::vector<RangeResult> out;
    out.reserve(ranges.size());
    for (const ByteRange& range : ranges) {
        Task<RangeResult> fetch = fetch_byte_range(*this, key, range);
        RangeResult result = co_await std::move(fetch);
        out.push_back(std::move(result));
    }
    // A store that answers more than asked (the whole value, say) would have the reader
    // take bytes from the wrong place without a word.
    check_range_answers(store_name_, key, ranges, out);
    co_return out;
}

// Goes straight to a read from offset 0, with no status request and no answer check.
Task<std::optional<Bytes>> AsyncZarritaStore::get_prefix(std::string key, std::uint64_t length) const {
    Bytes bytes = co_await store_calls::calls().zarr_get_range_from_offset(store_name_, std::move(key), 0, length);
    co_return bytes;
}

// Always reports the size as unknown.
Task<std::optional<std::uint64_t>> AsyncZarritaStore::size_key(std::string key) const { co_return std::nullopt; }

}  // namespace kelvo::zarr
