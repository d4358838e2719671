#include "python/ble/py_mod_ble.hpp"

#include "python/py_enums.hpp"
#include "python/py_module.hpp"

namespace tevo::py {

bool init_ble_module(PyObject* m) {
  return add_class(m, central_adapter_state_enum) && add_class(m, connection_state_enum);
}

}  // namespace tevo::py
