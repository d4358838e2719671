// The extension module's entry point and body.
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "log/log.hpp"
#include "python/ble/py_mod_ble.hpp"
#include "python/eeg_cap/py_mod_eeg_cap.hpp"
#include "python/py_api.hpp"
#include "python/py_args.hpp"
#include "python/py_boundary.hpp"
#include "python/py_enums.hpp"
#include "python/py_errors.hpp"
#include "python/py_deliver.hpp"
#include "python/py_logging.hpp"
#include "python/py_add_to_module.hpp"
#include "python/py_ref.hpp"
#include "python/py_top_level_classes.hpp"

namespace tevo::py {
namespace {

constexpr std::string_view log_target = "tevo_proto_sdk::python::py_mod";
constexpr const char* version = TEVO_VERSION;  // pyproject.toml's, through CMake

// No per-module state and no method table: every class, function and submodule is added by
// init_tevo_proto_sdk_module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tevo_proto_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Id of the first interpreter to import the module, or -1 before any import; init_module claims it
// once with a compare-exchange.
std::atomic<std::int64_t> g_first_interpreter{-1};
PyObject* g_module = nullptr;  // the module cell: filled once, never emptied

// Takes no arguments, logs a fixed length of 108 and returns the str "hello_python".
PyObject* get_bytes(PyObject*, PyObject*) {
  TEVO_LOG_INFO("data len: ", 108);
  return PyUnicode_FromString("hello_python");
}

PyMethodDef get_bytes_def = function_without_arguments<"get_bytes()", get_bytes>();

// Builds a submodule, fills it and adds it to the parent under its __name__.
bool add_submodule(PyObject* parent, const char* name, bool (*fill)(PyObject*)) {
  // PyModule_New sets __name__ to the given name, so the submodule is added to the parent as "ble"
  // or "eeg_cap".
  py_ref sub = py_ref::steal(PyModule_New(name));
  if (!sub || !fill(sub.get())) return false;
  py_ref sub_name = py_ref::steal(PyObject_GetAttrString(sub.get(), "__name__"));
  return sub_name && add_to_module(parent, sub_name.get(), sub.get());
}

bool init_tevo_proto_sdk_module(PyObject* m) {
  // The bridge is installed first, so the records below already have a backend; any false return
  // leaves a Python error set.
  if (!install_logging_bridge()) return false;
  install_task_lanes();
  TEVO_LOG_INFO("tevo_proto_sdk version: ", version);

  for (class_def* cls : top_level_classes())
    if (!add_class(m, *cls)) return false;
  if (!add_function(m, get_bytes_def)) return false;

  TEVO_LOG_TRACE("Registering child module BLE");
  if (!add_submodule(m, "ble", init_ble_module)) return false;
  TEVO_LOG_TRACE("Registering child module eeg_cap");
  if (!add_submodule(m, "eeg_cap", init_eeg_cap_module)) return false;
  return true;
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  // A failed exchange loads the stored id into expected. Example: interpreter 0 imports first;
  // interpreter 1 then sees 0 and gets ImportError, while interpreter 0 importing again passes.
  if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "tevo_proto_sdk does not support sub-interpreters: it can be imported in one "
                    "interpreter per process");
    return nullptr;
  }
  // A repeat import gets the same module as a new reference, so nothing is registered twice.
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  py_ref m = py_ref::steal(PyModule_Create2(&module_def, 1013));
  if (!m) return fail_from_python();
  // On failure g_module stays null and m is freed, so a later import starts over.
  if (!init_tevo_proto_sdk_module(m.get())) return fail_from_python();
  g_module = m.release();
  Py_INCREF(g_module);
  return g_module;
}

}  // namespace
}  // namespace tevo::py

// The symbol's name must be PyInit_ followed by the module's name for the import to find it.
PyMODINIT_FUNC PyInit_tevo_proto_sdk(void) { return TEVO_ENTRY(tevo::py::init_module)(); }
