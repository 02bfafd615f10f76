#include "core/bindings/fetch_batch.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/bindings/file_bytes.hpp"
#include "core/bindings/request_locals.hpp"
#include "core/error.hpp"
#include "core/runtime/blocking_calls.hpp"
#include "core/runtime/in_flight.hpp"

namespace kelvo::bindings::python {
namespace {

namespace asio = boost::asio;

// One fetch's answer: its bytes; or an error; or, for an answer longer than the read can
// use, that length, nothing of it copied (`at_least` when only so much was looked at); or
// `undecided`, a native file read that left the answer to the store's own read.
struct FetchAnswer {
    zarr::Bytes value;
    std::string error;
    std::exception_ptr thrown;  // the fetch could not be started
    std::optional<std::uint64_t> oversized;
    bool at_least = false;
    bool undecided = false;

    static FetchAnswer bytes(zarr::Bytes value) {
        FetchAnswer a;
        a.value = std::move(value);
        return a;
    }
    static FetchAnswer failed(std::string error) {
        FetchAnswer a;
        a.error = std::move(error);
        return a;
    }
    static FetchAnswer too_long(std::uint64_t length, bool at_least = false) {
        FetchAnswer a;
        a.oversized = length;
        a.at_least = at_least;
        return a;
    }
    static FetchAnswer not_started(std::exception_ptr failure) {
        FetchAnswer a;
        a.thrown = std::move(failure);
        return a;
    }
    static FetchAnswer left_undecided() {
        FetchAnswer a;
        a.undecided = true;
        return a;
    }
};

// One fetch of a batch: its answer, set once by whoever answers it (the loop's thread,
// a file read, or the thread that could not start it).
struct FetchSlot {
    std::atomic<bool> sent = false;
    // While the store function is called and its awaitable scheduled, under the lock: a
    // capsule let go of meanwhile was never scheduled, and the failure that let it go is
    // the answer, not the capsule's.
    std::atomic<bool> starting = true;
    FetchAnswer answer;
};

// The fetches a read asks for together. The store function is called for all of them in
// one blocking call, the awaitables that must run on the event loop are scheduled there
// in one go, and the waiting coroutine is woken once, on its own executor, when the last
// of them has answered: a read of many small values hands its thread over a few times in
// all, not a few times for each value.
struct FetchBatch {
    asio::any_io_executor executor;
    asio::steady_timer wake;
    // The most bytes each read can use: an answer is measured against it before any of it
    // is copied. Set before the fetches start.
    const std::uint64_t most;
    std::unique_ptr<FetchSlot[]> slots;
    std::atomic<std::size_t> unanswered;
    bool done = false;  // on the executor

