// The extension module `kelvo_bound._internal` and the frame its request functions share.
//
// A request call: arguments and document are read on the caller's thread (interpreter
// lock held) -> a future is made on the caller's running loop -> the body runs as a task
// on the runtime's workers (no lock) -> a blocking-pool thread takes the lock and hands
// the result to the loop with call_soon_threadsafe. Cancelling the future wakes the task,
// which abandons the body at its next suspension and drops everything it holds.
//
// Failures: argument errors are TypeErrors; an unreadable document raises PanicException
// (a BaseException, so `except Exception` does not swallow it); anything that fails inside
// the body raises TaskPanicError from the awaitable.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/bindings/document_reader.hpp"
#include "core/bindings/fetch_batch.hpp"
#include "core/bindings/logging_bridge.hpp"
#include "core/bindings/py.hpp"
#include "core/bindings/request_locals.hpp"
#include "core/bindings/python_store_calls.hpp"
#include "core/bindings/requests.hpp"
#include "core/error.hpp"
#include "core/gpu/context.hpp"
#include "core/log.hpp"
#include "core/render_stores.hpp"
#include "core/runtime/in_flight.hpp"
#include "core/runtime/lazy_pool.hpp"
#include "core/runtime/request_executor.hpp"
#include "core/timings.hpp"

namespace kelvo::bindings::python {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kResultCheckFailed = "result check failed: ";
constexpr std::string_view kTaskPanicked = "request task panicked: ";

PyObject* g_panic_exception = nullptr;       // case B
PyObject* g_task_panic_error = nullptr;      // case C

void report_panic(std::string_view message) {
    std::fprintf(stderr, "kelvo: panicked: %.*s\n", static_cast<int>(message.size()), message.data());
}

// Raises the case-B exception on the caller's thread. When a Python error is pending
// (raised by user code during reading), it becomes the new exception's cause. Failed
// result checks (an unreadable document, say) carry their fixed text first; a panic
// with a message of its own (the logging bridge that cannot be made) does not.
PyObject* raise_panic(std::string_view message, bool result_check = true) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = result_check ? fmt::format("{}{}", kResultCheckFailed, message) : std::string(message);
    report_panic(text);
    Ref exc = Ref::steal(PyObject_CallFunction(g_panic_exception, "s#", text.data(), static_cast<Py_ssize_t>(text.size())));
    if (exc && value) PyException_SetCause(exc.get(), Ref::borrow(value).release());
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (exc) PyErr_SetObject(g_panic_exception, exc.get());
    return nullptr;
}

// Runs a reading step: ReadError and the host's conversion errors become case B; an
// error raised by Python code of the caller's objects is raised as itself.
template <class F>
bool read_or_panic(F&& f) {
    try {
        f();
        return true;
    } catch (const PythonErrorSet& e) {
        if (passes_through_as_itself(e)) return false;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        std::string text = "unknown Python error";
        if (value) {
            if (Ref s = Ref::steal(PyObject_Str(value))) {
                Py_ssize_t n;
                if (const char* d = PyUnicode_AsUTF8AndSize(s.get(), &n)) text = std::string(d, static_cast<std::size_t>(n));
            }
            PyErr_Clear();
        }
        PyErr_Restore(type, value, traceback);
        raise_panic(e.located(std::move(text)));
    } catch (const std::exception& e) {
        raise_panic(e.what());
    }
    return false;
}

// ---- request locals: the caller's loop and a copy of its context ----

// ---- cancellation ----

struct CancelState {
    asio::any_io_executor executor;
    std::shared_ptr<asio::steady_timer> wake;
    // Marked cancelled at once, for the draws that run without suspending: the signal
    // below waits for the request's strand, which such a draw keeps busy.
    std::weak_ptr<runtime::RequestLocals> locals;
    std::atomic<bool> sent{false};
};

void free_cancel_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<CancelState>*>(PyCapsule_GetPointer(capsule, "kelvo.cancel"));
}

// The future's done-callback: a cancelled future sends the cancellation signal once.
PyObject* on_future_done(PyObject* self, PyObject* future) {
    auto* state = static_cast<std::shared_ptr<CancelState>*>(PyCapsule_GetPointer(self, "kelvo.cancel"));
    if (!state) return nullptr;
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True && !(*state)->sent.exchange(true)) {
        if (auto locals = (*state)->locals.lock()) locals->cancelled.store(true, std::memory_order_relaxed);
        auto wake = (*state)->wake;
        asio::post((*state)->executor, [wake] { wake->cancel(); });
    }
    Py_RETURN_NONE;
}

