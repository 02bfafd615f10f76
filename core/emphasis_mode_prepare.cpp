// Emphasis criteria for a GPU draw or reduction (one predicate function with its data
// textures) and the CPU inclusion test that gives the same answer.
//
// Both paths read an element as an f32 (the GPU converts integer texels, the CPU rounds
// with get_f32), so the terms below are written to reproduce the CPU's comparisons
// exactly, including the values and bounds that have no WGSL literal: NaN and the
// infinities are recognised by their bits, since a compiler may fold a comparison of a
// value with itself.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/emphasis_mode.hpp"
#include "core/error.hpp"
#include "core/gpu/context.hpp"
#include "core/numeric_cast.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::emphasis_mode {
namespace {

using render_traits::CategoricalCriteriaParams;
using render_traits::QuantitativeCriteriaParams;
using shader_modules::ShaderBuilder;

// A criterion with at least one bound. "criteria_test" is the conjunction of the bound
// tests on `value` (a NaN value has already failed).
constexpr std::string_view kBoundsTemplate =
    R"({{criteria_data_column}}
fn {{criteria_fn_name}}(instance_index: u32) -> bool {
    let value = {{criteria_data_var}}_at(instance_index);
    let bits = bitcast<u32>(value);
    if ((bits & 0x7fffffffu) > 0x7f800000u) {
        return false;
    }
    return {{criteria_test}};
}
)";

// A code passes when its truncation toward zero equals one of the included codes. The
// codes are compared as f32, the type the CPU truncates from: every included code that
// some f32 equals is listed exactly, and the saturated ends of the 64-bit range are
// tested apart ("criteria_nan_result" for a NaN code, which counts as 0).
constexpr std::string_view kCategoricalTemplate =
    R"({{criteria_data_column}}
fn {{criteria_fn_name}}(instance_index: u32) -> bool {
    let value = {{criteria_data_var}}_at(instance_index);
    if ((bitcast<u32>(value) & 0x7fffffffu) > 0x7f800000u) {
        return {{criteria_nan_result}};
    }
    let code = trunc(value);
{{criteria_code_loop}}    return {{criteria_saturated_test}};
}
)";

constexpr std::string_view kCodeLoopTemplate =
    R"(    var included = array<f32, {{criteria_included_len}}>({{criteria_included_codes}});
    for (var k = 0u; k < {{criteria_included_len}}u; k = k + 1u) {
        if (code == included[k]) {
            return true;
        }
    }
)";

// Above this many codes the constant array becomes a data texture of the sorted codes,
// searched by bisection: the shader compiler's time grows steeply with the array's length
// (5,000 codes took seconds per draw, 100,000 lost the device), and a linear scan per
// element would not scale either.
constexpr std::size_t kMaxConstantCodes = 16;

// The same test over the sorted, distinct codes of a data texture.
constexpr std::string_view kCodeSearchTemplate =
    R"(    let included_width = textureDimensions({{criteria_included_var}}).x;
    var low = 0u;
    var high = {{criteria_included_len}}u;
    while (low < high) {
        let middle = low + (high - low) / 2u;
        if (textureLoad({{criteria_included_var}}, flat_texel_coord(middle, included_width), 0).x < code) {
            low = middle + 1u;
        } else {
            high = middle;
        }
    }
    if (low < {{criteria_included_len}}u && textureLoad({{criteria_included_var}}, flat_texel_coord(low, included_width), 0).x == code) {
        return true;
    }
)";

constexpr std::string_view kIncludedTextureTemplate =
    R"(@group(0) @binding({{criteria_included_bidx}}) var {{criteria_included_var}}: texture_2d<f32>;
)";

constexpr std::string_view kFalseTemplate = R"(fn {{criteria_fn_name}}(instance_index: u32) -> bool {
    return false;
}
)";

constexpr std::uint32_t kPositiveInfinityBits = 0x7f800000u;
constexpr std::uint32_t kNegativeInfinityBits = 0xff800000u;

// The test of one bound on a non-NaN `value`, equal to the CPU's `v > b`, `v >= b`,
// `v < b` or `v <= b` for every bound, NaN and the infinities included.
std::string bound_test(float bound, bool lower, bool exclusive) {
    if (std::isnan(bound)) return "false";  // every comparison with NaN fails
    if (std::isinf(bound)) {
        const bool bound_is_upper_end = bound > 0;
        if (lower == bound_is_upper_end) {
            // v >= +inf or v <= -inf: only that infinity itself; strictly: nothing.
            if (exclusive) return "false";
            return fmt::format("bits == 0x{:x}u", bound_is_upper_end ? kPositiveInfinityBits : kNegativeInfinityBits);
        }
        // v >= -inf or v <= +inf: every value; strictly: all but that infinity.
        if (!exclusive) return "true";
        return fmt::format("bits != 0x{:x}u", bound_is_upper_end ? kPositiveInfinityBits : kNegativeInfinityBits);
    }
    const char* op = lower ? (exclusive ? ">" : ">=") : (exclusive ? "<" : "<=");
    return fmt::format("value {} {}", op, bound_literal(bound));
}

