// Small helpers over the CPython C API. Only the bindings include Python headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace kelvo::bindings::python {

// An owned reference. Destroying one needs the interpreter lock.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// Thrown when a Python call failed and left its exception set; the exception is still
// the thread's current one and the catcher decides what to do with it. While a document
// is read, `path` says where the value stood whose conversion raised (empty elsewhere).
struct PythonErrorSet {
    KeyPath path;

    // The exception's text with the path in front, as a ReadError's message has it.
    std::string located(std::string text) const { return path.empty() ? text : path.text() + ": " + text; }
};

inline PyObject* check(PyObject* o) {
    if (!o) throw PythonErrorSet{};
    return o;
}

inline Ref checked(PyObject* o) { return Ref::steal(check(o)); }

// The text of the current Python exception (str of it), clearing it. Used where the
// exception becomes part of one of the library's own messages.
std::string fetch_error_text();

std::string type_name(PyObject* o);

std::string utf8(PyObject* str);

// True once the interpreter has begun to exit: from then on no worker thread may take
// the interpreter lock (CPython ends a thread that does so during finalisation, which
// would unwind through C++ frames).
bool interpreter_exiting();

// The interpreter lock for a thread that is not Python's own (workers, the blocking
// pool). `try_acquire` refuses once the interpreter is exiting. The exit hook waits
// until every holder and would-be holder has let go, so no thread can be caught
// between "not exiting yet" and taking the lock while finalisation starts.
class PythonLock {
public:
    static std::optional<PythonLock> try_acquire();
    PythonLock(PythonLock&& other) noexcept : state_(other.state_), owned_(std::exchange(other.owned_, false)) {}
    PythonLock(const PythonLock&) = delete;
    PythonLock& operator=(const PythonLock&) = delete;
    PythonLock& operator=(PythonLock&&) = delete;
    ~PythonLock();

private:
    PythonLock() = default;
    PyGILState_STATE state_{};
    bool owned_ = false;
};

// Called by the interpreter's atexit hook with the lock held: from now on no worker
// thread takes the lock. The hook then waits (`lock_users_gone`) until every thread that
// got past the check has finished its Python work, before finalisation begins.
void begin_interpreter_exit();
bool lock_users_gone();

// Makes a child made by fork() count no holder of the lock: the threads that were
// waiting for it stayed behind in the parent. Once per process.
void forget_lock_users_in_fork_children();

}  // namespace kelvo::bindings::python
