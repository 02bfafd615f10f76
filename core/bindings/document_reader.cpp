#include "core/bindings/document_reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/color_mode.hpp"
#include "core/error.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/nesting_limit.hpp"
#include "core/number_text.hpp"
#include "core/numeric_data.hpp"
#include "core/parallel.hpp"
#include "core/store_params.hpp"

namespace kelvo::bindings::python {
namespace {

using json::Json;

// Where a value stands in a layer's parameters, as far as that decides the form an array
// refused there goes in as.
enum class Place {
    Any,      // a column, a column's values, or a key no layer reads: both forms of numbers
    Numbers,  // a list of numbers, never a column
    Texts,    // a list of texts
};

Json value_json(PyObject* o, JsonMode mode, json::PackedLists* packed, Place place);

// collections.abc.Sequence / Mapping, looked up once per process.
PyObject* abc_class(const char* name) {
    static PyObject* sequence = nullptr;
    static PyObject* mapping = nullptr;
    PyObject*& slot = (name[0] == 'S') ? sequence : mapping;
    if (!slot) {
        Ref abc = checked(PyImport_ImportModule("collections.abc"));
        slot = check(PyObject_GetAttrString(abc.get(), name));  // kept for the process
    }
    return slot;
}

bool is_registered_sequence(PyObject* o) {
    int r = PyObject_IsInstance(o, abc_class("Sequence"));
    if (r < 0) throw PythonErrorSet{};
    return r == 1;
}

bool is_registered_mapping(PyObject* o) {
    int r = PyObject_IsInstance(o, abc_class("Mapping"));
    if (r < 0) throw PythonErrorSet{};
    return r == 1;
}

// The length a sized container reports through len().
Py_ssize_t reported_length(PyObject* o) {
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) throw PythonErrorSet{};
    return n;
}

// The items of an iteration over a container that reported `length` elements. Python
// code may report what it does not hold: a sequence whose __getitem__ never raises
// IndexError never ends, so iteration stops one item past the length and fails; one that
// ends early fails too. The length is not trusted for the storage either (a len() of 2**40
// over three items): it grows with the items actually yielded.
std::vector<Ref> items_within(PyObject* iterable, Py_ssize_t length, std::string_view what) {
    constexpr Py_ssize_t kTrustedReserve = 4096;
    Ref it = checked(PyObject_GetIter(iterable));
    std::vector<Ref> out;
    out.reserve(static_cast<std::size_t>(std::min(length, kTrustedReserve)));
    while (PyObject* item = PyIter_Next(it.get())) {
        out.push_back(Ref::steal(item));
        if (static_cast<Py_ssize_t>(out.size()) > length)
            throw ReadError(fmt::format("invalid length: the {} yields more than the {} elements its length reports",
                                        what, length));
    }
    if (PyErr_Occurred()) throw PythonErrorSet{};
    if (static_cast<Py_ssize_t>(out.size()) < length)
        throw ReadError(fmt::format("invalid length: the {} yields {} elements, but its length reports {}", what,
                                    out.size(), length));
    return out;
}

bool is_dataclass_instance(PyObject* o) {
    if (PyType_Check(o)) return false;
    int r = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__dataclass_fields__");
    return r == 1;
}

// A dict that is not also a dataclass instance (an exact dict never is).
bool is_plain_dict(PyObject* o) { return PyDict_CheckExact(o) || (PyDict_Check(o) && !is_dataclass_instance(o)); }

// The fields of a dataclass instance, in declaration order, with their values from the
// instance's __dict__.
void dataclass_items(PyObject* o, std::vector<std::pair<Ref, Ref>>& out) {
    Ref fields = checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__dataclass_fields__"));
    Ref dict = checked(PyObject_GetAttrString(o, "__dict__"));
    Ref names = checked(PySequence_List(fields.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        PyObject* value = PyDict_Check(dict.get()) ? PyDict_GetItemWithError(dict.get(), name) : nullptr;
        if (!value) {
            if (PyErr_Occurred()) throw PythonErrorSet{};
            throw ReadError(fmt::format("dataclass field `{}` is missing from the instance", utf8(name)));
        }
        out.emplace_back(Ref::borrow(name), Ref::borrow(value));
    }
}

// Items of a mapping-like value (dict, registered mapping or dataclass instance), in
// the value's own order. Returns false for anything else. A dataclass instance that is
// also a registered mapping is read as a mapping, unless `dataclass_first` (the brush
// description reads a dataclass by its fields whatever else it is).
bool mapping_items(PyObject* o, std::vector<std::pair<Ref, Ref>>& out, bool dataclass_first = false) {
    out.clear();
    if (is_plain_dict(o)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value)) out.emplace_back(Ref::borrow(key), Ref::borrow(value));
        return true;
    }
    if (dataclass_first && is_dataclass_instance(o)) {
        dataclass_items(o, out);
        return true;
    }
    if (is_registered_mapping(o)) {
        const Py_ssize_t length = reported_length(o);
        Ref keys_view = checked(PyObject_CallMethod(o, "keys", nullptr));
        Ref values_view = checked(PyObject_CallMethod(o, "values", nullptr));
        std::vector<Ref> keys = items_within(keys_view.get(), length, "mapping");
        std::vector<Ref> values = items_within(values_view.get(), length, "mapping");
        if (keys.size() != values.size()) throw ReadError("mapping changed its size while it was read");
        for (std::size_t i = 0; i < keys.size(); ++i) out.emplace_back(std::move(keys[i]), std::move(values[i]));
        return true;
    }
    if (is_dataclass_instance(o)) {
        dataclass_items(o, out);
        return true;
    }
    return false;
}

std::string key_text(PyObject* key) {
    if (!PyUnicode_Check(key)) throw ReadError(fmt::format("mapping keys must be text, got {}", type_name(key)));
    return utf8(key);
}

void put_member(Json& object, std::string key, Json value) {
    if (object.contains(key)) json::duplicate_field(key);
    object[std::move(key)] = std::move(value);
}

// Appends without looking for the key: for members whose keys cannot repeat (the exact
// text keys of one dict). The object's storage was reserved, so no member is copied.
void append_member(Json& object, std::string key, Json value) {
    object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// ---- the fields of the document ----

// How a Python value is named in an "invalid type" message: plain values as the JSON
// reader names them ("floating point `64.5`"), anything else by its type.
std::string describe_python(PyObject* v) {
    const bool plain = v == Py_None || PyBool_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v);
    return plain ? json::describe_value(to_json(v)) : type_name(v);
}

std::uint32_t read_u32_field(PyObject* v) {
    // A float is no size even when whole: refused in the reader's words, not Python's.
    constexpr std::string_view expected = json::number_words<std::uint32_t>();
    if (!PyIndex_Check(v)) throw ReadError(fmt::format("invalid type: {}, expected {}", describe_python(v), expected));
    Ref index = checked(PyNumber_Index(v));
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw PythonErrorSet{};
    if (overflow != 0 || x < 0 || x > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
        Ref text = checked(PyObject_Str(index.get()));
        throw ReadError(fmt::format("invalid value: integer `{}`, expected {}", utf8(text.get()), expected));
    }
    return static_cast<std::uint32_t>(x);
}

double read_f64_field(PyObject* v) {
    double x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
    return x;
}

float read_f32_field(PyObject* v) { return static_cast<float>(read_f64_field(v)); }

// Screen pixels per CSS pixel, which what layers size in screen pixels divides by (the
// automatic point radius, the level of a multiscale image): one that is not a number above
// 0 would make those sizes infinite or NaN.
float read_pixel_ratio(PyObject* v) {
    const double given = read_f64_field(v);
    const auto ratio = static_cast<float>(given);
    if (std::isfinite(ratio) && ratio > 0.0f) return ratio;
    std::string found;
    if (PyLong_Check(v)) {
        Ref text = checked(PyObject_Str(v));
        found = fmt::format("integer `{}`", utf8(text.get()));
    } else {
        found = fmt::format("floating point `{}`", float_text_with_point(given));
    }
    json::invalid_value(found, "a number above 0 that a 32-bit float holds");
}

bool read_flag(PyObject* v) {
    int r = PyObject_IsTrue(v);
    if (r < 0) throw PythonErrorSet{};
    return r == 1;
}

std::string read_text_field(PyObject* v) {
    if (!PyUnicode_Check(v)) throw ReadError(fmt::format("'{}' object cannot be converted to 'str'", type_name(v)));
    return utf8(v);
}

template <std::size_t N>
std::size_t read_named(PyObject* v, const std::array<std::string_view, N>& names) {
    auto lookup = [&](const std::string& name) {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == name) return i;
        json::unknown_variant(name, names);
    };
    if (PyUnicode_Check(v)) return lookup(utf8(v));
    std::vector<std::pair<Ref, Ref>> items;
    if (!PyDict_Check(v) && !is_registered_mapping(v))
        throw ReadError(fmt::format("invalid type: {}, expected a string or a map with a single key", type_name(v)));
    mapping_items(v, items);
    if (items.size() != 1)
        throw ReadError(fmt::format("invalid value: map with {} entries, expected map with a single key", items.size()));
    return lookup(key_text(items[0].first.get()));
}