// f32 literal of an integer-valued float.
std::string integral_literal(float v) { return fmt::format("{:.0f}f", v); }

// The included codes that equal the truncation of some finite f32 below 2^63 in
// magnitude, as f32 values: those whose f32 conversion is exact.
Elements<float> representable_codes(const Elements<std::int64_t>& codes) {
    Elements<float> out;
    constexpr double kTwo63 = 9223372036854775808.0;
    for (std::int64_t c : codes) {
        const float f = static_cast<float>(c);
        if (static_cast<double>(f) >= kTwo63) continue;  // only the saturated maximum reaches there
        if (static_cast<std::int64_t>(f) != c) continue;
        out.push_back(f);
    }
    return out;
}

// One categorical term: its WGSL, and for a long list the sorted codes its second
// texture holds.
struct CategoricalTerm {
    std::string wgsl;
    std::optional<numeric_data::NumericData> included;
};

CategoricalTerm categorical_term(const CategoricalCriteriaParams& p) {
    const auto has = [&](std::int64_t c) {
        return std::find(p.included_codes.begin(), p.included_codes.end(), c) != p.included_codes.end();
    };
    Elements<float> listed = representable_codes(p.included_codes);
    std::string loop;
    std::optional<numeric_data::NumericData> included;
    if (listed.size() > kMaxConstantCodes) {
        std::sort(listed.begin(), listed.end());
        listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
        loop = ShaderBuilder(kCodeSearchTemplate)
                   .define_u32("criteria_included_len", static_cast<std::uint32_t>(listed.size()))
                   .finish();
        included = numeric_data::NumericData::from_vector(std::move(listed));
    } else if (!listed.empty()) {
        std::vector<std::string> literals;
        for (float f : listed) literals.push_back(integral_literal(f));
        loop = ShaderBuilder(kCodeLoopTemplate)
                   .define_u32("criteria_included_len", static_cast<std::uint32_t>(literals.size()))
                   .define("criteria_included_codes", fmt::format("{}", fmt::join(literals, ", ")))
                   .finish();
    }
    // A truncation at or beyond 2^63 in magnitude saturates to the ends of the i64 range.
    std::vector<std::string> saturated;
    if (has(std::numeric_limits<std::int64_t>::max())) saturated.push_back("code >= 0x1p63f");
    if (has(std::numeric_limits<std::int64_t>::min())) saturated.push_back("code <= -0x1p63f");
    const std::string saturated_test = saturated.empty() ? "false" : fmt::format("{}", fmt::join(saturated, " || "));
    std::string wgsl = ShaderBuilder(kCategoricalTemplate)
                           .define("criteria_code_loop", loop)
                           .define("criteria_saturated_test", saturated_test)
                           .define("criteria_nan_result", has(0) ? "true" : "false")
                           .finish();
    if (included) wgsl = std::string(kIncludedTextureTemplate) + wgsl;
    return CategoricalTerm{std::move(wgsl), std::move(included)};
}

std::string bounds_test(const QuantitativeCriteriaParams& p) {
    std::vector<std::string> tests;
    if (p.min) tests.push_back(bound_test(*p.min, true, p.min_exclusive.value_or(false)));
    if (p.max) tests.push_back(bound_test(*p.max, false, p.max_exclusive.value_or(false)));
    return fmt::format("{}", fmt::join(tests, " && "));
}

// The code a categorical criterion tests: v truncated toward zero, saturating (NaN gives 0).
std::int64_t code_of(float v) { return saturating_cast<std::int64_t>(v); }

bool cpu_passes(const QuantitativeCriteriaParams& p, float v) {
    if (p.min && !(p.min_exclusive.value_or(false) ? v > *p.min : v >= *p.min)) return false;
    if (p.max && !(p.max_exclusive.value_or(false) ? v < *p.max : v <= *p.max)) return false;
    return true;
}


}  // namespace

std::string bound_literal(float value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc{}) fail("Could not write the bound {}", value);
    // "5e-01" -> "5e-1", "1e+02" -> "1e2": no plus sign, no leading zeros in the exponent.
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    std::string out(text.substr(0, e + 1));
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        if (exponent.front() == '-') out.push_back('-');
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out.append(exponent);
    // The f32 suffix makes the compiler read the decimal straight into an f32; through an
    // abstract float it would be rounded twice and could land one step away.
    out.push_back('f');
    return out;
}

std::uint32_t texture_count(const EmphasisCriteriaList& criteria) {
    std::uint32_t count = 0;
    for (const auto& criterion : criteria) {
        if (const auto* q = std::get_if<QuantitativeCriteriaParams>(&criterion.value)) count += q->min || q->max ? 1 : 0;
        else count += std::get<CategoricalCriteriaParams>(criterion.value).included_codes.empty() ? 0 : 2;
    }
    return count;
}

