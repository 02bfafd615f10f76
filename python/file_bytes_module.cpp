// kelvo_bound._files: whole-file reads for the directory store, made without the
// interpreter lock into memory that is kept for reuse.
//
// A Zarr array read asks for its chunk files many at a time. Read into fresh bytes
// objects, every chunk costs a page fault per page on its first write and an unmap when
// it is freed (blocks of that size are mapped on their own), the unmap under the
// interpreter lock, where it holds up every other fetch: for a whole array that was most
// of the read. The values here are bytes all the same: a subclass whose memory comes from
// a pool of freed blocks, which the native library hands back when its requests end.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/bindings/file_bytes.hpp"
#include "core/read_fully.hpp"

namespace {

using kelvo::bindings::python::FileBytesApi;

// Freed blocks, kept for the next values until `trim`. Small blocks are cheap to get
// anew, and very large ones are not kept at all. Each block starts with a header that
// records its capacity.
class BlockPool {
public:
    static constexpr std::size_t kHeader = 16;

    // Memory for `size` bytes, or null when there is none.
    void* take(std::size_t size) {
        if (size > SIZE_MAX - kHeader) return nullptr;
        const std::size_t needed = size + kHeader;
        if (needed >= kSmallest && needed <= kLargest) {
            std::lock_guard lock(mutex_);
            // The smallest kept block that holds `size`, unless it is twice as large.
            std::size_t best = kept_.size();
            for (std::size_t i = 0; i < kept_.size(); ++i)
                if (capacity(kept_[i]) >= needed && capacity(kept_[i]) / 2 <= needed &&
                    (best == kept_.size() || capacity(kept_[i]) < capacity(kept_[best])))
                    best = i;
            if (best != kept_.size()) {
                std::uint8_t* block = kept_[best];
                kept_bytes_ -= capacity(block);
                kept_[best] = kept_.back();
                kept_.pop_back();
                return block + kHeader;
            }
        }
        // Rounded up, so that the next value of about the same size fits.
        const std::size_t granule = std::max<std::size_t>(std::bit_floor(needed) / 8, kHeader);
        const std::size_t rounded = needed <= SIZE_MAX - granule ? (needed + granule - 1) / granule * granule : needed;
        auto* block = static_cast<std::uint8_t*>(std::malloc(rounded));
        if (!block) return nullptr;
        *reinterpret_cast<std::size_t*>(block) = rounded;
        return block + kHeader;
    }

    void give_back(void* memory) {
        std::uint8_t* block = static_cast<std::uint8_t*>(memory) - kHeader;
        const std::size_t size = capacity(block);
        if (size >= kSmallest && size <= kLargest) {
            std::lock_guard lock(mutex_);
            if (kept_bytes_ + size <= kMostKept) {
                kept_.push_back(block);
                kept_bytes_ += size;
                return;
            }
        }
        std::free(block);
    }

    void trim() {
        std::vector<std::uint8_t*> freed;
        {
            std::lock_guard lock(mutex_);
            freed.swap(kept_);
            kept_bytes_ = 0;
        }
        for (std::uint8_t* block : freed) std::free(block);
    }

    // A child made by fork() has only the thread that forked: the lock is held across the
    // fork so that the child finds it free and the list whole.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr std::size_t kSmallest = std::size_t{64} << 10;
    static constexpr std::size_t kLargest = std::size_t{64} << 20;
    static constexpr std::size_t kMostKept = std::size_t{64} << 20;

    static std::size_t capacity(const std::uint8_t* block) { return *reinterpret_cast<const std::size_t*>(block); }