// Each element of the camera exactly as Python holds it. A NaN or an infinity cannot place
// anything: refused, naming its index, as any list of numbers in the document refuses
// one (where it reads as null).
std::array<double, 16> read_camera(PyObject* v) {
    if (PyUnicode_Check(v) || PyList_Check(v) || PyTuple_Check(v) || is_registered_sequence(v)) {
        constexpr std::size_t kLength = 16;
        const Py_ssize_t reported = reported_length(v);
        // Read one element past the length at most: a sequence may never end.
        Ref it = checked(PyObject_GetIter(v));
        std::vector<Ref> items;
        while (items.size() <= kLength) {
            PyObject* item = PyIter_Next(it.get());
            if (!item) break;
            items.push_back(Ref::steal(item));
        }
        if (PyErr_Occurred()) throw PythonErrorSet{};
        if (items.size() != kLength) {
            // A sequence that stopped early, or that yields more than its len() says,
            // is measured by what it yielded.
            std::size_t found = items.size() > kLength ? std::max(items.size(), static_cast<std::size_t>(reported))
                                                       : items.size();
            throw ReadError(fmt::format("invalid length {}, expected an array of length 16", found));
        }
        std::array<double, 16> out{};
        std::size_t i = 0;
        at_index(i, [&] {
            for (; i < kLength; ++i) {
                out[i] = read_f64_field(items[i].get());
                if (!std::isfinite(out[i])) throw ReadError("invalid type: null, expected f64");
            }
        });
        return out;
    }
    throw ReadError(fmt::format("invalid type: {}, expected a sequence of 16 numbers", type_name(v)));
}

// Whether `o` is a path (pathlib's, or any os.PathLike) rather than its text.
bool is_path(PyObject* o) {
    return !PyUnicode_Check(o) && !PyBytes_Check(o) && PyObject_HasAttrString(o, "__fspath__") == 1;
}

// How the store `name` is written, added to an error about the form of its entry: the
// store's path given as the entry itself is the likeliest slip, and only a store
// registered with kelvo_bound.zarr is read, whatever its entry says.
std::string store_form(const std::string& name, PyObject* entry) {
    // An entry that names its type is met with what is wrong in it alone.
    if (PyDict_Check(entry) && PyDict_GetItemString(entry, "store_type")) return {};
    std::string path;
    if (PyUnicode_Check(entry) || is_path(entry)) {
        Ref text = Ref::steal(PyOS_FSPath(entry));
        if (text && PyUnicode_Check(text.get())) path = Json(utf8(text.get())).dump();
        else PyErr_Clear();
    }
    const std::string quoted = Json(name).dump();
    if (path.empty())
        return fmt::format(R"(a store is {{"store_type": "LocalStore", "store_params": {{"path": "..."}}}}, read )"
                           R"(once registered: kelvo_bound.zarr.register_store({}, store), store a directory, a )"
                           R"(mapping of keys to bytes or a zarr store)",
                           quoted);
    return fmt::format(R"(a store is {{"store_type": "LocalStore", "store_params": {{"path": {}}}}}, read once )"
                       R"(registered: kelvo_bound.zarr.register_store({}, {}))",
                       path, quoted, path);
}

params::StoresMap read_stores(PyObject* v) {
    std::vector<std::pair<Ref, Ref>> items;
    if (!mapping_items(v, items)) throw ReadError(fmt::format("invalid type: {}, expected a map of stores", type_name(v)));
    params::StoresMap out;
    for (auto& [key, value] : items) {
        if (!PyUnicode_Check(key.get()))
            throw ReadError(fmt::format("store names must be text, got {}", type_name(key.get())));
        std::string name = utf8(key.get());
        // Read as records: a key that is not text must not pass as its JSON text (an
        // int-keyed header map would be written back with text names).
        params::ZarrStoreInfo info = at_key(name, [&] {
            try {
                // A path given as the entry is met with the entry it stands for, not with
                // its text, which no entry is either.
                if (is_path(value.get())) throw ReadError(fmt::format("unsupported type: {}", type_name(value.get())));
                return params::read_store_info(to_json(value.get(), JsonMode::Record));
            } catch (const ReadError& e) {
                // The form is written out only for an entry that is refused.
                json::rethrow_noting_form(e, store_form(name, value.get()));
            }
        });
        // A name given twice keeps its last value.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
        if (it != out.end()) it->second = std::move(info);
        else out.emplace_back(std::move(name), std::move(info));
    }
    return out;
}

// ---- the plot ----

void read_plot_type(const Json& v) {
    static constexpr std::array<std::string_view, 1> names{"LayeredPlot"};
    if (v.is_string()) {
        json::read_unit_enum(v, names);
        return;
    }
    if (v.is_binary()) {
        const auto& bytes = v.get_binary();
        json::read_unit_enum(Json(std::string(bytes.begin(), bytes.end())), names);
        return;
    }
    if (v.is_number_integer() || v.is_number_unsigned()) {
        if (v.is_number_unsigned() ? v.get<std::uint64_t>() != 0 : v.get<std::int64_t>() != 0)
            json::invalid_value(json::describe_value(v), "variant index 0 <= i < 1");
        return;
    }
    if (v.is_object()) {
        json::read_unit_enum(v, names);
        return;
    }
    json::invalid_type(v, "enum PlotParams");
}

// The plot's JSON is read once and dropped, so each layer's parameters are moved out of
// it rather than copied: they may hold long data columns.
params::LayerParams read_layer_entry(Json& v) {
    if (v.is_array() && v.size() != 2) json::invalid_length(v.size(), "struct LayerParams with 2 elements");
    if (!v.is_array() && !v.is_object()) json::invalid_type(v, "struct LayerParams");
    json::Record r(v, "struct LayerParams", {"layer_type", "layer_params"});
    std::string layer_type = r.required("layer_type", json::read_string);
    // `r` hands out const views of `v`, which is ours to change.
    Json& layer_params = const_cast<Json&>(r.required("layer_params"));
    return params::LayerParams{std::move(layer_type), std::move(layer_params)};
}

// How the plot is written. The layer list given as plot_params itself is the likeliest
// slip: the errors about the form of plot_params show it.
constexpr std::string_view kPlotForm =
    R"(a plot is plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": ..., "layer_params": {...}}, ...]})";

std::vector<params::LayerParams> read_plot_params(Json& v) {
    Json* layers = nullptr;
    json::noting_form(kPlotForm, [&] {
        if (v.is_array()) {
            if (v.size() != 1) json::invalid_length(v.size(), "struct LayeredPlotRenderParams with 1 element");
            if (!v[0].is_array()) {
                json::within_index(0, [&] { json::noting_form(kPlotForm, [&] { json::invalid_type(v[0], "a sequence"); }); });
            }
            layers = &v[0];
        } else if (v.is_object()) {
            json::Record r(v, "struct LayeredPlotRenderParams", {"layers"});
            layers = const_cast<Json*>(&r.required("layers"));
        } else {
            json::invalid_type(v, "struct LayeredPlotRenderParams");
        }
    });
    auto read_layers = [layers] {
        if (!layers->is_array()) json::invalid_type(*layers, "a sequence");
        std::vector<params::LayerParams> out;
        out.reserve(layers->size());
        std::size_t i = 0;
        json::within_index(i, [&] {
            for (; i < layers->size(); ++i) out.push_back(read_layer_entry((*layers)[i]));
        });
        return out;
    };
    return v.is_array() ? json::within_index(0, read_layers) : json::within_key("layers", read_layers);
}

// Where a value stands decides the few rules that differ: only a layer's parameters
// turn NaN into null and refuse byte strings, and only values read as records refuse
// mapping keys that are not text.
JsonMode element_mode(JsonMode mode, std::size_t index) {
    switch (mode) {
        case JsonMode::Plot: return index == 0 ? JsonMode::PlotLayers : JsonMode::Generic;
        case JsonMode::PlotLayers: return JsonMode::LayerEntry;
        case JsonMode::LayerEntry: return index == 1 ? JsonMode::LayerParams : JsonMode::Generic;
        default: return mode;
    }
}

JsonMode member_mode(JsonMode mode, const std::string& key) {
    switch (mode) {
        case JsonMode::Plot: return key == "layers" ? JsonMode::PlotLayers : JsonMode::Generic;
        case JsonMode::PlotLayers: return JsonMode::Generic;
        case JsonMode::LayerEntry: return key == "layer_params" ? JsonMode::LayerParams : JsonMode::Generic;
        default: return mode;
    }
}

Json float_json(double x, JsonMode mode) {
    // JSON has no NaN or infinity: a layer reads them as null in a list.
    if (mode == JsonMode::LayerParams && !std::isfinite(x)) return Json(nullptr);
    return Json(x);
}

