// Reading the request document from Python values, on the caller's thread with the
// interpreter lock held. Failures throw kelvo::ReadError with the reader's message (or
// PythonErrorSet... never: a Python error raised by user code, such as a failing truth
// test, is folded into the ReadError's text and chained as its cause by the caller).
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/bindings/py.hpp"
#include "core/json_read.hpp"
#include "core/params.hpp"

namespace kelvo::bindings::python {

// Reads the keyword dict of a request call. Keys in `own_keywords` belong to the
// function itself and are ignored here.
params::RenderParams read_render_params(PyObject* kwargs);

// The generic conversion of a Python value to JSON: None, bools, 64-bit integers,
// floats, texts, sequences, sets, mappings and dataclass instances. Bytes become a JSON
// binary value. `layer_params` mode turns NaN and infinities into null and refuses bytes.
json::Json to_json(PyObject* value, bool layer_params_mode = false);

}  // namespace kelvo::bindings::python