PyMethodDef g_done_callback_def = {"_kelvo_request_done", on_future_done, METH_O, nullptr};

// Runs on the loop: completes the future unless it was cancelled meanwhile.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_kelvo_complete expects (future, method, value)");
        return nullptr;
    }
    Ref cancelled = Ref::steal(PyObject_CallMethod(args[0], "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() == Py_True) Py_RETURN_NONE;
    return PyObject_CallOneArg(args[1], args[2]);
}

PyMethodDef g_completer_def = {"_kelvo_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(complete_future)),
                               METH_FASTCALL, nullptr};
PyObject* g_completer = nullptr;

// ---- delivery ----

struct Outcome {
    std::variant<std::monostate, Converter, std::exception_ptr> value;  // monostate: cancelled
};

struct FutureRefs {
    PyObject* future = nullptr;
    PyObject* loop = nullptr;
    FutureRefs(PyObject* f, PyObject* l) : future(f), loop(l) {}
    FutureRefs(const FutureRefs&) = delete;
    ~FutureRefs() { release_refs({future, loop}); }
};

bool future_cancelled(PyObject* future) {
    Ref r = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!r) {
        PyErr_Print();
        return false;
    }
    return r.get() == Py_True;
}

// Whether the event loop is closed; a loop that cannot say counts as open.
bool loop_closed(PyObject* loop) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);  // kept: this is asked while one may be pending
    Ref r = Ref::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return r.get() == Py_True;
}

// The threads that hand each request's result to Python. Handing it over takes the
// interpreter lock, which the caller's thread may keep a while: a small pool of their own
// keeps that wait off the workers.
asio::thread_pool& result_delivery() {
    static auto* pool = new runtime::LazyPool(4);
    return pool->get();
}

// Ends `in_flight` (the request's count) just before the result is handed over, so that
// a caller who looks at the process's memory once its await returns finds what the
// request freed already given back; on the paths that hand nothing over the caller ends it.
void deliver(std::shared_ptr<FutureRefs> refs, const std::shared_ptr<PythonLocals>& locals, Outcome outcome,
             std::shared_ptr<runtime::InFlight>& in_flight) {
    // Nobody is left to receive a result, and requests cut short by the exit would only
    // fill standard error with their panics.
    if (interpreter_exiting()) return;
    with_python_lock([&] {
        // Python references are released here, under the lock, rather than by whichever
        // thread drops the last C++ owner later.
        locals->release_python_refs();
        struct ReleaseFuture {
            FutureRefs& refs;
            ~ReleaseFuture() {
                drop_reference(std::exchange(refs.future, nullptr));
                drop_reference(std::exchange(refs.loop, nullptr));
            }
        } release_future{*refs};
        // A request nobody awaited outlives its loop when `asyncio.run` returns first. A
        // closed loop takes nothing any more, so the request ends without a word: its
        // failure too, which is then most often the closed loop itself (a store read it
        // could no longer schedule) and could reach nobody anyway.
        if (loop_closed(refs->loop)) return;
        std::string panic_text;
        // A KeyboardInterrupt or SystemExit of the code behind a store call: the caller's
        // await raises it as itself, as it would had that code run on the caller's loop.
        Ref passed;
        if (auto* e = std::get_if<std::exception_ptr>(&outcome.value)) {
            try {
                std::rethrow_exception(*e);
            } catch (const PassedPythonException& exception) {
                passed = Ref::borrow(exception.exception());
            } catch (...) {
            }
            if (!passed) {
                panic_text = fmt::format("{}{}", kTaskPanicked, describe(*e));
                report_panic(panic_text);
            }
        }
        if (std::holds_alternative<std::monostate>(outcome.value) || future_cancelled(refs->future)) return;
        const char* method_name = "set_result";
        Ref value;
        if (auto* convert = std::get_if<Converter>(&outcome.value)) {
            value = Ref::steal((*convert)());
            if (!value) {
                // The body's result could not become a Python value: that Python error is
                // the request's result.
                PyObject *type, *exc, *traceback;
                PyErr_Fetch(&type, &exc, &traceback);
                PyErr_NormalizeException(&type, &exc, &traceback);
                if (traceback && exc) PyException_SetTraceback(exc, traceback);
                Py_XDECREF(type);
                Py_XDECREF(traceback);
                value = Ref::steal(exc);
                method_name = "set_exception";
            }
        } else if (passed) {
            value = std::move(passed);
            method_name = "set_exception";
        } else {
            value = Ref::steal(PyObject_CallFunction(g_task_panic_error, "s#", panic_text.data(),
                                                     static_cast<Py_ssize_t>(panic_text.size())));
            method_name = "set_exception";
        }
        if (!value) {
            PyErr_Print();
            return;
        }
        Ref method = Ref::steal(PyObject_GetAttrString(refs->future, method_name));
        if (!method) {
            PyErr_Print();
            return;
        }
        // The Python value holds the result now; the body's own copy goes first.
        outcome = Outcome{};
        Py_BEGIN_ALLOW_THREADS
        in_flight.reset();
        Py_END_ALLOW_THREADS
        Ref scheduled = Ref::steal(PyObject_CallMethod(refs->loop, "call_soon_threadsafe", "OOOO", g_completer,
                                                       refs->future, method.get(), value.get()));
        // The loop may have closed since it was asked: then the result is dropped as above.
        if (!scheduled && loop_closed(refs->loop)) PyErr_Clear();
        else if (!scheduled) PyErr_Print();
    });
}