    FetchBatch(asio::any_io_executor ex, std::uint64_t most_bytes, std::size_t n)
        : executor(ex),
          wake(ex, asio::steady_timer::time_point::max()),
          most(most_bytes),
          slots(new FetchSlot[n]),
          unanswered(n) {}
};

using BatchPtr = std::shared_ptr<FetchBatch>;

void complete(const BatchPtr& batch, std::size_t i, FetchAnswer answer) {
    FetchSlot& slot = batch->slots[i];
    if (slot.sent.exchange(true)) return;
    slot.answer = std::move(answer);
    // The last answer wakes the waiter; the count orders every answer before that.
    if (batch->unanswered.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    asio::post(batch->executor, [batch] {
        batch->done = true;
        batch->wake.cancel();
    });
}

// Closes a coroutine that will never be awaited (its fetch was not scheduled, or the loop
// never ran it): dropped unclosed, Python would warn that it "was never awaited", which
// reads like a lost read. Under the lock; keeps any exception the caller has pending.
void close_unstarted(PyObject* awaitable) {
    if (!awaitable || !(PyCoro_CheckExact(awaitable) || PyGen_Check(awaitable))) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref closed = Ref::steal(PyObject_CallMethod(awaitable, "close", nullptr));
    if (!closed) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// A store function's awaitable until it is handed to the loop: closed if it never is.
class Unstarted {
public:
    explicit Unstarted(Ref awaitable) : awaitable_(std::move(awaitable)) {}
    Unstarted(Unstarted&&) = default;
    Unstarted& operator=(Unstarted&&) = delete;
    Unstarted(const Unstarted&) = delete;
    Unstarted& operator=(const Unstarted&) = delete;
    ~Unstarted() { close_unstarted(awaitable_.get()); }
    PyObject* get() const { return awaitable_.get(); }
    Ref hand_over() { return std::move(awaitable_); }

private:
    Ref awaitable_;
};

// What a capsule of the Python side holds: one slot of a batch and, until the loop starts
// it, its awaitable. The starter and the done-callback share it.
struct SlotStart {
    BatchPtr batch;
    std::size_t index;
    Unstarted awaitable;

    void complete_with_error(std::string error) const { complete(batch, index, FetchAnswer::failed(std::move(error))); }
};

SlotStart* slot_start(PyObject* capsule) { return static_cast<SlotStart*>(PyCapsule_GetPointer(capsule, "kelvo.fetch")); }

// Every task the fetches start on a loop, held until it ends: asyncio keeps only weak
// references to tasks, and a task that waits for something only it references (a future
// of a connection that was dropped, say) would otherwise be collected while pending, and
// the fetch would fail though nothing failed. With the lock; made once per process.
PyObject* running_fetches() {
    static PyObject* tasks = PySet_New(nullptr);
    return tasks;
}

// The capsule dies with the last Python object that could still answer: the starter
// (when the loop never ran it, for example because it was closed) or the done-callback
// (when the task ended without calling it). Without an answer by then none will come,
// and the fetch would wait forever.
void free_slot_capsule(PyObject* capsule) {
    auto* slot = slot_start(capsule);
    if (!slot) {
        PyErr_Clear();
        return;
    }
    if (!slot->batch->slots[slot->index].starting.load()) slot->complete_with_error("Failed to await future: CancelledError");
    delete slot;
}

// A bytes object's memory, read where it lies: bytes objects never change, and the
// buffer holds a reference to the object, given back under the interpreter lock by
// whichever thread lets go of the buffer last (leaked once the interpreter is exiting).
zarr::Bytes hold_bytes_object(PyObject* o) {
    Py_INCREF(o);
    std::shared_ptr<const void> owner(o, [](PyObject* held) {
        with_python_lock([held] { Py_DECREF(held); });
    });
    const std::span view(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return std::make_shared<const zarr::ByteBuffer>(view, std::move(owner));
}

constexpr const char* kAcceptedBytes =
    "bytes, bytearray, a buffer of 1-byte items (a memoryview, a numpy uint8 array) or a sequence of ints from 0 "
    "to 255";

FetchAnswer refuse_bytes(std::string_view answered) {
    return FetchAnswer::failed(
        fmt::format("Failed to extract bytes from Python object: got {}; expected {}", answered, kAcceptedBytes));
}

// Whether a buffer format (struct module syntax) is one integer.
bool integer_format(const char* format) {
    if (!format) return false;
    std::string_view f(format);
    if (!f.empty() && std::string_view("@=<>!").find(f.front()) != std::string_view::npos) f.remove_prefix(1);
    return f.size() == 1 && std::string_view("bBhHiIlLqQnN").find(f.front()) != std::string_view::npos;
}

// The answer of `n` bytes refused when the read can use fewer; nothing otherwise.
std::optional<FetchAnswer> too_long(std::uint64_t n, std::uint64_t most) {
    if (n <= most) return std::nullopt;
    return FetchAnswer::too_long(n);
}

// A buffer's bytes in C order, copied in one piece (the exporter may change them later),
// once its length is known to fit the read. A strided view (a slice with a step, a
// transposed array) is gathered in the same copy. Items wider than a byte are refused
// with the reason, except integers, which are left to be read as a sequence of ints
// (nullopt), each of them one byte of the answer.
std::optional<FetchAnswer> extract_buffer(PyObject* o, std::uint64_t most) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0)
        return refuse_bytes(fmt::format("{} whose buffer cannot be read ({})", type_name(o), describe_python_error()));
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const auto length = static_cast<std::uint64_t>(view.len);
    if (view.itemsize != 1) {
        if (integer_format(view.format) && PySequence_Check(o)) {
            if (auto refused = too_long(length / static_cast<std::uint64_t>(view.itemsize), most)) return refused;
            return std::nullopt;
        }
        return refuse_bytes(fmt::format("{} of {}-byte items (format {})", type_name(o), view.itemsize,
                                        view.format ? view.format : "B"));
    }
    if (auto refused = too_long(length, most)) return refused;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(view.len));
    if (PyBuffer_ToContiguous(out.data(), &view, view.len, 'C') < 0)
        return refuse_bytes(fmt::format("{} whose buffer cannot be read ({})", type_name(o), describe_python_error()));
    return FetchAnswer::bytes(zarr::make_bytes(std::move(out)));
}

// Bytes (kept, not copied); bytearray and any other buffer of 1-byte items, copied in
// one piece; or any other sequence of ints 0..255, element by element; never str. Each
// is measured against `most` before anything of it is copied or converted.
FetchAnswer extract_bytes(PyObject* o, std::uint64_t most) {
    if (PyBytes_Check(o)) {
        if (auto refused = too_long(static_cast<std::uint64_t>(PyBytes_GET_SIZE(o)), most)) return *refused;
        return FetchAnswer::bytes(hold_bytes_object(o));
    }
    if (PyObject_CheckBuffer(o))
        if (std::optional<FetchAnswer> read = extract_buffer(o, most)) return std::move(*read);
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return refuse_bytes(type_name(o));
    // Measured before it is made a list: a sequence that is no list or tuple is copied.
    const Py_ssize_t claimed = PySequence_Size(o);
    if (claimed < 0) return FetchAnswer::failed("Failed to extract bytes from Python object: " + describe_python_error());
    if (auto refused = too_long(static_cast<std::uint64_t>(claimed), most)) return *refused;
    Ref fast = Ref::steal(PySequence_Fast(o, "expected a sequence"));
    if (!fast) return FetchAnswer::failed("Failed to extract bytes from Python object: " + describe_python_error());
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    if (auto refused = too_long(static_cast<std::uint64_t>(n), most)) return *refused;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
        long v = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
        if (v < 0 || v > 255 || PyErr_Occurred()) {
            if (PyErr_Occurred()) PyErr_Clear();
            return refuse_bytes(fmt::format("a {} whose element {} is not an int from 0 to 255", type_name(o), i));
        }
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    }
    return FetchAnswer::bytes(zarr::make_bytes(std::move(out)));
}

// The awaitable's done-callback, on the loop's thread.
PyObject* on_fetch_done(PyObject* self, PyObject* future) {
    auto* slot = slot_start(self);
    if (!slot) return nullptr;
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) {
        slot->complete_with_error("Failed to await future: " + describe_python_error());
        Py_RETURN_NONE;
    }
    if (cancelled.get() == Py_True) {
        slot->complete_with_error("Failed to await future: CancelledError");
        Py_RETURN_NONE;
    }
    Ref result = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
    if (!result) {
        slot->complete_with_error("Failed to await future: " + describe_python_error());
        Py_RETURN_NONE;
    }
    complete(slot->batch, slot->index, extract_bytes(result.get(), slot->batch->most));
    Py_RETURN_NONE;
}
PyMethodDef g_fetch_done_def = {"_kelvo_fetch_done", on_fetch_done, METH_O, nullptr};

