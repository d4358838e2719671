/*
 * Registers on module m the eight enum classes and the four filter classes, then every function of
 * the six area tables, stopping with false at the first class or function that cannot be added.
 */
#include "python/eeg_cap/py_mod_eeg_cap.hpp"

#include "python/eeg_cap/py_eeg_cap_functions.hpp"
#include "python/py_enums.hpp"
#include "python/py_add_to_module.hpp"

namespace tevo::py {

bool init_eeg_cap_module(PyObject* m) {
  // Registration order is the order of the submodule's __all__: the classes, then the functions.
  class_def* const classes[] = {
      &eeg_sample_rate_enum.cls, &eeg_signal_gain_enum.cls, &eeg_signal_source_enum.cls,
      &imu_sample_rate_enum.cls, &wifi_security_enum.cls,   &lead_off_chip_enum.cls,
      &lead_off_freq_enum.cls,   &lead_off_current_enum.cls,
      &low_pass_filter_class,    &high_pass_filter_class,   &band_pass_filter_class,
      &band_stop_filter_class,
  };
  for (class_def* cls : classes)
    if (!add_class(m, *cls)) return false;

  // Each table is walked until its null-named terminator; the first failing add returns false.
  for (PyMethodDef* table :
       {scan_functions, buffer_functions, eeg_data_functions, signal_functions, callback_functions,
        ble_request_functions})
    for (PyMethodDef* fn = table; fn->ml_name; ++fn)
      if (!add_function(m, *fn)) return false;
  return true;
}

}  // namespace tevo::py