Task<Outcome> run_guarded(Task<Converter> body) {
    try {
        Converter convert = co_await std::move(body);
        co_return Outcome{std::move(convert)};
    } catch (const runtime::RequestCancelled&) {
        co_return Outcome{};
    } catch (...) {
        co_return Outcome{std::current_exception()};
    }
}

Task<void> wait_for_cancel(std::shared_ptr<asio::steady_timer> wake) {
    try {
        co_await wake->async_wait(asio::use_awaitable);
    } catch (...) {
        // Woken by cancel(): that is the signal. Any other end also just returns.
    }
}

// A request function's call as a script writes it, and the name of what it answers.
struct CallForm {
    const char* call;    // "render_py(**doc)"
    const char* answer;  // "rgba"
};

// The loop running on this thread. Without one, asyncio's RuntimeError gains the way to
// run the request `form` from plain code, which is where a first script meets it: each
// step, written under the module's name in the examples, is one a script takes as it is.
Ref running_loop(PyObject* asyncio, CallForm form) {
    Ref loop = Ref::steal(PyObject_CallMethod(asyncio, "get_running_loop", nullptr));
    if (loop || !PyErr_ExceptionMatches(PyExc_RuntimeError)) return checked(loop.release());
    const std::string text = fetch_error_text();
    PyErr_Format(PyExc_RuntimeError,
                 "%s; a request is awaited inside a coroutine, run from plain code by asyncio.run: "
                 "import kelvo_bound._internal as kelvo, then async def main(): return await kelvo.%s, then "
                 "%s = asyncio.run(main()) (a notebook cell awaits it directly)",
                 text.c_str(), form.call, form.answer);
    throw PythonErrorSet{};
}

// Steps 6 to 10 of a request call, reading from `stores` (the store module's dict of the
// moment; null without that module). Steals nothing; returns a new reference to the future.
PyObject* start_request(Task<Converter> body, PyObject* stores, CallForm form) {
    Ref asyncio = checked(PyImport_ImportModule("asyncio"));
    Ref loop = running_loop(asyncio.get(), form);
    Ref contextvars = checked(PyImport_ImportModule("contextvars"));
    Ref context = checked(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
    pin_request_stores(context.get(), stores);

    auto locals = std::make_shared<PythonLocals>(Ref::borrow(loop.get()).release(), context.release());
    auto executor = runtime::request_executor(locals);
    auto state = std::make_shared<CancelState>();
    state->executor = executor;
    state->locals = locals;
    state->wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());

    Ref future = checked(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    Ref capsule = checked(PyCapsule_New(new std::shared_ptr<CancelState>(state), "kelvo.cancel", free_cancel_capsule));
    Ref callback = checked(PyCFunction_New(&g_done_callback_def, capsule.get()));
    checked(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));

    auto refs = std::make_shared<FutureRefs>(Ref::borrow(future.get()).release(), loop.release());
    auto wake = state->wake;
    auto in_flight = std::make_shared<runtime::InFlight>();
    asio::co_spawn(
        executor,
        [body = std::move(body), wake]() mutable -> Task<Outcome> {
            using namespace asio::experimental::awaitable_operators;
            auto raced = co_await (run_guarded(std::move(body)) || wait_for_cancel(wake));
            if (raced.index() == 1) co_return Outcome{};
            co_return std::move(std::get<0>(raced));
        },
        [refs, locals, in_flight](std::exception_ptr error, Outcome outcome) mutable {
            if (error) outcome = Outcome{error};
            asio::post(result_delivery(), [refs = std::move(refs), locals = std::move(locals),
                                           outcome = std::move(outcome), in_flight = std::move(in_flight)]() mutable {
                deliver(std::move(refs), locals, std::move(outcome), in_flight);
                in_flight.reset();  // when nothing was handed over
            });
        });
    return future.release();
}

