/*
 * Maps each categorical colormap enumerator to a built-in palette. Every table is built at compile
 * time by from_hex and gathered in kPalettes in enumerator order, and palette indexes that array
 * after a range check. read_categorical_colormap turns JSON into the enumerator through the same
 * position-based order of kCategoricalColormapNames.
 */
#include "core/colormaps_categorical.hpp"

#include "core/error.hpp"

namespace kelvo::colormaps_categorical {
namespace {

using colormap_tables::from_hex;

// Each table's length is its colour count, fixed by the literal's length; the spans in kPalettes
// refer to these static arrays, so a returned span stays valid for the program's life.
constexpr auto kAccent = from_hex("7fc97f beaed4 fdc086 ffff99 386cb0 f0027f bf5b17 666666");
constexpr auto kCategory10 = from_hex("1f77b4 ff7f0e 2ca02c d62728 9467bd 8c564b e377c2 7f7f7f bcbd22 17becf");
constexpr auto kCategory20 = from_hex(
    "1f77b4 aec7e8 ff7f0e ffbb78 2ca02c 98df8a d62728 ff9896 9467bd c5b0d5 8c564b c49c94 e377c2 f7b6d2 7f7f7f "
    "c7c7c7 bcbd22 dbdb8d 17becf 9edae5");
constexpr auto kCategory20b = from_hex(
    "393b79 5254a3 6b6ecf 9c9ede 637939 8ca252 b5cf6b cedb9c 8c6d31 bd9e39 e7ba52 e7cb94 843c39 ad494a d6616b "
    "e7969c 7b4173 a55194 ce6dbd de9ed6");
constexpr auto kCategory20c = from_hex(
    "3182bd 6baed6 9ecae1 c6dbef e6550d fd8d3c fdae6b fdd0a2 31a354 74c476 a1d99b c7e9c0 756bb1 9e9ac8 bcbddc "
    "dadaeb 636363 969696 bdbdbd d9d9d9");
constexpr auto kObservable10 = from_hex("4269d0 efb118 ff725c 6cc5b0 3ca951 ff8ab7 a463f2 97bbf5 9c6b4e 9498a0");
constexpr auto kDark2 = from_hex("1b9e77 d95f02 7570b3 e7298a 66a61e e6ab02 a6761d 666666");
constexpr auto kPaired = from_hex("a6cee3 1f78b4 b2df8a 33a02c fb9a99 e31a1c fdbf6f ff7f00 cab2d6 6a3d9a ffff99 b15928");
constexpr auto kPastel1 = from_hex("fbb4ae b3cde3 ccebc5 decbe4 fed9a6 ffffcc e5d8bd fddaec f2f2f2");
constexpr auto kPastel2 = from_hex("b3e2cd fdcdac cbd5e8 f4cae4 e6f5c9 fff2ae f1e2cc cccccc");
constexpr auto kSet1 = from_hex("e41a1c 377eb8 4daf4a 984ea3 ff7f00 ffff33 a65628 f781bf 999999");
constexpr auto kSet2 = from_hex("66c2a5 fc8d62 8da0cb e78ac3 a6d854 ffd92f e5c494 b3b3b3");
constexpr auto kSet3 = from_hex("8dd3c7 ffffb3 bebada fb8072 80b1d3 fdb462 b3de69 fccde5 d9d9d9 bc80bd ccebc5 ffed6f");
constexpr auto kTableau10 = from_hex("4c78a8 f58518 e45756 72b7b2 54a24b eeca3b b279a2 ff9da6 9d755d bab0ac");
constexpr auto kTableau20 = from_hex(
    "4c78a8 9ecae9 f58518 ffbf79 54a24b 88d27a b79a20 f2cf5b 439894 83bcb6 e45756 ff9d98 79706e bab0ac d67195 "
    "fcbfd2 b279a2 d6a5c9 9e765f d8b5a5");

// In enumeration order.
constexpr std::array<std::span<const Rgba>, 15> kPalettes{
    kAccent, kCategory10, kCategory20, kCategory20b, kCategory20c, kObservable10, kDark2,     kPaired,
    kPastel1, kPastel2,   kSet1,       kSet2,        kSet3,        kTableau10,    kTableau20};

}  // namespace

std::span<const Rgba> palette(render_traits::CategoricalColormap colormap) {
    // An enumerator cast from an unchecked integer can lie outside the table, so the index is
    // checked and fail is called instead of reading past kPalettes.
    auto index = static_cast<std::size_t>(colormap);
    if (index >= kPalettes.size()) fail("CategoricalColormap {} is out of range", index);
    return kPalettes[index];
}

}  // namespace kelvo::colormaps_categorical

namespace kelvo::render_traits {

CategoricalColormap read_categorical_colormap(const json::Json& v) {
    // The result of read_unit_enum against kCategoricalColormapNames is cast straight to the
    // enumerator, relying on each enumerator's value equalling its name's position there.
    return static_cast<CategoricalColormap>(json::read_unit_enum(v, kCategoricalColormapNames));
}

}  // namespace kelvo::render_traits
