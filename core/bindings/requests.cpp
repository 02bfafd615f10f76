/*
 * Runs the render, pick, brush and extent request bodies as coroutines that await the render, or
 * only its prologue of view and layers, and collect plain C++ results. Each then returns a
 * Converter lambda owning copies of those results, which later builds the Python bytes, dicts and
 * lists. The small builders in the anonymous namespace steal the references they are given, so a
 * failure anywhere returns nullptr with the Python error set. The file also reads brush parameters
 * from JSON or from a Python object, and serves the synchronous script exporter.
 */
#include "core/bindings/requests.hpp"

#include <fmt/format.h>

#include "core/bindings/document_reader.hpp"
#include "core/placement/unproject.hpp"
#include "core/render.hpp"
#include "core/render_script.hpp"

namespace kelvo::bindings::python {
namespace {

using render_traits::DataCoord;
using render_traits::DataCoord2d;
using render_traits::DataCoord3d;

// Small builders; each returns a new reference or nullptr with the error set.
PyObject* text(const std::string& s) { return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"); }

// Consumes `value` whether or not the insert succeeds, since the dict takes its own reference; a
// null `value` means its builder already failed with the error set, so this just returns false.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    int r = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return r == 0;
}

// On an early return the Ref frees the partly built dict; a repeated key keeps the value of its
// last entry.
PyObject* text_map(const std::vector<std::pair<std::string, std::string>>& entries) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [k, v] : entries) {
        Ref key = Ref::steal(text(k)), value = Ref::steal(text(v));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Written in tagged form, {"TwoD": {"x", "y"}} or {"ThreeD": {"x", "y", "z"}}; an absent
// coordinate becomes a new reference to None.
PyObject* data_coord(const std::optional<DataCoord>& coord) {
    if (!coord) Py_RETURN_NONE;
    Ref inner = Ref::steal(PyDict_New());
    if (!inner) return nullptr;
    const char* tag = "TwoD";
    if (auto* c = std::get_if<DataCoord2d>(&*coord)) {
        if (!set_item(inner.get(), "x", PyFloat_FromDouble(c->x)) || !set_item(inner.get(), "y", PyFloat_FromDouble(c->y)))
            return nullptr;
    } else {
        // Any coordinate that is not 2d is read here as 3d.
        auto& c3 = std::get<DataCoord3d>(*coord);
        tag = "ThreeD";
        if (!set_item(inner.get(), "x", PyFloat_FromDouble(c3.x)) || !set_item(inner.get(), "y", PyFloat_FromDouble(c3.y)) ||
            !set_item(inner.get(), "z", PyFloat_FromDouble(c3.z)))
            return nullptr;
    }
    Ref outer = Ref::steal(PyDict_New());
    // inner.release() hands ownership to set_item, which drops it even when the outer dict cannot
    // be made.
    if (!outer || !set_item(outer.get(), tag, inner.release())) return nullptr;
    return outer.release();
}

// A (lo, hi) tuple of two Python floats.
PyObject* range(std::pair<double, double> r) {
    return Py_BuildValue("(dd)", static_cast<double>(r.first), static_cast<double>(r.second));
}

// Each element is a dict that starts with "layer_id", to which `write` adds the rest; `write`
// returning false aborts, and the list built so far is freed by its Ref.
template <class Result, class Write>
PyObject* result_list(const std::vector<Result>& results, Write&& write) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& r : results) {
        Ref item = Ref::steal(PyDict_New());
        if (!item || !set_item(item.get(), "layer_id", text(r.layer_id)) || !write(item.get(), r)) return nullptr;
        if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// Takes ownership of `list`; a null list passes its failure through.
PyObject* layer_results_only(PyObject* list) {
    if (!list) return nullptr;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "layer_results", list)) return nullptr;
    return dict.release();
}

}  // namespace

Task<Converter> render_body(params::RenderParams doc, StoreHandles handles) {
    std::vector<std::uint8_t> rendered = co_await render::render(std::move(doc), std::move(handles));
    // Held through a shared_ptr so that copying the Converter, which std::function may do, never
    // copies the rendered bytes.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(rendered));
    // Built as a named object before co_return: g++ 12 mishandles a capturing lambda
    // returned directly from a coroutine.
    Converter convert = [bytes]() -> PyObject* {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size()));
    };
    co_return convert;
}