// On the loop: wraps the awaitable of `capsule` in a task, holds the task until it ends
// and watches it, answering through the capsule's slot.
void start_fetch(PyObject* capsule) {
    auto* slot = slot_start(capsule);
    if (!slot) {
        PyErr_Clear();
        return;
    }
    // Closed here unless the task took it: a task that could not be made never runs it.
    Unstarted awaitable(slot->awaitable.hand_over());
    PyObject* running = running_fetches();
    Ref asyncio = running ? Ref::steal(PyImport_ImportModule("asyncio")) : Ref();
    Ref task = asyncio ? Ref::steal(PyObject_CallMethod(asyncio.get(), "ensure_future", "O", awaitable.get())) : Ref();
    if (task) awaitable.hand_over();
    // Let go of once it ends, after the callback below: callbacks run in the order added.
    Ref callback = task ? Ref::steal(PyCFunction_New(&g_fetch_done_def, capsule)) : Ref();
    Ref added = callback ? Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", callback.get())) : Ref();
    Ref discard = added ? Ref::steal(PyObject_GetAttrString(running, "discard")) : Ref();
    Ref released = discard ? Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", discard.get())) : Ref();
    if (!released || PySet_Add(running, task.get()) < 0)
        slot->complete_with_error("Failed to await future: " + describe_python_error());
}

