// kelvo_bound._files: whole-file reads for the directory store, made without the
// interpreter lock into memory that is kept for reuse, and the directory store's fetches
// as reads that the native library may make itself.
//
// A Zarr array read asks for its chunk files many at a time. Read into fresh bytes
// objects, every chunk costs a page fault per page on its first write and an unmap when
// it is freed (blocks of that size are mapped on their own), the unmap under the
// interpreter lock, where it holds up every other fetch: for a whole array that was most
// of the read. The values here are bytes all the same: a subclass whose memory comes from
// a pool of freed blocks, which the native library hands back when its requests end.
//
// A fetch through the store protocol costs more than the read itself: the awaitable runs
// on the event loop, which hands the read to a worker thread and the bytes back to the
// native side, each step under the interpreter lock. A directory store's fetch is a
// FileRead instead, which the native library reads on its own threads, without the lock,
// wherever the answer is plain (a regular file, or none); it leaves everything else (a
// link to judge, a special file, an error) to the store's own read, the awaitable's
// answer when Python awaits it. Both resolve keys beneath the store's Directory, a
// descriptor of its directory held open since the store was made, so that replacing the
// directory by a link later leads neither of them elsewhere.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/bindings/file_bytes.hpp"
#include "core/read_fully.hpp"

namespace {

using kelvo::bindings::python::FileBytesApi;
using kelvo::bindings::python::FileReadOutcome;
using kelvo::bindings::python::FileReadRequest;
using kelvo::bindings::python::FileValue;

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

// Between a bytes object's header and its bytes the interpreter caches the value's hash,
// -1 until it is first asked for; pooled memory holds whatever an earlier value left
// there. The C API does not name the cache (its field's name is deprecated), so the gap
// is marked as the interpreter lays it out, whatever this version calls it.
constexpr std::size_t kHashCacheStart = sizeof(PyVarObject);
constexpr std::size_t kHashCacheSize = offsetof(PyBytesObject, ob_sval) - kHashCacheStart;
static_assert(kHashCacheSize == 0 || kHashCacheSize == sizeof(Py_hash_t), "bytes objects laid out unexpectedly");

void mark_hash_not_computed(PyVarObject* o) {
    if constexpr (kHashCacheSize != 0) {
        const Py_hash_t not_computed = -1;
        std::memcpy(reinterpret_cast<char*>(o) + kHashCacheStart, &not_computed, sizeof not_computed);
    }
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
    mark_hash_not_computed(o);
    PyBytes_AS_STRING(o)[items] = '\0';
    return reinterpret_cast<PyObject*>(o);
}

void value_free(void* object) { pool().give_back(object); }

// A static type with the header the interpreter gives its own and every slot empty until
// set: value-initialised rather than listed, since the slots grow from version to version.
PyTypeObject static_type() {
    // The header macro is written to open a type's initialiser list; as the one element of
    // an array it reads as it stands.
    static const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    PyTypeObject t{};
    t.ob_base = head[0];
    return t;
}

// Bytes whose memory comes from the pool and goes back to it.
PyTypeObject g_file_bytes_type = [] {
    PyTypeObject t = static_type();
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

// The counts of a read as Python gives them (offset, length and suffix).
bool read_counts(PyObject* offset_arg, PyObject* length_arg, PyObject* suffix_arg, FileReadRequest& r) {
    bool has_offset;
    if (!read_count(offset_arg, "offset", has_offset, r.offset) || !read_count(length_arg, "length", r.has_length, r.length) ||
        !read_count(suffix_arg, "suffix", r.has_suffix, r.suffix))
        return false;
    if (!has_offset) r.offset = 0;
    return true;
}

// Where a read of a file of `size` bytes starts, and how many bytes it takes.
std::pair<std::uint64_t, std::uint64_t> span_of(const FileReadRequest& r, std::uint64_t size) {
    std::uint64_t offset = r.offset, length = r.length;
    bool has_length = r.has_length;
    if (r.has_suffix) {
        offset = size > r.suffix ? size - r.suffix : 0;
        length = r.suffix;
        has_length = true;
    }
    std::uint64_t count = offset < size ? size - offset : 0;
    if (has_length && length < count) count = length;
    return {offset, count};
}

// No value longer than a bytes object can be.
constexpr std::uint64_t kLongestValue = static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - 64;

PyObject* read(PyObject*, PyObject* args) {
    int fd;
    PyObject *offset_arg, *length_arg, *suffix_arg;
    if (!PyArg_ParseTuple(args, "iOOO:read", &fd, &offset_arg, &length_arg, &suffix_arg)) return nullptr;
    FileReadRequest request;
    if (!read_counts(offset_arg, length_arg, suffix_arg, request)) return nullptr;

    struct stat st;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    if (fstat(fd, &st) != 0) error = errno;
    Py_END_ALLOW_THREADS
    if (error) return set_os_error(error);
    const auto [offset, count] = span_of(request, static_cast<std::uint64_t>(st.st_size));
    if (count > kLongestValue) return PyErr_NoMemory();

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

// ---- Directory ----

// The descriptor of a store's directory, shared by its Python object and the native reads
// in flight; closed by the last of them.
struct DirectoryHold {
    std::atomic<long> owners{1};
    int fd = -1;
};

void release_directory(void* p) {
    auto* hold = static_cast<DirectoryHold*>(p);
    if (!hold || hold->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ::close(hold->fd);
    delete hold;
}

struct DirectoryObject {
    PyObject_HEAD
    DirectoryHold* hold;
};

#ifdef O_PATH
// Opened only as a place to resolve from: no read permission needed, nothing read.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

PyObject* directory_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"path", nullptr};
    PyObject* path = nullptr;  // bytes, from str or a path-like
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:Directory", const_cast<char**>(names), PyUnicode_FSConverter,
                                     &path))
        return nullptr;
    int fd, error = 0;
    Py_BEGIN_ALLOW_THREADS
    fd = ::open(PyBytes_AS_STRING(path), kDirectoryFlags);
    if (fd < 0) error = errno;
    Py_END_ALLOW_THREADS
    if (fd < 0) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        Py_DECREF(path);
        return nullptr;
    }
    Py_DECREF(path);
    auto* hold = new (std::nothrow) DirectoryHold;
    auto* self = hold ? reinterpret_cast<DirectoryObject*>(type->tp_alloc(type, 0)) : nullptr;
    if (!self) {
        delete hold;
        ::close(fd);
        return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
    }
    hold->fd = fd;
    self->hold = hold;
    return reinterpret_cast<PyObject*>(self);
}