// The prologue lives only inside the inner block, so the view and layers are released before the
// Converter is built; the lambda keeps only the coordinate, the results and the screen point.
Task<Converter> pick_body(params::RenderParams doc, StoreHandles handles, float screen_x, float screen_y) {
    std::optional<DataCoord> coord;
    std::vector<render_traits::LayerPickingResult> results;
    {
        render::Prologue p = co_await render::run_prologue(doc, std::move(handles));
        // The coordinate may be absent when the screen point does not unproject; each layer is
        // still asked and receives the empty optional.
        coord = viewport::unproject(p.view, std::nullopt, screen_x, screen_y);
        for (const auto& layer : p.layers)
            if (auto r = layer->pick(coord, screen_x, screen_y)) results.push_back(std::move(*r));
    }
    // The result is {"data_coord", "screen_coord", "layer_results"}, screen_coord echoing the
    // point that was passed in.
    Converter convert = [coord, results = std::move(results), screen_x, screen_y]() -> PyObject* {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict || !set_item(dict.get(), "data_coord", data_coord(coord))) return nullptr;
        Ref screen = Ref::steal(PyDict_New());
        if (!screen || !set_item(screen.get(), "x", PyFloat_FromDouble(screen_x)) ||
            !set_item(screen.get(), "y", PyFloat_FromDouble(screen_y)) ||
            !set_item(dict.get(), "screen_coord", screen.release()))
            return nullptr;
        // `list` may be null; set_item on the next line then reports the failure and frees nothing
        // twice.
        PyObject* list = result_list(results, [](PyObject* item, const render_traits::LayerPickingResult& r) {
            return set_item(item, "info", text_map(r.info));
        });
        if (!set_item(dict.get(), "layer_results", list)) return nullptr;
        return dict.release();
    };
    co_return convert;
}

Task<Converter> brush_body(params::RenderParams doc, StoreHandles handles, render_traits::BrushParams brush) {
    std::vector<render_traits::LayerBrushingResult> results;
    {
        render::Prologue p = co_await render::run_prologue(doc, std::move(handles));
        // All or nothing: if any vertex fails to unproject, layers get no vertices at all rather
        // than a partial shape. With three vertices of which the second fails, the list is reset
        // and the third is never read.
        std::optional<std::vector<DataCoord>> vertices = std::vector<DataCoord>{};
        for (const auto& v : brush.screen_vertices) {
            auto coord = viewport::unproject(p.view, std::nullopt, v.x, v.y);
            if (!coord) {
                vertices.reset();
                break;
            }
            vertices->push_back(*coord);
        }
        for (const auto& layer : p.layers)
            if (auto r = layer->brush(brush, vertices)) results.push_back(std::move(*r));
    }
    // Each layer's entry holds "info" as a text map and "element_info" mapping each key to a list
    // of texts.
    Converter convert = [results = std::move(results)]() -> PyObject* {
        return layer_results_only(result_list(results, [](PyObject* item, const render_traits::LayerBrushingResult& r) {
            if (!set_item(item, "info", text_map(r.info))) return false;
            Ref element_info = Ref::steal(PyDict_New());
            if (!element_info) return false;
            for (const auto& [k, values] : r.element_info) {
                Ref list = Ref::steal(PyList_New(0));
                if (!list) return false;
                for (const auto& v : values) {
                    Ref t = Ref::steal(text(v));
                    if (!t || PyList_Append(list.get(), t.get()) < 0) return false;
                }
                Ref key = Ref::steal(text(k));
                if (!key || PyDict_SetItem(element_info.get(), key.get(), list.get()) < 0) return false;
            }
            // element_info.release() passes ownership to set_item, as every builder here does.
            return set_item(item, "element_info", element_info.release());
        }));
    };
    co_return convert;
}

