#include "core/bindings/python_store_calls.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/bindings/fetch_batch.hpp"
#include "core/bindings/store_call.hpp"
#include "core/runtime/blocking_calls.hpp"

namespace kelvo::bindings::python {
namespace {

using store_calls::ZarrPeekResult;

// A status call, on the thread that runs it, which blocks for as long as the store's
// status takes.
ZarrPeekResult status_now(const StoreCall& call, AbandonableCall& abandonable) {
    ZarrPeekResult answer{};
    const bool ran = abandonable.run([&] {
        Ref result = call_store_function(call);
        // Anything with __index__ is an int here (numpy integers, for one), as Python's own
        // integer conversions take it.
        Ref index = Ref::steal(PyNumber_Index(result.get()));
        if (!index) {
            if (PassedPythonException::pending()) throw PassedPythonException::fetch(call.where());
            call.fail_here("Python store call failed: {} returned {}, expected an int: {}", call.function,
                           type_name(result.get()), describe_python_error());
        }
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(index.get(), &overflow);
        if (overflow != 0 || value < 0 || value > 255) {
            Ref text = Ref::steal(PyObject_Str(index.get()));
            Py_ssize_t n = 0;
            const char* d = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
            if (!d) PyErr_Clear();
            call.fail_here("Python store call failed: {} returned {}, not a byte", call.function,
                           d ? std::string_view(d, static_cast<std::size_t>(n)) : std::string_view("an int"));
        }
        if (value > 2) call.fail_here("Invalid ZarrPeekResult value from Python");
        answer = static_cast<ZarrPeekResult>(value);
    });
    if (!ran) call.fail_here("the Python interpreter is exiting");
    return answer;
}

// A status call awaited without holding a worker: a status that sleeps or waits for I/O
// holds up only the request that asked. A wait that ends before the answer (the time
// limit, or the request, gave up) gives the call up: it does not hold the exit.
Task<ZarrPeekResult> status_call(StoreCall call) {
    struct GiveUpUnlessAnswered {
        std::shared_ptr<AbandonableCall> call = std::make_shared<AbandonableCall>();
        bool answered = false;
        ~GiveUpUnlessAnswered() {
            if (!answered) call->give_up();
        }
    } waiting;
    // Made, then awaited: g++ 12 mishandles temporaries inside a co_await expression.
    Task<ZarrPeekResult> blocking = runtime::blocking_call(
        [call = std::move(call), abandonable = waiting.call] { return status_now(call, *abandonable); });
    ZarrPeekResult answer = co_await std::move(blocking);
    waiting.answered = true;
    co_return answer;
}

class PythonStoreCalls final : public store_calls::StoreCalls {
    using Args = StoreCall::Args;

public:
    Task<ZarrPeekResult> zarr_get_status(std::string store, std::string key) override {
        return status_call({"zarr_get_status", Args::NameKey, std::move(store), std::move(key)});
    }
    Task<zarr::Bytes> zarr_get(std::string store, std::string key, std::uint64_t most_bytes) override {
        return fetch({"zarr_get", Args::NameKey, std::move(store), std::move(key)}, most_bytes);
    }
    Task<std::vector<zarr::ValueResult>> zarr_get_many(std::string store, std::vector<std::string> keys,
                                                       std::uint64_t most_bytes) override {
        std::vector<StoreCall> calls;
        calls.reserve(keys.size());
        for (std::string& key : keys) calls.push_back({"zarr_get", Args::NameKey, store, std::move(key)});
        return fetch_many(std::move(calls), most_bytes);
    }
    Task<ZarrPeekResult> zarr_get_range_from_offset_status(std::string store, std::string key, std::uint64_t offset,
                                                           std::uint64_t length) override {
        return status_call(
            {"zarr_get_range_from_offset_status", Args::Offset, std::move(store), std::move(key), offset, length});
    }
    Task<zarr::Bytes> zarr_get_range_from_offset(std::string store, std::string key, std::uint64_t offset,
                                                 std::uint64_t length) override {
        return fetch({"zarr_get_range_from_offset", Args::Offset, std::move(store), std::move(key), offset, length},
                     length);
    }
    Task<ZarrPeekResult> zarr_get_range_from_end_status(std::string store, std::string key,
                                                        std::uint64_t length) override {
        return status_call({"zarr_get_range_from_end_status", Args::Suffix, std::move(store), std::move(key), length});
    }
    Task<zarr::Bytes> zarr_get_range_from_end(std::string store, std::string key, std::uint64_t length) override {
        return fetch({"zarr_get_range_from_end", Args::Suffix, std::move(store), std::move(key), length}, length);
    }
};

}  // namespace

store_calls::StoreCalls& python_store_calls() {
    // Never destroyed: worker threads may still reach it while the process exits.
    static auto* calls = new PythonStoreCalls;
    return *calls;
}

ServedStores served_stores() {
    // The module replaces its (stores, numbers) pair, never changes it, on every
    // (un)registration: the same object stands for the same numbers. Both statics are
    // only touched with the lock.
    static PyObject* last_served = nullptr;
    static auto* last = new std::shared_ptr<const render_traits::StoreRegistrations>;
    Ref module = Ref::steal(PyImport_GetModule(Ref::steal(PyUnicode_FromString(kStoreModule)).get()));
    if (!module) {
        PyErr_Clear();
        return {};
    }
    Ref served = Ref::steal(PyObject_GetAttrString(module.get(), "_served"));
    if (!served || !PyTuple_Check(served.get()) || PyTuple_GET_SIZE(served.get()) != 2 ||
        !PyDict_Check(PyTuple_GET_ITEM(served.get(), 0)) || !PyDict_Check(PyTuple_GET_ITEM(served.get(), 1))) {
        PyErr_Clear();
        return {};
    }
    Ref stores = Ref::borrow(PyTuple_GET_ITEM(served.get(), 0));
    if (served.get() == last_served) return {*last, std::move(stores)};
    PyObject* dict = PyTuple_GET_ITEM(served.get(), 1);
    render_traits::StoreRegistrations numbers;
    PyObject *name, *number;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &name, &number)) {
        Py_ssize_t n;
        const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &n) : nullptr;
        const unsigned long long value = PyLong_Check(number) ? PyLong_AsUnsignedLongLong(number) : 0;
        // A name that is no UTF-8 text cannot appear in a document either.
        if (!text || PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        numbers.emplace_back(std::string(text, static_cast<std::size_t>(n)), value);
    }
    std::sort(numbers.begin(), numbers.end());
    Py_XDECREF(last_served);
    last_served = served.release();
    *last = std::make_shared<const render_traits::StoreRegistrations>(std::move(numbers));
    return {*last, std::move(stores)};
}

void pin_request_stores(PyObject* context, PyObject* stores) {
    if (!stores) return;
    Ref module = Ref::steal(PyImport_GetModule(Ref::steal(PyUnicode_FromString(kStoreModule)).get()));
    Ref var = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_request_stores")) : Ref();
    if (!var || !PyContextVar_CheckExact(var.get())) {
        PyErr_Clear();
        return;
    }
    if (PyContext_Enter(context) < 0) throw PythonErrorSet();
    Ref token = Ref::steal(PyContextVar_Set(var.get(), stores));
    const bool exited = PyContext_Exit(context) == 0;
    if (!token || !exited) throw PythonErrorSet();
}

Task<store_calls::ZarrPeekResult> zarr_get_status(std::string store_name, std::string key) {
    return python_store_calls().zarr_get_status(std::move(store_name), std::move(key));
}

Task<zarr::Bytes> zarr_get(std::string store_name, std::string key) {
    return python_store_calls().zarr_get(std::move(store_name), std::move(key), store_calls::kAnyLength);
}

}  // namespace kelvo::bindings::python