// The place of the member `key` of a record in a layer's parameters, beside `members`, by
// the keys under which the layer types read lists rather than columns.
Place place_of(std::string_view key, const std::vector<std::pair<Ref, Ref>>& members) {
    static constexpr std::array<std::string_view, 5> kTexts{"text_vec", "identifier", "tick_labels", "categories",
                                                            "var_names"};
    static constexpr std::array<std::string_view, 6> kNumbers{"quantity", "background_quantity", "tick_values",
                                                              "domain", "range", "included_codes"};
    if (std::find(kTexts.begin(), kTexts.end(), key) != kTexts.end()) return Place::Texts;
    if (std::find(kNumbers.begin(), kNumbers.end(), key) != kNumbers.end()) return Place::Numbers;
    // A histogram's data are the numbers it counts, an image's a column: the histogram's
    // stand beside its num_bins.
    if (key == "data") {
        for (const auto& [name, value] : members)
            if (PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "num_bins") == 0)
                return Place::Numbers;
    }
    return Place::Any;
}

// The value of a record's field. A NaN or an infinity stays the number it is, so that its
// reader refuses it by the field's name: as null it would read as a field left out.
Json member_json(PyObject* value, JsonMode mode, json::PackedLists* packed, Place place) {
    if (PyFloat_Check(value)) return Json(PyFloat_AS_DOUBLE(value));
    return value_json(value, mode, packed, place);
}

Json int_json(PyObject* o) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
        if (x == -1 && PyErr_Occurred()) throw PythonErrorSet{};
        return Json(static_cast<std::int64_t>(x));
    }
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (!PyErr_Occurred()) return Json(static_cast<std::uint64_t>(u));
        PyErr_Clear();
    }
    throw ReadError("integer does not fit in 64 bits");
}

// ---- packed number lists ----
//
// A long list of plain numbers inside a layer's parameters becomes one packed node
// (json_packed.hpp): the numbers go straight into one typed vector. Only lists that the
// generic conversion would turn into numbers and nothing else are packed, so that the
// packed node reads exactly as that array would.

// Only floats, or only integers, read without running Python code. Floats that a 32-bit
// float holds exactly (the values of a float32 array's tolist(), say) keep 32 bits; NaN
// and infinities stand for null, as they read in a layer's parameters. Integers keep 64
// bits, unsigned when one exceeds the signed range and none is negative.
std::optional<json::PackedList> pack_float_items(PyObject* const* items, std::size_t n) {
    std::size_t first_null = n;
    Elements<float> narrow;
    narrow.reserve(n);
    std::size_t i = 0;
    for (; i < n; ++i) {
        if (!PyFloat_CheckExact(items[i])) return std::nullopt;
        const double d = PyFloat_AS_DOUBLE(items[i]);
        const float f = static_cast<float>(d);
        if (!std::isfinite(d)) {
            first_null = std::min(first_null, i);
            narrow.push_back(std::numeric_limits<float>::quiet_NaN());
        } else if (static_cast<double>(f) == d) {
            narrow.push_back(f);
        } else {
            break;
        }
    }
    if (i == n) return json::PackedList(std::move(narrow), first_null);
    Elements<double> wide(narrow.begin(), narrow.end());
    narrow = {};
    wide.reserve(n);
    for (; i < n; ++i) {
        if (!PyFloat_CheckExact(items[i])) return std::nullopt;
        const double d = PyFloat_AS_DOUBLE(items[i]);
        if (!std::isfinite(d)) first_null = std::min(first_null, i);
        wide.push_back(std::isfinite(d) ? d : std::numeric_limits<double>::quiet_NaN());
    }
    return json::PackedList(std::move(wide), first_null);
}

std::optional<json::PackedList> pack_int_items(PyObject* const* items, std::size_t n) {
    Elements<std::int64_t> values;
    values.reserve(n);
    bool negative = false;
    bool beyond_signed = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!PyLong_CheckExact(items[i])) return std::nullopt;
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(items[i], &overflow);
        if (overflow == 0) {
            negative = negative || x < 0;
            values.push_back(x);
            continue;
        }
        if (overflow < 0) return std::nullopt;  // the generic conversion refuses it
        const unsigned long long u = PyLong_AsUnsignedLongLong(items[i]);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        beyond_signed = true;
        values.push_back(static_cast<std::int64_t>(u));  // the bits, read back unsigned below
    }
    if (!beyond_signed) return json::PackedList(std::move(values), n);
    if (negative) return std::nullopt;
    Elements<std::uint64_t> unsigned_values(values.size());
    std::memcpy(unsigned_values.data(), values.data(), values.size() * sizeof(std::uint64_t));
    return json::PackedList(std::move(unsigned_values), n);
}

std::optional<json::PackedList> pack_items(PyObject* seq) {
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq));
    if (n < json::kPackedMinimum) return std::nullopt;
    PyObject* const* items = PySequence_Fast_ITEMS(seq);
    if (PyFloat_CheckExact(items[0])) return pack_float_items(items, n);
    if (PyLong_CheckExact(items[0])) return pack_int_items(items, n);
    return std::nullopt;
}

// The elements of a buffer, copied on the computing threads in blocks of
// BlockBounds::kLength, each measured for its bounds as it is copied (BlockBounds::of_values):
// a column of tens of millions of values then arrives at the speed memory moves it, not at
// one thread's, and nothing reads it again to learn its bounds. NaN and infinities stand
// for null; a list that holds one keeps no bounds.
template <class T>
json::PackedList copy_buffer(const Py_buffer& view, std::size_t n) {
    Elements<T> out = uninitialised_elements<T>(n);
    const auto* base = static_cast<const char*>(view.buf);
    const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
    MeasuredBlocks measured = BlockBounds::of_values(out.data(), n, [&](std::size_t first, std::size_t count) {
        T* to = out.data() + first;
        const char* from = base + static_cast<Py_ssize_t>(first) * stride;
        if (stride == static_cast<Py_ssize_t>(sizeof(T))) {
            std::memcpy(to, from, count * sizeof(T));
        } else {
            for (std::size_t i = 0; i < count; ++i)
                std::memcpy(to + i, from + static_cast<Py_ssize_t>(i) * stride, sizeof(T));
        }
    });
    std::size_t first_null = n;
    if constexpr (std::is_floating_point_v<T>) {
        // Only the blocks that hold a value that is not a finite number are read again: a
        // long column with one gap costs one block, not a second pass.
        for (const std::size_t b : measured.unbounded) {
            const std::size_t first = b * BlockBounds::kLength;
            for (std::size_t i = first; i < std::min(n, first + BlockBounds::kLength); ++i) {
                if (std::isfinite(out[i])) continue;
                first_null = std::min(first_null, i);
                out[i] = std::numeric_limits<T>::quiet_NaN();
            }
        }
    }
    auto shared = measured.bounds ? std::make_shared<const BlockBounds>(std::move(*measured.bounds)) : nullptr;
    return json::PackedList(std::move(out), first_null, std::move(shared));
}

template <class Signed, class Unsigned, class T>
std::optional<json::PackedList> copy_integers(const Py_buffer& view, std::size_t n) {
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(T))) return std::nullopt;
    if constexpr (std::is_signed_v<T>) return copy_buffer<Signed>(view, n);
    else return copy_buffer<Unsigned>(view, n);
}

PyObject* array_type() {
    static PyObject* type = nullptr;  // kept for the process
    if (!type) {
        Ref module = checked(PyImport_ImportModule("array"));
        type = check(PyObject_GetAttrString(module.get(), "array"));
    }
    return type;
}

bool is_buffer_sequence(PyObject* o) {
    return PyMemoryView_Check(o) || Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(array_type());
}

// A buffer as the reader sees it: its element format without the native-order "@" ("B"
// when the exporter gives none), and whether its elements read as numbers.
std::string_view element_format(const Py_buffer& view) {
    std::string_view format = view.format ? view.format : "B";
    if (format.size() == 2 && format.front() == '@') format.remove_prefix(1);
    return format;
}

bool numbers_format(std::string_view format) {
    return format.size() == 1 && std::string_view("bBhHiIlLqQnNfdP").find(format.front()) != std::string_view::npos;
}

// The element type a column names for numbers of numpy's `kind` ('f', 'i' or 'u') and
// `size` bytes each.
std::string_view element_type_of(char kind, Py_ssize_t size) {
    switch (kind) {
        case 'f': return size == 4 ? "Float32" : "Float64";
        case 'i': return size == 1 ? "Int8" : size == 2 ? "Int16" : size == 4 ? "Int32" : "Int64";
        default: return size == 1 ? "Uint8" : size == 2 ? "Uint16" : size == 4 ? "Uint32" : "Uint64";
    }
}

// numpy's kind of a number format's items: 'f', 'i' or 'u'.
char number_kind(char format) {
    if (format == 'f' || format == 'd') return 'f';
    return std::string_view("bhilqn").find(format) != std::string_view::npos ? 'i' : 'u';
}

// How an array with this buffer goes in without losing a value: the numpy expression that
// turns `array` into a memoryview the reader takes, and the element type of the column that
// holds those numbers as they are. Elements the reader takes as they stand keep their
// type; booleans become uint8 and half floats float32; numbers in the other byte order
// keep their kind and width in the machine's; anything else becomes float64. An array of
// other than one dimension is flattened.
struct Readable {
    std::string expression;
    std::string_view element_type;
};