Task<Converter> extent_body(params::RenderParams doc, StoreHandles handles) {
    std::vector<render_traits::LayerExtentResult> results;
    {
        render::Prologue p = co_await render::run_prologue(doc, std::move(handles));
        for (const auto& layer : p.layers)
            if (auto r = layer->extent()) results.push_back(std::move(*r));
    }
    // Each entry holds "x" and "y" as (lo, hi) tuples and "z" as one, or None when the layer has
    // no z range.
    Converter convert = [results = std::move(results)]() -> PyObject* {
        return layer_results_only(result_list(results, [](PyObject* item, const render_traits::LayerExtentResult& r) {
            if (!set_item(item, "x", range(r.x)) || !set_item(item, "y", range(r.y))) return false;
            if (r.z) return set_item(item, "z", range(*r.z));
            // set_item consumes a reference, so None needs its own.
            Py_INCREF(Py_None);
            return set_item(item, "z", Py_None);
        }));
    };
    co_return convert;
}

namespace {

// How a brush is written: the errors about the brush as a whole (a missing key) show it.
constexpr std::string_view kBrushForm =
    R"(a brush is {"screen_vertices": [{"x": 150, "y": 0}, {"x": 250, "y": 0}], "brush_units_mode_x": "Pixels", )"
    R"("brush_units_mode_y": "Pixels", "brush_mode": "RangeX"}, its vertices in canvas pixels from the )"
    "bottom-left corner";

// Each of the four fields is required; the vertices go through read_vec and each must be an object
// with "x" and "y".
render_traits::BrushParams read_brush_record(const json::Json& v) {
    using namespace render_traits;
    if (!v.is_object()) json::invalid_type(v, "struct BrushParams");
    json::Record r(v, "struct BrushParams", {"screen_vertices", "brush_units_mode_x", "brush_units_mode_y", "brush_mode"});
    BrushParams out;
    out.screen_vertices = r.required("screen_vertices", [](const json::Json& vertices) {
        return json::read_vec(vertices, [](const json::Json& e) {
            if (!e.is_object()) json::invalid_type(e, "struct ScreenVertex");
            json::Record vr(e, "struct ScreenVertex", {"x", "y"});
            // A vertex that is not a number is taken, as a pick's screen point is.
            return ScreenVertex{vr.required("x", json::read_any_f32), vr.required("y", json::read_any_f32)};
        });
    });
    // A one-entry mapping names the variant whatever its value is.
    auto named = [&r](std::string_view field, std::span<const std::string_view> names) {
        return r.required(field, [names](const json::Json& e) {
            if (e.is_object() && e.size() == 1) return json::read_unit_enum(json::Json(e.begin().key()), names);
            return json::read_unit_enum(e, names);
        });
    };
    // The value that read_unit_enum returns is cast straight to the enum, so the names must be
    // listed in the enum's own order.
    out.brush_units_mode_x = static_cast<UnitsMode>(named("brush_units_mode_x", kUnitsModeNames));
    out.brush_units_mode_y = static_cast<UnitsMode>(named("brush_units_mode_y", kUnitsModeNames));
    // Kept in BrushMode's declaration order for the cast below.
    static constexpr std::array<std::string_view, 4> modes{"Rect", "RangeX", "RangeY", "Polygon"};
    out.brush_mode = static_cast<BrushMode>(named("brush_mode", modes));
    return out;
}

}  // namespace

// Reads the record with kBrushForm handed to noting_form, so an error about the brush as a whole
// can show the expected shape.
render_traits::BrushParams read_brush_params(const json::Json& v) {
    return json::noting_form(kBrushForm, [&] { return read_brush_record(v); });
}

render_traits::BrushParams read_brush_params(PyObject* value) {
    static constexpr std::array<std::string_view, 4> fields{"screen_vertices", "brush_units_mode_x",
                                                           "brush_units_mode_y", "brush_mode"};
    // The argument's own name leads the path of anything found wrong in it.
    return at_key("brush_params", [&] {
        // The Python object is first turned into JSON, the vertices as a sequence of x/y records
        // and the other fields in Record mode, so both entry points share the JSON reader's checks
        // and messages.
        return read_brush_params(record_to_json(value, fields, [](std::string_view field, PyObject* v) {
            if (field != "screen_vertices") return to_json(v, JsonMode::Record);
            return sequence_to_json(v, [](PyObject* vertex) {
                static constexpr std::array<std::string_view, 2> xy{"x", "y"};
                return record_to_json(vertex, xy);
            });
        }));
    });
}

