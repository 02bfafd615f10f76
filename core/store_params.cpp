/*
 * Reads and writes the JSON form of the request's stores map. Reading checks only shape. Each
 * entry's tagged store_type/store_params pair becomes one of three param structs. Records may come
 * as objects or as lists of exactly their fields. Extension names become enum values by their
 * position in the name table. Writing goes back through the same name tables, so an entry that is
 * read and then written keeps its tag and field names, and absent optionals are written as null.
 */
#include "core/store_params.hpp"

#include <fmt/format.h>

namespace kelvo::params {

namespace {

using json::Json;

// A record written as a list must hold exactly its fields: a short list would otherwise
// pass with its trailing optional fields silently dropped.
json::Record exact_record(const Json& v, std::string_view struct_name, std::initializer_list<std::string_view> fields) {
    // Only the list form is length-checked, and an object goes straight to Record; for example
    // HttpStoreParams given as ["u"] has 1 element against 2 fields and is reported as wanting
    // "struct HttpStoreParams with 2 elements".
    if (v.is_array() && v.size() != fields.size())
        json::invalid_length(v.size(), fmt::format("{} with {} elements", struct_name, fields.size()));
    return json::Record(v, struct_name, fields);
}

std::optional<std::string> optional_string(const json::Record& r, std::string_view field) {
    return r.get_optional(field, json::read_string);
}

// Each header value must be a string and is read inside within_key with its header name; entries
// are appended in the order the object iterates.
std::vector<std::pair<std::string, std::string>> read_headers(const Json& v) {
    if (!v.is_object()) json::invalid_type(v, "a map");
    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it)
        headers.emplace_back(it.key(), json::within_key(it.key(), [&] { return json::read_string(it.value()); }));
    return headers;
}

// Every field is optional, yet the list form must still hold all nine entries because it goes
// through exact_record.
RequestInit read_request_init(const Json& v) {
    auto r = exact_record(v, "struct RequestInit",
                          {"method", "headers", "body", "mode", "credentials", "cache", "redirect", "referrer",
                           "integrity"});
    return RequestInit{
        .method = optional_string(r, "method"),
        .headers = r.get_optional("headers", read_headers),
        .body = optional_string(r, "body"),
        .mode = optional_string(r, "mode"),
        .credentials = optional_string(r, "credentials"),
        .cache = optional_string(r, "cache"),
        .redirect = optional_string(r, "redirect"),
        .referrer = optional_string(r, "referrer"),
        .integrity = optional_string(r, "integrity"),
    };
}

// The tag index picks the alternative: 0 is HttpStore, 1 is LocalStore, and any other index is
// MemoryStore. This matches the order of kZarrStoreParamsNames and of the ZarrStoreParams variant,
// and write_store_info relies on that order to write the same tag back.
ZarrStoreParams read_store_params(const Json& v) {
    auto tagged = json::read_tagged(v, "ZarrStoreParams", "store_type", "store_params", kZarrStoreParamsNames);
    const Json& content = tagged.content;
    return json::within_content(tagged, "store_params", [&]() -> ZarrStoreParams {
        switch (tagged.index) {
            case 0: {
                auto r = exact_record(content, "struct HttpStoreParams", {"url", "options"});
                return HttpStoreParams{r.required("url", json::read_string),
                                       r.get_optional("options", read_request_init)};
            }
            case 1: {
                auto r = exact_record(content, "struct LocalStoreParams", {"path"});
                return LocalStoreParams{r.required("path", json::read_string)};
            }
            default: {
                auto r = exact_record(content, "struct MemoryStoreParams", {"message"});
                return MemoryStoreParams{r.required("message", json::read_string)};
            }
        }
    });
}

ZarrStoreExtension read_extension(const Json& v) {
    // The position of the name in kZarrStoreExtensionNames is cast straight to the enum, so the
    // array order must equal the enum values 0 to 4.
    return static_cast<ZarrStoreExtension>(json::read_unit_enum(v, kZarrStoreExtensionNames));
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json write_request_init(const RequestInit& o) {
    Json headers = nullptr;
    if (o.headers) {
        headers = Json::object();
        // Headers become JSON object members keyed by name, so a name given twice keeps only its
        // last value.
        for (const auto& [name, value] : *o.headers) headers[name] = value;
    }
    Json out = Json::object();
    out["method"] = optional_text(o.method);
    out["headers"] = std::move(headers);
    out["body"] = optional_text(o.body);
    out["mode"] = optional_text(o.mode);
    out["credentials"] = optional_text(o.credentials);
    out["cache"] = optional_text(o.cache);
    out["redirect"] = optional_text(o.redirect);
    out["referrer"] = optional_text(o.referrer);
    out["integrity"] = optional_text(o.integrity);
    return out;
}

}  // namespace

ZarrStoreInfo read_store_info(const Json& v) {
    if (!v.is_object()) json::invalid_type(v, "struct ZarrStoreInfo");
    // The extensions are read before the description, whatever the key order, so a bad
    // extension name is the error reported when both are wrong.
    std::optional<std::vector<ZarrStoreExtension>> extensions;
    // A missing store_extensions and a null one both leave extensions absent.
    if (auto it = v.find("store_extensions"); it != v.end() && !it->is_null())
        extensions = json::within_key("store_extensions", [&] { return json::read_vec(*it, read_extension); });
    // The tag and the content are read from the same object v, so no other key beside them is
    // looked at.
    return ZarrStoreInfo{read_store_params(v), std::move(extensions)};
}

std::optional<StoresMap> read_stores(const Json& v) {
    // Null means no stores map at all, which write_stores turns back into null; an empty object
    // gives an empty map instead.
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) json::invalid_type(v, "a map");
    StoresMap stores;
    stores.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it)
        stores.emplace_back(it.key(), json::within_key(it.key(), [&] { return read_store_info(it.value()); }));
    return stores;
}

Json write_store_info(const ZarrStoreInfo& info) {
    Json out = Json::object();
    // The variant index picks the tag name; for example a LocalStoreParams has index 1 and is
    // written as "LocalStore".
    out["store_type"] = std::string(kZarrStoreParamsNames.at(info.store.index()));
    out["store_params"] = std::visit(
        [](const auto& p) -> Json {
            using T = std::decay_t<decltype(p)>;
            Json record = Json::object();
            if constexpr (std::is_same_v<T, HttpStoreParams>) {
                record["url"] = p.url;
                record["options"] = p.options ? write_request_init(*p.options) : Json(nullptr);
            } else if constexpr (std::is_same_v<T, LocalStoreParams>) {
                record["path"] = p.path;
            } else {
                record["message"] = p.message;
            }
            return record;
        },
        info.store);
    Json extensions = nullptr;
    if (info.store_extensions) {
        extensions = Json::array();
        for (auto e : *info.store_extensions)
            extensions.push_back(std::string(kZarrStoreExtensionNames.at(static_cast<std::size_t>(e))));
    }
    out["store_extensions"] = std::move(extensions);
    return out;
}

Json write_stores(const std::optional<StoresMap>& stores) {
    if (!stores) return nullptr;
    Json out = Json::object();
    for (const auto& [name, info] : *stores) out[name] = write_store_info(info);
    return out;
}

}  // namespace kelvo::params
