/*
 * Tests how store entries move between JSON and ZarrStoreInfo records, and how named stores become
 * handles. read_store_info turns one entry into a record and write_store_info turns it back into
 * compact JSON. read_stores and write_stores do the same for a whole map, kept as an ordered list
 * of name and entry pairs. stores_from_params makes fresh handles for one request. get_store looks
 * in a request's handle map first and then in a map shared by the whole process, which hands out
 * one handle per name; since that map outlives each test, these tests give it names of their own,
 * prefixed StoreTest.
 */
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/cpp/test_support.hpp"

#include "core/render_stores.hpp"
#include "core/store_params.hpp"
#include "core/zarr.hpp"

using kelvo::json::Json;
using namespace kelvo::params;

namespace {

using kelvo::test::error_text;

// Read then written back: one check covers the reader's value and the writer's form.
TEST(StoreParams, ReadsEntriesAndWritesThemBack) {
    // The written text is compared byte for byte, so it pins down the key order store_type,
    // store_params, store_extensions, the dropping of unknown keys, and the nulls written for
    // absent options, for absent extensions and for each request option that was not given.
    struct Case {
        const char* label;
        const char* entry;
        const char* written;
    } cases[] = {
        {"local store, extra key ignored and dropped", R"({"store_type": "LocalStore", "store_params": {"path": "/d", "x": 1}, "y": 2})",
         R"({"store_type":"LocalStore","store_params":{"path":"/d"},"store_extensions":null})"},
        {"content before tag", R"({"store_params": {"path": "/d"}, "store_type": "LocalStore"})",
         R"({"store_type":"LocalStore","store_params":{"path":"/d"},"store_extensions":null})"},
        {"memory store, positional record", R"({"store_type": "MemoryStore", "store_params": ["hi"]})",
         R"({"store_type":"MemoryStore","store_params":{"message":"hi"},"store_extensions":null})"},
        {"http store without options", R"({"store_type": "HttpStore", "store_params": {"url": "https://a/b.zarr"}})",
         R"({"store_type":"HttpStore","store_params":{"url":"https://a/b.zarr","options":null},"store_extensions":null})"},
        {"http options with only a method get all nine keys",
         R"({"store_type": "HttpStore", "store_params": {"url": "u", "options": {"method": "GET"}}})",
         R"({"store_type":"HttpStore","store_params":{"url":"u","options":{"method":"GET","headers":null,"body":null,"mode":null,"credentials":null,"cache":null,"redirect":null,"referrer":null,"integrity":null}},"store_extensions":null})"},
        {"positional http and options, headers in their order",
         R"({"store_type": "HttpStore", "store_params": ["u", [null, {"z": "1", "a": "2"}, "b", "m", "c", "k", "r", "f", "i"]]})",
         R"({"store_type":"HttpStore","store_params":{"url":"u","options":{"method":null,"headers":{"z":"1","a":"2"},"body":"b","mode":"m","credentials":"c","cache":"k","redirect":"r","referrer":"f","integrity":"i"}},"store_extensions":null})"},
        {"null options and null extensions are absent",
         R"({"store_extensions": null, "store_type": "HttpStore", "store_params": {"url": "u", "options": null}})",
         R"({"store_type":"HttpStore","store_params":{"url":"u","options":null},"store_extensions":null})"},
        {"extensions keep their order",
         R"({"store_extensions": ["ZipAsVirtualZarr", "TiffAsVirtualZarr"], "store_type": "LocalStore", "store_params": {"path": "p"}})",
         R"({"store_type":"LocalStore","store_params":{"path":"p"},"store_extensions":["ZipAsVirtualZarr","TiffAsVirtualZarr"]})"},
        {"empty extension list stays present",
         R"({"store_type": "LocalStore", "store_params": {"path": "p"}, "store_extensions": []})",
         R"({"store_type":"LocalStore","store_params":{"path":"p"},"store_extensions":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ZarrStoreInfo info;
        // error_text runs the lambda and returns the message it threw, or an empty text when
        // nothing was thrown; asserting that it is empty stops the case before a default record is
        // written and compared.
        ASSERT_EQ(error_text([&] { info = read_store_info(Json::parse(c.entry)); }), "");
        // dump() with no indent gives the compact form, with no spaces after colons or commas,
        // that the expected texts use.
        EXPECT_EQ(write_store_info(info).dump(), c.written);
        // What is written reads back to the same record.
        EXPECT_EQ(read_store_info(write_store_info(info)), info);
    }
}

// Each message says where reading failed. A path such as store_params.options.headers.a or
// store_extensions[0] comes first, and positional records give indices such as store_params[1].
// Faults in the entry as a whole carry no path. The last case but one shows that store_extensions
// is checked before store_type, even though the document lists store_type first.
TEST(StoreParams, ReadingErrors) {
    struct Case {
        const char* label;
        const char* entry;
        const char* message;
    } cases[] = {
        {"empty entry", "{}", "missing field `store_type`"},
        {"content without tag", R"({"store_params": {"path": "p"}})", "missing field `store_type`"},
        {"tag without content", R"({"store_type": "LocalStore"})", "missing field `store_params`"},
        {"unknown store type", R"({"store_params": {}, "store_type": "S3Store"})",
         "unknown variant `S3Store`, expected one of `HttpStore`, `LocalStore`, `MemoryStore`"},
        {"memory store without message", R"({"store_type": "MemoryStore", "store_params": {}})",
         "store_params: missing field `message`"},
        {"http store without url", R"({"store_type": "HttpStore", "store_params": {"options": null}})",
         "store_params: missing field `url`"},
        {"local store without path", R"({"store_type": "LocalStore", "store_params": {"url": "u"}})",
         "store_params: missing field `path`"},
        {"record as text", R"({"store_type": "HttpStore", "store_params": "u"})",
         "store_params: invalid type: string \"u\", expected struct HttpStoreParams"},
        {"record as null", R"({"store_type": "MemoryStore", "store_params": null})",
         "store_params: invalid type: null, expected struct MemoryStoreParams"},
        {"positional record too long", R"({"store_type": "LocalStore", "store_params": ["a", "b"]})",
         "store_params: invalid length 2, expected struct LocalStoreParams with 1 elements"},
        {"positional record too short", R"({"store_type": "HttpStore", "store_params": ["u"]})",
         "store_params: invalid length 1, expected struct HttpStoreParams with 2 elements"},
        {"options as number", R"({"store_type": "HttpStore", "store_params": {"url": "u", "options": 5}})",
         "store_params.options: invalid type: integer `5`, expected struct RequestInit"},
        {"options list of eight",
         R"({"store_type": "HttpStore", "store_params": ["u", [null, null, null, null, null, null, null, null]]})",
         "store_params[1]: invalid length 8, expected struct RequestInit with 9 elements"},
        {"headers as list", R"({"store_type": "HttpStore", "store_params": {"url": "u", "options": {"headers": ["a"]}}})",
         "store_params.options.headers: invalid type: sequence, expected a map"},
        {"header value not text",
         R"({"store_type": "HttpStore", "store_params": {"url": "u", "options": {"headers": {"a": 1}}}})",
         "store_params.options.headers.a: invalid type: integer `1`, expected a string"},
        {"path not text", R"({"store_type": "LocalStore", "store_params": {"path": 5}})",
         "store_params.path: invalid type: integer `5`, expected a string"},
        {"lower-case extension",
         R"({"store_type": "LocalStore", "store_params": {"path": "p"}, "store_extensions": ["zipasvirtualzarr"]})",
         "store_extensions[0]: unknown variant `zipasvirtualzarr`, expected one of `TiffAsVirtualZarr`, `OmeTiffAsVirtualZarr`, "
         "`Hdf5AsVirtualZarr`, `ParquetAsVirtualZarr`, `ZipAsVirtualZarr`"},
        {"extensions not a list",
         R"({"store_type": "LocalStore", "store_params": {"path": "p"}, "store_extensions": "ZipAsVirtualZarr"})",
         "store_extensions: invalid type: string \"ZipAsVirtualZarr\", expected a sequence"},
        {"bad extension reported before a bad store type, whatever the key order",
         R"({"store_type": "Nope", "store_params": {}, "store_extensions": ["Nope"]})",
         "store_extensions[0]: unknown variant `Nope`, expected one of `TiffAsVirtualZarr`, `OmeTiffAsVirtualZarr`, "
         "`Hdf5AsVirtualZarr`, `ParquetAsVirtualZarr`, `ZipAsVirtualZarr`"},
        {"entry as list", R"(["LocalStore", {"path": "p"}])", "invalid type: sequence, expected struct ZarrStoreInfo"},
    };
    // A case that read without throwing would give an empty text, so it would fail against its
    // message.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { read_store_info(Json::parse(c.entry)); }), c.message) << c.label;
}

// read_stores keeps the entries in the order the document gives them, not sorted by name, and
// write_stores writes them back in that order; zeta coming before alpha shows this.
TEST(StoreParams, WholeMapKeepsDocumentOrder) {
    auto stores = read_stores(Json::parse(R"({
        "zeta": {"store_type": "MemoryStore", "store_params": {"message": "m"}},
        "alpha": {"store_type": "LocalStore", "store_params": {"path": "p"}}})"));
    ASSERT_TRUE(stores.has_value());
    ASSERT_EQ(stores->size(), 2u);
    EXPECT_EQ((*stores)[0].first, "zeta");
    EXPECT_EQ((*stores)[1].first, "alpha");
    EXPECT_EQ(write_stores(stores).dump(),
              R"({"zeta":{"store_type":"MemoryStore","store_params":{"message":"m"},"store_extensions":null},)"
              R"("alpha":{"store_type":"LocalStore","store_params":{"path":"p"},"store_extensions":null}})");
    // A default Json reads as no map at all, and no map writes as null, while an empty object
    // reads as a present but empty map; the two stay distinct.
    EXPECT_FALSE(read_stores(Json()).has_value());
    EXPECT_EQ(write_stores(std::nullopt).dump(), "null");
    auto empty = read_stores(Json::object());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// Only the names and their order matter to the tests that use this; each entry gets the same local
// store info and no extensions.
StoresMap stores_named(std::initializer_list<const char*> names) {
    StoresMap stores;
    for (const char* n : names) stores.emplace_back(n, ZarrStoreInfo{LocalStoreParams{"/nowhere"}, std::nullopt});
    return stores;
}

// stores_from_params returns nothing when the request has no stores map and an empty list for an
// empty map. Otherwise it returns one handle per entry, in map order, named by the entry's key and
// carrying the request's wait_for_store_gets.
TEST(StoreHandles, OneNewHandlePerNameWithTheRequestFlag) {
    RenderParams params;
    EXPECT_FALSE(kelvo::render::stores_from_params(params).has_value());

    params.stores = StoresMap{};
    auto empty = kelvo::render::stores_from_params(params);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    params.stores = stores_named({"b", "a"});
    // Setting false shows that the handle's flag comes from the request.
    params.wait_for_store_gets = false;
    auto first = kelvo::render::stores_from_params(params);
    auto second = kelvo::render::stores_from_params(params);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].first, "b");
    EXPECT_EQ((*first)[0].second->store_name(), "b");
    EXPECT_EQ((*first)[1].second->store_name(), "a");
    EXPECT_FALSE((*first)[0].second->wait_for_store_gets());
    // Each request makes its own handles, even for a name an earlier request used.
    EXPECT_NE((*first)[0].second, (*second)[0].second);
}

// get_store returns the request map's handle when that map holds the name. Otherwise it takes the
// handle from the process-wide map: when the request has no map, an empty map, or a map without
// that name. That map makes a handle on the first request for a name and returns the same handle
// to later requests.
TEST(StoreHandles, GetStorePrefersTheRequestMapThenSharesProcessHandles) {
    using kelvo::render_traits::get_store;
    using kelvo::render_traits::ViewParams;

    ViewParams with_map;
    auto own = std::make_shared<kelvo::zarr::AsyncZarritaStore>("StoreTest.own", true);
    with_map.store_handles = kelvo::render_traits::StoreHandleMap{{"StoreTest.own", own}};
    EXPECT_EQ(get_store(with_map, "StoreTest.own"), own);
    // The request map's handle never enters the process-wide map.
    ViewParams without_map;
    // without_map has no handle map, so this lookup reaches the process-wide map and gets a handle
    // made there, not own.
    EXPECT_NE(get_store(without_map, "StoreTest.own"), own);

    // A name without a handle in the request map falls through to the process-wide map,
    // whose first handle for a name keeps the flag of the request that made it.
    without_map.wait_for_store_gets = false;
    // This first request for StoreTest.shared makes the shared handle, with the false flag set
    // just above.
    auto first = get_store(without_map, "StoreTest.shared");
    ViewParams other;
    other.wait_for_store_gets = true;
    other.store_handles = kelvo::render_traits::StoreHandleMap{};  // present but empty
    auto again = get_store(other, "StoreTest.shared");
    // with_map holds only StoreTest.own, so this name misses it and also falls through.
    auto via_miss = get_store(with_map, "StoreTest.shared");
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, via_miss);
    // again came from a request that asked for true, yet the flag stays false, as set by the
    // request that made the handle.
    EXPECT_FALSE(again->wait_for_store_gets());
    EXPECT_EQ(again->store_name(), "StoreTest.shared");
}

// Eight threads ask at once for a name no other test uses, so they all race to make its handle.
// Every thread must get the same handle, which holds only if the process-wide map makes one handle
// per name under concurrent first use.
TEST(StoreHandles, ConcurrentFirstUseSharesOneHandle) {
    kelvo::render_traits::ViewParams view;
    std::vector<kelvo::render_traits::StoreHandle> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = kelvo::render_traits::get_store(view, "StoreTest.race"); });
    for (auto& t : threads) t.join();
    for (const auto& h : got) EXPECT_EQ(h, got[0]);
}