    std::mutex mutex_;
    std::vector<std::uint8_t*> kept_;
    std::size_t kept_bytes_ = 0;
};

// Leaked: values may go away on other threads while the process exits.
BlockPool& pool() {
    static auto* p = new BlockPool;
    return *p;
}

PyObject* value_alloc(PyTypeObject* type, Py_ssize_t items) {
    // The object's size as the interpreter counts it: header and items, rounded up to a
    // pointer's size (`items` is small enough: read() checks it).
    const std::size_t unrounded =
        static_cast<std::size_t>(type->tp_basicsize) + static_cast<std::size_t>(items) * static_cast<std::size_t>(type->tp_itemsize);
    const std::size_t size = (unrounded + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
    void* memory = pool().take(size);
    if (!memory) return PyErr_NoMemory();
    auto* o = static_cast<PyVarObject*>(memory);
    PyObject_InitVar(o, type, items);
    reinterpret_cast<PyBytesObject*>(o)->ob_shash = -1;
    PyBytes_AS_STRING(o)[items] = '\0';
    return reinterpret_cast<PyObject*>(o);
}

void value_free(void* object) { pool().give_back(object); }

// Bytes whose memory comes from the pool and goes back to it.
PyTypeObject g_file_bytes_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "kelvo_bound._files.FileBytes";
    t.tp_itemsize = 1;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "The contents of a file: bytes, in memory that is reused once they are gone.";
    t.tp_base = &PyBytes_Type;
    t.tp_alloc = value_alloc;
    t.tp_free = value_free;
    return t;
}();

// None, or a count that is not negative; counts past 2**63 - 1 stand for "all there is"
// (no file is that long).
bool read_count(PyObject* o, const char* name, bool& given, std::uint64_t& value) {
    given = o != Py_None;
    if (!given) return true;
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None, not %.200s", name, Py_TYPE(o)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative", name);
        return false;
    }
    value = overflow > 0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    return true;
}

PyObject* set_os_error(int error) {
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
}

PyObject* read(PyObject*, PyObject* args) {
    int fd;
    PyObject *offset_arg, *length_arg, *suffix_arg;
    if (!PyArg_ParseTuple(args, "iOOO:read", &fd, &offset_arg, &length_arg, &suffix_arg)) return nullptr;
    bool has_offset, has_length, has_suffix;
    std::uint64_t offset = 0, length = 0, suffix = 0;
    if (!read_count(offset_arg, "offset", has_offset, offset) || !read_count(length_arg, "length", has_length, length) ||
        !read_count(suffix_arg, "suffix", has_suffix, suffix))
        return nullptr;
    if (!has_offset) offset = 0;

    struct stat st;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    if (fstat(fd, &st) != 0) error = errno;
    Py_END_ALLOW_THREADS
    if (error) return set_os_error(error);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (has_suffix) {
        offset = size > suffix ? size - suffix : 0;
        length = suffix;
        has_length = true;
    }
    std::uint64_t count = offset < size ? size - offset : 0;
    if (has_length && length < count) count = length;
    if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 64) return PyErr_NoMemory();

    PyObject* out = g_file_bytes_type.tp_alloc(&g_file_bytes_type, static_cast<Py_ssize_t>(count));
    if (!out) return nullptr;
    char* data = PyBytes_AS_STRING(out);
    kelvo::ReadOutcome read;
    // Nothing else holds the value yet: it is written without the lock.
    Py_BEGIN_ALLOW_THREADS
    read = kelvo::read_fully(fd, data, count, offset);
    Py_END_ALLOW_THREADS
    if (read.error) {
        Py_DECREF(out);
        return set_os_error(read.error);
    }
    const std::uint64_t done = read.bytes;
    if (done < count) {
        // Fewer bytes than the file held when it was measured: the value ends there.
        Py_SET_SIZE(reinterpret_cast<PyVarObject*>(out), static_cast<Py_ssize_t>(done));
        data[done] = '\0';
    }
    return out;
}

void api_trim() { pool().trim(); }

FileBytesApi g_api = {api_trim};

PyMethodDef g_functions[] = {
    {"read", read, METH_VARARGS,
     "read(fd, offset, length, suffix) -> FileBytes\n\n"
     "The bytes of the open regular file `fd` from `offset` (at most `length` of them when it is "
     "not None), or its last `suffix` bytes when that is not None; fewer at the end of the file. "
     "Reads without the interpreter lock. Raises OSError when the file cannot be read."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] {
        pthread_atfork([] { pool().lock(); }, [] { pool().unlock(); }, [] { pool().unlock(); });
    });
    if (g_file_bytes_type.tp_basicsize == 0) g_file_bytes_type.tp_basicsize = PyBytes_Type.tp_basicsize;
    if (PyType_Ready(&g_file_bytes_type) < 0) return -1;
    if (PyModule_AddObjectRef(module, "FileBytes", reinterpret_cast<PyObject*>(&g_file_bytes_type)) < 0) return -1;
    PyObject* capsule = PyCapsule_New(&g_api, kelvo::bindings::python::kFileBytesCapsule, nullptr);
    if (!capsule) return -1;
    const int added = PyModule_AddObjectRef(module, "_C_API", capsule);
    Py_DECREF(capsule);
    return added;
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_files", "Whole-file reads for the directory store.", 0, g_functions,
                        g_slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__files(void) { return PyModuleDef_Init(&g_module); }