Readable readable_array(std::string_view array, const Py_buffer& view) {
    Readable out{std::string(array), "Float64"};
    const std::string_view format = element_format(view);
    const bool other_order =
        format.size() == 2 && std::string_view("<>!=").find(format.front()) != std::string_view::npos;
    const std::string_view item = other_order ? format.substr(1) : format;
    if (numbers_format(item)) {
        const char kind = number_kind(item.front());
        out.element_type = element_type_of(kind, view.itemsize);
        if (other_order) {
            const char machine = std::endian::native == std::endian::little ? '<' : '>';
            out.expression += fmt::format(".astype(\"{}{}{}\")", machine, kind, view.itemsize);
        }
    } else if (item == "?") {
        out.expression += ".astype(numpy.uint8)";
        out.element_type = "Uint8";
    } else if (item == "e") {
        out.expression += ".astype(numpy.float32)";
        out.element_type = "Float32";
    } else {
        out.expression += ".astype(numpy.float64)";
    }
    if (view.ndim != 1) out.expression += ".ravel()";
    out.expression += ".data";
    return out;
}

// Runs `use` on the buffer `o` exports for reading; false, with Python's error cleared,
// when it exports none.
template <class Use>
bool with_buffer(PyObject* o, Use&& use) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    use(view);
    return true;
}

// A memoryview or array.array is read item by item unless it is long and numeric
// (pack_buffer), and a memoryview gives items only in one dimension and in the native
// formats below. Any other (booleans, half floats, complex numbers, other byte orders,
// several dimensions...) is refused here, naming the element types that are read, rather
// than with the memoryview's own words for the format it cannot unpack or with a refusal
// of its first item.
void refuse_unreadable_buffer(PyObject* o) {
    // A buffer the protocol refuses is left to the item reads, which raise the exporter's
    // own error.
    with_buffer(o, [](const Py_buffer& view) {
        constexpr std::string_view kAccepted =
            "the element types read are float32, float64, int8, int16, int32, int64, uint8, uint16, uint32 and "
            "uint64, in one dimension and the machine's byte order";
        if (view.ndim != 1)
            throw ReadError(fmt::format("a buffer of {} dimensions cannot be read: {}; flatten it first (numpy: {})",
                                        view.ndim, kAccepted, readable_array("array", view).expression));
        const std::string_view format = element_format(view);
        if (numbers_format(format)) return;
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNames{{
            {"?", " (bool)"}, {"e", " (float16)"}, {"Zf", " (complex64)"}, {"Zd", " (complex128)"},
            {"g", " (float128)"}, {"Zg", " (complex256)"}, {"O", " (Python objects)"}}};
        std::string_view name;
        for (const auto& [f, n] : kNames)
            if (f == format) name = n;
        throw ReadError(fmt::format("buffer element format \"{}\"{} cannot be read: {}; convert it first (numpy: {})",
                                    format, name, kAccepted, readable_array("array", view).expression));
    });
}

// A memoryview or array.array of one dimension and a plain number format, read through
// the buffer protocol: the numbers its items would give, without a Python object each.
// The formats are those whose items are plain ints or floats; the rest (bool, char,
// complex, half floats, structs, other byte orders) keeps the generic rule, and so does
// any buffer the protocol refuses, with its error raised there.
std::optional<json::PackedList> pack_view(const Py_buffer& view) {
    if (view.ndim != 1 || !view.shape || view.shape[0] < static_cast<Py_ssize_t>(json::kPackedMinimum))
        return std::nullopt;
    const auto n = static_cast<std::size_t>(view.shape[0]);
    const std::string_view format = element_format(view);
    if (format.size() != 1) return std::nullopt;
    switch (format.front()) {
        case 'b': return copy_integers<std::int8_t, std::uint8_t, signed char>(view, n);
        case 'B': return copy_integers<std::int8_t, std::uint8_t, unsigned char>(view, n);
        case 'h': return copy_integers<std::int16_t, std::uint16_t, short>(view, n);
        case 'H': return copy_integers<std::int16_t, std::uint16_t, unsigned short>(view, n);
        case 'i': return copy_integers<std::int32_t, std::uint32_t, int>(view, n);
        case 'I': return copy_integers<std::int32_t, std::uint32_t, unsigned int>(view, n);
        case 'l':
            if constexpr (sizeof(long) == 8) return copy_integers<std::int64_t, std::uint64_t, long>(view, n);
            else return copy_integers<std::int32_t, std::uint32_t, long>(view, n);
        case 'L':
            if constexpr (sizeof(long) == 8) return copy_integers<std::int64_t, std::uint64_t, unsigned long>(view, n);
            else return copy_integers<std::int32_t, std::uint32_t, unsigned long>(view, n);
        case 'q': return copy_integers<std::int64_t, std::uint64_t, long long>(view, n);
        case 'Q': return copy_integers<std::int64_t, std::uint64_t, unsigned long long>(view, n);
        case 'n': return copy_integers<std::int64_t, std::uint64_t, Py_ssize_t>(view, n);
        case 'N': return copy_integers<std::int64_t, std::uint64_t, std::size_t>(view, n);
        case 'f':
            if (view.itemsize != sizeof(float)) return std::nullopt;
            return copy_buffer<float>(view, n);
        case 'd':
            if (view.itemsize != sizeof(double)) return std::nullopt;
            return copy_buffer<double>(view, n);
        default: return std::nullopt;
    }
}

std::optional<json::PackedList> pack_buffer(PyObject* o) {
    if (!is_buffer_sequence(o)) return std::nullopt;
    std::optional<json::PackedList> out;
    with_buffer(o, [&](const Py_buffer& view) { out = pack_view(view); });
    return out;
}

// ---- packed path commands ----
//
// A curve of a million vertices arrives as a million small records; as JSON values they
// would cost several allocations each, and reading them back more. A long list of
// commands all in the plain object form {"type": "line_to", "x": .., "y": ..} (the tag
// first, then exactly the command's fields in their order) or all in the array form
// ["line_to", x, y] (a list or tuple: the tag, then exactly the command's fields), every
// field a float, is read straight into one packed record list (json_packed.hpp) that
// reads exactly as the array of records would. Any other list, arcs (whose flags are
// booleans) and lists mixing the two forms included, keeps the generic rule.
//
// The records are read on the computing threads. That is sound while the caller holds
// the GIL and waits for them: no Python code runs meanwhile, so nothing they read can
// change, and they only read: they take no reference, call nothing that could run Python
// code or raise, and compare texts by their characters.

// An interned text, kept for the process: dict displays intern their keys, so a key is
// most often this very object.
struct InternedNames {
    std::vector<PyObject*> names;
    explicit InternedNames(std::span<const std::string_view> texts) {
        for (std::string_view t : texts) names.push_back(check(PyUnicode_InternFromString(std::string(t).c_str())));
    }
};

// Whether `text` is an exact str of the same characters as `name`. A str holds its
// characters in the narrowest width that fits them, so equal texts have equal widths.
bool same_text(PyObject* text, PyObject* name) {
    if (text == name) return true;
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_READY(text)) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    return length == PyUnicode_GET_LENGTH(name) && kind == static_cast<int>(PyUnicode_KIND(name)) &&
           std::memcmp(PyUnicode_DATA(text), PyUnicode_DATA(name), static_cast<std::size_t>(length) * kind) == 0;
}

// The names of the path commands' tag, variants and fields, made once.
struct PathCommandNames {
    InternedNames tag;
    InternedNames variants;
    std::vector<InternedNames> fields;

    explicit PathCommandNames(const json::InternalTagging& tagging)
        : tag({&tagging.tag_key, 1}), variants(tagging.variants) {
        for (const auto& f : tagging.fields) fields.emplace_back(f);
    }

    // The variant a tag text names; the count of variants when it names none.
    std::size_t variant_of(PyObject* tag_text) const {
        // The tag is most often an interned name itself: found by identity first, without
        // comparing texts against the names before it.
        const std::vector<PyObject*>& tags = variants.names;
        auto variant = static_cast<std::size_t>(std::find(tags.begin(), tags.end(), tag_text) - tags.begin());
        if (variant < tags.size()) return variant;
        if (!PyUnicode_CheckExact(tag_text)) return tags.size();
        variant = 0;
        while (variant < tags.size() && !same_text(tag_text, tags[variant])) ++variant;
        return variant;
    }
};

// A command's field keeps its number, a NaN or an infinity too, as a record's field does
// (`member_json`); an element of the array form holds NaN for null, as a list's does.
double command_number(PyObject* value, bool positional) {
    const double x = PyFloat_AS_DOUBLE(value);
    return std::isfinite(x) || !positional ? x : std::numeric_limits<double>::quiet_NaN();
}

// The two forms of a command, each read in two passes: `variant` tells the command's
// variant when the record is in the plain form (none otherwise), and `numbers` then
// writes its fields' numbers.
struct CommandObject {
    const PathCommandNames& names;
    static constexpr bool kPositional = false;