// ---- argument binding, in CPython's own wording ----

// Binds `names` from positional and keyword arguments. Returns false with TypeError set.
// `document` receives the remaining keywords (nullptr when there are none).
bool bind_arguments(const char* function, std::initializer_list<const char*> names, PyObject* args, PyObject* kwargs,
                    std::vector<PyObject*>& bound, Ref& document) {
    Py_ssize_t npos = PyTuple_GET_SIZE(args);
    auto count = static_cast<Py_ssize_t>(names.size());
    if (npos > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", function, count,
                     count == 1 ? "" : "s", npos, npos == 1 ? "was" : "were");
        return false;
    }
    bound.assign(names.size(), nullptr);
    for (Py_ssize_t i = 0; i < npos; ++i) bound[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        document = checked(PyDict_Copy(kwargs));
        std::size_t i = 0;
        for (const char* name : names) {
            PyObject* value = PyDict_GetItemString(document.get(), name);
            if (value) {
                if (bound[i]) {
                    PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)", function,
                                 name, i + 1);
                    return false;
                }
                bound[i] = value;
                Py_INCREF(value);  // kept alive past its removal from the copy
                PyDict_DelItemString(document.get(), name);
            }
            ++i;
        }
        if (PyDict_GET_SIZE(document.get()) == 0) document = Ref();
    }
    std::size_t i = 0;
    for (const char* name : names) {
        if (!bound[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, name, i + 1);
            return false;
        }
        ++i;
    }
    return true;
}

// Keyword-bound values were given a reference of their own in bind_arguments.
struct BoundRefs {
    std::vector<PyObject*>& bound;
    Py_ssize_t positional;
    ~BoundRefs() {
        for (std::size_t i = static_cast<std::size_t>(positional); i < bound.size(); ++i) Py_XDECREF(bound[i]);
    }
};

// Steps 3 to 10 once the function's own arguments are bound: the document, then
// `read_more` (the brush description; unreadable is a panic like the document), the
// store handles, and the task made by `make_body`.
template <class ReadMore, class MakeBody>
PyObject* request_call(CallForm form, PyObject* document, ReadMore&& read_more, MakeBody&& make_body) {
    params::RenderParams doc;
    timings::PhaseClock clock;
    if (!read_or_panic([&] { doc = document ? read_render_params(document) : params::RenderParams{}; })) return nullptr;
    clock.lap("document read");
    clock.log("request");
    if (!read_or_panic(read_more)) return nullptr;
    StoreHandles handles;
    if (!read_or_panic([&] { handles.handles = render::stores_from_params(doc); })) return nullptr;
    try {
        // The numbers and the stores of one moment: every key the request reads comes
        // from the stores registered now, and is remembered under their numbers.
        ServedStores served = served_stores();
        handles.registrations = std::move(served.registrations);
        return start_request(make_body(std::move(doc), std::move(handles)), served.stores.get(), form);
    } catch (const PythonErrorSet&) {
        return nullptr;
    } catch (const std::exception& e) {
        return raise_panic(e.what());
    }
}

template <class MakeBody>
PyObject* request_call(CallForm form, PyObject* document, MakeBody&& make_body) {
    return request_call(form, document, [] {}, std::forward<MakeBody>(make_body));
}

PyObject* render_py(PyObject*, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> bound;
    Ref document;
    if (!bind_arguments("render_py", {}, args, kwargs, bound, document)) return nullptr;
    return request_call({"render_py(**doc)", "rgba"}, document.get(), [](params::RenderParams doc, StoreHandles h) {
        return render_body(std::move(doc), std::move(h));
    });
}

