// Emphasis criteria: per-element tests on one column of a layer. A layer holds a
// filtering list (elements failing it are neither drawn, picked nor counted) and a
// selection list (elements failing it are background); each list is a conjunction that
// admits everything when empty. Lifecycle: read once with the layer's parameters ->
// checked against the layer's element count by its constructor (validate_len) -> turned
// into a WGSL predicate with textures, or tested per element on the CPU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json_read.hpp"
#include "core/numeric_data.hpp"
#include "core/length_check.hpp"
#include "core/prepared_texture.hpp"

namespace kelvo::gpu {
class Context;
}

namespace kelvo::render_traits {

using numeric_data::NumericData;

struct CategoricalCriteriaParams {
    NumericData codes;                        // one code per element, truncated toward zero when tested
    Elements<std::int64_t> included_codes;  // the codes that pass; empty admits nothing
};

struct QuantitativeCriteriaParams {
    NumericData values;
    std::optional<float> min;  // absent: no lower bound
    std::optional<float> max;  // absent: no upper bound
    std::optional<bool> min_exclusive;  // true: the bound itself fails; absent counts as false
    std::optional<bool> max_exclusive;
};

inline constexpr std::array<std::string_view, 2> kEmphasisCriteriaNames{"Categorical", "Quantitative"};

struct EmphasisCriteria {
    // Alternative 0 Categorical, 1 Quantitative.
    std::variant<CategoricalCriteriaParams, QuantitativeCriteriaParams> value;

    // Throws kelvo::Error when the tested column does not hold a value per element (at
    // least that under LengthRule::AtLeast), naming it under `key` (where the criterion
    // stands, "filtering_criteria[0]"); the length of included_codes is compared with
    // nothing.
    void validate_len(std::string_view key, ElementCount count, LengthRule rule = LengthRule::Exact) const;
};

using EmphasisCriteriaList = std::vector<EmphasisCriteria>;

// The one list of a criterion's columns that hold a value per element (its "codes" or its
// "values"), as each_element_column of a colour mode calls f.
template <class Criterion, class F>
    requires std::is_same_v<std::remove_const_t<Criterion>, EmphasisCriteria>
void each_element_column(Criterion& criterion, F&& f) {
    std::visit(
        [&](auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, CategoricalCriteriaParams>)
                f(std::string_view("codes"), p.codes, std::size_t{1});
            else if constexpr (std::is_same_v<P, QuantitativeCriteriaParams>)
                f(std::string_view("values"), p.values, std::size_t{1});
            else
                static_assert(sizeof(P) == 0, "every criterion lists its per-element columns here");
        },
        criterion.value);
}

// The bounds and flags of a quantitative criterion's record ("min", "max",
// "min_exclusive", "max_exclusive"), wherever its values come from. An object may leave
// out any of them; the positional form must carry the bounds (null standing for absent)
// and may leave the flags off its end.
struct QuantitativeBounds {
    std::optional<float> min;
    std::optional<float> max;
    std::optional<bool> min_exclusive;
    std::optional<bool> max_exclusive;
};
QuantitativeBounds read_quantitative_bounds(const json::Record& r);

// One criterion: {"criteria_mode": name, "criteria_params": params} in either key order,
// or [name, params].
EmphasisCriteria read_emphasis_criteria(const json::Json& v, json::Origin origin = json::Origin::Direct);

// The value of "filtering_criteria" or "selection_criteria": an array of criteria, in
// document order (null is not a list and fails).
EmphasisCriteriaList read_emphasis_criteria_list(const json::Json& v, json::Origin origin = json::Origin::Direct);

// validate_len of every criterion, in list order, each named as item i of the list under
// `key` ("selection_criteria").
void validate_len(std::string_view key, const EmphasisCriteriaList& criteria, ElementCount count,
                  LengthRule rule = LengthRule::Exact);

}  // namespace kelvo::render_traits

namespace kelvo::emphasis_mode {

using render_traits::EmphasisCriteria;
using render_traits::EmphasisCriteriaList;

// A criteria list made ready for one GPU draw or reduction: entry j of `textures` is
// bound at the first binding number passed plus j; `wgsl` defines one term function per
// contributing criterion (<predicate>_<position>) and then
// fn <predicate>(instance_index: u32) -> bool, their conjunction ("true" when empty).
struct PreparedEmphasisCriteria {
    std::vector<style_modules::PreparedTexture> textures;
    std::string wgsl;
};

// The layers pass ("is_filtered_in", "filter_data") for the filtering list and
// ("is_selected_in", "select_data") for the selection list.
// How many textures prepare_emphasis_criteria binds for the list.
std::uint32_t texture_count(const EmphasisCriteriaList& criteria);
// The answer of a list that binds no texture, the same for every element: false when a
// categorical criterion includes no code, else true. None for a list that binds some.
std::optional<bool> answer_without_data(const EmphasisCriteriaList& criteria);

PreparedEmphasisCriteria prepare_emphasis_criteria(const gpu::Context& gpu, const EmphasisCriteriaList& criteria,
                                                   std::string_view predicate_name, std::string_view data_prefix,
                                                   std::uint32_t first_binding);

// The CPU inclusion test of one list, made once for many elements: each categorical
// criterion's included codes are sorted, so that a long list is searched by bisection
// as on the GPU. It refers to the list's columns, which must outlive it.
class CpuInclusionTest {
public:
    explicit CpuInclusionTest(const EmphasisCriteriaList& criteria);

    // No criterion: every element is included, without looking at any.
    bool admits_all() const noexcept { return terms_.empty(); }

    // True when element i passes every criterion. An index past the end of a criterion's
    // column throws.
    bool operator()(std::size_t i) const;

private:
    struct Term {
        const render_traits::QuantitativeCriteriaParams* quantitative = nullptr;  // else categorical
        const numeric_data::NumericData* column = nullptr;
        Elements<std::int64_t> sorted_codes;  // categorical: the included codes, sorted
    };
    std::vector<Term> terms_;
};

// True when element i passes every criterion (an empty list admits everything). An
// index past the end of a criterion's column throws. For many elements of one list,
// CpuInclusionTest sorts the codes once.
bool cpu_is_included(const EmphasisCriteriaList& criteria, std::size_t i);

// The WGSL text of a finite f32 bound: exponential notation with the shortest mantissa
// that reads back to the same f32 ("5e-1", "1e2", "-3e0"), with the f32 suffix.
std::string bound_literal(float value);

}  // namespace kelvo::emphasis_mode