    std::optional<std::size_t> variant(PyObject* item) const {
        if (!PyDict_CheckExact(item)) return std::nullopt;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (!PyDict_Next(item, &pos, &key, &value) || !same_text(key, names.tag.names[0])) return std::nullopt;
        const std::size_t variant = names.variant_of(value);
        if (variant == names.variants.names.size()) return std::nullopt;
        const std::vector<PyObject*>& fields = names.fields[variant].names;
        if (static_cast<std::size_t>(PyDict_GET_SIZE(item)) != fields.size() + 1) return std::nullopt;
        for (PyObject* name : fields) {
            if (!PyDict_Next(item, &pos, &key, &value) || !same_text(key, name) || !PyFloat_CheckExact(value))
                return std::nullopt;
        }
        return variant;
    }
    double* numbers(PyObject* item, double* out) const {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        PyDict_Next(item, &pos, &key, &value);  // the tag
        while (PyDict_Next(item, &pos, &key, &value)) *out++ = command_number(value, kPositional);
        return out;
    }
};

struct CommandArray {
    const PathCommandNames& names;
    static constexpr bool kPositional = true;

    std::optional<std::size_t> variant(PyObject* item) const {
        if (!PyList_CheckExact(item) && !PyTuple_CheckExact(item)) return std::nullopt;
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(item);
        if (size == 0) return std::nullopt;
        PyObject* const* values = PySequence_Fast_ITEMS(item);
        const std::size_t variant = names.variant_of(values[0]);
        if (variant == names.variants.names.size()) return std::nullopt;
        if (static_cast<std::size_t>(size) != names.fields[variant].names.size() + 1) return std::nullopt;
        for (Py_ssize_t i = 1; i < size; ++i)
            if (!PyFloat_CheckExact(values[i])) return std::nullopt;
        return variant;
    }
    double* numbers(PyObject* item, double* out) const {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(item);
        PyObject* const* values = PySequence_Fast_ITEMS(item);
        for (Py_ssize_t i = 1; i < size; ++i) *out++ = command_number(values[i], kPositional);
        return out;
    }
};

// The commands in `form`, on the computing threads: the first pass tells every command's
// variant and each chunk's count of numbers, the second writes the numbers where their
// chunk's begin. A long path is most often a move_to and line_to commands only, two
// numbers each: the first pass writes those where they then go, at twice the command's
// index, and the second is needed only for a path of other commands. None when a command
// is not in the plain form.
template <class Form>
std::optional<json::PackedRecords> pack_commands(PyObject* const* items, std::size_t n, const Form& form) {
    // Tens of thousands of commands a job: fewer do not repay handing them over.
    constexpr std::size_t kLeastCommands = 32'768;
    constexpr auto kFieldCounts = curve_and_polygon_utils::kPathCommandFieldCounts;
    const parallel::Chunks chunks = parallel::chunks_of(n, kLeastCommands);
    Elements<std::uint8_t> variants = uninitialised_elements<std::uint8_t>(n);
    Elements<double> pairs = uninitialised_elements<double>(2 * n);
    std::vector<std::size_t> starts(chunks.count + 1, 0);
    // Per chunk: 1 while its commands all hold two numbers, and whether those are finite.
    std::vector<std::uint8_t> paired(chunks.count, 1), finite(chunks.count, 1);
    std::atomic<bool> plain = true;
    parallel::run_jobs(chunks.count, [&](std::size_t k) {
        std::size_t numbers = 0;
        bool all_paired = true, all_finite = true;
        for (std::size_t i = chunks.begin(k); i < chunks.end(k) && plain.load(std::memory_order_relaxed); ++i) {
            const std::optional<std::size_t> variant = form.variant(items[i]);
            if (!variant) {
                plain.store(false, std::memory_order_relaxed);
                return;
            }
            variants[i] = static_cast<std::uint8_t>(*variant);
            numbers += kFieldCounts[*variant];
            all_paired = all_paired && kFieldCounts[*variant] == 2;
            if (all_paired) {
                double* const pair = form.numbers(items[i], pairs.data() + 2 * i) - 2;
                all_finite = all_finite && std::isfinite(pair[0]) && std::isfinite(pair[1]);
            }
        }
        starts[k + 1] = numbers;
        paired[k] = all_paired;
        finite[k] = all_finite;
    });
    if (!plain) return std::nullopt;
    const auto has_null = [&] { return std::find(finite.begin(), finite.end(), 0) != finite.end(); };
    if (std::find(paired.begin(), paired.end(), 0) == paired.end()) {
        return json::PackedRecords(curve_and_polygon_utils::kPathCommandTagging, std::move(variants),
                                   std::move(pairs), Form::kPositional, has_null());
    }
    pairs = {};
    for (std::size_t k = 0; k < chunks.count; ++k) starts[k + 1] += starts[k];
    Elements<double> numbers = uninitialised_elements<double>(starts.back());
    parallel::run_jobs(chunks.count, [&](std::size_t k) {
        double* const first = numbers.data() + starts[k];
        double* out = first;
        for (std::size_t i = chunks.begin(k); i < chunks.end(k); ++i) out = form.numbers(items[i], out);
        finite[k] = std::all_of(first, out, [](double x) { return std::isfinite(x); });
    });
    return json::PackedRecords(curve_and_polygon_utils::kPathCommandTagging, std::move(variants), std::move(numbers),
                               Form::kPositional, has_null());
}

std::optional<json::PackedRecords> pack_path_commands(PyObject* seq) {
    if (!PyList_Check(seq) && !PyTuple_Check(seq)) return std::nullopt;
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq));
    if (n < json::kPackedMinimum) return std::nullopt;
    static const PathCommandNames names(curve_and_polygon_utils::kPathCommandTagging);
    PyObject* const* items = PySequence_Fast_ITEMS(seq);
    // The first record decides the form; every other one must share it.
    if (PyDict_CheckExact(items[0])) return pack_commands(items, n, CommandObject{names});
    return pack_commands(items, n, CommandArray{names});
}

// A list or tuple. Long numeric columns arrive this way, so exact floats and ints are
// converted in place without running Python code; anything else is held while it is
// converted, since user code (a mapping's __getitem__, say) may remove it from the list.
Json sequence_json(PyObject* seq, JsonMode mode, json::PackedLists* packed) {
    if (packed && mode == JsonMode::LayerParams) {
        if (auto list = pack_items(seq)) return packed->add(std::move(*list));
    }
    Ref keep = Ref::borrow(seq);
    const bool list = PyList_Check(seq);
    auto size = [&] { return list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq); };
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(static_cast<std::size_t>(size()));
    std::size_t i = 0;
    at_index(i, [&] {
        for (; i < static_cast<std::size_t>(size()); ++i) {
            PyObject* item = list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
            JsonMode item_mode = element_mode(mode, i);
            if (PyFloat_CheckExact(item)) {
                items.push_back(float_json(PyFloat_AS_DOUBLE(item), item_mode));
            } else if (PyLong_CheckExact(item)) {
                items.push_back(int_json(item));
            } else {
                Ref held = Ref::borrow(item);
                items.push_back(to_json(held.get(), item_mode, packed));
            }
        }
    });
    return out;
}

std::string member_name(PyObject* key, JsonMode mode) {
    if (PyUnicode_Check(key)) return utf8(key);
    if (mode == JsonMode::LayerParams)
        throw ReadError(fmt::format("object member names must be text, got {}", type_name(key)));
    if (mode == JsonMode::Record) return key_text(key);  // refuses it
    // Values nobody reads as a record may have other keys; they are kept as their JSON text.
    return to_json(key).dump();
}

// A value whose conversion runs no Python code.
bool inert(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
}

// An exact dict whose keys are exact texts and whose values are inert (the small records
// of which a document may hold a million, such as path commands): read in place, since no
// Python code can change it meanwhile, and appended without a search, since exact text
// keys of one dict cannot repeat. Any other dict returns nullopt.
std::optional<Json> inert_dict_json(PyObject* dict) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !inert(value)) return std::nullopt;
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        std::string name = utf8(key);
        Json converted = at_key(name, [&]() -> Json {
            if (value == Py_None) return nullptr;
            if (PyBool_Check(value)) return value == Py_True;
            if (PyLong_CheckExact(value)) return int_json(value);
            if (PyFloat_CheckExact(value)) return Json(PyFloat_AS_DOUBLE(value));
            return utf8(value);
        });
        append_member(out, std::move(name), std::move(converted));
    }
    return out;
}

}  // namespace

namespace {

// Whether `o` exports a buffer of one or more dimensions (a numpy array; a numpy scalar
// exports one of none).
bool is_array_buffer(PyObject* o) {
    if (!PyObject_CheckBuffer(o)) return false;
    bool array = false;
    with_buffer(o, [&](const Py_buffer& view) { array = view.ndim >= 1; });
    return array;
}

// The element type a numpy type or dtype given as a column's "dtype" stands for, by its
// numpy name ("float32"); nullopt for any other object.
std::optional<std::string> numpy_type_name(PyObject* o) {
    const bool type = PyType_Check(o);
    const std::string_view full = type ? reinterpret_cast<PyTypeObject*>(o)->tp_name : Py_TYPE(o)->tp_name;
    if (!full.starts_with("numpy.")) return std::nullopt;
    if (type) return std::string(full.substr(full.rfind('.') + 1));
    if (!full.starts_with("numpy.dtype")) return std::nullopt;
    Ref name = Ref::steal(PyObject_GetAttrString(o, "name"));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return utf8(name.get());
}

// An element type is named by text: the name that a numpy type stands for, or the list.
std::string element_type_words(const std::string& numpy_name) {
    for (std::string_view name : numeric_data::kElementTypeNames) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == numpy_name) return fmt::format("an element type is named by text: \"{}\"", name);
    }
    return fmt::format("an element type is named by text, one of \"{}\"",
                       fmt::join(numeric_data::kElementTypeNames, "\", \""));
}