PyObject* pick_py(PyObject*, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> bound;
    Ref document;
    bool ok = bind_arguments("pick_py", {"screen_x", "screen_y"}, args, kwargs, bound, document);
    BoundRefs keep{bound, PyTuple_GET_SIZE(args)};
    if (!ok) return nullptr;
    float xy[2];
    const char* names[2] = {"screen_x", "screen_y"};
    for (int i = 0; i < 2; ++i) {
        double v = PyFloat_AsDouble(bound[static_cast<std::size_t>(i)]);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "pick_py() argument '%s' must be a real number, not %s", names[i],
                         Py_TYPE(bound[static_cast<std::size_t>(i)])->tp_name);
            return nullptr;
        }
        xy[i] = static_cast<float>(v);
    }
    return request_call({"pick_py(x, y, **doc)", "picked"}, document.get(),
                        [x = xy[0], y = xy[1]](params::RenderParams doc, StoreHandles h) {
                            return pick_body(std::move(doc), std::move(h), x, y);
                        });
}

PyObject* brush_py(PyObject*, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> bound;
    Ref document;
    bool ok = bind_arguments("brush_py", {"brush_params"}, args, kwargs, bound, document);
    BoundRefs keep{bound, PyTuple_GET_SIZE(args)};
    if (!ok) return nullptr;
    render_traits::BrushParams brush;
    // Read after the document, so an unreadable document is the error reported first.
    auto read_brush = [&] { brush = read_brush_params(bound[0]); };
    return request_call({"brush_py(brush, **doc)", "brushed"}, document.get(), read_brush,
                        [&](params::RenderParams doc, StoreHandles h) {
                            return brush_body(std::move(doc), std::move(h), std::move(brush));
                        });
}

PyObject* extent_py(PyObject*, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> bound;
    Ref document;
    if (!bind_arguments("extent_py", {}, args, kwargs, bound, document)) return nullptr;
    return request_call({"extent_py(**doc)", "extents"}, document.get(), [](params::RenderParams doc, StoreHandles h) {
        return extent_body(std::move(doc), std::move(h));
    });
}

PyObject* log_info_py(PyObject*, PyObject* args, PyObject* kwargs) {
    std::vector<PyObject*> bound;
    Ref extra;
    bool ok = bind_arguments("log_info", {"s"}, args, kwargs, bound, extra);
    BoundRefs keep{bound, PyTuple_GET_SIZE(args)};
    if (!ok) return nullptr;
    if (extra) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        PyDict_Next(extra.get(), &pos, &key, &value);
        PyErr_Format(PyExc_TypeError, "log_info() got an unexpected keyword argument '%U'", key);
        return nullptr;
    }
    PyObject* s = bound[0];
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, "log_info() argument 's' must be str, not %s", Py_TYPE(s)->tp_name);
        return nullptr;
    }
    std::string text;
    try {
        text = utf8(s);
    } catch (const PythonErrorSet&) {
        return nullptr;
    }
    // Released while the record is written: the bridge takes the lock itself, as it does
    // for records from worker threads.
    Py_BEGIN_ALLOW_THREADS
    log::info(text);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* render_to_script_call(PyObject*, PyObject* args, PyObject* kwargs) {
    return render_to_script_py(args, kwargs, [](std::string_view m) { return raise_panic(m); });
}

// What help() shows: the text signature (CPython reads it from the first line, up to the
// "--" line) and then the documentation. The document's keys are listed once, under
// render_py; the other request functions refer to it.
constexpr char kLogInfoDoc[] = R"(log_info(s)
--

Write the text s as one info record of kelvo's own logger
(Python logger "kelvo_core.bindings.python"). Returns None.

Raises TypeError when s is not a str.)";

constexpr char kRenderDoc[] = R"(render_py(**kwds)
--

Render a plot. Returns an awaitable of bytes: a future of the event loop running at the
call, so call it inside a coroutine (`await kelvo.render_py(...)`); plain scripts run
such a coroutine with asyncio.run.

The keyword arguments are the document. A call without keywords renders the default
(100 x 100 pixels, no layers); a call with any keyword also needs
  plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": name,
                                                    "layer_params": {...}}, ...]},
the layers drawn in list order. The layer types:
  PointLayer, Point3dLayer, RectLayer, LineLayer, BitmapLayer, BitmaskLayer, TextLayer,
  CurveLayer, PolygonLayer, AxisLinearLayer, AxisBandLayer, BarPlotLayer,
  HistogramLayer, PrecomputedHistogramLayer, LegendColormapQuantitativeLayer,
  LegendPointSizeQuantitativeLayer, OmeZarrBitmapLayer, OmeZarrBitmaskLayer,
  OmeZarrBitmapMultiscaleLayer, OmeZarrBitmaskMultiscaleLayer, ZarrPointLayer,
  ZarrPoint3dLayer, ZarrBarPlotLayer, ZarrHistogramLayer, AdataZarrDotPlotLayer.
