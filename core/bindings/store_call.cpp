#include "core/bindings/store_call.hpp"

#include "core/bindings/request_locals.hpp"

namespace kelvo::bindings::python {

// "KeyError: 'x'" for the current Python exception, which is cleared.
std::string describe_python_error() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    std::string name = t ? reinterpret_cast<PyTypeObject*>(t.get())->tp_name : "Exception";
    std::string text;
    if (v) {
        if (Ref s = Ref::steal(PyObject_Str(v.get()))) {
            Py_ssize_t n;
            if (const char* d = PyUnicode_AsUTF8AndSize(s.get(), &n)) text.assign(d, static_cast<std::size_t>(n));
        }
        PyErr_Clear();
    }
    return text.empty() ? name : name + ": " + text;
}

PyObject* StoreCall::make_args() const {
    const auto s = static_cast<Py_ssize_t>(store.size()), k = static_cast<Py_ssize_t>(key.size());
    switch (args) {
        case Args::NameKey: return Py_BuildValue("(s#s#)", store.data(), s, key.data(), k);
        case Args::Offset:
            return Py_BuildValue("(s#s#KK)", store.data(), s, key.data(), k, static_cast<unsigned long long>(a),
                                 static_cast<unsigned long long>(b));
        case Args::Suffix:
            return Py_BuildValue("(s#s#K)", store.data(), s, key.data(), k, static_cast<unsigned long long>(a));
    }
    return nullptr;
}

void StoreCall::fail_with_python_error(std::string_view what) const {
    if (PassedPythonException::pending()) throw PassedPythonException::fetch(where());
    fail("{}: {}: {}", where(), what, describe_python_error());
}

namespace {

// fn(*args) in a copy of the calling request's context, where the stores it started with
// are pinned; outside a request, in the thread's own context. A copy, because a context
// is entered by one thread at a time and a request's calls come from several.
Ref call_in_request_context(PyObject* fn, PyObject* args) {
    PythonLocals* locals = current_python_locals();
    if (!locals || !locals->context) return Ref::steal(PyObject_CallObject(fn, args));
    Ref context = Ref::steal(PyContext_Copy(locals->context));
    if (!context || PyContext_Enter(context.get()) < 0) return Ref();
    Ref result = Ref::steal(PyObject_CallObject(fn, args));
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The callee leaves the context as it found it, or this fails and names it.
    if (PyContext_Exit(context.get()) < 0) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return Ref();
    }
    PyErr_Restore(type, value, traceback);
    return result;
}

}  // namespace

Ref call_store_function(const StoreCall& call) {
    Ref args = Ref::steal(call.make_args());
    if (!args) call.fail_with_python_error("Python store call failed");
    Ref module = Ref::steal(PyImport_ImportModule(kStoreModule));
    if (!module) call.fail_with_python_error("Python store call failed");
    Ref fn = Ref::steal(PyObject_GetAttrString(module.get(), call.function));
    if (!fn) call.fail_with_python_error("Python store call failed");
    Ref result = call_in_request_context(fn.get(), args.get());
    if (!result) call.fail_with_python_error("Python store call failed");
    return result;
}

}  // namespace kelvo::bindings::python