namespace {

// The `code_format` keyword: a text, or a mapping of which only the keys are read (the
// value of a one-entry mapping is ignored, whatever it is); nullptr when missing.
render_script::CodeFormat read_code_format_keyword(PyObject* value) {
    // A missing keyword is passed as a null pointer, which differs from a JSON null (used below
    // for values of any other type).
    if (!value) return render_script::read_code_format(nullptr);
    if (PyUnicode_Check(value)) {
        json::Json name = to_json(value);
        return render_script::read_code_format(&name);
    }
    // A dict is recognised directly; any other object counts as a mapping when isinstance with
    // collections.abc.Mapping says so, and a failing isinstance raises through PythonErrorSet.
    bool mapping = PyDict_Check(value);
    if (!mapping) {
        Ref abc = checked(PyImport_ImportModule("collections.abc"));
        Ref mapping_class = checked(PyObject_GetAttrString(abc.get(), "Mapping"));
        int r = PyObject_IsInstance(value, mapping_class.get());
        if (r < 0) throw PythonErrorSet{};
        mapping = r == 1;
    }
    if (!mapping) {
        json::Json other = nullptr;  // read as neither a text nor a mapping
        return render_script::read_code_format(&other);
    }
    // PyMapping_Keys returns a list, which the loop reads with the unchecked list accessors.
    Ref keys = checked(PyMapping_Keys(value));
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        // A key that is not text names no format; it is reported as its text.
        Ref text = checked(PyObject_Str(key));
        names.push_back(utf8(text.get()));
    }
    return render_script::read_code_format_keys(names);
}

}  // namespace

PyObject* render_to_script_py(PyObject* args, PyObject* kwargs, PyObject* (*panic)(std::string_view)) {
    // The message follows Python's own wording, e.g. two positional arguments give "takes 0
    // positional arguments but 2 were given".
    if (PyTuple_GET_SIZE(args) > 0) {
        PyErr_Format(PyExc_TypeError, "render_to_script_py() takes 0 positional arguments but %zd %s given",
                     PyTuple_GET_SIZE(args), PyTuple_GET_SIZE(args) == 1 ? "was" : "were");
        return nullptr;
    }
    // A borrowed reference, so it is not released.
    PyObject* code_format = kwargs ? PyDict_GetItemString(kwargs, "code_format") : nullptr;
    render_script::CodeFormat format{};
    try {
        format = read_code_format_keyword(code_format);
    } catch (const render_script::CodeFormatError& e) {
        // Each kind of CodeFormatError becomes the matching Python exception; an unknown kind
        // becomes a plain Exception.
        PyObject* type = e.kind() == render_script::CodeFormatErrorKind::ValueError  ? PyExc_ValueError
                         : e.kind() == render_script::CodeFormatErrorKind::TypeError ? PyExc_TypeError
                                                                                      : PyExc_Exception;
        PyErr_SetString(type, e.what());
        return nullptr;
    } catch (const PythonErrorSet&) {
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_TypeError, "expected either a str or dict for enum");
        return nullptr;
    }
    params::RenderParams doc;
    try {
        // Only `code_format` given: the default document.
        if (PyDict_GET_SIZE(kwargs) > 1) doc = read_render_params(kwargs);
    } catch (const PythonErrorSet& e) {
        // Some Python errors stay set and propagate unchanged; the others are turned into a
        // message prefixed with where they happened and go through `panic`.
        if (passes_through_as_itself(e)) return nullptr;
        std::string why = e.located(fetch_error_text());
        return panic(why);
    } catch (const std::exception& e) {
        return panic(e.what());
    }
    try {
        std::string out = render_script::render_to_script(doc, format);
        // Decoded with "strict", unlike text() above, so output that is not valid UTF-8 raises
        // instead of being replaced.
        return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict");
    } catch (const std::exception& e) {
        return panic(e.what());
    }
}

}  // namespace kelvo::bindings::python