// Scheduled on the loop: starts the fetch of every capsule of a tuple.
PyObject* start_fetches(PyObject*, PyObject* capsules) {
    const Py_ssize_t n = PyTuple_Size(capsules);
    for (Py_ssize_t i = 0; i < n; ++i) start_fetch(PyTuple_GET_ITEM(capsules, i));
    Py_RETURN_NONE;
}
PyMethodDef g_start_fetches_def = {"_kelvo_start_fetch", start_fetches, METH_O, nullptr};

// Under the lock: schedules the awaitables (slot index, awaitable) on the request's
// event loop in one call, each with a callback that answers through its slot. When the
// loop refuses, every one of them answers the refusal. An awaitable that is not
// scheduled, or that the loop never starts, is closed.
void schedule_on_loop(const std::vector<StoreCall>& calls, const BatchPtr& batch,
                      std::vector<std::pair<std::size_t, Unstarted>>& awaitables) {
    try {
        const StoreCall& first = calls[awaitables.front().first];
        PyObject* loop = nullptr;
        PyObject* context = nullptr;
        Ref running;
        if (PythonLocals* locals = current_python_locals(); locals && locals->loop) {
            loop = locals->loop;
            context = locals->context;
        } else {
            Ref events = Ref::steal(PyImport_ImportModule("asyncio.events"));
            running = events ? Ref::steal(PyObject_CallMethod(events.get(), "_get_running_loop", nullptr)) : Ref();
            if (!running) first.fail_with_python_error("Failed to create future");
            if (running.get() == Py_None) first.fail_here("Failed to create future: no event loop for the awaitable");
            loop = running.get();
        }
        Ref capsules = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(awaitables.size())));
        if (!capsules) first.fail_with_python_error("Failed to create future");
        for (std::size_t k = 0; k < awaitables.size(); ++k) {
            auto& [index, awaitable] = awaitables[k];
            std::unique_ptr<SlotStart> start(new SlotStart{batch, index, Unstarted(awaitable.hand_over())});
            PyObject* capsule = PyCapsule_New(start.get(), "kelvo.fetch", free_slot_capsule);
            if (!capsule) first.fail_with_python_error("Failed to create future");
            start.release();
            PyTuple_SET_ITEM(capsules.get(), static_cast<Py_ssize_t>(k), capsule);
        }
        Ref starter = Ref::steal(PyCFunction_New(&g_start_fetches_def, nullptr));
        Ref call_soon = starter ? Ref::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe")) : Ref();
        Ref call_args = call_soon ? Ref::steal(PyTuple_Pack(2, starter.get(), capsules.get())) : Ref();
        Ref kwargs = call_args ? Ref::steal(PyDict_New()) : Ref();
        if (kwargs && context && PyDict_SetItemString(kwargs.get(), "context", context) < 0) kwargs = Ref();
        Ref handle = kwargs ? Ref::steal(PyObject_Call(call_soon.get(), call_args.get(), kwargs.get())) : Ref();
        if (!handle) first.fail_with_python_error("Failed to create future");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const PassedPythonException&) {
        // A KeyboardInterrupt or SystemExit goes to the caller once, with the first key.
        complete(batch, awaitables.front().first, FetchAnswer::not_started(std::current_exception()));
        for (auto& [i, awaitable] : awaitables) complete(batch, i, FetchAnswer::failed("Failed to create future"));
    } catch (const std::exception& e) {
        // The refusal names the first key; each of the others names its own.
        const std::string first_where = calls[awaitables.front().first].where() + ": ";
        std::string_view why(e.what());
        if (why.starts_with(first_where)) why.remove_prefix(first_where.size());
        complete(batch, awaitables.front().first, FetchAnswer::not_started(std::current_exception()));
        for (auto& [i, awaitable] : awaitables) complete(batch, i, FetchAnswer::failed(std::string(why)));
    }
}

// kelvo_bound._files, once imported: the directory store's reads, which are made here.
std::atomic<const FileBytesApi*> g_file_api = nullptr;