Each reads the keys it defines from its layer_params and ignores every other key, so a
misspelt key draws the default without an error. Each type's keys, with their value
types and named values, are listed in the type stub shipped beside this module,
kelvo_bound/_internal.pyi, as the TypedDict named after the type with "Params" added
(PointLayer: PointLayerParams); a type checker such as mypy flags a key or a value that
is not there.

Top-level keys, all optional, with their defaults:

  width=100, height=100      output size in pixels (int)
  format="Raster"            "Raster" for RGBA rows, "Vector" for SVG
  margin_left, margin_right, margin_top, margin_bottom=None
                             pixels between the canvas edges and the plot area
                             (None counts as 0); axes and legends draw in them
  aspect_ratio_mode="Contain"
                             how the data square [0, 1] x [0, 1] maps onto the plot
                             area: "Ignore" stretches it over the whole area (x and y
                             scaled separately), "Contain" fits it as the largest square
                             inside, "Cover" as the smallest square around it
  aspect_ratio_alignment_mode="Center"
                             where that square sits: "Center", "Start" or "End"
  camera_view=None           16 floats, a column-major 4 x 4 matrix; to show data
                             [x0, x1] x [y0, y1]: sx = 1 / (x1 - x0), sy = 1 / (y1 - y0),
                             [sx, 0, 0, 0,  0, sy, 0, 0,  0, 0, 1, 0,
                              sx * (1 - x0 - x1), sy * (1 - y0 - y1), 0, 1]
  device_pixel_ratio=1.0     screen pixels per CSS pixel (does not scale the output)
  stores=None                {name: {"store_type": ..., "store_params": {...}}} naming the
                             stores registered with kelvo_bound.zarr.register_store
  wait_for_store_gets=True   False: draw without data a store reports not ready yet
  timeout=None               load time limit in milliseconds (None: one day)
  cache_enabled=True         remember loaded arrays, shared by the worker threads
  svg_compression_enabled=False
                             "Vector" output compressed with LZ-String (16-bit units,
                             high byte first)
  svg_include_document=True  False: the layers' SVG group without the <svg> document
  render_backend=None, compute_backend=None
                             "Gpu" requires a GPU; "Cpu" for both makes none (vector
                             output only); None uses a GPU when there is one
  plot_id="default_plot", schema_version="0.1.23", view_mode="2d", pickable=False
                             carried into exported scripts

Returns, once awaited: for "Raster", width * height * 4 bytes of straight-alpha
(not premultiplied) RGBA, rows top first; for "Vector", the SVG text in UTF-8; then one
status byte, 1 when some data was not available yet (render again later), else 0.

Raises at the call: TypeError for positional arguments; RuntimeError without a running
event loop; PanicException (a BaseException, not an Exception) for a document that
cannot be read. The awaitable raises TaskPanicError for a failure inside the request:
an unknown layer type, unreadable layer parameters, columns of different lengths, a NaN
in a column, a store error, a GPU that is required but missing.)";

constexpr char kPickDoc[] = R"(pick_py(screen_x, screen_y, **kwds)
--

What lies under a screen point. Returns an awaitable of a dict.

screen_x and screen_y are canvas pixels from the bottom-left corner (y up, margins
included); kwds is the document, as for render_py (see help(render_py)).

Returns {"data_coord": {"TwoD": {"x": x, "y": y}} or None when the point lies outside
the plot area, "screen_coord": {"x": screen_x, "y": screen_y}, "layer_results":
[{"layer_id": str, "info": {str: str}}, ...]}: one entry for each layer that has
something under the point, in layer order; the keys of "info" are the layer type's own.

Raises as render_py does; TypeError when screen_x or screen_y is not a number.)";

constexpr char kBrushDoc[] = R"(brush_py(brush_params, **kwds)
--

Which elements lie inside a brush. Returns an awaitable of a dict. Only the
ZarrHistogramLayer answers; other layers are left out of the result.

brush_params: {"screen_vertices": [{"x": x, "y": y}, ...] (canvas pixels from the
bottom-left corner, margins included, y up, as pick_py takes them),
"brush_units_mode_x": "Pixels" | "Data" | "Normalized", "brush_units_mode_y": the
same, "brush_mode": "Rect" | "RangeX" | "RangeY" | "Polygon"}, all four required.
kwds is the document, as for render_py.