// `o.name()`; null, with Python's error cleared, when `o` has no such method or the call
// raises: what it hands over serves a message only.
Ref call_quietly(PyObject* o, const char* name) {
    Ref method = Ref::steal(PyObject_GetAttrString(o, name));
    Ref result = method ? Ref::steal(PyObject_CallNoArgs(method.get())) : Ref();
    if (!result) PyErr_Clear();
    return result;
}

// An integer attribute of `o`; nullopt, with Python's error cleared, when it has none.
std::optional<long> int_attribute(PyObject* o, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(o, name));
    if (value && PyLong_Check(value.get())) {
        const long x = PyLong_AsLong(value.get());
        if (!PyErr_Occurred()) return x;
    }
    PyErr_Clear();
    return std::nullopt;
}

// An attribute of `o`; null, with Python's error cleared, when it has none.
Ref attribute_quietly(PyObject* o, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(o, name));
    if (!value) PyErr_Clear();
    return value;
}

// A text attribute of `o`; empty, with Python's error cleared, when it has none.
std::string text_attribute(PyObject* o, const char* name) {
    Ref value = attribute_quietly(o, name);
    if (!value || !PyUnicode_Check(value.get())) return {};
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.get(), &n);
    if (!data) {
        PyErr_Clear();
        return {};
    }
    return std::string(data, static_cast<std::size_t>(n));
}

// What numpy (or pandas) says of the elements of `o`: their kind ('f', 'M', 'U', 'O', ...)
// and the name of their type ("datetime64[ms]", "category", "string"); empty for an
// object without a dtype.
struct ItemType {
    char kind = '\0';
    std::string name;
};

ItemType item_type(PyObject* o) {
    Ref dtype = attribute_quietly(o, "dtype");
    if (!dtype) return {};
    const std::string kind = text_attribute(dtype.get(), "kind");
    return {kind.size() == 1 ? kind.front() : '\0', text_attribute(dtype.get(), "name")};
}

bool holds_times(const ItemType& item) { return item.kind == 'M' || item.kind == 'm'; }

// The unit in which numpy's times or durations of type `name` ("datetime64[ms]") go in: their
// own, or seconds for a coarser one (days, months) or none, so that a time written with a
// date's unit still meets times written in seconds.
struct TimeUnit {
    std::string_view unit;   // "ms"
    std::string_view words;  // "milliseconds"
    bool own;                // the type's own unit: its integers are the counts as they are
};

TimeUnit time_unit(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kUnits{{
        {"s", "seconds"}, {"ms", "milliseconds"}, {"us", "microseconds"}, {"ns", "nanoseconds"},
        {"ps", "picoseconds"}, {"fs", "femtoseconds"}, {"as", "attoseconds"}}};
    const std::size_t open = name.find('[');
    std::string_view unit = open == std::string_view::npos ? "" : name.substr(open + 1);
    if (!unit.empty() && unit.back() == ']') unit.remove_suffix(1);
    const bool multiple = !unit.empty() && std::isdigit(static_cast<unsigned char>(unit.front()));
    while (!unit.empty() && std::isdigit(static_cast<unsigned char>(unit.front()))) unit.remove_prefix(1);
    for (const auto& [u, words] : kUnits)
        if (u == unit) return {u, words, !multiple};
    return {kUnits[0].first, kUnits[0].second, false};
}

// How a time or a duration of another library goes in, as the number of a unit that keeps
// what it holds: numpy's by their own unit (at least seconds), pandas' by their
// nanoseconds, the datetime module's by seconds since 1970 in UTC. Empty for anything else.
std::optional<std::string> time_words(PyObject* o, const ItemType& item) {
    if (holds_times(item) && int_attribute(o, "ndim") == 0) {
        const TimeUnit unit = time_unit(item.name);
        const bool time = item.kind == 'M';
        return fmt::format(
            R"(write a {} as its count of {}{}, a Python int: int(x.astype("{}64[{}]").astype("int64")))",
            time ? "time" : "duration", unit.words, time ? " since 1970" : "", time ? "datetime" : "timedelta",
            unit.unit);
    }
    Ref datetime = Ref::steal(PyImport_ImportModule("datetime"));
    if (!datetime) {
        PyErr_Clear();
        return std::nullopt;
    }
    const auto is = [&](const char* type) {
        Ref t = attribute_quietly(datetime.get(), type);
        const int r = t ? PyObject_IsInstance(o, t.get()) : 0;
        if (r < 0) PyErr_Clear();
        return r == 1;
    };
    // pandas' timestamps and durations (subclasses of datetime's) count nanoseconds.
    const bool pandas = PyObject_HasAttrString(o, "asm8") == 1 && PyObject_HasAttrString(o, "value") == 1;
    if (is("datetime")) {
        if (pandas) return "write a time as its count of nanoseconds since 1970, a Python int: x.value";
        Ref offset = call_quietly(o, "utcoffset");
        if (offset && offset.get() != Py_None)
            return "write a time as its count of seconds since 1970, a Python float: x.timestamp()";
        // Python reads a time without a zone as local time; numpy and pandas read it as UTC.
        return "write a time without a time zone as its count of seconds since 1970 in UTC, a Python float: "
               "x.replace(tzinfo=datetime.timezone.utc).timestamp()";
    }
    if (is("date"))
        return "write a date as its count of seconds since 1970, a Python int: (x - datetime.date(1970, 1, 1)).days * "
               "86400";
    if (is("timedelta")) {
        if (pandas) return "write a duration as its count of nanoseconds, a Python int: x.value";
        return "write a duration as its count of seconds, a Python float: x.total_seconds()";
    }
    return std::nullopt;
}

// An array, or an object that hands numpy an array (a pandas Series or Index, an array-like),
// as a refusal names it.
struct ArrayLike {
    PyObject* object;
    Ref numbers;             // the array of its elements: the array itself, or the one it hands over
    ItemType item;           // its elements, as it says (a Series of times with a time zone
                             // hands over Python objects)
    std::string subject;     // "an array", "a Series x"
    std::string name;        // "array", "x"
    std::string expression;  // the expression for `numbers`: "array", "x.to_numpy()"
};

std::string with_article(const std::string& noun) {
    const bool vowel = !noun.empty() && std::string_view("AEIOUaeiou").find(noun.front()) != std::string_view::npos;
    return (vowel ? "an " : "a ") + noun;
}

// `o` as an array-like of one dimension or more; nullopt for anything else (a numpy scalar
// hands over an array of no dimension, and is a number).
std::optional<ArrayLike> array_like(PyObject* o) {
    ArrayLike a{o, {}, item_type(o), "an array", "array", "array"};
    if (is_array_buffer(o) || std::string_view(Py_TYPE(o)->tp_name) == "numpy.ndarray") {
        a.numbers = Ref::borrow(o);
    } else {
        // A Series, an index or a data array hands its elements over through to_numpy(), any
        // other array-like through __array__.
        const bool to_numpy = PyObject_HasAttrString(o, "to_numpy") == 1;
        a.numbers = call_quietly(o, to_numpy ? "to_numpy" : "__array__");
        if (!a.numbers) return std::nullopt;
        a.subject = to_numpy ? with_article(type_name(o)) + " x" : "an array-like x";
        a.name = "x";
        a.expression = to_numpy ? "x.to_numpy()" : "numpy.asarray(x)";
        if (!a.item.kind) a.item = item_type(a.numbers.get());
    }
    if (int_attribute(a.numbers.get(), "ndim").value_or(0) < 1) return std::nullopt;
    return a;
}

// Whether the elements are texts: numpy's strings, pandas' text type, or objects all str.
bool holds_texts(PyObject* numbers, const ItemType& item) {
    if (item.kind == 'U' || item.kind == 'S' || item.name == "string" || item.name == "str") return true;
    if (item.kind != 'O' || int_attribute(numbers, "ndim") != 1) return false;
    Ref it = Ref::steal(PyObject_GetIter(numbers));
    if (!it) {
        PyErr_Clear();
        return false;
    }
    bool any = false;
    while (Ref element = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyUnicode_Check(element.get())) return false;
        any = true;
    }
    PyErr_Clear();
    return any;
}

// The two forms of numbers: as a column and as a list, or the list alone where a list of
// numbers goes and never a column.
std::string number_forms(std::string_view lead, const Readable& readable, Place place) {
    if (place == Place::Numbers) return fmt::format("{}, a list of numbers here: {}", lead, readable.expression);
    return fmt::format(R"({}: a column is {{"dtype": "{}", "values": {}}}, and a list of numbers {})", lead,
                       readable.element_type, readable.expression, readable.expression);
}

