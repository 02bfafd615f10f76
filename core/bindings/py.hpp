// Small helpers over the CPython C API. Only the bindings include Python headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace kelvo::bindings::python {

// Whether this thread may touch Python objects now: true on Python's own threads, which
// hold the interpreter lock whenever they run this library's code, and on a worker
// inside `with_python_lock` unless the interpreter ended its call (see there).
bool may_touch_interpreter();

// Drops a reference where that is allowed; otherwise (a call the interpreter abandoned at
// its exit) the object is leaked: its interpreter is gone or going.
inline void drop_reference(PyObject* o) {
    if (o && may_touch_interpreter()) Py_DECREF(o);
}

// An owned reference. Destroying one needs the interpreter lock (see `drop_reference`).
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
            drop_reference(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { drop_reference(obj_); }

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

// Whether the pending Python error, thrown as `e` while a document was read, was raised by
// Python code of the caller's objects (a __bool__ or a __getitem__ that raised, a Ctrl-C
// that arrived meanwhile), rather than by the host's own conversion of a value of the
// wrong type. Such an error is the caller's: it stays pending, to be raised as itself,
// with a note naming where the value stood. The host's conversion errors (which carry
// no traceback, since no Python code ran) are the reader's to report.
bool passes_through_as_itself(const PythonErrorSet& e);

// A Python exception that reaches the request's caller as itself, not as the task-panic
// error: KeyboardInterrupt and SystemExit raised by the code behind a store call, as
// they would if that code ran on the caller's own loop. Holds the exception object, given
// back under the interpreter lock by whichever thread drops the last copy.
class PassedPythonException : public HostException {
public:
    // Whether the thread's current Python exception is one that passes. With the lock.
    static bool pending();
    // Takes the thread's current Python exception, which must be set; `context` and the
    // exception's text make the message. With the lock.
    static PassedPythonException fetch(std::string_view context);
    // Borrowed; with the lock.
    PyObject* exception() const noexcept { return value_.get(); }

private:
    PassedPythonException(std::string message, std::shared_ptr<PyObject> value)
        : HostException(std::move(message)), value_(std::move(value)) {}
    std::shared_ptr<PyObject> value_;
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
// pool); only `with_python_lock` takes it. `try_acquire` refuses once the interpreter is
// exiting (the exit hook has run, or finalisation has begun). The exit hook waits until
// every holder and would-be holder has let go, so no thread can be caught between "not
// exiting yet" and taking the lock while finalisation starts.
class PythonLock {
public:
    PythonLock(PythonLock&& other) noexcept : state_(other.state_), owned_(std::exchange(other.owned_, false)) {}
    PythonLock(const PythonLock&) = delete;
    PythonLock& operator=(const PythonLock&) = delete;
    PythonLock& operator=(PythonLock&&) = delete;
    ~PythonLock();

private:
    template <class Body>
    friend bool with_python_lock(Body&& body);
    static std::optional<PythonLock> try_acquire();
    PythonLock() = default;
    PyGILState_STATE state_{};
    bool owned_ = false;
};

// Never returns: the thread waits until the process ends.
[[noreturn]] void park_thread_for_good();

// Runs `body` holding the interpreter lock, on a thread that is not Python's own; false,
// without running it, once the interpreter is exiting. Exceptions of `body` pass through.
//
// The exit waits a bounded time for such calls; one still running then (a store status
// call that sleeps, say) wants the lock back after finalisation has begun, and CPython
// ends that thread by unwinding its stack. Frames that would release the lock or drop
// references then leak instead (they find the lock not theirs), and the unwinding stops
// here: the thread is parked, never entering or leaving the interpreter again, and the
// process ends with Python's own status. Catch-all handlers inside `body` must let the
// unwinding through (`abi::__forced_unwind`).
template <class Body>
bool with_python_lock(Body&& body) {
    try {
        std::optional<PythonLock> lock = PythonLock::try_acquire();
        if (!lock) return false;
        std::forward<Body>(body)();
        return true;
    } catch (abi::__forced_unwind&) {
        park_thread_for_good();
    }
}

// A call into Python that its caller may stop waiting for (a status peek that ran past
// the request's time limit, or whose request was cancelled), shared by the caller and the
// thread that makes the call. Once given up, the call no longer holds the interpreter's
// exit: nobody waits for its answer, and a call that never returns would otherwise keep
// the exit waiting until its bound.
class AbandonableCall {
public:
    // Runs `body` as `with_python_lock` does; a call given up before it started is not
    // made at all (and counts as run: nobody looks at its outcome).
    template <class Body>
    bool run(Body&& body) {
        return with_python_lock([&] {
            int expected = kWaiting;
            if (!state_.compare_exchange_strong(expected, kInside)) return;
            struct Leave {
                AbandonableCall& call;
                ~Leave() { call.leave(); }
            } leave{*this};
            std::forward<Body>(body)();
        });
    }
    // The caller stops waiting; any thread, any number of times.
    void give_up() noexcept;

private:
    void leave() noexcept;
    static constexpr int kWaiting = 0, kInside = 1, kGivenUpInside = 2, kGivenUp = 3, kDone = 4;
    std::atomic<int> state_{kWaiting};
};

// Called by the interpreter's atexit hook with the lock held: from now on no worker
// thread takes the lock. The hook then waits (`lock_users_gone`) until every thread that
// got past the check has finished its Python work, or makes a call given up, before
// finalisation begins.
void begin_interpreter_exit();
bool lock_users_gone();

// Called once, at import, with the interpreter lock held: the library's threads make their
// Python thread states in this interpreter, never while the process forks; and a child
// made by fork() counts no holder of the lock (the threads that were waiting for it
// stayed behind in the parent).
void guard_python_calls_across_forks();

}  // namespace kelvo::bindings::python