A ZarrHistogramLayer answers a "RangeX" brush when vertical ("RangeY" when
horizontal), and nothing to the other modes: the smallest and largest x (y) of the
vertices, read on the view's framing (the plot area's left edge, margin_left, is the
left end of what camera_view shows), give its "info" {"min": str, "max": str} in data
units. The unit modes are not used: vertices are always read as pixels, "Data" too.

Returns {"layer_results": [{"layer_id": str, "info": {str: str},
"element_info": {str: [str, ...]}}, ...]}.

Raises as render_py does; PanicException also for brush_params that cannot be read.)";

constexpr char kExtentDoc[] = R"(extent_py(**kwds)
--

The data ranges of the layers. Returns an awaitable of a dict. Only the
PrecomputedHistogramLayer and the ZarrHistogramLayer answer.

kwds is the document, as for render_py (see help(render_py)).

Returns {"layer_results": [{"layer_id": str, "x": (min, max), "y": (min, max),
"z": (min, max) or None}, ...]}.

Raises as render_py does.)";

constexpr char kRenderToScriptDoc[] = R"(render_to_script_py(**kwds)
--

The document as a program or page that draws the same plot. Returns a str, at once.

code_format (required) is one of "ExpressionRust", "ScriptRust", "ExpressionPython",
"ScriptPython", "ExpressionR", "ScriptR", "ExpressionJs", "ScriptJs", "ExpressionJsx",
"ScriptReact", "ScriptHtml", "ScriptHtmlReact", "Json", "ScriptBash"; the other
keywords are the document, as for render_py (see help(render_py)).

Raises ValueError when code_format is missing, Exception when it names no format,
TypeError when it is neither a str nor a dict, and PanicException (a BaseException)
when the document cannot be read.)";

PyMethodDef g_functions[] = {
    {"log_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(log_info_py)), METH_VARARGS | METH_KEYWORDS,
     kLogInfoDoc},
    {"render_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(render_py)), METH_VARARGS | METH_KEYWORDS,
     kRenderDoc},
    {"pick_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(pick_py)), METH_VARARGS | METH_KEYWORDS,
     kPickDoc},
    {"brush_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(brush_py)), METH_VARARGS | METH_KEYWORDS,
     kBrushDoc},
    {"extent_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(extent_py)), METH_VARARGS | METH_KEYWORDS,
     kExtentDoc},
    {"render_to_script_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(render_to_script_call)),
     METH_VARARGS | METH_KEYWORDS, kRenderToScriptDoc},
};

// Long enough for the GPU work and the store calls of the requests in flight to end (each
// stops at its next GPU step or lock); short enough that a driver call or a store status
// call that never returns cannot hold the exit.
constexpr std::chrono::seconds kExitBound{10};

// Whether Python calls `gpu::guard_process_exit` once it has finalised.
bool g_exit_guard_registered = false;

// Waits, at most `bound`, until `done()` holds, with the interpreter lock released. Ctrl-C
// ends the wait: the KeyboardInterrupt is then pending. True when `done()` held.
template <class Done>
bool wait_interruptibly(std::chrono::milliseconds bound, Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) return false;
    }
    return true;
}

// Whether the store module's own threads run no read (a mapping store's). Its exit step
// leaves them to this one, so that one bound covers the whole exit. A Python error (a
// Ctrl-C that arrived meanwhile) is left pending and ends the wait.
bool store_reads_idle() {
    static PyObject* name = PyUnicode_InternFromString("kelvo_bound.zarr");  // kept for the process
    if (!name) return true;
    Ref module = Ref::steal(PyImport_GetModule(name));
    if (!module) return true;  // never imported: no reads
    Ref idle = Ref::steal(PyObject_CallMethod(module.get(), "_reads_idle", nullptr));
    if (!idle) return true;
    return PyObject_IsTrue(idle.get()) != 0;
}

