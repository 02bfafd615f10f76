/*
 * Reads emphasis criteria from JSON and checks the lengths of their columns. A criterion is a
 * tagged value: "criteria_mode" picks the variant and "criteria_params" holds its fields. The
 * categorical variant reads a codes column and a list of integer codes to include. The
 * quantitative variant reads a values column plus optional float bounds and exclusivity flags. The
 * two validate_len functions build a path for each column, such as "key[i].criteria_params.field",
 * so that a length error names the offending column.
 */
#include "core/emphasis_mode.hpp"

#include <fmt/format.h>

#include "core/length_check.hpp"

namespace kelvo::render_traits {
namespace {

using json::Json;
using json::Origin;

NumericData column(const Json& v, Origin origin) { return numeric_data::read_numeric_data(v, origin); }

CategoricalCriteriaParams read_categorical(const Json& v, Origin origin) {
    json::Record r(v, "struct CategoricalCriteriaParams", {"codes", "included_codes"}, origin);
    CategoricalCriteriaParams p;
    p.codes = r.required("codes", [&](const Json& x) { return column(x, origin); });
    // Codes are whole numbers: 2.0 is refused rather than silently taken as 2.
    p.included_codes = r.required("included_codes", json::read_i64_list);
    return p;
}

QuantitativeCriteriaParams read_quantitative(const Json& v, Origin origin) {
    json::Record r(v, "struct QuantitativeCriteriaParams", {"values", "min", "max", "min_exclusive", "max_exclusive"},
                   origin);
    QuantitativeCriteriaParams p;
    p.values = r.required("values", [&](const Json& x) { return column(x, origin); });
    QuantitativeBounds b = read_quantitative_bounds(r);
    p.min = b.min;
    p.max = b.max;
    p.min_exclusive = b.min_exclusive;
    p.max_exclusive = b.max_exclusive;
    return p;
}

}  // namespace

QuantitativeBounds read_quantitative_bounds(const json::Record& r) {
    // In the positional form a bound's slot must be present, while in the named form a missing key
    // means no bound. In both forms a null value also means no bound, and any other value is read
    // as f32 inside the field's error context.
    auto bound = [&](std::string_view name) -> std::optional<float> {
        const Json* b = r.positional() ? &r.required(name) : r.find(name);
        if (!b || b->is_null()) return std::nullopt;
        return r.within(name, [&] { return json::read_f32(*b); });
    };
    // Each flag is optional, so an absent flag leaves the field empty.
    auto flag = [&](std::string_view name) { return r.get_optional(name, json::read_bool); };
    QuantitativeBounds out;
    out.min = bound("min");
    out.max = bound("max");
    out.min_exclusive = flag("min_exclusive");
    out.max_exclusive = flag("max_exclusive");
    return out;
}

void EmphasisCriteria::validate_len(std::string_view key, ElementCount count, LengthRule rule) const {
    // Every element column of the active variant is checked against the same count and rule.
    each_element_column(*this, [&](std::string_view field, const NumericData& column, std::size_t) {
        check_len(column.len(), fmt::format("{}.criteria_params.{}", key, field), count, rule);
    });
}

EmphasisCriteria read_emphasis_criteria(const json::Json& v, json::Origin origin) {
    static constexpr json::TaggedEnum kSpec{"EmphasisCriteria", "criteria_mode", "criteria_params",
                                            kEmphasisCriteriaNames};
    return json::read_tagged(
        v, kSpec,
        [](const json::Tagged& t) -> EmphasisCriteria {
            // Index 0 is the first name in kEmphasisCriteriaNames, and every other index is read
            // as quantitative.
            if (t.index == 0) return EmphasisCriteria{read_categorical(t.content, t.origin)};
            return EmphasisCriteria{read_quantitative(t.content, t.origin)};
        },
        origin);
}

EmphasisCriteriaList read_emphasis_criteria_list(const json::Json& v, json::Origin origin) {
    return json::read_vec(v, [origin](const Json& c) { return read_emphasis_criteria(c, origin); });
}

void validate_len(std::string_view key, const EmphasisCriteriaList& criteria, ElementCount count, LengthRule rule) {
    // Criterion i is reported under "key[i]", so for key "selection" the second criterion reads as
    // "selection[1]".
    for (std::size_t i = 0; i < criteria.size(); ++i) criteria[i].validate_len(fmt::format("{}[{}]", key, i), count, rule);
}

}  // namespace kelvo::render_traits