// The forms of the numbers of `array` (the expression `expression`): empty when it
// exports no buffer of one dimension or more.
std::string buffer_forms(std::string_view lead, PyObject* array, std::string_view expression, Place place) {
    std::string out;
    with_buffer(array, [&](const Py_buffer& view) {
        if (view.ndim >= 1) out = number_forms(lead, readable_array(expression, view), place);
    });
    return out;
}

// How many of the times or durations of `a` are missing (NaT): pandas counts them itself,
// numpy through isnat. 0 when neither answers.
long missing_times(const ArrayLike& a) {
    Ref flags = call_quietly(a.object, "isna");
    if (!flags) {
        Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
        Ref isnat = numpy ? attribute_quietly(numpy.get(), "isnat") : Ref();
        flags = isnat ? Ref::steal(PyObject_CallOneArg(isnat.get(), a.numbers.get())) : Ref();
        if (!flags) PyErr_Clear();
    }
    Ref count = flags ? call_quietly(flags.get(), "sum") : Ref();
    Ref whole = count ? Ref::steal(PyNumber_Index(count.get())) : Ref();
    const long n = whole ? PyLong_AsLong(whole.get()) : 0;
    if (!whole || PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return n;
}

// How an array-like goes in where it stood: texts as a list of texts; categories by their
// codes, or as a list of their labels where texts go; times and durations as the memoryview
// of their counts of a unit, 64-bit integers; numbers as the memoryview of the numbers,
// named as a column of their own type. Empty when there are no elements to hand over.
std::string array_words(const ArrayLike& a, Place place) {
    const bool flat = int_attribute(a.numbers.get(), "ndim") == 1;
    if (a.item.name == "category") {
        // pandas' Categorical and CategoricalIndex say what they hold by their names.
        const std::string_view of_categories =
            a.subject.find("Categorical") == std::string::npos ? " of categories" : "";
        if (place == Place::Texts) {
            Ref dtype = attribute_quietly(a.object, "dtype");
            Ref categories = dtype ? attribute_quietly(dtype.get(), "categories") : Ref();
            Ref labels = categories ? call_quietly(categories.get(), "to_numpy") : Ref();
            const bool texts = labels && holds_texts(labels.get(), item_type(labels.get()));
            return fmt::format("{}{} goes in as a list of its labels: {}.{}tolist()", a.subject, of_categories, a.name,
                               texts ? "" : "astype(str).");
        }
        const bool series = PyObject_HasAttrString(a.object, "cat") == 1;
        Ref codes = series ? attribute_quietly(a.object, "cat") : Ref::borrow(a.object);
        codes = codes ? attribute_quietly(codes.get(), "codes") : Ref();
        if (codes && series) codes = call_quietly(codes.get(), "to_numpy");
        if (!codes) return {};
        return buffer_forms(fmt::format("{}{} goes in as the memoryview of its codes", a.subject, of_categories),
                            codes.get(), fmt::format("{}.{}", a.name, series ? "cat.codes.to_numpy()" : "codes"),
                            place);
    }
    const bool texts = holds_texts(a.numbers.get(), a.item);
    if (texts || place == Place::Texts) {
        // numpy's bytes, and numbers where texts go, become texts through str.
        const bool as_they_are = texts && a.item.kind != 'S';
        return fmt::format("{}{} goes in as a list of texts: {}.{}tolist()", a.subject, texts ? " of texts" : "",
                           a.name, as_they_are ? "" : "astype(str).");
    }
    if (holds_times(a.item)) {
        const bool time = a.item.kind == 'M';
        const std::string_view type = time ? "datetime64" : "timedelta64";
        std::string expression;
        std::string_view words = "nanoseconds";
        if (a.numbers.get() == a.object) {
            const TimeUnit unit = time_unit(a.item.name);
            words = unit.words;
            expression = unit.own ? a.name : fmt::format(R"({}.astype("{}[{}]"))", a.name, type, unit.unit);
        } else {
            // pandas' times, with a time zone or without, as nanoseconds in UTC.
            expression = fmt::format(R"({}.to_numpy("{}[ns]"))", a.name, type);
        }
        expression += fmt::format(R"(.view("int64"){}.data)", flat ? "" : ".ravel()");
        const std::string lead = fmt::format("{} of {} goes in as the memoryview of its counts of {}{}", a.subject,
                                             time ? "times" : "durations", words, time ? " since 1970" : "");
        std::string forms = number_forms(lead, Readable{expression, "Int64"}, place);
        // A missing time has no count: its bits read as the least Int64 and would be drawn
        // far off the plot, where the document means no value at all.
        if (const long missing = missing_times(a); missing > 0)
            forms = fmt::format("{} holds {} missing {} (NaT), which no number stands for: leave {} out of every "
                                "column first; then {}",
                                a.subject, missing, time ? (missing == 1 ? "time" : "times")
                                                         : (missing == 1 ? "duration" : "durations"),
                                missing == 1 ? "it" : "them", forms);
        return forms;
    }
    const std::string lead =
        a.numbers.get() == a.object ? a.subject + " goes in as its memoryview"
                                    : a.subject + " goes in as the memoryview of its numbers";
    return buffer_forms(lead, a.numbers.get(), a.expression, place);
}

// What to write instead of a value of a type that is not read, chosen by the value and by
// where it stood: a numpy type as the name of an element type; a time or a duration as its
// count of a unit; a path as its text; an array, or anything that hands numpy its elements
// (a pandas Series), as array_words says; a number of another library (numpy's scalars, an
// array of no dimension) as a Python bool, int or float by its kind; anything else as plain
// data. Every form shown is one the reader takes there, holding the values given.
std::string what_to_write(PyObject* o, Place place) {
    if (const auto numpy_name = numpy_type_name(o)) return element_type_words(*numpy_name);
    const ItemType item = item_type(o);
    if (auto words = time_words(o, item)) return std::move(*words);
    if (is_path(o)) return "write a path as text: str(x)";
    if (const auto array = array_like(o)) {
        std::string words = array_words(*array, place);
        if (!words.empty()) return words;
    }
    if (item.kind == 'b') return "write a truth value as a Python bool: bool(x)";
    // An integer by what it holds, not by its type's slots: an array of no dimension offers
    // an index conversion that refuses a float.
    if (Ref whole = Ref::steal(PyNumber_Index(o))) return "write a whole number as a Python int: int(x)";
    PyErr_Clear();
    if (PyNumber_Check(o)) return "write a number as a Python float: float(x)";
    return "a document holds None, booleans, numbers, texts, bytes, sequences, sets, mappings and dataclass "
           "instances";
}

// An array where a curve's commands go: the commands are a list, each naming its kind.
[[noreturn]] void refuse_command_array(PyObject* o) {
    throw ReadError(fmt::format(
        R"(unsupported type: {}; commands are a list such as [["move_to", x0, y0], ["line_to", x1, y1], ...]: from )"
        R"(an (n, 2) array xy, [["move_to" if i == 0 else "line_to", x, y] for i, (x, y) in enumerate(xy.tolist())])",
        type_name(o)));
}

// A memoryview or array.array of one dimension: read as the list of its numbers wherever
// a list goes.
bool is_flat_buffer_sequence(PyObject* o) {
    bool flat = false;
    if (is_buffer_sequence(o)) with_buffer(o, [&](const Py_buffer& view) { flat = view.ndim == 1; });
    return flat;
}

// Whether the members of a mapping name a per-element colour mode.
bool names_instanced_rgb(const std::vector<std::pair<Ref, Ref>>& items) {
    for (const auto& [key, value] : items) {
        if (!PyUnicode_Check(key.get()) || utf8(key.get()) != "color_mode" || !PyUnicode_Check(value.get())) continue;
        const std::string mode = utf8(value.get());
        return mode == "InstancedRgb" || mode == "InstancedRgbInterleaved";
    }
    return false;
}

// An array where a per-element colour's content goes: its columns, not the array, whose
// own form (flattened or not) no colour mode reads.
[[noreturn]] void refuse_colour_array() {
    throw ReadError(fmt::format("an array is not the content of a per-element colour; {}",
                                render_traits::kInstancedRgbForm));
}

}  // namespace

Json to_json(PyObject* o, JsonMode mode, json::PackedLists* packed) { return value_json(o, mode, packed, Place::Any); }

