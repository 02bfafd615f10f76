/*
 * Reads emphasis criteria lists from several JSON spellings, writes them back in one object form,
 * and checks both the text written and the path-prefixed messages of rejected input. A criterion
 * is accepted as a tagged object in either member order, with its tag as a unit map, or as a
 * two-element array, and its parameters as an object or a positional array. Resolving then loads
 * each named array from a storage wrapped in FlakyStorage. The tests check that results keep list
 * order, that a stored column is reused when the memo is on, and that the reported failure is the
 * first one in list order, not in time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "test_support.hpp"
#include "zarr/zarr_emphasis_criteria.hpp"
#include "zarr_test_support.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::test;
using namespace kelvo::zarr_emphasis_criteria;
using json::Json;
using zarr::MemoryStorage;

// The list read from `text` and written back, or the reader's message.
std::string round_trip(const std::string& text) {
    // Errors come back as text with an "error: " prefix, so one table of expected strings can hold
    // both written lists and rejections.
    try {
        return to_json_text(read_zarr_emphasis_criteria_list(Json::parse(text)));
    } catch (const ReadError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(ZarrEmphasisCriteria, ReadAndWritten) {
    // The canonical written form puts the tag first and the parameters in declaration order.
    const std::string categorical =
        R"([{"criteria_mode":"Categorical","criteria_params":{"codes_key":"c","included_codes":[1,-2]}}])";
    // Absent optional members are written out as explicit nulls, not left out.
    const std::string bare_quantitative =
        R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"v","min":null,"max":null,)"
        R"("min_exclusive":null,"max_exclusive":null}}])";
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
    };
    // An integer bound reads back as 1.0, and flags keep the order of the parameter struct, not
    // the order of the input.
    const Case cases[] = {
        {"empty list", "[]", "[]"},
        {"tag first", categorical, categorical},
        {"content first, extra member ignored",
         R"([{"criteria_params":{"included_codes":[1,-2],"codes_key":"c"},"other":3,"criteria_mode":"Categorical"}])",
         categorical},
        {"tag as a unit map", R"([{"criteria_mode":{"Categorical":null},"criteria_params":["c",[1,-2]]}])", categorical},
        {"array form", R"([["Categorical",{"codes_key":"c","included_codes":[1,-2]}]])", categorical},
        {"quantitative with its key only", R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"v"}}])",
         bare_quantitative},
        {"integer bound, flags, array of three",
         R"([["Quantitative",["v",1,null]],["Quantitative",{"values_key":"w","max":2.5,"max_exclusive":true,"min_exclusive":false}]])",
         R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"v","min":1.0,"max":null,)"
         R"("min_exclusive":null,"max_exclusive":null}},{"criteria_mode":"Quantitative","criteria_params":{)"
         R"("values_key":"w","min":null,"max":2.5,"min_exclusive":false,"max_exclusive":true}}])"},
        {"texts escaped", R"([["Categorical",["a\"b\\c",[]]]])",
         R"([{"criteria_mode":"Categorical","criteria_params":{"codes_key":"a\"b\\c","included_codes":[]}}])"},
        {"flag not a boolean", R"([["Quantitative",{"values_key":"v","min_exclusive":0}]])",
         "error: [0][1].min_exclusive: invalid type: integer `0`, expected a boolean"},
        {"code with a fraction", R"([["Categorical",{"codes_key":"c","included_codes":[1.5]}]])",
         "error: [0][1].included_codes[0]: invalid type: floating point `1.5`, expected a whole number from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
        {"quantitative array of two", R"([["Quantitative",["v",1]]])",
         "error: [0][1]: invalid length 2, expected struct ZarrQuantitativeCriteriaParams with 5 elements"},
        {"categorical array of one", R"([["Categorical",["c"]]])",
         "error: [0][1]: invalid length 1, expected struct ZarrCategoricalCriteriaParams with 2 elements"},
        {"criterion array of one", R"([["Categorical"]])",
         "error: [0]: invalid length 1, expected adjacently tagged enum ZarrEmphasisCriteria"},
        {"criterion array of three", R"([["Categorical",["c",[1]],0]])",
         "error: [0]: invalid length 3, expected adjacently tagged enum ZarrEmphasisCriteria"},
        {"criterion not an object", R"(["Categorical"])",
         "error: [0]: invalid type: string \"Categorical\", expected adjacently tagged enum ZarrEmphasisCriteria"},
        {"unknown variant", R"([{"criteria_mode":"Range","criteria_params":{}}])",
         "error: [0]: unknown variant `Range`, expected `Categorical` or `Quantitative`"},
        {"no params", R"([{"criteria_mode":"Categorical"}])", "error: [0]: missing field `criteria_params`"},
        {"no tag", R"([{"criteria_params":{}}])", "error: [0]: missing field `criteria_mode`"},
        {"no codes key", R"([["Categorical",{"included_codes":[]}]])", "error: [0][1]: missing field `codes_key`"},
        {"no codes", R"([["Categorical",{"codes_key":"c"}]])", "error: [0][1]: missing field `included_codes`"},
        {"no values key", R"([["Quantitative",{"min":1}]])", "error: [0][1]: missing field `values_key`"},
        {"list not an array", R"({"criteria_mode":"Categorical"})", "error: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        // Names the case in any failure inside the loop body.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(round_trip(c.text), c.expected);
    }
}

TEST(ZarrEmphasisCriteria, RepeatedKeysAreErrors) {
    auto repeated = [](Json object, const std::string& key, Json value) {
        // Json's normal insertion replaces an existing key, so the lambda reaches the underlying
        // member container and appends a second member under the same key.
        auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
        members.emplace_back(key, std::move(value));
        return object;
    };
    const Json params = Json::parse(R"({"codes_key":"c","included_codes":[]})");
    const Json tagged{{"criteria_mode", "Categorical"}, {"criteria_params", params}};
    // At the top level the message has no path prefix; inside the parameters it gains
    // "criteria_params: ", as the next check shows.
    EXPECT_EQ(error_text([&] { read_zarr_emphasis_criteria(repeated(tagged, "criteria_mode", "Categorical")); }),
              "duplicate field `criteria_mode`");
    EXPECT_EQ(error_text([&] {
                  read_zarr_emphasis_criteria(
                      Json{{"criteria_mode", "Categorical"}, {"criteria_params", repeated(params, "codes_key", "d")}});
              }),
              "criteria_params: duplicate field `codes_key`");
}

TEST(ZarrEmphasisCriteria, TextsDifferWhereTheListsDo) {
    const float inf = std::numeric_limits<float>::infinity();
    auto quantitative = [](std::optional<float> min, std::optional<bool> min_exclusive = {}) {
        return ZarrEmphasisCriteria{ZarrQuantitativeCriteriaParams{"v", min, std::nullopt, min_exclusive, std::nullopt}};
    };
    const ZarrEmphasisCriteria codes{ZarrCategoricalCriteriaParams{"c", {3}}};
    // An infinite bound is written as an absent one.
    EXPECT_EQ(to_json_text({quantitative(inf)}), to_json_text({quantitative(std::nullopt)}));
    EXPECT_EQ(to_json_text({quantitative(-inf)}), to_json_text({quantitative(std::nullopt)}));
    // A finite bound is written out, unlike an infinite one.
    EXPECT_NE(to_json_text({quantitative(0.5f)}), to_json_text({quantitative(std::nullopt)}));
    // An explicit false flag is written as false, so it differs from an absent flag written as
    // null.
    EXPECT_NE(to_json_text({quantitative(0.5f, false)}), to_json_text({quantitative(0.5f)}));
    // Writing keeps list order, so the same criteria in another order give other text.
    EXPECT_NE(to_json_text({codes, quantitative(1.0f)}), to_json_text({quantitative(1.0f), codes}));
    // 0.1f is written as 0.1, the shortest text that reads back to the same float, not its longer
    // expansion as a double.
    EXPECT_EQ(to_json_text({quantitative(0.1f)}),
              R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"v","min":0.1,"max":null,)"
              R"("min_exclusive":null,"max_exclusive":null}}])");
}

TEST(ZarrEmphasisCriteria, ResolvedInListOrderAfterEveryLoad) {
    auto s = std::make_shared<MemoryStorage>();
    put_array(*s, "codes", std::vector<std::int64_t>{1, 2, 3}, "int64");
    put_array(*s, "values", std::vector<float>{0.5f, 1.5f, 2.5f}, "float32");
    // "broken" and "late" declare three float32 elements, which need 12 bytes, but their only
    // chunk holds 2, so decoding either one fails.
    s->set("broken/zarr.json", v3_array({3}, {3}, "float32", Json::array({bytes_codec()})).dump());
    s->set("broken/c/0", std::string_view("xx"));  // too short to decode
    s->set("late/zarr.json", v3_array({3}, {3}, "float32", Json::array({bytes_codec()})).dump());
    s->set("late/c/0", std::string_view("yy"));
    // The wrapper sits between resolution and `s`, so reads can be delayed by key prefix while `s`
    // still counts them.
    auto slow = std::make_shared<FlakyStorage>(s);
    const std::string store = "ResolvedInListOrder";
    // Runs the resolution task to completion. `memo` decides whether an array already loaded for
    // this store name is reused.
    auto resolve = [&](ZarrEmphasisCriteriaList criteria, bool memo) {
        return run_task(resolve_zarr_emphasis_criteria(slow, store, std::move(criteria), memo));
    };
    const ZarrEmphasisCriteria by_codes{ZarrCategoricalCriteriaParams{"codes", {2, 3}}};
    const ZarrEmphasisCriteria by_values{ZarrQuantitativeCriteriaParams{"values", 1.0f, std::nullopt, true, std::nullopt}};

    s->reset_counts();
    EXPECT_TRUE(resolve({}, true).empty());
    // An empty list resolves without a single read.
    EXPECT_EQ(s->counts().gets, 0u);

    // Resolving "values" alone with the memo on loads the column and stores it under this store
    // name for the next call.
    const auto stored = resolve({by_values}, true);
    auto resolved = resolve({by_values, by_codes, by_values}, true);
    ASSERT_EQ(resolved.size(), 3u);
    const auto& q = std::get<render_traits::QuantitativeCriteriaParams>(resolved[0].value);
    EXPECT_EQ(q.values.debug_text(), "Float32([0.5, 1.5, 2.5])");
    EXPECT_EQ(q.min, 1.0f);
    EXPECT_EQ(q.min_exclusive, true);
    EXPECT_EQ(q.max, std::nullopt);
    const auto& c = std::get<render_traits::CategoricalCriteriaParams>(resolved[1].value);
    EXPECT_EQ(c.codes.debug_text(), "Int64([1, 2, 3])");
    EXPECT_EQ(c.included_codes, (std::vector<std::int64_t>{2, 3}));
    // With the memo on and the array already stored, both criteria that name it get the
    // stored column.
    const auto& again = std::get<render_traits::QuantitativeCriteriaParams>(resolved[2].value);
    const auto& first = std::get<render_traits::QuantitativeCriteriaParams>(stored[0].value);
    // Equal data pointers show that both criteria share the buffer stored by the earlier call
    // rather than holding copies of it.
    EXPECT_EQ(again.values.values_if<float>()->get(), first.values.values_if<float>()->get());
    EXPECT_EQ(q.values.values_if<float>()->get(), first.values.values_if<float>()->get());
    EXPECT_EQ(s->counts().gets, 4u);  // values once, codes once: metadata and chunk each

    // The first failure in list order counts, though the later one fails first: the
    // earlier criterion's read is slower.
    slow->delay = std::chrono::milliseconds(50);
    // Only keys under "broken/" are delayed, so "late" fails first in time even though it comes
    // later in the list.
    slow->delayed = "broken/";
    const ZarrEmphasisCriteria broken{ZarrQuantitativeCriteriaParams{"broken", {}, {}, {}, {}}};
    const ZarrEmphasisCriteria late{ZarrQuantitativeCriteriaParams{"late", {}, {}, {}, {}}};
    // With the memo off, every array is read again, including "codes" before the two failing ones.
    std::string error = error_text([&] { resolve({by_codes, broken, late}, false); });
    EXPECT_NE(error.find("\"broken\""), std::string::npos) << error;
}

}  // namespace
