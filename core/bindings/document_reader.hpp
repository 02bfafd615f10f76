// Reading the request document from Python values, on the caller's thread with the
// interpreter lock held. Failures throw kelvo::ReadError with the reader's message, or
// PythonErrorSet when Python code of the given objects raised (a failing truth test, say);
// that error is left set for the caller, which chains it as the cause of its own.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "core/bindings/py.hpp"
#include "core/json_read.hpp"
#include "core/params.hpp"

namespace kelvo::bindings::python {

// Runs a step of the reading in the frame of the key (or index) under which its value
// stands: a ReadError, or a Python error raised by the value's own code, then names it.
// As with json::within_index, a loop may pass its own counter and wrap the whole loop.
template <class Name, class F>
decltype(auto) located(Name&& name, F&& read) {
    try {
        return json::detail::named_by(name, std::forward<F>(read));
    } catch (PythonErrorSet& e) {
        name(e.path);
        throw;
    }
}
template <class F>
decltype(auto) at_key(std::string_view key, F&& read) {
    return located([key](auto& where) { where.within_key(key); }, std::forward<F>(read));
}
template <class F>
decltype(auto) at_index(const std::size_t& index, F&& read) {
    return located([&index](auto& where) { where.within_index(index); }, std::forward<F>(read));
}

// Reads the keyword dict of a request call (the function's own keywords already taken
// out, except `code_format`, which the document ignores like any key it does not define).
params::RenderParams read_render_params(PyObject* kwargs);

// Where a converted value stands in the request; the rules differ only in these ways.
enum class JsonMode {
    Generic,      // anything plain; a mapping key that is not text is kept as its JSON text
    Record,       // a value read as a record afterwards: every mapping key must be text
    Plot,         // `plot_params`: generic, except that each layer's `layer_params` ...
    PlotLayers,   //   (the layer list inside it)
    LayerEntry,   //   (one layer entry)
    LayerParams,  // ... is read this way: NaN and infinities give null in a list (a
                  // record's field keeps them, for its reader to refuse), byte strings
                  // and mapping keys that are not text fail
};

// The generic conversion of a Python value to JSON: None, bools, 64-bit integers,
// floats, texts, sequences, sets, mappings and dataclass instances. Bytes become a JSON
// binary value. Given `packed`, long lists of plain numbers inside a layer's parameters
// become packed nodes whose lists `packed` keeps (json_packed.hpp).
json::Json to_json(PyObject* value, JsonMode mode = JsonMode::Generic, json::PackedLists* packed = nullptr);

// A record read from Python (a mapping, or a dataclass instance by its fields): only the
// members named in `fields` are converted, each by `member` (by the record rule when
// null); values under other keys are never looked at, so they need not be plain data.
// Its keys must still be text, and a listed key given twice fails. Anything else is
// converted whole, for the record's reader to report.
using MemberToJson = json::Json (*)(std::string_view field, PyObject* value);
json::Json record_to_json(PyObject* value, std::span<const std::string_view> fields, MemberToJson member = nullptr);

// A list, tuple, set or registered sequence whose every element is converted by
// `element`; anything else is converted whole by the record rule.
json::Json sequence_to_json(PyObject* value, json::Json (*element)(PyObject*));

}  // namespace kelvo::bindings::python