namespace {

// The order of the tests is the generic conversion's: None, bool, int, list/tuple, dict,
// text, bytes, float, set, registered sequence, registered mapping, dataclass instance.
// `place` is where `o` stands, which a refusal's form follows.
Json value_json(PyObject* o, JsonMode mode, json::PackedLists* packed, Place place) {
    NestingGuard nesting;
    if (o == Py_None) return Json(nullptr);
    if (PyBool_Check(o)) return Json(o == Py_True);
    if (PyLong_Check(o)) return int_json(o);
    if (PyList_Check(o) || PyTuple_Check(o)) return sequence_json(o, mode, packed);
    if (PyDict_CheckExact(o)) {
        if (auto plain = inert_dict_json(o)) return std::move(*plain);
    }
    if (PyUnicode_Check(o)) return Json(utf8(o));
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        if (mode == JsonMode::LayerParams) throw ReadError("invalid type: byte array, expected a JSON value");
        const char* data = PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
        Py_ssize_t n = PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
        return Json::binary(std::vector<std::uint8_t>(data, data + n));
    }
    if (PyFloat_Check(o)) return float_json(PyFloat_AS_DOUBLE(o), mode);
    const bool plain_dict = is_plain_dict(o);
    if (!plain_dict && (PySet_Check(o) || PyFrozenSet_Check(o))) {
        Json out = Json::array();
        Ref it = checked(PyObject_GetIter(o));
        std::size_t index = 0;
        while (PyObject* item = PyIter_Next(it.get())) {
            Ref owned = Ref::steal(item);
            out.push_back(at_index(index, [&] { return to_json(item, element_mode(mode, index), packed); }));
            ++index;
        }
        if (PyErr_Occurred()) throw PythonErrorSet{};
        return out;
    }
    if (!plain_dict && is_registered_sequence(o)) {
        if (packed && mode == JsonMode::LayerParams) {
            if (auto list = pack_buffer(o)) return packed->add(std::move(*list));
        }
        if (is_buffer_sequence(o)) refuse_unreadable_buffer(o);
        std::vector<Ref> items = items_within(o, reported_length(o), "sequence");
        Ref list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (std::size_t i = 0; i < items.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
        return sequence_json(list.get(), mode, packed);
    }
    std::vector<std::pair<Ref, Ref>> items;
    if (mapping_items(o, items, mode == JsonMode::Record)) {
        Json out = Json::object();
        out.get_ref<Json::object_t&>().reserve(items.size());
        for (auto& [key, value] : items) {
            std::string name = member_name(key.get(), mode);
            JsonMode value_mode = member_mode(mode, name);
            if (packed && value_mode == JsonMode::LayerParams && name == "commands") {
                if (auto commands = pack_path_commands(value.get())) {
                    put_member(out, std::move(name), packed->add(std::move(*commands)));
                    continue;
                }
            }
            if (value_mode == JsonMode::LayerParams && name == "commands" && is_array_buffer(value.get()))
                at_key(name, [&] { refuse_command_array(value.get()); });
            if (value_mode == JsonMode::LayerParams && name == "color_params" && is_array_buffer(value.get()) &&
                !is_flat_buffer_sequence(value.get()) && names_instanced_rgb(items))
                at_key(name, [&] { refuse_colour_array(); });
            const Place place = value_mode == JsonMode::LayerParams ? place_of(name, items) : Place::Any;
            Json converted = at_key(name, [&] { return member_json(value.get(), value_mode, packed, place); });
            put_member(out, std::move(name), std::move(converted));
        }
        return out;
    }
    throw ReadError(fmt::format("unsupported type: {}; {}", type_name(o), what_to_write(o, place)));
}

}  // namespace

Json record_to_json(PyObject* o, std::span<const std::string_view> fields, MemberToJson member) {
    NestingGuard nesting;
    std::vector<std::pair<Ref, Ref>> items;
    if (!mapping_items(o, items, true)) return to_json(o, JsonMode::Record);
    Json out = Json::object();
    for (auto& [key, value] : items) {
        std::string name = key_text(key.get());
        if (std::find(fields.begin(), fields.end(), name) == fields.end()) continue;
        Json converted =
            at_key(name, [&] { return member ? member(name, value.get()) : to_json(value.get(), JsonMode::Record); });
        put_member(out, std::move(name), std::move(converted));
    }
    return out;
}

Json sequence_to_json(PyObject* o, Json (*element)(PyObject*)) {
    NestingGuard nesting;
    std::vector<Ref> items;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i)
            items.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(o, i)));
    } else if (PySet_Check(o) || PyFrozenSet_Check(o)) {
        items = items_within(o, reported_length(o), "set");
    } else if (!PyUnicode_Check(o) && !is_plain_dict(o) && is_registered_sequence(o)) {
        if (is_buffer_sequence(o)) refuse_unreadable_buffer(o);
        items = items_within(o, reported_length(o), "sequence");
    } else {
        return to_json(o, JsonMode::Record);
    }
    Json out = Json::array();
    // Each element is held while it is converted: user code may change the sequence.
    std::size_t i = 0;
    at_index(i, [&] {
        for (; i < items.size(); ++i) out.push_back(element(items[i].get()));
    });
    return out;
}

namespace {

// Field `index` of the 23, from its Python value.
void read_field(params::RenderParams& doc, std::size_t index, PyObject* value, bool none) {
    switch (index) {
        case 0: doc.schema_version = none ? std::nullopt : std::optional(read_text_field(value)); break;
        case 1: doc.width = read_u32_field(value); break;
        case 2: doc.height = read_u32_field(value); break;
        case 3: doc.format = static_cast<params::GraphicsFormat>(read_named(value, params::kGraphicsFormatNames)); break;
        case 4: doc.device_pixel_ratio = read_pixel_ratio(value); break;
        case 5: doc.camera_view = none ? std::nullopt : std::optional(read_camera(value)); break;
        case 6:
            doc.aspect_ratio_mode =
                static_cast<render_traits::AspectRatioMode>(read_named(value, render_traits::kAspectRatioModeNames));
            break;
        case 7:
            doc.aspect_ratio_alignment_mode = static_cast<render_traits::AspectRatioAlignmentMode>(
                read_named(value, render_traits::kAlignmentNames));
            break;
        case 8: doc.view_mode = static_cast<params::ViewMode>(read_named(value, params::kViewModeNames)); break;
        case 9: doc.plot_id = read_text_field(value); break;
        case 10: doc.stores = none ? std::nullopt : std::optional(read_stores(value)); break;
        case 11: doc.wait_for_store_gets = read_flag(value); break;
        case 12: doc.timeout = none ? std::nullopt : std::optional(read_u32_field(value)); break;
        case 13: doc.cache_enabled = read_flag(value); break;
        case 14: doc.svg_compression_enabled = read_flag(value); break;
        case 15: doc.svg_include_document = read_flag(value); break;
        case 16: doc.margin_left = none ? std::nullopt : std::optional(read_f32_field(value)); break;
        case 17: doc.margin_right = none ? std::nullopt : std::optional(read_f32_field(value)); break;
        case 18: doc.margin_top = none ? std::nullopt : std::optional(read_f32_field(value)); break;
        case 19: doc.margin_bottom = none ? std::nullopt : std::optional(read_f32_field(value)); break;
        case 20: doc.pickable = read_flag(value); break;
        case 21:
            doc.render_backend = none ? std::nullopt
                                      : std::optional(static_cast<params::RenderBackend>(
                                            read_named(value, params::kRenderBackendNames)));
            break;
        case 22:
            doc.compute_backend = none ? std::nullopt
                                       : std::optional(static_cast<params::RenderBackend>(
                                             read_named(value, params::kRenderBackendNames)));
            break;
    }
}

}  // namespace

params::RenderParams read_render_params(PyObject* kwargs) {
    params::RenderParams doc;
    using namespace std::string_view_literals;
    static constexpr std::array<std::string_view, 23> fields{
        "schema_version",      "width",          "height",        "format",          "device_pixel_ratio",
        "camera_view",         "aspect_ratio_mode", "aspect_ratio_alignment_mode", "view_mode", "plot_id",
        "stores",              "wait_for_store_gets", "timeout",  "cache_enabled",   "svg_compression_enabled",
        "svg_include_document", "margin_left",   "margin_right",  "margin_top",      "margin_bottom",
        "pickable",            "render_backend", "compute_backend"};
    std::array<bool, 23> seen{};
    std::optional<Json> plot_type;
    std::optional<Json> plot_params;
    auto packed = std::make_shared<json::PackedLists>();

    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        std::string name = key_text(key);
        auto field = std::find(fields.begin(), fields.end(), name);
        if (field == fields.end()) {
            // Not a field: converted anyway (an unconvertible value fails the call), and
            // only the plot's two keys are kept.
            // The plot's parameters hold the layers' JSON values: no NaN or infinity
            // (they become null), no byte strings, text member names only.
            Json generic = at_key(name, [&] {
                return name == "plot_params" ? to_json(value, JsonMode::Plot, packed.get())
                                             : to_json(value, JsonMode::Generic);
            });
            if (name == "plot_type") plot_type = std::move(generic);
            else if (name == "plot_params") plot_params = std::move(generic);
            continue;
        }
        std::size_t index = static_cast<std::size_t>(field - fields.begin());
        if (seen[index]) json::duplicate_field(name);
        seen[index] = true;
        bool none = value == Py_None;
        at_key(name, [&] { read_field(doc, index, value, none); });
    }

    json::noting_form(kPlotForm, [&] {
        if (!plot_type) json::missing_field("plot_type");
        if (!plot_params) json::missing_field("plot_params");
    });
    json::within_key("plot_type", [&] { read_plot_type(*plot_type); });
    doc.layers = json::within_key("plot_params", [&] { return read_plot_params(*plot_params); });
    for (auto& layer : doc.layers) layer.packed_lists = packed;
    return doc;
}

}  // namespace kelvo::bindings::python
