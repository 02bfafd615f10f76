// Emphasis criteria of the Zarr-backed layers: the filtering and selection criteria of
// the core layers (core/emphasis_mode.hpp), with the key of a Zarr array in place of the
// array they test.
//
// Lifecycle: read with the layer's parameters -> resolved in prepare by loading every
// named array (concurrently, through the memo) into core criteria -> handed to
// the core layer or reduction, which checks their lengths. The histogram layer also
// writes a list back as compact JSON to key its memo entries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/emphasis_mode.hpp"
#include "core/json_read.hpp"
#include "core/zarr.hpp"

namespace kelvo::zarr_emphasis_criteria {

struct ZarrCategoricalCriteriaParams {
    std::string codes_key;                     // the array of one category code per element
    Elements<std::int64_t> included_codes;  // the codes that pass; empty admits nothing
};

struct ZarrQuantitativeCriteriaParams {
    std::string values_key;  // the array of one value per element
    std::optional<float> min;  // absent: no lower bound
    std::optional<float> max;  // absent: no upper bound
    std::optional<bool> min_exclusive;  // true: the bound itself fails; absent counts as false
    std::optional<bool> max_exclusive;
};

inline constexpr std::array<std::string_view, 2> kZarrEmphasisCriteriaNames{"Categorical", "Quantitative"};

struct ZarrEmphasisCriteria {
    // Alternative 0 Categorical, 1 Quantitative.
    std::variant<ZarrCategoricalCriteriaParams, ZarrQuantitativeCriteriaParams> value;

    // The key of the array the criterion tests.
    const std::string& array_key() const;
};

using ZarrEmphasisCriteriaList = std::vector<ZarrEmphasisCriteria>;

// One criterion: {"criteria_mode": name, "criteria_params": params} with the keys in
// either order (others ignored), the name also as {name: null}; or [name, params]. A
// params record is an object or an array of its fields in declaration order (a
// quantitative one must give values_key, min and max, possibly null).
ZarrEmphasisCriteria read_zarr_emphasis_criteria(const json::Json& v, json::Origin origin = json::Origin::Direct);
// An array of criteria, in order.
ZarrEmphasisCriteriaList read_zarr_emphasis_criteria_list(const json::Json& v);

// One core criterion per criterion, in list order, each with the whole array its key
// names (zarr_numeric_data::load_arr_as_numeric_data_memoized with `use_memo`). All
// arrays load at once and all are waited for; when any failed, the failure of the first
// failed criterion in list order is thrown (a zarr::ArrayError for a failed read). An
// empty list touches no store. No length is checked and nothing is converted.
Task<render_traits::EmphasisCriteriaList> resolve_zarr_emphasis_criteria(zarr::StoragePtr store, std::string store_name,
                                                                         ZarrEmphasisCriteriaList criteria,
                                                                         bool use_memo);

// The list as compact JSON, the same text for the same keys, codes, bounds and flags:
// [{"criteria_mode":"Categorical","criteria_params":{"codes_key":"c","included_codes":[1]}},
//  {"criteria_mode":"Quantitative","criteria_params":{"values_key":"v","min":0.5,"max":null,
//   "min_exclusive":null,"max_exclusive":true}}] (without the line break). A bound that is
// absent or not finite is null.
std::string to_json_text(const ZarrEmphasisCriteriaList& criteria);

}  // namespace kelvo::zarr_emphasis_criteria
