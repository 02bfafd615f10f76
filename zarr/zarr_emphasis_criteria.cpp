/*
 * Reads Zarr emphasis criteria from JSON, resolves them against a store into core criteria, and
 * writes them back as compact JSON. Each criterion's variant index matches
 * kZarrEmphasisCriteriaNames. Reading picks the alternative from the tag's index, and writing
 * takes the name from value.index(). Resolution loads one array per criterion, by the key
 * array_key() returns, then pairs columns[i] with criteria[i] by position.
 */
#include "zarr/zarr_emphasis_criteria.hpp"

#include <cmath>
#include <memory>

#include "core/join.hpp"
#include "core/number_text.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::zarr_emphasis_criteria {
namespace {

using json::Json;
using json::Origin;

ZarrCategoricalCriteriaParams read_categorical(const Json& v, Origin origin) {
    // The names are listed in declaration order, which the array form of a params record follows.
    json::Record r(v, "struct ZarrCategoricalCriteriaParams", {"codes_key", "included_codes"}, origin);
    ZarrCategoricalCriteriaParams p;
    p.codes_key = r.required("codes_key", json::read_string);
    // Codes are whole numbers: 1.5 is refused rather than silently taken as 1.
    p.included_codes = r.required("included_codes", json::read_i64_list);
    return p;
}

ZarrQuantitativeCriteriaParams read_quantitative(const Json& v, Origin origin) {
    json::Record r(v, "struct ZarrQuantitativeCriteriaParams",
                   {"values_key", "min", "max", "min_exclusive", "max_exclusive"}, origin);
    ZarrQuantitativeCriteriaParams p;
    p.values_key = r.required("values_key", json::read_string);
    // The bounds and flags come from the shared render_traits reader and are copied field by
    // field.
    render_traits::QuantitativeBounds b = render_traits::read_quantitative_bounds(r);
    p.min = b.min;
    p.max = b.max;
    p.min_exclusive = b.min_exclusive;
    p.max_exclusive = b.max_exclusive;
    return p;
}

// Texts that are not valid UTF-8 get replacement characters rather than failing.
std::string json_string(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_bound(const std::optional<float>& bound) {
    // NaN and infinities have no JSON form, so they are written as null, the same text as an
    // absent bound.
    return bound && std::isfinite(*bound) ? float_text_with_point(*bound) : "null";
}

std::string json_flag(const std::optional<bool>& flag) {
    if (!flag) return "null";
    return *flag ? "true" : "false";
}

}  // namespace

const std::string& ZarrEmphasisCriteria::array_key() const {
    // A categorical criterion names its codes array; a quantitative one names its values array.
    if (const auto* c = std::get_if<ZarrCategoricalCriteriaParams>(&value)) return c->codes_key;
    return std::get<ZarrQuantitativeCriteriaParams>(value).values_key;
}

ZarrEmphasisCriteria read_zarr_emphasis_criteria(const json::Json& v, json::Origin origin) {
    static constexpr json::TaggedEnum kSpec{"ZarrEmphasisCriteria", "criteria_mode", "criteria_params",
                                            kZarrEmphasisCriteriaNames, true};
    return json::read_tagged(
        v, kSpec,
        [](const json::Tagged& t) -> ZarrEmphasisCriteria {
            // Index 0 is Categorical; the names table allows only index 1 besides, which is
            // Quantitative.
            if (t.index == 0) return ZarrEmphasisCriteria{read_categorical(t.content, t.origin)};
            return ZarrEmphasisCriteria{read_quantitative(t.content, t.origin)};
        },
        origin);
}

ZarrEmphasisCriteriaList read_zarr_emphasis_criteria_list(const json::Json& v) {
    return json::read_vec(v, [](const Json& c) { return read_zarr_emphasis_criteria(c); });
}

Task<render_traits::EmphasisCriteriaList> resolve_zarr_emphasis_criteria(zarr::StoragePtr store, std::string store_name,
                                                                         ZarrEmphasisCriteriaList criteria,
                                                                         bool use_memo) {
    render_traits::EmphasisCriteriaList resolved;
    // Returning here builds no load task at all.
    if (criteria.empty()) co_return resolved;

    using Column = std::shared_ptr<const numeric_data::NumericData>;
    std::vector<Task<Column>> loads;
    loads.reserve(criteria.size());
    // loads[i] keeps the position of criteria[i], which the pairing loop below relies on.
    for (const auto& c : criteria)
        loads.push_back(zarr_numeric_data::load_arr_as_numeric_data_memoized(store, store_name, c.array_key(), use_memo));
    // Every load runs to its end, failed or not; the first failure in list order counts.
    Task<std::vector<Column>> all = join_all(std::move(loads));
    // columns has one entry per criterion, in list order. If a load failed, this co_await throws
    // and nothing is resolved.
    const std::vector<Column> columns = co_await std::move(all);

    resolved.reserve(criteria.size());
    for (std::size_t i = 0; i < criteria.size(); ++i) {
        if (const auto* c = std::get_if<ZarrCategoricalCriteriaParams>(&criteria[i].value)) {
            // Index i ties each column to its criterion; the included codes pass on as read.
            resolved.push_back({render_traits::CategoricalCriteriaParams{*columns[i], c->included_codes}});
        } else {
            const auto& q = std::get<ZarrQuantitativeCriteriaParams>(criteria[i].value);
            resolved.push_back(
                {render_traits::QuantitativeCriteriaParams{*columns[i], q.min, q.max, q.min_exclusive, q.max_exclusive}});
        }
    }
    co_return resolved;
}

std::string to_json_text(const ZarrEmphasisCriteriaList& criteria) {
    std::string out = "[";
    for (std::size_t i = 0; i < criteria.size(); ++i) {
        if (i > 0) out += ',';
        // Keys are written in a fixed order, so two lists read from objects with differently
        // ordered keys still give the same text.
        out += R"({"criteria_mode":")";
        // index() is 0 or 1, so it always names an entry of the two-name table.
        out += kZarrEmphasisCriteriaNames[criteria[i].value.index()];
        out += R"(","criteria_params":{)";
        if (const auto* c = std::get_if<ZarrCategoricalCriteriaParams>(&criteria[i].value)) {
            out += R"("codes_key":)" + json_string(c->codes_key) + R"(,"included_codes":[)";
            for (std::size_t j = 0; j < c->included_codes.size(); ++j) {
                if (j > 0) out += ',';
                // Codes are written as plain decimal integers with no spaces, e.g. [1,-3].
                out += std::to_string(c->included_codes[j]);
            }
            out += ']';
        } else {
            const auto& q = std::get<ZarrQuantitativeCriteriaParams>(criteria[i].value);
            // All four quantitative keys are always written, with absent values as null, so the
            // text keeps the same shape whatever is set.
            out += R"("values_key":)" + json_string(q.values_key) + R"(,"min":)" + json_bound(q.min) +
                   R"(,"max":)" + json_bound(q.max) + R"(,"min_exclusive":)" + json_flag(q.min_exclusive) +
                   R"(,"max_exclusive":)" + json_flag(q.max_exclusive);
        }
        out += "}}";
    }
    // An empty list gives "[]".
    out += ']';
    return out;
}

}  // namespace kelvo::zarr_emphasis_criteria