PyObject* mark_exiting(PyObject*, PyObject*) {
    // Workers stop taking the interpreter lock, and no GPU instance or device is started
    // from now on; GPU work in flight stops at its next step.
    begin_interpreter_exit();
    gpu::close_for_exit(std::chrono::milliseconds(0));
    // Before the interpreter finalises (a thread still inside Python then would be ended
    // mid-call) and the C runtime runs the GPU driver's own finalisers (no thread may be
    // inside the driver then).
    const bool drained =
        wait_interruptibly(kExitBound, [] { return lock_users_gone() && gpu::drained() && store_reads_idle(); }) &&
        !PyErr_Occurred();
    if (!drained) {
        gpu::keep_exit_guarded();
        // Python's own table of exit functions was full: guard from here, a little earlier.
        if (!g_exit_guard_registered) gpu::guard_process_exit();
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}
PyMethodDef g_exit_hook_def = {"_kelvo_interpreter_exiting", mark_exiting, METH_NOARGS, nullptr};

// A child forked through Python (os.fork, a process pool) goes on using the GPU driver,
// whose locks it must not inherit held. Before the fork, with the interpreter lock
// released (the requests it waits for may need it to finish), no new device is made and
// the fork waits for the live ones to go; where some stay (a request that draws for a
// minute, or one that keeps its device while it waits for the forking thread itself), it
// waits instead until their work in flight and the running driver calls are over, all
// within one bound. fork() itself then waits for nothing, so no Python thread stops for
// longer than the bound.
constexpr std::chrono::milliseconds kForkDeviceWait{2000};

PyObject* before_fork(PyObject*, PyObject*) {
    Py_BEGIN_ALLOW_THREADS
    gpu::quiet_driver_for_fork(kForkDeviceWait, gpu::kForkBound);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}
PyMethodDef g_before_fork_def = {"_kelvo_before_fork", before_fork, METH_NOARGS, nullptr};

PyObject* after_fork_in_parent(PyObject*, PyObject*) {
    gpu::let_devices_after_fork();
    Py_RETURN_NONE;
}
PyMethodDef g_after_fork_def = {"_kelvo_after_fork_in_parent", after_fork_in_parent, METH_NOARGS, nullptr};

int register_fork_hooks() {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return -1;
    Ref before = Ref::steal(PyCFunction_New(&g_before_fork_def, nullptr));
    Ref after = Ref::steal(PyCFunction_New(&g_after_fork_def, nullptr));
    if (!before || !after) return -1;
    Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
    Ref no_arguments = Ref::steal(PyTuple_New(0));
    Ref hooks = Ref::steal(Py_BuildValue("{sOsO}", "before", before.get(), "after_in_parent", after.get()));
    if (!register_at_fork || !no_arguments || !hooks) return -1;
    return Ref::steal(PyObject_Call(register_at_fork.get(), no_arguments.get(), hooks.get())) ? 0 : -1;
}

int exec_module(PyObject* module) {
    try {
        install_logging_bridge();
    } catch (const std::exception& e) {
        if (PyErr_Occurred()) PyErr_Clear();
        if (!g_panic_exception)
            g_panic_exception = PyErr_NewException("kelvo_bound._internal.PanicException", PyExc_BaseException, nullptr);
        std::string what = e.what();
        // A sink that is already installed means this module ran before in this process.
        if (what.find("already installed") != std::string::npos)
            raise_panic("a log sink is already installed: the module can be initialised once per process");
        else
            raise_panic(what, false);
        return -1;
    }
    if (!g_panic_exception)
        g_panic_exception = PyErr_NewException("kelvo_bound._internal.PanicException", PyExc_BaseException, nullptr);
    g_task_panic_error = PyErr_NewException("kelvo_bound._internal.TaskPanicError", PyExc_Exception, nullptr);
    g_completer = PyCFunction_New(&g_completer_def, nullptr);
    if (!g_panic_exception || !g_task_panic_error || !g_completer) return -1;

    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef& def : g_functions) {
        Ref fn = Ref::steal(PyCFunction_NewEx(&def, nullptr, module_name.get()));
        if (!fn || PyModule_AddObjectRef(module, def.ml_name, fn.get()) < 0) return -1;
    }
    if (PyModule_AddObjectRef(module, "PanicException", g_panic_exception) < 0) return -1;
    if (PyModule_AddObjectRef(module, "TaskPanicError", g_task_panic_error) < 0) return -1;
    store_calls::install(&python_store_calls());
    import_file_bytes();
    guard_python_calls_across_forks();

    // Workers must stop calling into Python once the interpreter begins to exit.
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref hook = Ref::steal(PyCFunction_New(&g_exit_hook_def, nullptr));
    if (!hook) return -1;
    Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!registered) return -1;
    if (register_fork_hooks() < 0) return -1;
    // Called when Python has finalised, just before the C runtime's exit: the last
    // moment to guard the driver's finalisers from work that outlived the drain.
    g_exit_guard_registered = Py_AtExit(gpu::guard_process_exit) == 0;
    return 0;
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kelvo::bindings::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__internal(void) {
    return PyModuleDef_Init(&kelvo::bindings::python::g_module);
}
