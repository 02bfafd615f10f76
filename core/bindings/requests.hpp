// The bodies behind the request functions, as the bindings see them: each returns a
// Converter, run later with the interpreter lock held, that makes the Python result
// (a new reference, or nullptr with a Python error set).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/async.hpp"
#include "core/bindings/py.hpp"
#include "core/params.hpp"
#include "core/render_traits.hpp"

namespace kelvo::bindings::python {

using Converter = std::function<PyObject*()>;
using StoreHandles = render_traits::RequestStores;

Task<Converter> render_body(params::RenderParams doc, StoreHandles handles);
Task<Converter> pick_body(params::RenderParams doc, StoreHandles handles, float screen_x, float screen_y);
Task<Converter> brush_body(params::RenderParams doc, StoreHandles handles, render_traits::BrushParams brush);
Task<Converter> extent_body(params::RenderParams doc, StoreHandles handles);

render_traits::BrushParams read_brush_params(const json::Json& value);
// The brush description as Python gives it: only its four keys, and each vertex's "x"
// and "y", are read.
render_traits::BrushParams read_brush_params(PyObject* value);

// The synchronous exporter call; `panic` raises the case-B exception for an unreadable
// document and returns nullptr.
PyObject* render_to_script_py(PyObject* args, PyObject* kwargs, PyObject* (*panic)(std::string_view));

}  // namespace kelvo::bindings::python