void directory_dealloc(PyObject* o) {
    release_directory(reinterpret_cast<DirectoryObject*>(o)->hold);
    Py_TYPE(o)->tp_free(o);
}

PyObject* directory_fileno(PyObject* o, PyObject*) {
    return PyLong_FromLong(reinterpret_cast<DirectoryObject*>(o)->hold->fd);
}

PyMethodDef g_directory_methods[] = {
    {"fileno", directory_fileno, METH_NOARGS,
     "The directory's descriptor, to resolve names from (dir_fd); open as long as this object lives."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_directory_type = [] {
    PyTypeObject t = static_type();
    t.tp_name = "kelvo_bound._files.Directory";
    t.tp_basicsize = sizeof(DirectoryObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Directory(path)\n\n"
        "A directory held open (as a place to resolve names from) for as long as this object or a read "
        "of a FileRead made with it lives. Raises OSError when `path` is no directory.";
    t.tp_new = directory_new;
    t.tp_dealloc = directory_dealloc;
    t.tp_methods = g_directory_methods;
    return t;
}();

// ---- FileRead ----

struct FileReadObject {
    PyObject_HEAD
    PyObject* root;      // a Directory
    PyObject* key;       // str
    PyObject* fallback;  // the store's own read: a callable answering an awaitable
    FileReadRequest counts;
};

PyObject* file_read_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"root", "key", "offset", "length", "suffix", "fallback", nullptr};
    PyObject *root, *key, *offset, *length, *suffix, *fallback;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!UOOOO:FileRead", const_cast<char**>(names), &g_directory_type,
                                     &root, &key, &offset, &length, &suffix, &fallback))
        return nullptr;
    FileReadRequest counts;
    if (!read_counts(offset, length, suffix, counts)) return nullptr;
    if (!PyCallable_Check(fallback)) {
        PyErr_Format(PyExc_TypeError, "fallback must be callable, not %.200s", Py_TYPE(fallback)->tp_name);
        return nullptr;
    }
    auto* self = reinterpret_cast<FileReadObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->root = Py_NewRef(root);
    self->key = Py_NewRef(key);
    self->fallback = Py_NewRef(fallback);
    self->counts = counts;
    return reinterpret_cast<PyObject*>(self);
}

int file_read_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<FileReadObject*>(o)->fallback);
    return 0;
}

int file_read_clear(PyObject* o) {
    Py_CLEAR(reinterpret_cast<FileReadObject*>(o)->fallback);
    return 0;
}

void file_read_dealloc(PyObject* o) {
    PyObject_GC_UnTrack(o);
    auto* self = reinterpret_cast<FileReadObject*>(o);
    Py_CLEAR(self->root);
    Py_CLEAR(self->key);
    file_read_clear(o);
    Py_TYPE(o)->tp_free(o);
}

