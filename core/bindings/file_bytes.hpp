// What the module kelvo_bound._files offers the native modules: its file reads answer
// bytes in memory kept for reuse, which the requests hand back when the last one ends,
// and the directory store's fetches are reads the native side may make itself.
// One copy of that module serves every native module of a process (the shipped one, and
// a build with test-only layers beside it).
#pragma once

#include <cstddef>
#include <cstdint>

// As Python.h declares it, which the includers bring in with their own settings.
typedef struct _object PyObject;

namespace kelvo::bindings::python {

inline constexpr const char* kFileBytesModule = "kelvo_bound._files";
inline constexpr const char* kFileBytesCapsule = "kelvo_bound._files._C_API";

// A directory store's read: the regular file under `key` (a checked store key) beneath
// the store's directory, held open as `root_fd` since the store was made, from `offset`
// (at most `length` bytes when `has_length`), or its last `suffix` bytes when
// `has_suffix`; fewer at the end of the file. The key is UTF-8. `root_hold` keeps the
// directory's descriptor open until it goes back through `release_root`.
struct FileReadRequest {
    int root_fd = -1;
    void* root_hold = nullptr;
    const char* key = nullptr;
    std::size_t key_size = 0;
    std::uint64_t offset = 0, length = 0, suffix = 0;
    bool has_length = false, has_suffix = false;
};

enum class FileReadOutcome : int {
    Read,       // the bytes are in the value
    Missing,    // no file (or a directory) under the key: the store answers empty bytes
    Undecided,  // anything else (a link to judge, a special file, an error): the store's
                // own read must answer, so that it answers as it always does
};

// Bytes read into a kept block, which goes back through `release`.
struct FileValue {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    void* block = nullptr;
};

struct FileBytesApi {
    // Frees the memory kept for reuse; called without the interpreter lock.
    void (*trim)();
    // Under the interpreter lock: whether `awaitable` is a directory store's read the
    // native side may make itself, and what it reads. The key lives as long as the
    // awaitable does; when the answer is true, the request holds the directory (below).
    bool (*describe)(PyObject* awaitable, FileReadRequest* out);
    // Any thread, without the lock: lets go of a described request's directory.
    void (*release_root)(void* hold);
    // Without the lock, the key NUL-terminated: opens the file confined beneath the
    // directory (never following a link out of it) and reads it into a kept block.
    FileReadOutcome (*read)(const FileReadRequest* request, FileValue* out);
    // Any thread, without the lock: gives a value's block back.
    void (*release)(void* block);
};

}  // namespace kelvo::bindings::python
