#include "core/bindings/py.hpp"

#include <pthread.h>
#include <unistd.h>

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

bool passes_through_as_itself(const PythonErrorSet& e) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return false;
    PyErr_NormalizeException(&type, &value, &traceback);
    // KeyboardInterrupt, SystemExit and the like are never the reader's, wherever raised.
    const bool own = traceback != nullptr || !PyErr_GivenExceptionMatches(type, PyExc_Exception);
    if (own && value && !e.path.empty()) {
        const std::string note = "raised while kelvo read " + e.path.text();
        Ref added = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        if (!added) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
    return own;
}

bool PassedPythonException::pending() {
    return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

PassedPythonException PassedPythonException::fetch(std::string_view context) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    std::string text = value ? type_name(value) : "an exception";
    if (value) {
        Ref str = Ref::steal(PyObject_Str(value));
        Py_ssize_t n = 0;
        const char* d = str ? PyUnicode_AsUTF8AndSize(str.get(), &n) : nullptr;
        if (d && n > 0) text += ": " + std::string(d, static_cast<std::size_t>(n));
        PyErr_Clear();
    }
    std::shared_ptr<PyObject> held(value, [](PyObject* o) {
        if (o) with_python_lock([o] { Py_DECREF(o); });
    });
    return PassedPythonException(context.empty() ? text : std::string(context) + ": " + text, std::move(held));
}

namespace {
std::atomic<bool> g_exiting{false};
std::atomic<int> g_lock_users{0};  // threads holding, or about to take, the lock
// Those of them inside a call given up (AbandonableCall): the exit does not wait for
// them. Below zero for a moment when a call ends as it is given up.
std::atomic<int> g_given_up_users{0};
thread_local int t_locks_held = 0;  // PythonLocks this thread holds

// The interpreter the library's threads run their Python calls in, and the lock under
// which one of them makes its thread state: making it takes the interpreter's lock on
// its list of thread states without holding the interpreter lock, and a child forked
// meanwhile inherited that list lock held and hung for ever in the interpreter's own
// step after the fork. fork() holds this lock across, so that no thread of the library
// is making its state then; each thread makes its state once and keeps it, so that it
// never takes the list lock again.
std::atomic<PyInterpreterState*> g_interpreter{nullptr};
std::mutex g_thread_state_making;
thread_local bool t_thread_state_made = false;

void make_thread_state() {
    if (t_thread_state_made) return;
    // A thread of Python's own has its state already.
    if (!PyGILState_GetThisThreadState()) {
        std::lock_guard making(g_thread_state_making);
        // Kept for the thread's life: a state made this way is never deleted by the
        // interpreter-lock calls, and the interpreter drops it when it finalises.
        PyThreadState_New(g_interpreter.load(std::memory_order_acquire));
    }
    t_thread_state_made = true;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// The thread state that holds the lock (before 3.12), or this thread's attached one: in
// either case this thread's own only while it holds the lock.
PyThreadState* lock_holder() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}
}  // namespace

bool interpreter_exiting() { return g_exiting.load(std::memory_order_acquire) || interpreter_finalizing(); }

bool may_touch_interpreter() {
    if (t_locks_held == 0) return true;
    // Once the interpreter is finalised this thread has no state of its own any more.
    PyThreadState* holder = lock_holder();
    return holder != nullptr && holder == PyGILState_GetThisThreadState();
}

std::optional<PythonLock> PythonLock::try_acquire() {
    g_lock_users.fetch_add(1, std::memory_order_acq_rel);
    if (interpreter_exiting()) {
        g_lock_users.fetch_sub(1, std::memory_order_acq_rel);
        return std::nullopt;
    }
    PythonLock lock;
    make_thread_state();
    // Unwound by the interpreter when finalisation began after the check above: `lock`
    // owns nothing then.
    lock.state_ = PyGILState_Ensure();
    lock.owned_ = true;
    ++t_locks_held;
    return lock;
}

PythonLock::~PythonLock() {
    // Unwound by the interpreter's exit (see `with_python_lock`), the lock is not this
    // thread's to release.
    if (!owned_ || !may_touch_interpreter()) return;
    --t_locks_held;
    PyGILState_Release(state_);
    g_lock_users.fetch_sub(1, std::memory_order_acq_rel);
}

void park_thread_for_good() {
    for (;;) ::pause();
}

void guard_python_calls_across_forks() {
    g_interpreter.store(PyInterpreterState_Get(), std::memory_order_release);
    static std::once_flag once;
    // Threads that waited for the lock when the process forked do not exist in the child;
    // its only thread has its state already.
    std::call_once(once, [] {
        pthread_atfork([] { g_thread_state_making.lock(); }, [] { g_thread_state_making.unlock(); },
                       [] {
                           g_lock_users.store(0);
                           g_given_up_users.store(0);
                           g_thread_state_making.unlock();
                       });
    });
}

void begin_interpreter_exit() { g_exiting.store(true, std::memory_order_release); }

// A call given up counts as gone while it is still inside. It leaves the given-up count
// before it lets go of the lock (and the lock user count), and the counts are read in the
// other order, so that no call that is not given up is ever taken for one.
bool lock_users_gone() {
    const int users = g_lock_users.load(std::memory_order_acquire);
    return users - g_given_up_users.load(std::memory_order_acquire) <= 0;
}

void AbandonableCall::give_up() noexcept {
    int inside = kInside;
    if (state_.compare_exchange_strong(inside, kGivenUpInside)) {
        g_given_up_users.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    int waiting = kWaiting;
    state_.compare_exchange_strong(waiting, kGivenUp);
}

void AbandonableCall::leave() noexcept {
    if (state_.exchange(kDone) == kGivenUpInside) g_given_up_users.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kelvo::bindings::python
