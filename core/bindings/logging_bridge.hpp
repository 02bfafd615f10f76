#pragma once

#include "core/bindings/py.hpp"

namespace kelvo::bindings::python {

// Installs the process-wide sink that forwards log records to Python's logging, and
// admits records up to debug level. Call with the interpreter lock held; throws
// kelvo::Error when logging cannot be imported or a sink is already installed.
void install_logging_bridge();

}  // namespace kelvo::bindings::python
