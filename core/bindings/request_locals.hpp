// The request-local Python state: the event loop running when the request function was
// called, and a copy of the caller's context variables. Store calls made anywhere inside
// the request schedule their awaitables there.
#pragma once

#include "core/bindings/py.hpp"
#include "core/runtime/request_executor.hpp"

namespace kelvo::bindings::python {

// Python references owned by C++ objects that may die on a worker thread: released under
// the lock, or leaked once the interpreter is exiting (touching it then would crash).
inline void release_refs(std::initializer_list<PyObject*> objects) {
    bool any = false;
    for (PyObject* o : objects) any = any || o;
    if (!any) return;
    with_python_lock([&] {
        for (PyObject* o : objects) Py_XDECREF(o);
    });
}

struct PythonLocals final : runtime::RequestLocals {
    PyObject* loop;
    PyObject* context;
    PythonLocals(PyObject* l, PyObject* c) : loop(l), context(c) {}
    ~PythonLocals() override { release_refs({loop, context}); }
    // With the lock held.
    void release_python_refs() {
        Py_CLEAR(loop);
        Py_CLEAR(context);
    }
};

// The locals of the request running on this thread, or nullptr.
inline PythonLocals* current_python_locals() {
    return dynamic_cast<PythonLocals*>(runtime::current_request_locals().get());
}

}  // namespace kelvo::bindings::python