// A directory store's read made here, without the interpreter lock: the key copied and
// the directory held from the moment the awaitable was described.
class FileRead {
public:
    FileRead(const FileBytesApi& api, const FileReadRequest& described, std::size_t slot)
        : api_(api), key_(described.key, described.key_size), request_(described), slot_(slot) {
        request_.key = key_.c_str();
    }
    FileRead(const FileRead&) = delete;
    FileRead& operator=(const FileRead&) = delete;
    ~FileRead() { api_.release_root(request_.root_hold); }

    // Reads the file into the slot, a whole file no further than one byte past what the
    // read can use; an undecided answer as such. Kept blocks go back to the pool from
    // whichever thread lets go of the value.
    void answer(const BatchPtr& batch) {
        const bool capped = !request_.has_length && !request_.has_suffix && batch->most < UINT64_MAX;
        if (capped) {
            request_.has_length = true;
            request_.length = batch->most + 1;
        }
        try {
            FileValue value;
            switch (api_.read(&request_, &value)) {
                case FileReadOutcome::Read: {
                    std::shared_ptr<const void> owner(value.block, api_.release);
                    if (value.size > batch->most) return complete(batch, slot_, FetchAnswer::too_long(value.size, capped));
                    const std::span bytes(value.data, static_cast<std::size_t>(value.size));
                    return complete(batch, slot_,
                                    FetchAnswer::bytes(std::make_shared<const zarr::ByteBuffer>(bytes, std::move(owner))));
                }
                case FileReadOutcome::Missing:
                    return complete(batch, slot_, FetchAnswer::bytes(std::make_shared<const zarr::ByteBuffer>()));
                case FileReadOutcome::Undecided:
                    break;
            }
        } catch (const std::exception&) {
            // Out of memory for the value's holder: the store's own read answers.
        }
        complete(batch, slot_, FetchAnswer::left_undecided());
    }

private:
    const FileBytesApi& api_;
    std::string key_;
    FileReadRequest request_;
    std::size_t slot_;
};

// The value of a fetch the store module answered as it was asked (a dict's value), which
// is taken here without the event loop; null for any other awaitable. With the lock.
PyObject* answered_value(PyObject* answered_type, PyObject* awaitable) {
    if (!answered_type || Py_TYPE(awaitable) != reinterpret_cast<PyTypeObject*>(answered_type)) return nullptr;
    Ref value = Ref::steal(PyObject_GetAttrString(awaitable, "value"));
    if (!value) PyErr_Clear();
    // None when reading the value raised: awaited on the loop, the awaitable raises it there.
    return value && value.get() != Py_None ? value.get() : nullptr;  // kept alive by the awaitable
}

// Starts every fetch of `batch`, slot i being `calls[i]`, on the thread of a blocking
// call (the store function is synchronous Python that may take its time): the function
// is called for each under one holding of the lock; an answer the store module gave at
// once is taken as it is, the awaitables that must run on the event loop are scheduled
// there in one go, and, when `native_reads` allows, a directory store's files are read
// here once the lock is let go (a read of a regular file does not block for long, and
// another thread would only add a hand-over). A fetch that cannot be started answers
// its failure, so that the batch waits for its slots alone.
void start_now(const std::vector<StoreCall>& calls, const BatchPtr& batch, bool native_reads) {
    std::vector<std::unique_ptr<FileRead>> reads;
    const bool ran = with_python_lock([&] {
        const FileBytesApi* api = native_reads ? g_file_api.load(std::memory_order_acquire) : nullptr;
        Ref module = Ref::steal(PyImport_GetModule(Ref::steal(PyUnicode_FromString(kStoreModule)).get()));
        Ref answered_type = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_Answered")) : Ref();
        if (!answered_type) PyErr_Clear();
        std::vector<std::pair<std::size_t, Unstarted>> on_loop;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            try {
                Ref awaitable = call_store_function(calls[i]);
                FileReadRequest described;
                if (api && api->describe(awaitable.get(), &described)) {
                    try {
                        reads.push_back(std::make_unique<FileRead>(*api, described, i));
                    } catch (...) {
                        api->release_root(described.root_hold);
                        throw;
                    }
                } else if (PyObject* value = answered_value(answered_type.get(), awaitable.get())) {
                    complete(batch, i, extract_bytes(value, batch->most));
                } else {
                    on_loop.emplace_back(i, Unstarted(std::move(awaitable)));
                }
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                complete(batch, i, FetchAnswer::not_started(std::current_exception()));
            }
        }
        if (!on_loop.empty()) schedule_on_loop(calls, batch, on_loop);
        // Still under the lock: no Python object of the fetches can be let go of before.
        for (std::size_t i = 0; i < calls.size(); ++i) batch->slots[i].starting = false;
    });
    if (!ran) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            batch->slots[i].starting = false;
            complete(batch, i, FetchAnswer::failed("the Python interpreter is exiting"));
        }
    }
    for (const auto& read : reads) read->answer(batch);
}