// Awaited from Python, a FileRead is the store's own read.
PyObject* file_read_await(PyObject* o) {
    auto* self = reinterpret_cast<FileReadObject*>(o);
    if (!self->fallback) {
        PyErr_SetString(PyExc_RuntimeError, "the FileRead has been cleared");
        return nullptr;
    }
    PyObject* awaitable = PyObject_CallNoArgs(self->fallback);
    if (!awaitable) return nullptr;
    PyObject* iterator = PyObject_CallMethod(awaitable, "__await__", nullptr);
    Py_DECREF(awaitable);
    return iterator;
}

PyAsyncMethods g_file_read_async = {file_read_await, nullptr, nullptr, nullptr};

PyTypeObject g_file_read_type = [] {
    PyTypeObject t = static_type();
    t.tp_name = "kelvo_bound._files.FileRead";
    t.tp_basicsize = sizeof(FileReadObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc =
        "FileRead(root, key, offset, length, suffix, fallback)\n\n"
        "A directory store's read of the file under `key` beneath the Directory `root`, awaitable: awaited "
        "from Python it is `fallback()`, the store's own read, while the native library reads plain files "
        "itself.";
    t.tp_new = file_read_new;
    t.tp_dealloc = file_read_dealloc;
    t.tp_traverse = file_read_traverse;
    t.tp_clear = file_read_clear;
    t.tp_as_async = &g_file_read_async;
    return t;
}();

bool api_describe(PyObject* o, FileReadRequest* out) {
    if (Py_TYPE(o) != &g_file_read_type) return false;
    auto* self = reinterpret_cast<FileReadObject*>(o);
    Py_ssize_t key_size = 0;
    const char* key = PyUnicode_AsUTF8AndSize(self->key, &key_size);
    if (!key) {
        // Not UTF-8 (lone surrogates): the store's own read answers.
        PyErr_Clear();
        return false;
    }
    DirectoryHold* hold = reinterpret_cast<DirectoryObject*>(self->root)->hold;
    hold->owners.fetch_add(1, std::memory_order_relaxed);
    *out = self->counts;
    out->root_fd = hold->fd;
    out->root_hold = hold;
    out->key = key;
    out->key_size = static_cast<std::size_t>(key_size);
    return true;
}

#ifdef __linux__
// The kernel confines the lookup beneath the root, as the store's own read asks it to;
// without openat2 (an older kernel, a sandbox) every read is the store's own.
std::atomic<bool> g_openat2_works = true;

// A lookup through ".." fails with EAGAIN when a rename anywhere on the machine raced
// with it; it is tried this many times in all, as the store's own read does, before
// that read (whose walk needs no such check) answers.
constexpr int kOpenAttempts = 8;

int open_beneath(int root, const char* key) {
    if (!g_openat2_works.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        fd = syscall(SYS_openat2, root, key, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == EINVAL)) g_openat2_works.store(false, std::memory_order_relaxed);
    return static_cast<int>(fd);
}
#else
int open_beneath(int, const char*) {
    errno = ENOSYS;
    return -1;
}
#endif

FileReadOutcome api_read(const FileReadRequest* r, FileValue* out) {
    if (std::strlen(r->key) != r->key_size) return FileReadOutcome::Undecided;
    const int fd = open_beneath(r->root_fd, r->key);
    const int error = errno;
    kelvo::Descriptor file(fd);
    if (fd < 0) return error == ENOENT || error == ENOTDIR ? FileReadOutcome::Missing : FileReadOutcome::Undecided;
    struct stat st;
    if (fstat(file.get(), &st) != 0) return FileReadOutcome::Undecided;
    if (S_ISDIR(st.st_mode)) return FileReadOutcome::Missing;
    if (!S_ISREG(st.st_mode)) return FileReadOutcome::Undecided;
    const auto [offset, count] = span_of(*r, static_cast<std::uint64_t>(st.st_size));
    if (count > kLongestValue) return FileReadOutcome::Undecided;
    void* block = pool().take(static_cast<std::size_t>(count));
    if (!block) return FileReadOutcome::Undecided;
    const kelvo::ReadOutcome read = kelvo::read_fully(file.get(), block, count, offset);
    if (read.error) {
        pool().give_back(block);
        return FileReadOutcome::Undecided;
    }
    out->data = static_cast<const std::uint8_t*>(block);
    out->size = read.bytes;
    out->block = block;
    return FileReadOutcome::Read;
}

void api_release(void* block) { pool().give_back(block); }

void api_trim() { pool().trim(); }

FileBytesApi g_api = {api_trim, api_describe, release_directory, api_read, api_release};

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
    if (PyType_Ready(&g_directory_type) < 0) return -1;
    if (PyModule_AddObjectRef(module, "Directory", reinterpret_cast<PyObject*>(&g_directory_type)) < 0) return -1;
    if (PyType_Ready(&g_file_read_type) < 0) return -1;
    if (PyModule_AddObjectRef(module, "FileRead", reinterpret_cast<PyObject*>(&g_file_read_type)) < 0) return -1;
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
