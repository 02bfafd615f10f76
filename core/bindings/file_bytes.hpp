// What the module kelvo_bound._files offers the native modules: its file reads answer
// bytes in memory kept for reuse, which the requests hand back when the last one ends.
// One copy of that module serves every native module of a process (the shipped one, and
// a build with test-only layers beside it).
#pragma once

namespace kelvo::bindings::python {

inline constexpr const char* kFileBytesModule = "kelvo_bound._files";
inline constexpr const char* kFileBytesCapsule = "kelvo_bound._files._C_API";

struct FileBytesApi {
    // Frees the memory kept for reuse; called without the interpreter lock.
    void (*trim)();
};

}  // namespace kelvo::bindings::python
