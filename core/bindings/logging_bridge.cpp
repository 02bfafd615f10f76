// Forwards the library's log records to Python's logging module.
//
// The logger cache is touched only while the interpreter lock is held, so it needs no
// mutex of its own: a library mutex held while waiting for the interpreter lock could
// deadlock against a Python thread that calls into the library.
#include "core/bindings/logging_bridge.hpp"

#include <string>
#include <unordered_map>

#include "core/error.hpp"
#include "core/log.hpp"

namespace kelvo::bindings::python {
namespace {

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return 40;
        case log::Level::Warn: return 30;
        case log::Level::Info: return 20;
        case log::Level::Debug: return 10;
        case log::Level::Trace: return 5;
    }
    return 20;
}

class PythonLoggingSink final : public log::Sink {
public:
    explicit PythonLoggingSink(Ref logging) : logging_(std::move(logging)) {}

    void write(const log::Record& record) noexcept override {
        with_python_lock([&] {
            try {
                forward(record);
            } catch (abi::__forced_unwind&) {
                throw;  // the interpreter's exit: see with_python_lock
            } catch (...) {
                // A record Python cannot take is dropped; logging must never fail a request.
            }
            if (PyErr_Occurred()) PyErr_Clear();
        });
    }

    // What the target's Python logger is enabled for, judged (and cached) as for its
    // records.
    log::Level max_level(std::string_view target) noexcept override {
        log::Level level = log::Level::Error;
        with_python_lock([&] {
            try {
                const int python = logger_for(std::string(target)).effective_level;
                level = python <= 5    ? log::Level::Trace
                        : python <= 10 ? log::Level::Debug
                        : python <= 20 ? log::Level::Info
                        : python <= 30 ? log::Level::Warn
                                       : log::Level::Error;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
            }
            if (PyErr_Occurred()) PyErr_Clear();
        });
        return level;
    }

private:
    struct CachedLogger {
        Ref logger;
        int effective_level;
    };

    // The target's logger, made and cached on first use.
    CachedLogger& logger_for(const std::string& target) {
        auto it = loggers_.find(target);
        if (it == loggers_.end()) {
            std::string name;
            for (std::size_t i = 0; i < target.size(); ++i) {
                if (target.compare(i, 2, "::") == 0) {
                    name += '.';
                    ++i;
                } else {
                    name += target[i];
                }
            }
            Ref logger = checked(PyObject_CallMethod(logging_.get(), "getLogger", "s", name.c_str()));
            Ref level = checked(PyObject_CallMethod(logger.get(), "getEffectiveLevel", nullptr));
            long effective = PyLong_AsLong(level.get());
            it = loggers_.emplace(target, CachedLogger{std::move(logger), static_cast<int>(effective)}).first;
        }
        return it->second;
    }

    void forward(const log::Record& record) {
        CachedLogger& cached = logger_for(std::string(record.target));
        int level = python_level(record.level);
        // The level is judged by the value cached with the logger: a later change of the
        // level in Python is not seen, which keeps records cheap.
        if (level < cached.effective_level) return;
        PyObject* logger = cached.logger.get();
        Ref name = checked(PyObject_GetAttrString(logger, "name"));
        Ref message = checked(PyUnicode_DecodeUTF8(record.message.data(), static_cast<Py_ssize_t>(record.message.size()),
                                                   "replace"));
        Ref file = checked(PyUnicode_DecodeUTF8(record.file.data(), static_cast<Py_ssize_t>(record.file.size()),
                                                "replace"));
        Ref args = checked(PyTuple_New(0));
        Ref made = checked(PyObject_CallMethod(logger, "makeRecord", "OiOIOOO", name.get(), level, file.get(),
                                               record.line, message.get(), args.get(), Py_None));
        checked(PyObject_CallMethod(logger, "handle", "O", made.get()));
    }

    Ref logging_;
    std::unordered_map<std::string, CachedLogger> loggers_;
};

}  // namespace

void install_logging_bridge() {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        std::string why = fetch_error_text();
        throw Error("Failed to initialize python logging: " + why);
    }
    // Leaked on purpose: records may arrive from worker threads until the process ends.
    auto* sink = new PythonLoggingSink(std::move(logging));
    if (!log::install_sink(sink)) {
        // The sink (and with it the Python reference) stays unreachable; dropping the
        // reference here is safe since we hold the lock.
        delete sink;
        throw Error("a log sink is already installed in this process");
    }
    log::set_max_level(log::Level::Debug);
}

}  // namespace kelvo::bindings::python