// resolve_store_name passes a given name through when there is no stores map, and requires it to
// be a key when there is one. With no name given, it picks the only store when the map holds
// exactly one. Every other case throws. A quote in the name is escaped with a backslash in the
// message, and the available names are listed in map order.
TEST(StoreNames, ResolveStoreName) {
    using kelvo::render_traits::resolve_store_name;
    struct Case {
        const char* label;
        std::optional<std::string> name;
        std::optional<StoresMap> stores;
        const char* result;  // the name, or the message
    } cases[] = {
        {"named, no map", "a", std::nullopt, "a"},
        {"named, in map", "b", stores_named({"a", "b"}), "b"},
        {"named, not in map", "c\"q", stores_named({"b", "a"}),
         "Zarr layer store_name \"c\\\"q\" is not present in the top-level `stores` map (available store names: "
         "[\"b\", \"a\"])."},
        {"named, empty map", "a", StoresMap{},
         "Zarr layer store_name \"a\" is not present in the top-level `stores` map (available store names: [])."},
        {"unnamed, no map", std::nullopt, std::nullopt,
         "A Zarr layer requires a `store_name` present in the top-level `stores` map, but no `stores` were provided."},
        {"unnamed, empty map", std::nullopt, StoresMap{},
         "A Zarr layer requires a `store_name`, but the top-level `stores` map is empty."},
        {"unnamed, one store", std::nullopt, stores_named({"only"}), "only"},
        {"unnamed, two stores", std::nullopt, stores_named({"a", "b"}),
         "A Zarr layer must specify a `store_name` when multiple stores are defined in the top-level `stores` map."},
    };
    for (const auto& c : cases) {
        kelvo::render_traits::ViewParams view;
        view.stores = c.stores;
        std::string got;
        // got stays empty when the call throws, so the check compares the message when there is
        // one and the name otherwise.
        std::string error = error_text([&] { got = resolve_store_name(c.name, view); });
        EXPECT_EQ(error.empty() ? got : error, c.result) << c.label;
    }
}

// make_storage_error builds an error whose I/O part reports a timeout and whose message is too
// slow. The store reports support for partial gets, and asking for a key's size gives no size.
TEST(StoreHandles, SizeIsNeverKnownAndNotReadyIsATimeOut) {
    auto err = kelvo::zarr::make_storage_error();
    ASSERT_NE(err.io(), nullptr);
    EXPECT_TRUE(err.io()->is_timed_out());
    EXPECT_STREQ(err.what(), "too slow");
    kelvo::zarr::AsyncZarritaStore store("s", true);
    EXPECT_TRUE(store.supports_get_partial());

    // run_task drives the asynchronous size_key to its end; an empty optional means the size is
    // unknown, not zero.
    EXPECT_FALSE(kelvo::test::run_task(store.size_key("a/zarr.json")).has_value());
}

}  // namespace