// Starts the batch (start_now) and waits for its last answer, holding no lock.
Task<BatchPtr> run_batch(std::shared_ptr<const std::vector<StoreCall>> calls, std::uint64_t most, bool native_reads) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto batch = std::make_shared<FetchBatch>(executor, most, calls->size());
    runtime::post_blocking_call([calls, batch, native_reads] { start_now(*calls, batch, native_reads); });
    if (!batch->done) {
        try {
            co_await batch->wake.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            // Woken by the answer; otherwise the request was cancelled (below).
        }
    }
    if (!batch->done) throw boost::system::system_error(asio::error::operation_aborted);
    co_return batch;
}

// One fetch's answer as the storage interface gives it: the bytes, or what to throw.
zarr::ValueResult result_of(const StoreCall& call, const FetchAnswer& got, std::uint64_t most) {
    zarr::ValueResult result;
    try {
        if (got.thrown) std::rethrow_exception(got.thrown);
        if (got.oversized) throw zarr::OversizedAnswer(call.store, call.key, *got.oversized, most, got.at_least);
        if (!got.error.empty()) call.fail_here("{}", got.error);
        result.bytes = got.value;
    } catch (...) {
        result.error = std::current_exception();
    }
    return result;
}

}  // namespace

// The store function's answers for every call, each as bytes that `most` bytes hold at
// most, in one batch.
Task<std::vector<zarr::ValueResult>> fetch_many(std::vector<StoreCall> calls, std::uint64_t most) {
    std::vector<zarr::ValueResult> out(calls.size());
    if (calls.empty()) co_return out;
    auto asked = std::make_shared<const std::vector<StoreCall>>(std::move(calls));
    BatchPtr batch = co_await run_batch(asked, most, true);
    // The files read here that did not settle their answer: the store's own read answers,
    // as it answers when awaited from Python. The store function is called once more for
    // each, and its awaitable runs on the event loop.
    std::vector<std::size_t> undecided;
    for (std::size_t i = 0; i < asked->size(); ++i)
        if (batch->slots[i].answer.undecided) undecided.push_back(i);
    BatchPtr again;
    if (!undecided.empty()) {
        auto retried = std::make_shared<std::vector<StoreCall>>();
        for (std::size_t i : undecided) retried->push_back((*asked)[i]);
        again = co_await run_batch(std::move(retried), most, false);
    }
    for (std::size_t i = 0, u = 0; i < asked->size(); ++i) {
        const bool retried = u < undecided.size() && undecided[u] == i;
        out[i] = result_of((*asked)[i], retried ? again->slots[u++].answer : batch->slots[i].answer, most);
    }
    co_return out;
}

// One store function's answer as bytes, which `most` bytes hold at most.
Task<zarr::Bytes> fetch(StoreCall call, std::uint64_t most) {
    std::vector<StoreCall> one{std::move(call)};
    std::vector<zarr::ValueResult> got = co_await fetch_many(std::move(one), most);
    if (got[0].error) std::rethrow_exception(got[0].error);
    co_return *got[0].bytes;
}

void import_file_bytes() {
    // The capsule's lookup walks attributes from the package: the submodule must be imported.
    Ref module = Ref::steal(PyImport_ImportModule(kFileBytesModule));
    auto* api = module ? static_cast<const FileBytesApi*>(PyCapsule_Import(kFileBytesCapsule, 0)) : nullptr;
    if (!api) {
        PyErr_Clear();
        return;
    }
    runtime::on_last_request_end(api->trim);
    g_file_api.store(api, std::memory_order_release);
}

}  // namespace kelvo::bindings::python