std::optional<bool> answer_without_data(const EmphasisCriteriaList& criteria) {
    if (texture_count(criteria) != 0) return std::nullopt;
    // Quantitative criteria without bounds pass everything; the rest include no code.
    return std::all_of(criteria.begin(), criteria.end(),
                       [](const EmphasisCriteria& c) { return std::holds_alternative<QuantitativeCriteriaParams>(c.value); });
}

PreparedEmphasisCriteria prepare_emphasis_criteria(const gpu::Context& gpu, const EmphasisCriteriaList& criteria,
                                                   std::string_view predicate_name, std::string_view data_prefix,
                                                   std::uint32_t first_binding) {
    PreparedEmphasisCriteria out;
    std::vector<std::string> texts;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < criteria.size(); ++i) {
        const std::string term = fmt::format("{}_{}", predicate_name, i);
        const std::string data_var = fmt::format("{}_{}", data_prefix, i);
        std::string text;
        const numeric_data::NumericData* column = nullptr;
        std::string label;
        std::optional<numeric_data::NumericData> included;
        if (const auto* q = std::get_if<QuantitativeCriteriaParams>(&criteria[i].value)) {
            if (!q->min && !q->max) continue;
            column = &q->values;
            label = term + " values Texture";
            text = ShaderBuilder(kBoundsTemplate).define("criteria_test", bounds_test(*q)).finish();
        } else {
            const auto& c = std::get<CategoricalCriteriaParams>(criteria[i].value);
            if (c.included_codes.empty()) {
                text = ShaderBuilder(kFalseTemplate).define("criteria_fn_name", term).finish();
            } else {
                column = &c.codes;
                label = term + " codes Texture";
                CategoricalTerm categorical = categorical_term(c);
                text = std::move(categorical.wgsl);
                included = std::move(categorical.included);
            }
        }
        const auto next_binding = [&] { return first_binding + static_cast<std::uint32_t>(out.textures.size()); };
        if (column != nullptr) {
            auto data = column->create_data_texture(gpu, label);
            text = ShaderBuilder(text)
                       .define("criteria_fn_name", term)
                       .define("criteria_data_column",
                               shader_modules::column_wgsl(data_var, next_binding(),
                                                           shader_modules::texel_type_of(data.format)))
                       .define("criteria_data_var", data_var)
                       .finish();
            out.textures.push_back(style_modules::PreparedTexture::from(std::move(data)));
        }
        if (included) {
            // Cut short, the search would miss codes past the cut: refuse instead.
            if (numeric_data::data_texture_layout(included->len(), gpu.max_texture_dimension_2d()).truncated)
                fail("{} included codes do not fit one data texture of the device", included->len());
            auto codes = included->create_data_texture(gpu, term + " included codes Texture");
            text = ShaderBuilder(text)
                       .define("criteria_included_var", data_var + "_included")
                       .define_u32("criteria_included_bidx", next_binding())
                       .finish();
            out.textures.push_back(style_modules::PreparedTexture::from(std::move(codes)));
        }
        texts.push_back(std::move(text));
        names.push_back(term);
    }
    std::string body;
    for (const auto& name : names) {
        if (!body.empty()) body += " && ";
        body += name + "(instance_index)";
    }
    if (body.empty()) body = "true";
    texts.push_back(fmt::format("fn {}(instance_index: u32) -> bool {{\n    return {};\n}}\n", predicate_name, body));
    out.wgsl = fmt::format("{}", fmt::join(texts, "\n"));
    return out;
}

CpuInclusionTest::CpuInclusionTest(const EmphasisCriteriaList& criteria) {
    terms_.reserve(criteria.size());
    for (const auto& criterion : criteria) {
        Term term;
        if (const auto* q = std::get_if<QuantitativeCriteriaParams>(&criterion.value)) {
            term.quantitative = q;
            term.column = &q->values;
        } else {
            const auto& c = std::get<CategoricalCriteriaParams>(criterion.value);
            term.column = &c.codes;
            term.sorted_codes = c.included_codes;
            std::sort(term.sorted_codes.begin(), term.sorted_codes.end());
        }
        terms_.push_back(std::move(term));
    }
}

bool CpuInclusionTest::operator()(std::size_t i) const {
    for (const Term& term : terms_) {
        const float v = term.column->get_f32(i);
        if (term.quantitative) {
            if (!cpu_passes(*term.quantitative, v)) return false;
        } else if (!std::binary_search(term.sorted_codes.begin(), term.sorted_codes.end(), code_of(v))) {
            return false;
        }
    }
    return true;
}

bool cpu_is_included(const EmphasisCriteriaList& criteria, std::size_t i) {
    for (const auto& criterion : criteria) {
        if (const auto* q = std::get_if<QuantitativeCriteriaParams>(&criterion.value)) {
            if (!cpu_passes(*q, q->values.get_f32(i))) return false;
            continue;
        }
        // One element: a scan of the list costs less than sorting it.
        const auto& c = std::get<CategoricalCriteriaParams>(criterion.value);
        if (std::find(c.included_codes.begin(), c.included_codes.end(), code_of(c.codes.get_f32(i))) ==
            c.included_codes.end())
            return false;
    }
    return true;
}

}  // namespace kelvo::emphasis_mode
