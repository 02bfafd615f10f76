#include "core/bindings/py.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kelvo::bindings::python {

std::string utf8(PyObject* str) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &n);
    if (!data) throw PythonErrorSet{};
    return std::string(data, static_cast<std::size_t>(n));
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

std::string fetch_error_text() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    if (!v) return "unknown Python error";
    Ref text = Ref::steal(PyObject_Str(v.get()));
    if (!text) {
        PyErr_Clear();
        return "unknown Python error";
    }
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!data) {
        PyErr_Clear();
        return "unknown Python error";
    }
    return std::string(data, static_cast<std::size_t>(n));
}

namespace {
std::atomic<bool> g_exiting{false};
std::atomic<int> g_lock_users{0};  // threads holding, or about to take, the lock
}  // namespace

bool interpreter_exiting() { return g_exiting.load(std::memory_order_acquire); }

std::optional<PythonLock> PythonLock::try_acquire() {
    g_lock_users.fetch_add(1, std::memory_order_acq_rel);
    if (g_exiting.load(std::memory_order_acquire)) {
        g_lock_users.fetch_sub(1, std::memory_order_acq_rel);
        return std::nullopt;
    }
    PythonLock lock;
    lock.state_ = PyGILState_Ensure();
    lock.owned_ = true;
    return lock;
}

PythonLock::~PythonLock() {
    if (!owned_) return;
    PyGILState_Release(state_);
    g_lock_users.fetch_sub(1, std::memory_order_acq_rel);
}

void forget_lock_users_in_fork_children() {
    static std::once_flag once;
    // Threads that waited for the lock when the process forked do not exist in the child.
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { g_lock_users.store(0); }); });
}

void begin_interpreter_exit() { g_exiting.store(true, std::memory_order_release); }

bool lock_users_gone() { return g_lock_users.load(std::memory_order_acquire) == 0; }

}  // namespace kelvo::bindings::python
