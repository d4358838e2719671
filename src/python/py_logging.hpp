// The bridge from the module's log records to Python `logging`.
//
// Each target's logger (the target with "::" replaced by ".") and the most verbose level it had
// enabled at the target's first record are cached for the rest of the process: a record more
// verbose than that is dropped without taking the interpreter lock; every other record is still
// checked with the logger's isEnabledFor, so a logger made quieter later takes effect.
#pragma once

namespace tevo::py {

// Installs the bridge as the process-wide backend (and the exit gate) and sets the maximum level
// to debug. A second call after a successful one keeps the bridge and succeeds.
// False with a Python error set.
bool install_logging_bridge();

}  // namespace tevo::py
