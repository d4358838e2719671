// The bridge from the module's log records to Python `logging`.
//
// Each target's logger (the target with "::" replaced by ".") and the most verbose level it had
// enabled at the target's first record are cached for the rest of the process: a record more
// verbose than that is dropped without taking the interpreter lock; every other record is still
// checked with the logger's isEnabledFor, so a logger made quieter later takes effect.
#pragma once

#include "python/py_api.hpp"

namespace tevo::py {

// Installs the bridge as the process-wide backend (and the exit gate) and sets the maximum level
// to debug. A second call after a successful one keeps the bridge and succeeds.
// False with a Python error set.
bool install_logging_bridge();

// Records are never delivered where they are produced. Produced on a runtime worker or another
// thread of the module, a record is posted to the thread's delivery lane (py_deliver.hpp); produced
// during a module call, it is held back until the outermost call returns (unless the call runs an
// awaitable's first step inline: that step's records go to the awaitable's lane).

// With the interpreter lock held, at the end of the outermost module call on this thread: delivers
// the records held back, in order. Returns the KeyboardInterrupt or SystemExit a handler raised
// (a new reference; the remaining records are then dropped), or nullptr.
PyObject* deliver_held_records();

}  // namespace tevo::py
