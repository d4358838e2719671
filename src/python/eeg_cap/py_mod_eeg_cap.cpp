#include "python/eeg_cap/py_mod_eeg_cap.hpp"

#include "python/py_enums.hpp"
#include "python/py_module.hpp"

namespace tevo::py {

bool init_eeg_cap_module(PyObject* m) {
  // Registration order is the order of the submodule's __all__.
  class_def* const classes[] = {
      &eeg_sample_rate_enum.cls, &eeg_signal_gain_enum.cls, &eeg_signal_source_enum.cls,
      &imu_sample_rate_enum.cls, &wifi_security_enum.cls,   &lead_off_chip_enum.cls,
      &lead_off_freq_enum.cls,   &lead_off_current_enum.cls,
  };
  for (class_def* cls : classes)
    if (!add_class(m, *cls)) return false;

  PyMethodDef* const functions[] = {
      nullptr,
  };
  for (PyMethodDef* fn : functions)
    if (fn && !add_function(m, *fn)) return false;
  return true;
}

}  // namespace tevo::py
